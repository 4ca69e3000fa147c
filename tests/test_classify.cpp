// classify(): result layout, the stdout lines and their order, the two files,
// the refusals, an unwritable working directory, and labels that make sense
// on a generated scene.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "classify.h"
#include "io_png.h"
#include "core/grid.h"
#include "core/mixture.h"
#include "mixture/mixture.h"
#include "pipeline/patch_grid.h"
#include "test_support.h"

namespace {

using testsupport::CaptureFd;
using testsupport::ScopedWorkDir;

// Smooth, noisy test image: row-major, 0..255 scale.
std::vector<double> noisy_gradient(int h, int w, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 10.0);
  std::vector<double> img(static_cast<size_t>(h) * w);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      img[static_cast<size_t>(r) * w + c] = 60.0 + 2.0 * r + (c > w / 2 ? 80.0 : 0.0) + noise(rng);
  return img;
}

struct CallResult {
  int *labels = nullptr;
  std::string out, err;
  ~CallResult() { classify_free(labels); }
};

void run_classify(CallResult &run, const double *img, int h, int w, int patch, int iterations,
                  double sigma) {
  CaptureFd out(1), err(2);
  run.labels = classify(img, h, w, patch, iterations, sigma);
  run.err = err.text();
  run.out = out.text();
}

// The stdout lines of one call with `iterations` iterations on an R x C grid.
std::vector<std::string> expected_lines(int R, int C, int iterations) {
  std::vector<std::string> l = {
      "INFO: write the image noisy.png to local folder.",
      "INFO: covariance regularization is planned.",
      "INFO: the image is reduced to ( " + std::to_string(R) + " , " + std::to_string(C) +
          " ) patches."};
  for (int it = 0; it < iterations; ++it) {
    l.push_back("INFO: calculating model responsibilities...");
    if (it < iterations - 1) l.push_back("INFO: updating the mixture ...");
  }
  l.push_back("INFO: write the image patchmap.png to local folder.");
  return l;
}

TEST(Classify, LinesOrderFilesAndLayout) {
  struct Case {
    int h, w, iterations;
  };
  for (const Case c : {Case{7, 7, 1}, Case{20, 30, 1}, Case{20, 30, 3}}) {
    ScopedWorkDir dir;
    const auto img = noisy_gradient(c.h, c.w, 7);
    CallResult run;
    run_classify(run, img.data(), c.h, c.w, 7, c.iterations, 10.0);
    ASSERT_NE(run.labels, nullptr) << run.err;
    const int R = c.h - 6, C = c.w - 6;
    EXPECT_EQ(testsupport::lines(run.out), expected_lines(R, C, c.iterations))
        << c.h << " x " << c.w << ", " << c.iterations << " iterations";
    for (int n = 0; n < R * C; ++n) ASSERT_TRUE(run.labels[n] >= 0 && run.labels[n] < 20);

    // noisy.png: the input, width x height, rounded to bytes.
    size_t nx = 0, ny = 0, nc = 0;
    unsigned char *noisy = read_png_u8("noisy.png", &nx, &ny, &nc);
    ASSERT_NE(noisy, nullptr);
    EXPECT_EQ(nx, size_t(c.w));
    EXPECT_EQ(ny, size_t(c.h));
    EXPECT_EQ(nc, 1u);
    for (size_t n = 0; n < nx * ny; ++n) {
      const double v = std::min(255.0, std::max(0.0, std::floor(img[n] + 0.5)));
      ASSERT_EQ(noisy[n], static_cast<unsigned char>(v)) << "pixel " << n;
    }
    free(noisy);

    // patchmap.png: C wide, R high, RGB; pixel (i, j) in the colour of result[i * C + j].
    unsigned char *map = read_png_u8("patchmap.png", &nx, &ny, &nc);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(nx, size_t(C));
    EXPECT_EQ(ny, size_t(R));
    EXPECT_EQ(nc, 3u);
    // One colour per label: flat (19) white, texture (18) black, and no two
    // labels drawn alike.
    std::vector<long> colour_of(20, -1);
    for (int n = 0; n < R * C; ++n) {
      const long rgb = (long(map[n]) << 16) | (long(map[R * C + n]) << 8) | map[2 * R * C + n];
      const int label = run.labels[n];
      if (label == 19) {
        EXPECT_EQ(rgb, 0xFFFFFFL);
      } else if (label == 18) {
        EXPECT_EQ(rgb, 0L);
      }
      if (colour_of[label] < 0) colour_of[label] = rgb;
      EXPECT_EQ(colour_of[label], rgb) << "label " << label;
    }
    for (int a = 0; a < 20; ++a)
      for (int b = a + 1; b < 20; ++b)
        if (colour_of[a] >= 0 && colour_of[b] >= 0) {
          EXPECT_NE(colour_of[a], colour_of[b]) << "labels " << a << " and " << b;
        }
    free(map);
  }
}

TEST(Classify, ResultIsRowMajorLabelOfEachPatch) {
  // One iteration: the labels are those of one expectation step on the
  // built-in mixture, computed here step by step; result[i * 24 + j] must be
  // the label of the patch whose top-left pixel is (i, j).
  ScopedWorkDir dir;
  const int h = 20, w = 30;
  const auto img = noisy_gradient(h, w, 11);
  CallResult run;
  run_classify(run, img.data(), h, w, 7, 1, 10.0);
  ASSERT_NE(run.labels, nullptr);

  CaptureFd quiet(1);
  Eigen::MatrixXd m(h, w);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) m(r, c) = img[r * w + c];
  patchclass::Mixture mix;
  read_config(49, 24, 20, mix.prior_array(), mix.mu_array(), mix.W_array());
  patchclass::GridOwner patches(14), resp(14);
  patches.grid = image2patches(m, h, w, 6, 7);
  Eigen::MatrixXi labels(14, 24);
  calc_responsibilities(patches.grid, mix.W_array(), mix.mu_array(), mix.prior_array(), 14, 24, 49,
                        24, 10.0, resp.grid, labels);
  quiet.text();
  int distinct = 0;
  std::vector<bool> seen(20, false);
  for (int i = 0; i < 14; ++i)
    for (int j = 0; j < 24; ++j) {
      ASSERT_EQ(run.labels[i * 24 + j], labels(i, j)) << "patch (" << i << ", " << j << ")";
      if (!seen[labels(i, j)]) ++distinct, seen[labels(i, j)] = true;
    }
  // The image has a vertical edge and a gradient: not one uniform label.
  EXPECT_GT(distinct, 1);
}

TEST(Classify, LargeImageGridLine) {
  ScopedWorkDir dir;
  const auto img = noisy_gradient(512, 512, 3);
  CallResult run;
  run_classify(run, img.data(), 512, 512, 7, 1, 10.0);
  ASSERT_NE(run.labels, nullptr);
  const auto l = testsupport::lines(run.out);
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[2], "INFO: the image is reduced to ( 506 , 506 ) patches.");
  for (int n = 0; n < 506 * 506; ++n) ASSERT_TRUE(run.labels[n] >= 0 && run.labels[n] < 20);
}

TEST(Classify, RefusesBadArgumentsWithOneErrorLineAndNoFile) {
  const auto ok = noisy_gradient(10, 10, 1);
  std::vector<double> nan_img = ok, inf_img = ok;
  nan_img[23] = std::nan("");
  inf_img[99] = -INFINITY;
  struct Case {
    const char *what;
    const double *img;
    int h, w, patch, iterations;
    double sigma;
    const char *needle;  // part of the message
  };
  const Case cases[] = {
      {"null image", nullptr, 10, 10, 7, 1, 10.0, "NULL"},
      {"patch 5", ok.data(), 10, 10, 5, 1, 10.0, "patch"},
      {"patch 9", ok.data(), 10, 10, 9, 1, 10.0, "patch"},
      {"height 6", ok.data(), 6, 10, 7, 1, 10.0, "7 x 7"},
      {"width 0", ok.data(), 10, 0, 7, 1, 10.0, "7 x 7"},
      {"negative height", ok.data(), -10, 10, 7, 1, 10.0, "7 x 7"},
      {"iterations 0", ok.data(), 10, 10, 7, 0, 10.0, "iterations"},
      {"iterations -3", ok.data(), 10, 10, 7, -3, 10.0, "iterations"},
      {"sigma 0", ok.data(), 10, 10, 7, 1, 0.0, "sigma"},
      {"sigma -1", ok.data(), 10, 10, 7, 1, -1.0, "sigma"},
      {"sigma NaN", ok.data(), 10, 10, 7, 1, std::nan(""), "sigma"},
      {"sigma inf", ok.data(), 10, 10, 7, 1, INFINITY, "sigma"},
      {"sigma^2 subnormal", ok.data(), 10, 10, 7, 1, 1e-160, "sigma"},
      {"sigma^2 overflows", ok.data(), 10, 10, 7, 1, 1e160, "sigma"},
      {"NaN pixel", nan_img.data(), 10, 10, 7, 1, 10.0, "pixel (2, 3)"},
      {"infinite pixel", inf_img.data(), 10, 10, 7, 1, 10.0, "pixel (9, 9)"},
      {"height * width overflows", ok.data(), 70000, 70000, 7, 1, 10.0, "too large"},
      {"R * C * 3 overflows", ok.data(), 30000, 30000, 7, 1, 10.0, "too large"},
  };
  for (const auto &c : cases) {
    ScopedWorkDir dir;
    CallResult run;
    run_classify(run, c.img, c.h, c.w, c.patch, c.iterations, c.sigma);
    EXPECT_EQ(run.labels, nullptr) << c.what;
    const auto l = testsupport::lines(run.err);
    ASSERT_EQ(l.size(), 1u) << c.what << ": " << run.err;
    EXPECT_EQ(l[0].rfind("ERROR: ", 0), 0u) << l[0];
    EXPECT_NE(l[0].find(c.needle), std::string::npos) << c.what << ": " << l[0];
    EXPECT_EQ(std::string("ERROR: ") + classify_last_error(), l[0]);
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_FALSE(testsupport::file_exists("noisy.png")) << c.what;
    EXPECT_FALSE(testsupport::file_exists("patchmap.png")) << c.what;
  }
  // A successful call clears the last error.
  ScopedWorkDir dir;
  CallResult run;
  run_classify(run, ok.data(), 10, 10, 7, 1, 10.0);
  ASSERT_NE(run.labels, nullptr);
  EXPECT_STREQ(classify_last_error(), "");
}

TEST(Classify, UnwritableDirectoryStillReturnsLabels) {
  // A working directory that has been removed cannot receive files, even for
  // root; the writer's failure is ignored and the lines are the same.
  ScopedWorkDir dir;
  ASSERT_EQ(mkdir("gone", 0700), 0);
  ASSERT_EQ(chdir("gone"), 0);
  ASSERT_EQ(rmdir((dir.path() + "/gone").c_str()), 0);
  const auto img = noisy_gradient(12, 9, 5);
  CallResult run;
  run_classify(run, img.data(), 12, 9, 7, 2, 10.0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  ASSERT_NE(run.labels, nullptr) << run.err;
  EXPECT_EQ(testsupport::lines(run.out), expected_lines(6, 3, 2));
  EXPECT_FALSE(testsupport::file_exists(dir.path() + "/noisy.png"));
  // Each file that could not be written is named once on standard error.
  const std::vector<std::string> errors = {
      "ERROR: could not write noisy.png: No such file or directory",
      "ERROR: could not write patchmap.png: No such file or directory"};
  EXPECT_EQ(testsupport::lines(run.err), errors);
}

// A scene of 48 x 48 tiles: flat tiles, a tile of strong random texture and
// tiles split by a straight edge through their centre at angle theta
// (counterclockwise from the horizontal axis as seen on screen), plus
// Gaussian noise of sigma 10.
struct Scene {
  static constexpr int kTile = 48;
  int tiles_x = 0, tiles_y = 0;
  std::vector<double> image;
  std::vector<int> kind;       // per tile: -1 flat, -2 texture, else theta in degrees
  int h() const { return tiles_y * kTile; }
  int w() const { return tiles_x * kTile; }
};

Scene make_scene() {
  Scene s;
  const int thetas[] = {0, 20, 30, 45, 60, 90, 110, 135, 150, 170};
  s.kind = {-1, -2};
  for (int t : thetas) s.kind.push_back(t);
  s.kind.push_back(-1);
  s.kind.push_back(-2);
  s.tiles_x = 4;
  s.tiles_y = 3;
  std::mt19937 rng(2024);
  std::normal_distribution<double> noise(0.0, 10.0);
  std::uniform_real_distribution<double> tex(0.0, 255.0);
  s.image.assign(static_cast<size_t>(s.h()) * s.w(), 0.0);
  for (int ty = 0; ty < s.tiles_y; ++ty)
    for (int tx = 0; tx < s.tiles_x; ++tx) {
      const int kind = s.kind[ty * s.tiles_x + tx];
      const double th = kind * M_PI / 180.0;
      const double r0 = ty * Scene::kTile + Scene::kTile / 2.0, c0 = tx * Scene::kTile + Scene::kTile / 2.0;
      for (int r = ty * Scene::kTile; r < (ty + 1) * Scene::kTile; ++r)
        for (int c = tx * Scene::kTile; c < (tx + 1) * Scene::kTile; ++c) {
          double v;
          if (kind == -1) {
            v = 110.0;
          } else if (kind == -2) {
            v = tex(rng);
          } else {
            // Signed distance from the edge line; rows grow downwards.
            const double d = (c - c0) * std::sin(th) + (r - r0) * std::cos(th);
            v = d < 0 ? 70.0 : 170.0;
          }
          s.image[static_cast<size_t>(r) * s.w() + c] = v + noise(rng);
        }
    }
  return s;
}

TEST(Classify, LabelsMakeSenseOnGeneratedScene) {
  const Scene s = make_scene();
  for (int iterations : {1, 5}) {
    ScopedWorkDir dir;
    CallResult run;
    run_classify(run, s.image.data(), s.h(), s.w(), 7, iterations, 10.0);
    ASSERT_NE(run.labels, nullptr) << run.err;
    const int C = s.w() - 6;
    int flat_n = 0, flat_ok = 0, tex_n = 0, tex_ok = 0, edge_n = 0, edge_ok = 0;
    for (int ty = 0; ty < s.tiles_y; ++ty)
      for (int tx = 0; tx < s.tiles_x; ++tx) {
        const int kind = s.kind[ty * s.tiles_x + tx];
        const double th = kind * M_PI / 180.0;
        const double r0 = ty * Scene::kTile + Scene::kTile / 2.0, c0 = tx * Scene::kTile + Scene::kTile / 2.0;
        // Patches lying wholly inside the tile; (i, j) is the top-left pixel.
        for (int i = ty * Scene::kTile; i + 7 <= (ty + 1) * Scene::kTile; ++i)
          for (int j = tx * Scene::kTile; j + 7 <= (tx + 1) * Scene::kTile; ++j) {
            const int label = run.labels[i * C + j];
            if (kind == -1) {
              ++flat_n, flat_ok += label == 19;
            } else if (kind == -2) {
              ++tex_n, tex_ok += label == 18;
            } else {
              // Distance of the patch's centre pixel (i + 3, j + 3) from the edge
              // line, in the generator's coordinates.
              const double d = (j + 3 - c0) * std::sin(th) + (i + 3 - r0) * std::cos(th);
              if (std::abs(d) > 1.0) continue;
              const int bin = static_cast<int>(std::lround(kind / 10.0)) % 18;
              const int diff = std::abs(label - bin);
              ++edge_n;
              edge_ok += label < 18 && (diff <= 1 || diff == 17);
            }
          }
      }
    const double flat = double(flat_ok) / flat_n, texture = double(tex_ok) / tex_n,
                 edge = double(edge_ok) / edge_n;
    std::printf("iterations %d: flat -> 19: %.3f (%d), texture -> 18: %.3f (%d), "
                "edge -> its bin +-1: %.3f (%d)\n",
                iterations, flat, flat_n, texture, tex_n, edge, edge_n);
    EXPECT_GT(flat, 0.8);
    EXPECT_GT(texture, 0.8);
    EXPECT_GT(edge, 0.8);
  }
}

}  // namespace
