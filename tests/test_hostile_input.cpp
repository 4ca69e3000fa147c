// Hostile input: extreme pixel values and noise levels, degenerate images and
// broken files. classify() either returns labels that fit the input or
// refuses cleanly (NULL, one "ERROR: " line, a message, no file); the EM
// steps never turn such input into a NaN mixture; the PNG readers return
// NULL for anything that is not a readable PNG.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "classify.h"
#include "patchclass.h"
#include "io_png.h"
#include "core/mixture.h"
#include "mixture/mixture.h"
#include "pipeline/patch_grid.h"
#include "test_support.h"

namespace {

using testsupport::CaptureFd;
using testsupport::ScopedWorkDir;

constexpr int kFlat = 19;     // the flat component, also the fallback label
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Pixel = std::function<double(int r, int c)>;

double checker(int r, int c, double low, double high) { return (r + c) % 2 ? high : low; }
double ramp(int r, int c) { return 50.0 + 3.0 * r + 2.0 * c; }

// A noisy step edge across a strip: 60 before position 150, 190 from it on.
Pixel step_at_150(bool along_rows) {
  auto rng = std::make_shared<std::mt19937>(5);
  auto noise = std::make_shared<std::normal_distribution<double>>(0.0, 10.0);
  return [=](int r, int c) { return ((along_rows ? r : c) < 150 ? 60.0 : 190.0) + (*noise)(*rng); };
}

struct CallOutcome {
  std::vector<int> labels;  // empty when refused
  bool refused = false;
  std::string out, err, last_error;
  bool noisy_png = false, patchmap_png = false;
};

CallOutcome run_classify(const std::vector<double> &img, int h, int w, int iterations, double sigma) {
  ScopedWorkDir dir;
  CallOutcome run;
  int *labels = nullptr;
  {
    CaptureFd out(1), err(2);
    labels = classify(img.data(), h, w, 7, iterations, sigma);
    run.err = err.text();
    run.out = out.text();
  }
  run.last_error = classify_last_error();
  run.noisy_png = testsupport::file_exists("noisy.png");
  run.patchmap_png = testsupport::file_exists("patchmap.png");
  run.refused = labels == nullptr;
  if (labels != nullptr) run.labels.assign(labels, labels + (h - 6) * (w - 6));
  classify_free(labels);
  return run;
}

std::string histogram(const std::vector<int> &labels) {
  int count[20] = {0};
  std::string other;
  for (int l : labels) {
    if (l >= 0 && l < 20)
      ++count[l];
    else
      other += " bad:" + std::to_string(l);
  }
  std::string s;
  for (int k = 0; k < 20; ++k)
    if (count[k] > 0) s += " " + std::to_string(k) + ":" + std::to_string(count[k]);
  return s + other;
}

// Accepted extreme inputs. Every label is in 0 .. 19 and both files exist;
// `expect` states what the labels must be for this input.
TEST(HostileClassify, ExtremeValuesGiveLabelsThatFitTheInput) {
  auto all_flat = [](const std::vector<int> &l) {
    for (int v : l)
      if (v != kFlat) return false;
    return true;
  };
  // 294 windows along a strip; windows 144 .. 149 straddle the step and
  // share one edge component; at least min_flat of the other 288 are flat.
  auto edge_in_strip_with = [](int min_flat) {
    return [min_flat](const std::vector<int> &l) {
      int flat = 0;
      for (int n = 0; n < 294; ++n) {
        if (n >= 144 && n <= 149) {
          if (l[n] >= 18 || l[n] != l[144]) return false;
        } else {
          flat += l[n] == kFlat;
        }
      }
      return flat >= min_flat;
    };
  };
  const auto edge_in_strip = edge_in_strip_with(288 - 6);  // at most 2 % tipped by the noise
  struct Case {
    const char *what;
    int h, w, iterations;
    double sigma;
    Pixel pixel;
    // Why the labels look as they do, and the check of it.
    std::function<bool(const std::vector<int> &)> expect;
  };
  const Case cases[] = {
      // A constant patch differs from the flat component's mean only along
      // its level direction, which the flat component's one factor covers:
      // every patch is flat, whatever the level.
      {"constant 0", 12, 12, 3, 10.0, [](int, int) { return 0.0; }, all_flat},
      {"constant 128", 12, 12, 3, 10.0, [](int, int) { return 128.0; }, all_flat},
      {"constant 255", 12, 12, 3, 10.0, [](int, int) { return 255.0; }, all_flat},
      // Far outside the gray scale the level direction still explains a
      // constant image, or every density underflows and the patch falls
      // back to the flat component: flat either way.
      {"constant -1e6", 12, 12, 3, 10.0, [](int, int) { return -1e6; }, all_flat},
      {"constant 1e6", 12, 12, 3, 10.0, [](int, int) { return 1e6; }, all_flat},
      {"constant 1e150", 12, 12, 3, 10.0, [](int, int) { return 1e150; }, all_flat},
      // A 0/255 checkerboard is +-127.5 at the highest spatial frequency,
      // far beyond the trained variances at sigma = 10: every weighted
      // density underflows, so every patch takes the fallback label.
      {"checkerboard 0/255", 12, 12, 3, 10.0, [](int r, int c) { return checker(r, c, 0, 255); },
       all_flat},
      {"checkerboard 0/255, 1 iteration", 12, 12, 1, 10.0,
       [](int r, int c) { return checker(r, c, 0, 255); }, all_flat},
      {"checkerboard -1e6/1e6", 12, 12, 3, 10.0,
       [](int r, int c) { return checker(r, c, -1e6, 1e6); }, all_flat},
      {"checkerboard 0/1e150", 12, 12, 3, 10.0,
       [](int r, int c) { return checker(r, c, 0, 1e150); }, all_flat},
      // Tiny sigma: every direction a component does not span has variance
      // sigma^2, so a ramp patch is either explained exactly (infinite
      // density, reported) or not at all (zero density); after an M-step
      // every patch falls back.
      {"ramp, sigma 1e-3", 12, 12, 3, 1e-3, ramp, all_flat},
      {"ramp, sigma 1e-100", 12, 12, 3, 1e-100, ramp, all_flat},
      {"ramp, sigma 1.5e-154 (smallest normal sigma^2)", 12, 12, 3, 1.5e-154, ramp, all_flat},
      {"constant, sigma 1e-100", 12, 12, 3, 1e-100, [](int, int) { return 128.0; }, all_flat},
      // Huge sigma: the noise swamps every trained variance, all components
      // look alike and the flat component's prior (the largest) decides; at
      // 1e100 and beyond every density underflows and the patch falls back.
      {"ramp, sigma 1e3", 12, 12, 3, 1e3, ramp, all_flat},
      {"ramp, sigma 1e100", 12, 12, 3, 1e100, ramp, all_flat},
      {"ramp, sigma 1.34e154 (largest finite sigma^2)", 12, 12, 3, 1.34e154, ramp, all_flat},
      // The smallest image: one patch. Constant: flat. A step edge through
      // its middle: an edge component (0 .. 17), neither flat nor texture.
      {"7 x 7 constant", 7, 7, 3, 10.0, [](int, int) { return 90.0; }, all_flat},
      {"7 x 7 step edge", 7, 7, 1, 10.0, [](int, int c) { return c < 4 ? 60.0 : 190.0; },
       [](const std::vector<int> &l) { return l.size() == 1 && l[0] < 18; }},
      // One-row and one-column strips with a noisy step at 150: with the
      // built-in mixture the six windows that straddle the step get one
      // edge component, and the windows on either side are flat but for
      // the odd one that the noise tips over.
      {"7 x 300 strip, vertical step", 7, 300, 1, 10.0, step_at_150(false), edge_in_strip},
      {"300 x 7 strip, horizontal step", 300, 7, 1, 10.0, step_at_150(true), edge_in_strip},
      // After EM on a single row the components adapt to it: the unused
      // edge components take over some of the noisy flat windows, but the
      // six windows on the step keep one edge component and most of the
      // row stays flat.
      {"7 x 300 strip, 3 iterations", 7, 300, 3, 10.0, step_at_150(false),
       edge_in_strip_with(288 * 3 / 4)},
  };
  std::vector<int> step_labels;  // the edge label of the two strips, in order
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const CallOutcome run = run_classify(testsupport::picture_of(c.h, c.w, c.pixel), c.h, c.w, c.iterations, c.sigma);
    ASSERT_FALSE(run.refused) << run.err;
    const int R = c.h - 6, C = c.w - 6;
    std::printf("%-48s labels%s\n", c.what, histogram(run.labels).c_str());
    for (int l : run.labels) ASSERT_TRUE(l >= 0 && l < 20) << histogram(run.labels);
    EXPECT_TRUE(c.expect(run.labels)) << histogram(run.labels);
    EXPECT_EQ(run.last_error, "");
    EXPECT_TRUE(run.noisy_png && run.patchmap_png);
    if (std::string(c.what).find("step") != std::string::npos && c.iterations == 1 && R * C > 1)
      step_labels.push_back(run.labels[144]);
  }
  // A vertical and a horizontal edge are different orientations.
  ASSERT_EQ(step_labels.size(), 2u);
  EXPECT_NE(step_labels[0], step_labels[1]);
}

// Refused inputs, on both sides of the limits that the accepted table above
// probes: non-finite pixels anywhere, and sigma whose square is subnormal or
// overflows.
TEST(HostileClassify, NonFinitePixelsAndUnusableSigmaAreRefused) {
  struct Case {
    const char *what;
    int bad_pixel;  // index of a non-finite pixel, or -1
    double bad_value, sigma;
    const char *needle;
  };
  const Case cases[] = {
      {"NaN in the first pixel", 0, kNaN, 10.0, "pixel (0, 0)"},
      {"+inf in the last pixel", 143, kInf, 10.0, "pixel (11, 11)"},
      {"-inf in the middle", 77, -kInf, 10.0, "pixel (6, 5)"},
      {"sigma 1e-154: sigma^2 subnormal", -1, 0, 1e-154, "sigma"},
      {"sigma 1e-160: sigma^2 subnormal", -1, 0, 1e-160, "sigma"},
      {"sigma 1.35e154: sigma^2 overflows", -1, 0, 1.35e154, "sigma"},
      {"sigma 1e160: sigma^2 overflows", -1, 0, 1e160, "sigma"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> img = testsupport::picture_of(12, 12, ramp);
    if (c.bad_pixel >= 0) img[static_cast<size_t>(c.bad_pixel)] = c.bad_value;
    const CallOutcome run = run_classify(img, 12, 12, 2, c.sigma);
    EXPECT_TRUE(run.refused);
    const auto lines = testsupport::lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0], "ERROR: " + run.last_error);
    EXPECT_NE(run.last_error.find(c.needle), std::string::npos) << run.last_error;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(run.noisy_png || run.patchmap_png) << "a refused call wrote a file";
  }
}

// The EM steps on hostile images, step by step: responsibilities stay finite
// and sum to 1 (or are the fallback vector), and priors, means and loading
// matrices stay finite through every M-step, including components that no
// patch gives any weight.
TEST(HostileEm, MixtureStaysFiniteOnExtremeImages) {
  struct Case {
    const char *what;
    double sigma;
    Pixel pixel;
  };
  const Case cases[] = {
      {"constant 128", 10.0, [](int, int) { return 128.0; }},
      {"constant 1e150", 10.0, [](int, int) { return 1e150; }},
      {"checkerboard 0/255", 10.0, [](int r, int c) { return checker(r, c, 0, 255); }},
      {"checkerboard 0/1e150", 10.0, [](int r, int c) { return checker(r, c, 0, 1e150); }},
      {"ramp, sigma 1e-3", 1e-3, ramp},
      {"ramp, sigma 1e-100", 1e-100, ramp},
      {"ramp, sigma 1.34e154", 1.34e154, ramp},
      // Magnitudes whose projections overflow: no patch may carry an
      // infinite coordinate (or infinity times a zero weight) into the
      // statistics.
      {"one pixel of 1e307 in noise", 10.0,
       [](int r, int c) { return r == 0 && c == 0 ? 1e307 : 128.0 + 40.0 * std::sin(7.3 * r + 3.1 * c); }},
      {"constant 1e200", 10.0, [](int, int) { return 1e200; }},
      {"checkerboard -1e308/1e308", 10.0, [](int r, int c) { return checker(r, c, -1e308, 1e308); }},
  };
  const int h = 12, w = 12, R = 6, C = 6, D = 49, q = 24, K = 20;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Eigen::MatrixXd image(h, w);
    for (int r = 0; r < h; ++r)
      for (int col = 0; col < w; ++col) image(r, col) = c.pixel(r, col);
    patchclass::Mixture mix;
    Eigen::VectorXd *&prior = mix.prior_array(), *&mu = mix.mu_array();
    Eigen::MatrixXd *&W = mix.W_array();
    patchclass::GridOwner patch_owner(R), resp_owner(R);
    Eigen::VectorXd **&patches = patch_owner.grid, **&resp = resp_owner.grid;
    Eigen::MatrixXi labels(R, C);
    std::string problem;
    {
      CaptureFd out(1), err(2);  // INFO lines; reports of infinite densities
      read_config(D, q, K, prior, mu, W);
      patches = image2patches(image, h, w, 6, 7);
      for (int it = 0; it < 3 && problem.empty(); ++it) {
        calc_responsibilities(patches, W, mu, prior, R, C, D, q, c.sigma, resp, labels);
        for (int i = 0; i < R && problem.empty(); ++i)
          for (int j = 0; j < C && problem.empty(); ++j) {
            const Eigen::VectorXd &g = resp[i][j];
            if (g.size() != K || !g.allFinite() || std::fabs(g.sum() - 1.0) > 1e-9)
              problem = "E-step " + std::to_string(it + 1) + ": responsibilities of patch (" +
                        std::to_string(i) + ", " + std::to_string(j) + ") not finite or sum " +
                        std::to_string(g.sum());
          }
        if (it == 2 || !problem.empty()) break;
        update_PPCA(patches, resp, prior, K, R, C, c.sigma, mu, W);
        if (!prior[0].allFinite()) problem = "M-step " + std::to_string(it + 1) + ": priors";
        for (int k = 0; k < K && problem.empty(); ++k)
          if (!mu[k].allFinite() || !W[k].allFinite())
            problem = "M-step " + std::to_string(it + 1) + ": component " + std::to_string(k);
      }
    }
    EXPECT_EQ(problem, "");
  }
}

// The same magnitudes through the engine (patchclass_fit): a pixel of 1e307
// in a noisy 32 x 32 image at N = 2, a constant 1e200 image at N = 1 and
// pixels of +-1e308. A patch whose weighted densities sum to NaN falls back
// to the flat component with the report; patches whose contribution
// overflows enter no statistic, so the mixture stays finite.
TEST(HostileEngine, OverflowingPatchesFallBackAndLeaveTheMixtureFinite) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> outlier(32 * 32);
  for (double &v : outlier) v = 128.0 + 40.0 * u(rng);
  outlier[0] = 1e307;
  struct Case {
    const char *what;
    std::vector<double> image;
    int side, iterations;
    std::function<bool(const patchclass_result &)> expect;
  };
  auto all_flat_reported = [](const patchclass_result &r) {
    for (int n = 0; n < r.rows * r.cols; ++n)
      if (r.labels[n] != kFlat) return false;
    return r.sum_messages == r.rows * r.cols && r.fallback_count == r.rows * r.cols;
  };
  const Case cases[] = {
      {"1e307 at (0, 0), N = 2", outlier, 32, 2,
       [](const patchclass_result &r) {
         // only the patch that holds the pixel is unusable
         return r.labels[0] == kFlat && r.component_counts[0] < r.rows * r.cols &&
                r.fallback_count >= 1;
       }},
      {"constant 1e200, N = 1", std::vector<double>(12 * 12, 1e200), 12, 1, all_flat_reported},
      {"constant 1e200, N = 3", std::vector<double>(12 * 12, 1e200), 12, 3, all_flat_reported},
      {"+-1e308 checkerboard, N = 2", testsupport::picture_of(12, 12, [](int r, int c) { return checker(r, c, -1e308, 1e308); }),
       12, 2, all_flat_reported},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    patchclass_options o;
    patchclass_options_init(&o);
    o.iterations = c.iterations;
    o.sigma = 10.0;
    patchclass_result *r = patchclass_fit(c.image.data(), c.side, c.side, &o);
    ASSERT_NE(r, nullptr) << patchclass_last_error();
    std::vector<int> labels(r->labels, r->labels + r->rows * r->cols);
    std::printf("%-32s labels%s; %lld sum reports\n", c.what, histogram(labels).c_str(),
                r->sum_messages);
    for (int l : labels) EXPECT_TRUE(l >= 0 && l < 20) << l;
    for (double v : r->mixture.priors) EXPECT_TRUE(std::isfinite(v));
    for (double v : r->mixture.means) ASSERT_TRUE(std::isfinite(v));
    for (double v : r->mixture.loadings) ASSERT_TRUE(std::isfinite(v));
    EXPECT_TRUE(c.expect(*r)) << histogram(labels);
    patchclass_result_free(r);
  }
}

// --- The PNG readers ---------------------------------------------------------

void put32(std::string &s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::string png_chunk(const char *type, const std::string &data) {
  std::string s;
  put32(s, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  s += body;
  put32(s, static_cast<uint32_t>(
               crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size()))));
  return s;
}

// Signature, IHDR (8-bit gray unless told otherwise), one IDAT holding the
// zlib stream of `raw`, IEND.
std::string png_file(uint32_t width, uint32_t height, const std::string &raw) {
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef *>(&z[0]), &n, reinterpret_cast<const Bytef *>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  z.resize(n);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", z) +
         png_chunk("IEND", "");
}

void write_file(const std::string &path, const std::string &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  std::fclose(f);
}

// Runs the six readers; returns how many returned a buffer and frees them.
int readers_accepting(const std::string &path, size_t *width = nullptr) {
  size_t nx = 0, ny = 0, nc = 0;
  void *r[6] = {read_png_u8(path.c_str(), &nx, &ny, &nc),
                read_png_u8_rgb(path.c_str(), &nx, &ny),
                read_png_u8_gray(path.c_str(), &nx, &ny),
                read_png_f32(path.c_str(), &nx, &ny, &nc),
                read_png_f32_rgb(path.c_str(), &nx, &ny),
                read_png_f32_gray(path.c_str(), &nx, &ny)};
  int n = 0;
  for (void *p : r) {
    n += p != nullptr;
    std::free(p);
  }
  if (width != nullptr) *width = nx;
  return n;
}

TEST(HostilePng, ReadersReturnNullForNonImages) {
  ScopedWorkDir dir;
  std::mt19937 rng(99);
  auto random_bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto &ch : s) ch = static_cast<char>(rng() & 0xFF);
    return s;
  };
  const std::string signature("\x89PNG\r\n\x1a\n", 8);
  struct File {
    const char *name;
    std::string bytes;
  };
  const File files[] = {
      {"random_3", random_bytes(3)},
      {"random_64", random_bytes(64)},
      {"random_4096", random_bytes(4096)},
      {"signature_then_random", signature + random_bytes(2000)},
      {"zero_length", ""},
      // 10^10 pixels declared, 16 bytes of image data: refused by the size
      // cap before libpng allocates rows for it.
      {"declares_100000x100000", png_file(100000, 100000, std::string(16, '\0'))},
  };
  CaptureFd err(2);  // libpng's own error texts
  for (const auto &f : files) {
    write_file(f.name, f.bytes);
    EXPECT_EQ(readers_accepting(f.name), 0) << f.name;
  }
  // Paths that open but are not files of bytes, and one that does not exist.
  mkdir("a_directory", 0755);
  for (const char *p : {"a_directory", "/dev/null", "no_such_file.png"})
    EXPECT_EQ(readers_accepting(p), 0) << p;
}

// A 1 x 1 image whose IDAT inflates to 32 MB: libpng stops at the end of the
// image, so the readers return the one pixel (or refuse), quickly and
// without holding the inflated data.
TEST(HostilePng, CompressionBombIsReadOnlyAsFarAsTheImage) {
  ScopedWorkDir dir;
  write_file("bomb.png", png_file(1, 1, std::string(32u << 20, '\0')));
  EXPECT_LT(testsupport::file_size("bomb.png"), 64 * 1024);
  CaptureFd err(2);
  size_t width = 0;
  const int n = readers_accepting("bomb.png", &width);
  EXPECT_TRUE(n == 0 || (n == 6 && width == 1)) << n << " readers accepted, width " << width;
}

}  // namespace
