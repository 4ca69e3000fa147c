// Noise level estimator: generated pictures with known Gaussian noise
// (smooth, strongly textured, 8-bit rounded and clipped, noise-free,
// constant), the refusals of bad input through the C entry, and the
// identities that must hold (scale, thread count).
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/last_error.h"
#include "core/noise_estimate.h"
#include "patchclass.h"
#include "test_support.h"

namespace {

using Picture = std::function<double(int r, int c)>;

struct Image {
  int height, width;
  std::vector<double> pixels;  // row-major
};

Image make(int h, int w, const Picture &f) { return {h, w, testsupport::picture_of(h, w, f)}; }

// Adds N(0, sigma^2) noise with a fixed seed; with `eight_bit`, rounds to
// whole gray levels and clips to 0 .. 255 as an 8-bit file would.
Image noisy(Image im, double sigma, std::uint64_t seed, bool eight_bit) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal(0.0, sigma);
  for (double &v : im.pixels) {
    v += normal(gen);
    if (eight_bit) v = std::min(255.0, std::max(0.0, std::round(v)));
  }
  return im;
}

double estimate(const Image &im) {
  const patchclass::NoiseEstimate e = patchclass::estimate_noise_sigma(im.pixels.data(), im.height, im.width);
  EXPECT_TRUE(e.ok) << e.error;
  return e.sigma;
}

// A smooth picture: a diagonal ramp with a gentle bump, 40 .. 215.
double smooth(int r, int c) {
  return 40.0 + 0.25 * r + 0.15 * c + 30.0 * std::exp(-((r - 120.0) * (r - 120.0) + (c - 140.0) * (c - 140.0)) / 5000.0);
}

TEST(NoiseEstimate, SmoothPictureGivesTheAddedSigma) {
  const Image clean = make(256, 320, smooth);
  struct Case { double sigma; bool eight_bit; };
  for (const Case k : {Case{1.0, false}, Case{3.0, true}, Case{10.0, true}, Case{25.0, false}}) {
    for (std::uint64_t seed : {1u, 2u}) {
      const double got = estimate(noisy(clean, k.sigma, seed, k.eight_bit));
      const double rel = std::fabs(got - k.sigma) / k.sigma;
      std::printf("smooth sigma %.1f (%s) seed %d: estimate %.4f, relative error %.4f\n", k.sigma,
                  k.eight_bit ? "8-bit" : "real", int(seed), got, rel);
      EXPECT_LT(rel, 0.03) << "sigma " << k.sigma << " seed " << seed << ": expected about "
                           << k.sigma << ", got " << got;
    }
  }
}

TEST(NoiseEstimate, SmallestAcceptedPictureIsWithinAFewPercent) {
  // Few patches bias the estimate low (16 x 16 pictures of pure noise gave
  // about 28 % too little); at the smallest size accepted the mean over seeds
  // is within about 3 %.
  const int n = 42, seeds = 10;
  const Image flat = make(n, n, [](int, int) { return 128.0; });
  const Image ramp = make(n, n, [](int r, int c) { return 40.0 + 1.5 * r + c; });
  struct Case { const char *what; const Image *clean; double sigma; };
  for (const Case &k : {Case{"flat", &flat, 10.0}, Case{"ramp", &ramp, 2.0},
                        Case{"ramp", &ramp, 10.0}, Case{"ramp", &ramp, 40.0}}) {
    double sum = 0.0;
    for (int seed = 1; seed <= seeds; ++seed)
      sum += estimate(noisy(*k.clean, k.sigma, seed, false));
    const double rel = sum / seeds / k.sigma - 1.0;
    std::printf("%d x %d %s, sigma %.0f: mean estimate of %d seeds off by %+.2f %%\n", n, n, k.what,
                k.sigma, seeds, 100.0 * rel);
    EXPECT_LT(std::fabs(rel), 0.04) << k.what << " sigma " << k.sigma;
  }
}

TEST(NoiseEstimate, RoundingNoiseIsNotCountedOnWholeNumberPictures) {
  // At sigma = 1 the rounding adds 1/12 to the variance: sqrt(1 + 1/12) is
  // 4 % above 1. The estimate must be the Gaussian part, for whole levels
  // at any magnitude; the same levels moved by half a level are not whole,
  // and keep the rounding noise as part of their noise.
  const Image im = noisy(make(512, 512, smooth), 1.0, 7, true);
  const double with_rounding = std::sqrt(1.0 + 1.0 / 12.0);
  struct Case { double offset, expected; };
  for (const Case k : {Case{0.0, 1.0}, Case{std::ldexp(1.0, 40), 1.0}, Case{-std::ldexp(1.0, 53), 1.0},
                       Case{0.5, with_rounding}, Case{std::ldexp(1.0, 40) + 0.5, with_rounding}}) {
    Image moved = im;
    for (double &v : moved.pixels) v += k.offset;
    const double got = estimate(moved);
    std::printf("8-bit sigma 1 moved by %.1f: estimate %.4f (expected %.4f)\n", k.offset, got, k.expected);
    EXPECT_NEAR(got, k.expected, 0.02) << "offset " << k.offset;
  }
}

TEST(NoiseEstimate, ClippedNoiseReportsTheSigmaAddedBeforeClipping) {
  // Dark and bright bands where sigma = 40 is cut by 0 and 255, plus a
  // middle band; the clipped samples would pull a plain standard deviation
  // far below 40.
  const Image clean = make(300, 300, [](int r, int c) { return r < 100 ? 15.0 : r < 200 ? 0.2 * c + 100.0 : 240.0; });
  const Image im = noisy(clean, 40.0, 3, true);
  const double got = estimate(im);
  std::printf("clipped sigma 40: estimate %.3f\n", got);
  EXPECT_NEAR(got, 40.0, 40.0 * 0.06);
}

TEST(NoiseEstimate, StrongTextureIsNotMistakenForNoise) {
  // Two high-contrast gratings over the whole picture: the gradient energy
  // of every patch is far above that of the noise.
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> phase(0.0, 6.283185307179586);
  const double p1 = phase(gen), p2 = phase(gen);
  const Image clean = make(300, 300, [&](int r, int c) {
    return 128.0 + 45.0 * std::sin(0.7 * r + 0.3 * c + p1) + 35.0 * std::sin(0.25 * r - 0.9 * c + p2);
  });
  for (double sigma : {2.0, 5.0, 10.0}) {
    const double got = estimate(noisy(clean, sigma, 11, true));
    // A plain difference rule sqrt(mean((x[c+1] - x[c])^2) / 2) for scale.
    const Image im = noisy(clean, sigma, 11, true);
    double sum = 0.0;
    for (int r = 0; r < im.height; ++r)
      for (int c = 0; c + 1 < im.width; ++c) {
        const double d = im.pixels[r * im.width + c + 1] - im.pixels[r * im.width + c];
        sum += d * d;
      }
    const double naive = std::sqrt(sum / (2.0 * im.height * (im.width - 1)));
    std::printf("texture sigma %.0f: estimate %.3f, neighbour-difference rule %.3f\n", sigma, got, naive);
    EXPECT_LT(got, 1.25 * sigma) << "texture taken for noise: expected about " << sigma << ", got " << got;
    EXPECT_GT(got, 0.8 * sigma) << "expected about " << sigma << ", got " << got;
  }
}

TEST(NoiseEstimate, NoiseFreePicturesGiveASmallValue) {
  const Image real = make(200, 200, smooth);
  Image rounded = real;
  for (double &v : rounded.pixels) v = std::round(v);
  for (const Image *im : {&real, static_cast<const Image *>(&rounded)}) {
    const double got = estimate(*im);
    std::printf("noise-free (%s): estimate %.4f\n", im == &real ? "real" : "8-bit", got);
    EXPECT_GE(got, 0.0);
    EXPECT_LT(got, 0.3);
  }
}

TEST(NoiseEstimate, ScalingThePictureScalesSigma) {
  // sigma(a x + b) = a sigma(x) on a picture that is not whole numbers, also
  // where the squares of the values overflow (1e152 and up) or underflow
  // (1e-160 and down, to subnormal values).
  const Image im = noisy(make(160, 200, smooth), 4.0, 9, false);
  const double a = estimate(im);
  struct Case { double factor, offset; };
  for (const Case k : {Case{0.5, 17.25}, Case{1e152, 0.0}, Case{1e200, 0.0}, Case{1e300, 0.0},
                       Case{1e-160, 0.0}, Case{1e-300, 0.0}, Case{1e-312, 0.0}}) {
    Image scaled = im;
    for (double &v : scaled.pixels) v = k.factor * v + k.offset;
    const double b = estimate(scaled);
    std::printf("scale: sigma %.6f, of %g x + %g: %.6g (ratio / factor - 1: %.2e)\n", a, k.factor,
                k.offset, b, b / a / k.factor - 1.0);
    EXPECT_NEAR(b / a / k.factor, 1.0, 1e-4) << "factor " << k.factor;
  }
}

TEST(NoiseEstimate, ResultDoesNotDependOnThreadCount) {
  const Image im = noisy(make(900, 700, smooth), 6.0, 4, true);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const double one = estimate(im);
  omp_set_num_threads(4);
  const double four = estimate(im);
  omp_set_num_threads(saved);
  EXPECT_EQ(one, four) << "1 thread gave " << one << ", 4 threads " << four;
}

TEST(NoiseEstimateApi, RefusesBadInputWithAMessage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Image good = noisy(make(64, 64, smooth), 5.0, 1, true);
  Image with_nan = good, with_inf = good;
  with_nan.pixels[3 * 64 + 5] = nan;
  with_inf.pixels[60 * 64 + 1] = -inf;
  const Image constant = make(64, 64, [](int, int) { return 128.0; });
  struct Case { const char *what; const double *pixels; int h, w; const char *message; };
  const Case cases[] = {
      {"NULL image", nullptr, 64, 64, "NULL"},
      {"narrow", good.pixels.data(), 64, 6, "at least 7 x 7"},
      {"short", good.pixels.data(), 6, 64, "at least 7 x 7"},
      {"negative size", good.pixels.data(), -5, 64, "at least 7 x 7"},
      {"too few positions", good.pixels.data(), 10, 10, "16 patch positions"},
      {"too few for a few percent", good.pixels.data(), 41, 41,
       "1225 patch positions of 7 x 7, at least 1296 are needed to measure noise (got 41 rows x "
       "41 columns, e.g. 42 x 42 pixels is enough)"},
      {"too few, narrow", good.pixels.data(), 64, 26, "1160 patch positions of 7 x 7, at least 1296 "
       "are needed to measure noise (got 64 rows x 26 columns"},
      {"NaN", with_nan.pixels.data(), 64, 64, "(row 3, column 5) is not finite"},
      {"infinity", with_inf.pixels.data(), 64, 64, "(row 60, column 1) is not finite"},
      {"constant", constant.pixels.data(), 64, 64, "constant (every pixel is 128)"},
  };
  for (const Case &k : cases) {
    double sigma = -7.0;
    EXPECT_EQ(patchclass_estimate_sigma(k.pixels, k.h, k.w, &sigma), -1) << k.what;
    EXPECT_EQ(sigma, -7.0) << k.what << ": output written on a refusal";
    const std::string message = patchclass::last_error_text();
    EXPECT_NE(message.find(k.message), std::string::npos)
        << k.what << ": expected a message with \"" << k.message << "\", got \"" << message << "\"";
    EXPECT_EQ(message.find('\n'), std::string::npos) << k.what << ": message must be one line";
  }
  EXPECT_EQ(patchclass_estimate_sigma(good.pixels.data(), 64, 64, nullptr), -1);
  EXPECT_NE(std::string(patchclass::last_error_text()).find("NULL"), std::string::npos);

  // A good call succeeds and clears the previous message.
  double sigma = 0.0;
  ASSERT_EQ(patchclass_estimate_sigma(good.pixels.data(), 64, 64, &sigma), 0)
      << patchclass::last_error_text();
  EXPECT_STREQ(patchclass::last_error_text(), "");
  EXPECT_NEAR(sigma, 5.0, 0.5);
}

}  // namespace

namespace {

TEST(NoiseEstimateApi, FitWithSigmaAutoUsesTheEstimate) {
  const Image im = noisy(make(60, 70, smooth), 8.0, 2, true);
  double expected = 0.0;
  ASSERT_EQ(patchclass_estimate_sigma(im.pixels.data(), im.height, im.width, &expected), 0);
  patchclass_options o;
  patchclass_options_init(&o);  // sigma: PATCHCLASS_SIGMA_AUTO
  o.iterations = 2;
  patchclass_result *automatic = patchclass_fit(im.pixels.data(), im.height, im.width, &o);
  ASSERT_NE(automatic, nullptr) << patchclass_last_error();
  EXPECT_EQ(automatic->sigma_estimated, 1);
  EXPECT_EQ(automatic->sigma, expected);
  o.sigma = expected;
  patchclass_result *given = patchclass_fit(im.pixels.data(), im.height, im.width, &o);
  ASSERT_NE(given, nullptr) << patchclass_last_error();
  EXPECT_EQ(given->sigma_estimated, 0);
  const size_t n = static_cast<size_t>(given->rows) * given->cols;
  EXPECT_EQ(std::vector<int>(automatic->labels, automatic->labels + n),
            std::vector<int>(given->labels, given->labels + n));
  patchclass_result_free(automatic);
  patchclass_result_free(given);

  // A noise-free picture estimates to about 0: the fit uses the rounding
  // noise sqrt(1/12) instead. A constant one cannot be measured.
  Image clean = make(48, 48, smooth);
  for (double &v : clean.pixels) v = std::round(v);
  o.sigma = PATCHCLASS_SIGMA_AUTO;
  patchclass_result *floored = patchclass_fit(clean.pixels.data(), 48, 48, &o);
  ASSERT_NE(floored, nullptr) << patchclass_last_error();
  EXPECT_DOUBLE_EQ(floored->sigma, std::sqrt(1.0 / 12.0));
  patchclass_result_free(floored);
  const Image flat = make(48, 48, [](int, int) { return 9.0; });
  EXPECT_EQ(patchclass_fit(flat.pixels.data(), 48, 48, &o), nullptr);
  const std::string message = patchclass_last_error();
  EXPECT_NE(message.find("sigma cannot be estimated"), std::string::npos) << message;
  EXPECT_NE(message.find("constant"), std::string::npos) << message;

  // Pixel values so large that the estimate's square overflows: refused as
  // an estimate out of range, not as a sigma the caller gave. So tiny that
  // the estimate is below the floor: the floor is used.
  Image huge = im, tiny = im;
  for (double &v : huge.pixels) v *= 1e200;
  for (double &v : tiny.pixels) v *= 1e-200;
  EXPECT_EQ(patchclass_fit(huge.pixels.data(), huge.height, huge.width, &o), nullptr);
  const std::string out_of_range = patchclass_last_error();
  EXPECT_EQ(out_of_range.find("patchclass_fit: the noise estimate of the picture (sigma "), 0u)
      << out_of_range;
  EXPECT_NE(out_of_range.find("e+200) is out of range"), std::string::npos) << out_of_range;
  EXPECT_NE(out_of_range.find("give sigma explicitly"), std::string::npos) << out_of_range;
  EXPECT_EQ(out_of_range.find("sigma must be"), std::string::npos) << out_of_range;
  patchclass_result *small = patchclass_fit(tiny.pixels.data(), tiny.height, tiny.width, &o);
  ASSERT_NE(small, nullptr) << patchclass_last_error();
  EXPECT_DOUBLE_EQ(small->sigma, std::sqrt(1.0 / 12.0));
  patchclass_result_free(small);
}

}  // namespace

namespace {

// patchclass_denoise's result, copied and freed (empty after a refusal).
std::vector<double> denoised(const Image &im, double sigma) {
  patchclass_options o;
  patchclass_options_init(&o);
  o.sigma = sigma;
  o.iterations = 2;
  double *out = patchclass_denoise(im.pixels.data(), im.height, im.width, &o);
  EXPECT_NE(out, nullptr) << patchclass_last_error();
  if (out == nullptr) return {};
  std::vector<double> copy(out, out + im.pixels.size());
  patchclass_image_free(out);
  return copy;
}

double mean_squared_error(const std::vector<double> &a, const std::vector<double> &b) {
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum / static_cast<double>(a.size());
}

}  // namespace

// The denoiser floors an estimated sigma at the rounding noise of the
// picture's own steps: sqrt(1/12) on whole gray levels, the rounding noise
// of 16-bit samples (sqrt(1/12) * 255 / 65535) on finer ones. A 16-bit
// picture with noise of 5 in 65535 (0.019 gray levels) denoised at
// sqrt(1/12) came back worse than it went in. The classifier keeps
// sqrt(1/12) on every picture.
TEST(NoiseEstimateApi, DenoiserFloorsAtThePicturesOwnStep) {
  const double whole_floor = std::sqrt(1.0 / 12.0);
  const double fine_floor = whole_floor * 255.0 / 65535.0;
  Image clean16 = make(64, 72, [](int r, int c) {
    return smooth(r, c) + 6.0 * std::sin(0.7 * r) * std::cos(0.45 * c);
  });
  for (double &v : clean16.pixels) v = std::round(v * 257.0) / 257.0;  // 16-bit steps
  Image noisy16 = noisy(clean16, 5.0 / 257.0, 7, false);
  for (double &v : noisy16.pixels) v = std::round(v * 257.0) / 257.0;

  double estimate16 = 0.0;
  ASSERT_EQ(patchclass_estimate_sigma(noisy16.pixels.data(), 64, 72, &estimate16), 0);
  ASSERT_GT(estimate16, fine_floor);
  ASSERT_LT(estimate16, whole_floor);
  const std::vector<double> automatic = denoised(noisy16, PATCHCLASS_SIGMA_AUTO);
  EXPECT_EQ(automatic, denoised(noisy16, estimate16));
  const double before = mean_squared_error(noisy16.pixels, clean16.pixels);
  const double after = mean_squared_error(automatic, clean16.pixels);
  std::printf("16-bit picture, noise 5 / 65535: mean squared error %.3g in, %.3g out\n", before,
              after);
  EXPECT_LT(after, before);

  // Noise-free: each kind of picture at its own floor.
  EXPECT_EQ(denoised(clean16, PATCHCLASS_SIGMA_AUTO), denoised(clean16, fine_floor));
  Image clean8 = clean16;
  for (double &v : clean8.pixels) v = std::round(v);
  EXPECT_EQ(denoised(clean8, PATCHCLASS_SIGMA_AUTO), denoised(clean8, whole_floor));

  // The same floor per colour plane, through the samples entry.
  std::vector<double> rgb(clean16.pixels.size() * 3);
  for (size_t i = 0; i < clean16.pixels.size(); ++i)
    for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = noisy16.pixels[i] + 10.0 * c;
  patchclass_options o;
  patchclass_options_init(&o);
  o.iterations = 2;
  double *colour_auto = patchclass_denoise_samples(rgb.data(), 64, 72, 3, &o);
  ASSERT_NE(colour_auto, nullptr) << patchclass_last_error();
  double colour_estimate = 0.0;
  ASSERT_EQ(patchclass_estimate_sigma_samples(rgb.data(), 64, 72, 3, &colour_estimate), 0);
  o.sigma = colour_estimate;
  double *colour_given = patchclass_denoise_samples(rgb.data(), 64, 72, 3, &o);
  ASSERT_NE(colour_given, nullptr) << patchclass_last_error();
  EXPECT_EQ(std::vector<double>(colour_auto, colour_auto + rgb.size()),
            std::vector<double>(colour_given, colour_given + rgb.size()));
  patchclass_image_free(colour_auto);
  patchclass_image_free(colour_given);

  // The classifier's fit keeps sqrt(1/12).
  o.sigma = PATCHCLASS_SIGMA_AUTO;
  patchclass_result *fit = patchclass_fit(noisy16.pixels.data(), 64, 72, &o);
  ASSERT_NE(fit, nullptr) << patchclass_last_error();
  EXPECT_EQ(fit->sigma, whole_floor);
  patchclass_result_free(fit);
}
