// Tests of patchclass_denoise_samples: colour through the planes Y, Cb, Cr
// against the gray entry point on each plane, gray stored as colour, alpha,
// the clip correction in R, G and B, the estimated sigma, progress, and the
// refusals; patchclass_estimate_sigma_samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "patchclass.h"
#include "pipeline/denoise.h"
#include "test_support.h"

namespace {

// A colour scene of H x W pixels, interleaved RGB: a diagonal edge between
// two colours and a smooth ramp, plus Gaussian noise of sigma per sample
// (not rounded, so no value repeats and no clip level is found).
std::vector<double> colour_scene(int H, int W, double sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, sigma);
  std::vector<double> rgb(static_cast<size_t>(H) * W * 3);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const bool side = r + c < (H + W) / 2;
      const double ramp = 40.0 * c / W;
      const double v[3] = {side ? 180.0 : 60.0 + ramp, side ? 90.0 : 150.0, 100.0 + ramp};
      for (int k = 0; k < 3; ++k) rgb[(r * W + c) * 3 + k] = v[k] + normal(rng);
    }
  return rgb;
}

struct Denoised {
  std::vector<double> pixels;
  std::string error;
};

Denoised samples_call(const std::vector<double> &samples, int H, int W, int channels,
                      const patchclass_options &o) {
  double *out = patchclass_denoise_samples(samples.data(), H, W, channels, &o);
  if (out == nullptr) return {{}, patchclass_last_error()};
  Denoised d{std::vector<double>(out, out + samples.size()), ""};
  patchclass_image_free(out);
  return d;
}

std::vector<double> gray_call(const std::vector<double> &plane, int H, int W,
                              const patchclass_options &o) {
  double *out = patchclass_denoise(plane.data(), H, W, &o);
  EXPECT_NE(out, nullptr) << patchclass_last_error();
  if (out == nullptr) return {};
  std::vector<double> v(out, out + plane.size());
  patchclass_image_free(out);
  return v;
}

// patchclass_estimate_sigma of channel k of interleaved RGB samples.
double channel_sigma(const std::vector<double> &rgb, int H, int W, int k) {
  const size_t n = static_cast<size_t>(H) * W;
  std::vector<double> plane(n);
  for (size_t i = 0; i < n; ++i) plane[i] = rgb[i * 3 + k];
  double s = 0.0;
  EXPECT_EQ(patchclass_estimate_sigma(plane.data(), H, W, &s), 0) << patchclass_last_error();
  return s;
}

patchclass_options options(double sigma, int iterations) {
  return testsupport::api_options(iterations, sigma);
}

}  // namespace

TEST(DenoiseSamples, ColourIsEachDecorrelatedPlaneDenoisedAndTakenBack) {
  // Reference: the planes Y = (R + G + B) / 3, Cb = (R - B) / 2 + 127.5,
  // Cr = (R - 2 G + B) / 4 + 127.5 each through the gray denoiser without
  // the groups' estimate (colour planes get none) with sigma times the
  // length of its row, then the inverse. The picture has no clip level, so
  // the clip correction does nothing on either side.
  const int H = 70, W = 76;
  const double sigma = 12.0;
  const std::vector<double> rgb = colour_scene(H, W, sigma, 5);
  const patchclass_options o = options(sigma, 2);
  const size_t n = static_cast<size_t>(H) * W;
  std::vector<std::vector<double>> planes(3, std::vector<double>(n));
  for (size_t i = 0; i < n; ++i) {
    const double r = rgb[i * 3], g = rgb[i * 3 + 1], b = rgb[i * 3 + 2];
    planes[0][i] = (r + g + b) / 3.0;
    planes[1][i] = (r - b) / 2.0 + 127.5;
    planes[2][i] = (r - 2.0 * g + b) / 4.0 + 127.5;
  }
  const double factor[3] = {std::sqrt(1.0 / 3.0), std::sqrt(0.5), std::sqrt(6.0) / 4.0};
  std::vector<std::vector<double>> clean(3);
  for (int k = 0; k < 3; ++k) {
    patchclass::DenoiseSettings mixture_only;
    mixture_only.sigma = sigma * factor[k];
    mixture_only.iterations = 2;
    mixture_only.group_weight = 0.0;
    clean[k] = patchclass::denoise_image(planes[k].data(), H, W, mixture_only);
  }
  const Denoised got = samples_call(rgb, H, W, 3, o);
  ASSERT_TRUE(got.error.empty()) << got.error;
  double worst = 0.0, err_noisy = 0.0, err_out = 0.0;
  const std::vector<double> truth = colour_scene(H, W, 0.0, 5);
  for (size_t i = 0; i < n; ++i) {
    const double y = clean[0][i], cb = clean[1][i] - 127.5, cr = clean[2][i] - 127.5;
    const double want[3] = {y + cb + 2.0 / 3.0 * cr, y - 4.0 / 3.0 * cr,
                            y - cb + 2.0 / 3.0 * cr};
    for (int k = 0; k < 3; ++k) {
      worst = std::max(worst, std::fabs(got.pixels[i * 3 + k] - want[k]));
      err_noisy += std::pow(rgb[i * 3 + k] - truth[i * 3 + k], 2);
      err_out += std::pow(got.pixels[i * 3 + k] - truth[i * 3 + k], 2);
    }
  }
  std::printf("colour against the planes through patchclass_denoise: largest difference %.3g; "
              "rms error %.2f (noisy %.2f)\n",
              worst, std::sqrt(err_out / (3 * n)), std::sqrt(err_noisy / (3 * n)));
  EXPECT_LT(worst, 1e-9);
  EXPECT_LT(err_out, err_noisy / 4);
}

TEST(DenoiseSamples, GrayChannelsAndAlphaFollowTheGrayDenoiser) {
  // Gray (1 channel), gray + alpha, and gray stored as RGB or RGBA all give
  // patchclass_denoise's result bit for bit in every colour channel, with
  // sigma given and estimated; alpha comes back unchanged.
  const int H = 64, W = 60;
  const std::vector<double> rgb = colour_scene(H, W, 9.0, 8);
  const size_t n = static_cast<size_t>(H) * W;
  std::vector<double> gray(n), alpha(n);
  for (size_t i = 0; i < n; ++i) {
    gray[i] = rgb[i * 3];
    alpha[i] = 255.0 * ((i * 7) % 11) / 10.0;
  }
  for (double sigma : {9.0, PATCHCLASS_SIGMA_AUTO}) {
    const std::vector<double> want = gray_call(gray, H, W, options(sigma, 2));
    for (int channels : {1, 2, 3, 4}) {
      const int colour = channels >= 3 ? 3 : 1;
      std::vector<double> in(n * channels);
      for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c) in[i * channels + c] = c < colour ? gray[i] : alpha[i];
      const Denoised got = samples_call(in, H, W, channels, options(sigma, 2));
      ASSERT_TRUE(got.error.empty()) << got.error;
      for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c)
          ASSERT_EQ(got.pixels[i * channels + c], c < colour ? want[i] : alpha[i])
              << "channels " << channels << " sigma " << sigma << " sample " << i << "." << c;
    }
  }
}

TEST(DenoiseSamples, EstimatedSigmaIsTheMeanOfTheColourChannelsAndProgressCountsEveryPlane) {
  const int H = 64, W = 64;
  const std::vector<double> rgb = colour_scene(H, W, 10.0, 3);
  double mean = 0.0;
  for (int k = 0; k < 3; ++k) mean += channel_sigma(rgb, H, W, k) / 3.0;
  struct Seen {
    int calls = 0, passes = -1, last_pass = -1;
  } seen;
  patchclass_options o = options(PATCHCLASS_SIGMA_AUTO, 2);
  o.progress = [](void *user, int pass, int passes, int, int) {
    Seen *s = static_cast<Seen *>(user);
    ++s->calls;
    s->passes = passes;
    s->last_pass = pass;
  };
  o.progress_user = &seen;
  // The sigma used, as patchclass_estimate_sigma_samples measures it (the
  // same sum and division, so the same bits; the mean formed here may round
  // differently in the last bit, and the results with it would differ).
  double used = 0.0;
  ASSERT_EQ(patchclass_estimate_sigma_samples(rgb.data(), H, W, 3, &used), 0);
  std::printf("estimated colour sigma %.4f (noise 10), |error| against the channels' mean "
              "%.2e\n", used, std::fabs(used - mean));
  EXPECT_NEAR(used, mean, 1e-12 * mean);
  const Denoised autod = samples_call(rgb, H, W, 3, o);
  const Denoised given = samples_call(rgb, H, W, 3, options(used, 2));
  ASSERT_TRUE(autod.error.empty() && given.error.empty()) << autod.error << given.error;
  EXPECT_EQ(autod.pixels, given.pixels);
  // 64 x 64 has two scales: 3 planes x 2 scales x (2 EM + 1 Wiener) passes
  // (colour planes get no groups' estimate)
  EXPECT_EQ(seen.passes, 18);
  EXPECT_EQ(seen.last_pass, 17);
}

TEST(DenoiseSamples, ClippedColourChannelsKeepTheirLevels) {
  // Left half (3, 128, 252), right half gray 128; sigma 20, rounded and
  // clipped to 0..255 per channel as an 8-bit colour picture is. Red is
  // clipped at 0 and blue at 255 on the left, which pulls their noisy means
  // about 6 levels inwards; the correction in R, G and B undoes that.
  const int H = 96, W = 96, edge = 48;
  const double sigma = 20.0;
  std::mt19937 rng(11);
  std::normal_distribution<double> normal(0.0, sigma);
  std::vector<double> rgb(static_cast<size_t>(H) * W * 3);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const double v[3] = {c < edge ? 3.0 : 128.0, 128.0, c < edge ? 252.0 : 128.0};
      for (int k = 0; k < 3; ++k)
        rgb[(r * W + c) * 3 + k] = std::clamp(std::round(v[k] + normal(rng)), 0.0, 255.0);
    }
  const Denoised got = samples_call(rgb, H, W, 3, options(sigma, 3));
  ASSERT_TRUE(got.error.empty()) << got.error;
  double mean[3] = {0, 0, 0}, noisy[3] = {0, 0, 0};
  int count = 0;
  for (int r = 4; r < H - 4; ++r)
    for (int c = 4; c < edge - 8; ++c, ++count)
      for (int k = 0; k < 3; ++k) {
        mean[k] += got.pixels[(r * W + c) * 3 + k];
        noisy[k] += rgb[(r * W + c) * 3 + k];
      }
  for (int k = 0; k < 3; ++k) mean[k] /= count, noisy[k] /= count;
  std::printf("clipped left side (3, 128, 252): noisy means %.2f %.2f %.2f, estimate %.2f %.2f "
              "%.2f\n", noisy[0], noisy[1], noisy[2], mean[0], mean[1], mean[2]);
  EXPECT_GT(noisy[0], 8.0);  // the case is really clipped
  EXPECT_NEAR(mean[0], 3.0, 1.0);
  EXPECT_NEAR(mean[1], 128.0, 1.0);
  EXPECT_NEAR(mean[2], 252.0, 1.0);
}

TEST(DenoiseSamples, RefusesBadInputWithAMessage) {
  const int H = 20, W = 20;
  std::vector<double> rgb(H * W * 3, 50.0);
  const std::vector<double> constant(48 * 50 * 3, 50.0);  // enough patches to estimate
  std::vector<double> nan_alpha(H * W * 4, 50.0);
  std::vector<double> extreme = colour_scene(H, W, 5.0, 2);  // one no-data marker in green
  extreme[(5 * W + 6) * 3 + 1] = -3.4e38;
  nan_alpha[(3 * W + 4) * 4 + 3] = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char *what;
    const double *samples;
    int h, w, channels, iterations;
    double sigma;
    const char *expect;  // part of the message
  } cases[] = {
      {"null samples", nullptr, H, W, 3, 2, 10.0, "samples is NULL"},
      {"no channels", rgb.data(), H, W, 0, 2, 10.0, "channels must be 1 (gray)"},
      {"five channels", rgb.data(), 12, 12, 5, 2, 10.0, "got 5"},
      {"too small", rgb.data(), 6, W, 3, 2, 10.0, "at least 7 x 7"},
      {"negative size", rgb.data(), -3, W, 3, 2, 10.0, "at least 7 x 7"},
      {"alpha not finite", nan_alpha.data(), H, W, 4, 2, 10.0, "sample 3 of pixel (3, 4)"},
      {"bad sigma", rgb.data(), H, W, 3, 2, 0.0, "sigma"},
      {"no iterations", rgb.data(), H, W, 3, 0, 10.0, "iterations"},
      // the gray denoiser's refusal, with the plane it came from
      {"one extreme sample", extreme.data(), H, W, 3, 2, 5.0,
       "in the colour plane Y = (R + G + B) / 3: pixel values up to 1.1"},
      {"constant, sigma estimated", constant.data(), 48, 50, 3, 2, PATCHCLASS_SIGMA_AUTO,
       "give sigma explicitly"},
  };
  for (const Case &c : cases) {
    patchclass_options o = options(c.sigma, c.iterations);
    double *out = patchclass_denoise_samples(c.samples, c.h, c.w, c.channels, &o);
    EXPECT_EQ(out, nullptr) << c.what;
    patchclass_image_free(out);
    const std::string msg = patchclass_last_error();
    EXPECT_NE(msg.find(c.expect), std::string::npos) << c.what << ": got \"" << msg << "\"";
  }
}

// patchclass_estimate_sigma_samples is the mean of the gray estimates of the
// colour channels, a constant channel left out, alpha not measured (that
// PATCHCLASS_SIGMA_AUTO uses it is checked above).
TEST(EstimateSigmaSamples, IsTheMeanOfTheColourChannelsEstimates) {
  const int H = 64, W = 64;
  const size_t n = static_cast<size_t>(H) * W;
  const std::vector<double> rgb = colour_scene(H, W, 12.0, 5);
  const double channel[3] = {channel_sigma(rgb, H, W, 0), channel_sigma(rgb, H, W, 1),
                             channel_sigma(rgb, H, W, 2)};
  // the same picture with green constant, and with a noisy alpha; gray
  // (the red channel) alone, with alpha, and stored as RGB
  std::vector<double> flat_green = rgb, rgba(n * 4), gray(n), gray_alpha(n * 2), gray_rgb(n * 3);
  std::mt19937 rng(8);
  std::uniform_real_distribution<double> any(0.0, 255.0);
  for (size_t i = 0; i < n; ++i) {
    flat_green[i * 3 + 1] = 77.0;
    for (int k = 0; k < 3; ++k) rgba[i * 4 + k] = rgb[i * 3 + k];
    rgba[i * 4 + 3] = any(rng);
    gray[i] = gray_alpha[i * 2] = rgb[i * 3];
    gray_alpha[i * 2 + 1] = any(rng);
    for (int k = 0; k < 3; ++k) gray_rgb[i * 3 + k] = rgb[i * 3];
  }
  const struct Case {
    const char *what;
    const std::vector<double> &samples;
    int channels;
    double want;
  } cases[] = {
      {"RGB", rgb, 3, (channel[0] + channel[1] + channel[2]) / 3.0},
      {"RGBA (alpha not measured)", rgba, 4, (channel[0] + channel[1] + channel[2]) / 3.0},
      {"constant green left out", flat_green, 3, (channel[0] + channel[2]) / 2.0},
      {"gray", gray, 1, channel[0]},
      {"gray + alpha", gray_alpha, 2, channel[0]},
      {"gray stored as RGB", gray_rgb, 3, channel[0]},
  };
  for (const Case &c : cases) {
    double got = -1.0;
    ASSERT_EQ(patchclass_estimate_sigma_samples(c.samples.data(), H, W, c.channels, &got), 0)
        << c.what << ": " << patchclass_last_error();
    std::printf("%-28s sigma %.6f, |error| against the channels' mean %.2e\n", c.what, got,
                std::fabs(got - c.want));
    EXPECT_NEAR(got, c.want, 1e-12 * c.want) << c.what;
  }
}

TEST(EstimateSigmaSamples, RefusesBadInputAndLeavesSigmaAlone) {
  const std::vector<double> constant(48 * 50 * 3, 50.0);
  std::vector<double> constant_colour(48 * 50 * 3);
  for (size_t n = 0; n < constant_colour.size(); ++n) constant_colour[n] = 10.0 * (1 + n % 3);
  std::vector<double> scene = colour_scene(48, 50, 5.0, 2);
  std::vector<double> with_nan = scene;
  with_nan[(7 * 50 + 9) * 3 + 2] = std::numeric_limits<double>::infinity();
  double sigma = 0.0;
  const struct Case {
    const char *what;
    const double *samples;
    int h, w, channels;
    double *sigma;
    const char *expect;
  } cases[] = {
      {"null samples", nullptr, 48, 50, 3, &sigma, "samples is NULL"},
      {"null sigma", scene.data(), 48, 50, 3, nullptr, "sigma (the output pointer) is NULL"},
      {"five channels", scene.data(), 48, 50, 5, &sigma, "got 5"},
      {"negative size", scene.data(), -48, 50, 3, &sigma, "at least 7 x 7"},
      {"too few patches", scene.data(), 30, 50, 3, &sigma, "at least 1296 are needed"},
      {"not finite", with_nan.data(), 48, 50, 3, &sigma, "sample 2 of pixel (7, 9)"},
      {"every channel constant", constant.data(), 48, 50, 3, &sigma, "image is constant"},
      {"each channel constant", constant_colour.data(), 48, 50, 3, &sigma,
       "(every pixel is 10): it shows no variation from which a noise level could be measured "
       "(channel R; G and B are refused as well)"},
  };
  for (const Case &c : cases) {
    sigma = 123.0;
    EXPECT_EQ(patchclass_estimate_sigma_samples(c.samples, c.h, c.w, c.channels, c.sigma), -1)
        << c.what;
    const std::string msg = patchclass_last_error();
    EXPECT_EQ(msg.rfind("patchclass_estimate_sigma_samples: ", 0), 0u) << c.what << ": " << msg;
    EXPECT_NE(msg.find(c.expect), std::string::npos) << c.what << ": got \"" << msg << "\"";
    EXPECT_EQ(sigma, 123.0) << c.what;
  }
}
