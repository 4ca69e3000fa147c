// test_refiner.cpp: the refiner network's inference against a direct
// double-precision evaluation of its definition, across band edges, column
// chunks and thread counts; progress, exceptions and refused arguments.
#include "pipeline/refiner.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace patchclass::detail {
// refine in units of band_rows rows by tile_cols columns (refiner.cpp).
std::vector<double> refine_in_units(const double *noisy, const double *estimate, int height,
                                    int width, double sigma, const RefinerNet &net,
                                    const std::function<void(int, int)> &rows_done,
                                    int band_rows, int tile_cols);
}  // namespace patchclass::detail

namespace {

using patchclass::RefinerLayer;
using patchclass::RefinerNet;

// A network of random weights with the given channel counts (4, ..., 1),
// scaled so that activations stay of order 1 through the layers. The value
// and sigma scales differ from the built-in network's, so that a mix-up of
// them shows.
struct RandomNet {
  std::vector<std::vector<float>> weights, biases;
  RefinerNet net;
  RandomNet(const std::vector<int> &channels, unsigned seed) {
    std::mt19937 gen(seed);
    const size_t layers = channels.size() - 1;
    weights.resize(layers);
    biases.resize(layers);
    for (size_t l = 0; l < layers; ++l) {
      const int in = channels[l], out = channels[l + 1];
      const float a = std::sqrt(6.0f / (9.0f * in));
      std::uniform_real_distribution<float> w(-a, a), b(-0.1f, 0.1f);
      weights[l].resize(static_cast<size_t>(out) * in * 9);
      for (float &v : weights[l]) v = w(gen);
      biases[l].resize(out);
      for (float &v : biases[l]) v = b(gen);
      net.layers.push_back({in, out, weights[l].data(), biases[l].data()});
    }
    net.value_scale = 200.0;
    net.sigma_scale = 40.0;
  }
};

int reflect(int i, int n) { return i < 0 ? -i : (i >= n ? 2 * n - 2 - i : i); }

// The network f on its input planes, evaluated directly in double precision.
std::vector<double> network(std::vector<std::vector<double>> in, int H, int W,
                            const RefinerNet &net) {
  const size_t N = static_cast<size_t>(H) * W;
  for (size_t l = 0; l < net.layers.size(); ++l) {
    const RefinerLayer &layer = net.layers[l];
    const bool last = l + 1 == net.layers.size();
    std::vector<std::vector<double>> out(layer.out, std::vector<double>(N));
    for (int o = 0; o < layer.out; ++o)
      for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
          double s = layer.bias[o];
          for (int i = 0; i < layer.in; ++i)
            for (int dy = 0; dy < 3; ++dy)
              for (int dx = 0; dx < 3; ++dx)
                s += static_cast<double>(layer.weight[((o * layer.in + i) * 3 + dy) * 3 + dx]) *
                     in[i][static_cast<size_t>(reflect(r + dy - 1, H)) * W + reflect(c + dx - 1, W)];
          out[o][static_cast<size_t>(r) * W + c] = last ? s : std::max(s, 0.0);
        }
    in = std::move(out);
  }
  return in[0];
}

// The refiner's definition: x + value_scale (f - f0) with f on the planes
// y - x, the steps of x along rows and columns, sigma, and f0 its value on
// a flat picture (the first three planes zero).
std::vector<double> direct(const std::vector<double> &y, const std::vector<double> &x, int H,
                           int W, double sigma, const RefinerNet &net) {
  const size_t N = static_cast<size_t>(H) * W;
  const double u = net.value_scale;
  std::vector<std::vector<double>> in(4, std::vector<double>(N));
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const size_t p = static_cast<size_t>(r) * W + c;
      in[0][p] = (y[p] - x[p]) / u;
      in[1][p] = (x[static_cast<size_t>(r) * W + reflect(c + 1, W)] - x[p]) / u;
      in[2][p] = (x[static_cast<size_t>(reflect(r + 1, H)) * W + c] - x[p]) / u;
      in[3][p] = sigma / net.sigma_scale;
    }
  const std::vector<double> f = network(in, H, W, net);
  std::vector<std::vector<double>> flat(4, std::vector<double>(4, 0.0));
  flat[3].assign(4, sigma / net.sigma_scale);
  const double f0 = network(flat, 2, 2, net)[0];
  std::vector<double> result(N);
  for (size_t p = 0; p < N; ++p) result[p] = x[p] + u * (f[p] - f0);
  return result;
}

// A noisy picture y and an estimate x on the 0..255 scale: a smooth
// pattern, y with noise of sigma added.
struct Pair {
  std::vector<double> y, x;
  Pair(int H, int W, double sigma, unsigned seed) : y(static_cast<size_t>(H) * W), x(y.size()) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        const size_t p = static_cast<size_t>(r) * W + c;
        x[p] = 128.0 + 90.0 * std::sin(0.37 * r + 0.11 * c) * std::cos(0.23 * c);
        y[p] = x[p] + noise(gen);
      }
  }
};

double largest_difference(const std::vector<double> &a, const std::vector<double> &b) {
  double worst = 0.0;
  for (size_t p = 0; p < a.size(); ++p) worst = std::max(worst, std::abs(a[p] - b[p]));
  return worst;
}

// Runs body with the default team set to `threads`, restoring it afterwards.
template <class Body>
void with_threads(int threads, Body &&body) {
  const int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  body();
  omp_set_num_threads(before);
}

// Single-precision sums of up to 9 x 40 terms through a few layers: errors
// of some float epsilons (1.2e-7) of the correction's size, while a wrong
// border, halo or tap moves pixels by a sizeable part of the correction.
double tolerance(const std::vector<double> &want, const std::vector<double> &x) {
  return 1e-5 * std::max(1.0, largest_difference(want, x));
}

TEST(Refiner, EqualsTheDefinitionAcrossBandsTilesAndThreads) {
  struct Case {
    const char *what;
    std::vector<int> channels;
    int H, W, band_rows, tile_cols;  // 0, 0: the public refine and its own units
  };
  const Case cases[] = {
      {"2 layers of 4, 2 x 2", {4, 4, 1}, 2, 2, 0, 0},
      {"2 layers of 4, 3 x 17, bands of 1", {4, 4, 1}, 3, 17, 1, 512},
      {"4 layers of 8, 5 x 2, bands of 2, tiles of 1", {4, 8, 8, 8, 1}, 5, 2, 2, 1},
      {"4 layers of 8, 37 x 11, bands of 3, tiles of 4", {4, 8, 8, 8, 1}, 37, 11, 3, 4},
      {"widths 5 9 2, 23 x 6, bands of 4, tiles of 5", {4, 5, 9, 2, 1}, 23, 6, 4, 5},
      {"7 layers of 6, 29 x 13, bands of 5, tiles of 3", {4, 6, 6, 6, 6, 6, 6, 1}, 29, 13, 5, 3},
      {"7 layers of 6, 9 x 40, bands of 2, tiles of 7", {4, 6, 6, 6, 6, 6, 6, 1}, 9, 40, 2, 7},
      {"3 layers of 5, 150 x 9 (several bands)", {4, 5, 5, 1}, 150, 9, 0, 0},
      {"2 layers of 3, 4 x 1100 (several tiles)", {4, 3, 1}, 4, 1100, 0, 0},
  };
  unsigned seed = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const RandomNet rn(c.channels, seed);
    const Pair pic(c.H, c.W, 20.0, seed + 100);
    ++seed;
    const double sigma = 20.0;
    const std::vector<double> want = direct(pic.y, pic.x, c.H, c.W, sigma, rn.net);
    std::vector<double> got[2];
    for (int t = 0; t < 2; ++t)
      with_threads(t == 0 ? 1 : 3, [&] {
        got[t] = c.band_rows == 0
                     ? patchclass::refine(pic.y.data(), pic.x.data(), c.H, c.W, sigma, rn.net, {})
                     : patchclass::detail::refine_in_units(pic.y.data(), pic.x.data(), c.H, c.W,
                                                           sigma, rn.net, {}, c.band_rows,
                                                           c.tile_cols);
      });
    // The band height moves rows between threads, never a bit of them.
    const std::vector<double> one_band = patchclass::detail::refine_in_units(
        pic.y.data(), pic.x.data(), c.H, c.W, sigma, rn.net, {}, c.H,
        c.tile_cols == 0 ? 512 : c.tile_cols);
    EXPECT_EQ(got[0], one_band) << "bands of " << c.band_rows << " and one band differ";
    const double worst = largest_difference(got[0], want);
    std::printf("%-42s largest difference from the definition %.1e gray levels (largest "
                "correction %.1f)\n",
                c.what, worst, largest_difference(want, pic.x));
    EXPECT_LT(worst, tolerance(want, pic.x));
    EXPECT_EQ(got[0], got[1]) << "1 and 3 threads differ";
  }
}

TEST(Refiner, BuiltInNetworkEqualsTheDefinition) {
  const RefinerNet &net = patchclass::builtin_refiner();
  const int H = 20, W = 23;
  const double sigma = 25.0;
  const Pair pic(H, W, sigma, 7);
  const std::vector<double> want = direct(pic.y, pic.x, H, W, sigma, net);
  const std::vector<double> got = patchclass::refine(pic.y.data(), pic.x.data(), H, W, sigma, net, {});
  const double worst = largest_difference(got, want);
  std::printf("built-in network, %d x %d: largest difference from the definition %.1e gray "
              "levels (largest correction %.1f)\n",
              H, W, worst, largest_difference(want, pic.x));
  EXPECT_LT(worst, tolerance(want, pic.x));
}

TEST(Refiner, BuiltInNetworkGivesTheTrainersOwnResult) {
  // The trainer wrote, beside the weights, its own result (PyTorch, float32)
  // on a small case: the inference here must agree with the network as it
  // was trained, not only with this file's reading of its definition (the
  // planes' order, the borders, f0).
  const RefinerNet &net = patchclass::builtin_refiner();
  const patchclass::RefinerCheck &c = patchclass::builtin_refiner_check();
  const size_t N = static_cast<size_t>(c.height) * c.width;
  const std::vector<double> y(c.noisy, c.noisy + N), x(c.estimate, c.estimate + N),
      want(c.refined, c.refined + N);
  const std::vector<double> got =
      patchclass::refine(y.data(), x.data(), c.height, c.width, c.sigma, net, {});
  const double worst = largest_difference(got, want);
  std::printf("the trainer's own result on %d x %d: largest difference %.1e gray levels "
              "(largest correction %.1f)\n",
              c.height, c.width, worst, largest_difference(want, x));
  EXPECT_LT(worst, tolerance(want, x));
}

TEST(Refiner, FlatPicturesStayAsTheyAreAndAConstantOnlyShiftsTheResult) {
  // The correction sees differences only: a flat picture (noise-free, at
  // any level and width) comes back to the bit, and y + k, x + k give the
  // result + k up to the rounding of the shifted values.
  const RefinerNet &net = patchclass::builtin_refiner();
  const struct { double level, sigma; int W; } flats[] = {
      {0.0, 10.0, 40}, {37.0, 5.0, 600}, {255.0, 50.0, 33}, {128.0, 60.0, 1030}};
  for (const auto &c : flats) {
    const std::vector<double> img(static_cast<size_t>(9) * c.W, c.level);
    const std::vector<double> got =
        patchclass::refine(img.data(), img.data(), 9, c.W, c.sigma, net, {});
    EXPECT_EQ(got, img) << "level " << c.level << ", sigma " << c.sigma << ", width " << c.W;
  }
  const int H = 40, W = 37;
  const Pair pic(H, W, 20.0, 9);
  const std::vector<double> base = patchclass::refine(pic.y.data(), pic.x.data(), H, W, 20.0, net, {});
  for (double k : {-100.0, 0.5, 1000.0}) {
    std::vector<double> y = pic.y, x = pic.x;
    for (size_t p = 0; p < y.size(); ++p) {
      y[p] += k;
      x[p] += k;
    }
    const std::vector<double> got = patchclass::refine(y.data(), x.data(), H, W, 20.0, net, {});
    double worst = 0.0;
    for (size_t p = 0; p < got.size(); ++p) worst = std::max(worst, std::abs(got[p] - k - base[p]));
    std::printf("picture + %g: result + %g within %.1e gray levels\n", k, k, worst);
    EXPECT_LT(worst, 1e-3) << "shift " << k;
  }
}

TEST(Refiner, BuiltInNetworkGivesTheSameBitsOnOneAndThreeThreads) {
  const RefinerNet &net = patchclass::builtin_refiner();
  const int H = 150, W = 70;  // several bands
  const Pair pic(H, W, 30.0, 8);
  std::vector<double> got[2];
  for (int t = 0; t < 2; ++t)
    with_threads(t == 0 ? 1 : 3, [&] {
      got[t] = patchclass::refine(pic.y.data(), pic.x.data(), H, W, 30.0, net, {});
    });
  EXPECT_EQ(got[0], got[1]);
}

TEST(Refiner, ReportsRowsOnTheCallingThreadAndStopsAtItsException) {
  const RandomNet rn({4, 6, 6, 1}, 11);
  const int H = 300, W = 16;  // 30 bands of 10 rows by 2 tiles of 8 columns
  const Pair pic(H, W, 20.0, 12);
  auto run = [&](const std::function<void(int, int)> &rows_done) {
    patchclass::detail::refine_in_units(pic.y.data(), pic.x.data(), H, W, 20.0, rn.net,
                                        rows_done, 10, 8);
  };
  // Only the calling thread reports, with counts that never fall: rows in
  // proportion to the units finished, after each unit it finished (none
  // while the flat picture's units run), and (H, H) last. On one thread
  // that is every one of the 60 units: 5 rows each.
  const std::thread::id caller = std::this_thread::get_id();
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    with_threads(threads, [&] {
      std::vector<int> done;
      bool elsewhere = false, wrong_total = false;
      std::mutex lock;  // (a faulty refine could call from several threads)
      run([&](int d, int total) {
        const std::lock_guard<std::mutex> hold(lock);
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
        wrong_total = wrong_total || total != H;
        done.push_back(d);
      });
      EXPECT_FALSE(elsewhere);
      EXPECT_FALSE(wrong_total);
      EXPECT_TRUE(std::is_sorted(done.begin(), done.end())) << "counts fell";
      ASSERT_FALSE(done.empty());
      EXPECT_EQ(done.back(), H);
      EXPECT_EQ(std::count(done.begin(), done.end(), H), 1);
      if (threads == 1) {
        std::vector<int> want(2, 0);  // the flat picture's 2 units
        for (int u = 1; u < 60; ++u) want.push_back(u * H / 60);
        want.push_back(H);
        EXPECT_EQ(done, want);
      }
    });
  }
  // An exception from the report ends the call after that one report.
  with_threads(3, [&] {
    int calls = 0;
    EXPECT_THROW(run([&](int, int) {
                   ++calls;
                   throw std::runtime_error("stop");
                 }),
                 std::runtime_error);
    EXPECT_EQ(calls, 1) << "reports went on after the exception";
  });
}

TEST(Refiner, WidePicturesOfFewRowsAreCutIntoTiles) {
  // A picture of few rows and many columns is cut into tiles as well: the
  // same bits as one unit per band (the tiles' own width kept), on any team.
  const RandomNet rn({4, 6, 6, 6, 1}, 41);
  const int H = 5, W = 3000;
  const Pair pic(H, W, 20.0, 42);
  std::vector<double> got[2];
  for (int t = 0; t < 2; ++t)
    with_threads(t == 0 ? 1 : 4, [&] {
      got[t] = patchclass::refine(pic.y.data(), pic.x.data(), H, W, 20.0, rn.net, {});
    });
  EXPECT_EQ(got[0], got[1]);
  const std::vector<double> want = direct(pic.y, pic.x, H, W, 20.0, rn.net);
  const double worst = largest_difference(got[0], want);
  std::printf("5 x 3000 in tiles: largest difference from the definition %.1e gray levels\n",
              worst);
  EXPECT_LT(worst, tolerance(want, pic.x));
}

TEST(Refiner, NonFiniteInputStaysWithinTheNetworksReach) {
  const RandomNet rn({4, 5, 5, 5, 1}, 21);  // 4 layers: a pixel reaches 4 rows and columns
  const int H = 30, W = 30, r0 = 15, c0 = 15;
  const Pair pic(H, W, 20.0, 22);
  const std::vector<double> clean =
      patchclass::refine(pic.y.data(), pic.x.data(), H, W, 20.0, rn.net, {});
  for (double bad : {std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    std::vector<double> y = pic.y;
    y[r0 * W + c0] = bad;
    const std::vector<double> got = patchclass::refine(y.data(), pic.x.data(), H, W, 20.0, rn.net, {});
    EXPECT_FALSE(std::isfinite(got[r0 * W + c0]));
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c)
        if (std::max(std::abs(r - r0), std::abs(c - c0)) > 4) {
          ASSERT_EQ(got[r * W + c], clean[r * W + c]) << "pixel " << r << ", " << c;
        }
  }
}

TEST(Refiner, RefusesBadArguments) {
  const RandomNet rn({4, 4, 4, 1}, 31);
  const Pair pic(4, 4, 10.0, 32);
  struct Case {
    const char *what;
    int H, W;
    bool no_noisy, no_estimate;
    std::function<void(RefinerNet &)> spoil;
    const char *message;
  };
  const Case cases[] = {
      {"one row", 1, 4, false, false, {}, "at least 2"},
      {"one column", 4, 1, false, false, {}, "at least 2"},
      {"no rows", 0, 4, false, false, {}, "at least 2"},
      {"negative width", 4, -3, false, false, {}, "at least 2"},
      {"no noisy picture", 4, 4, true, false, {}, "no pixels"},
      {"no estimate", 4, 4, false, true, {}, "no pixels"},
      {"no layers", 4, 4, false, false, [](RefinerNet &n) { n.layers.clear(); }, "no layers"},
      {"first layer takes 2", 4, 4, false, false,
       [&](RefinerNet &n) { n.layers[0].in = 2; }, "first layer takes 2"},
      {"last layer gives 4", 4, 4, false, false,
       [](RefinerNet &n) { n.layers.pop_back(); }, "last layer gives 4"},
      {"layers not chained", 4, 4, false, false,
       [](RefinerNet &n) { n.layers[1].in = 5; }, "layer 1 takes 5 channels but layer 0 gives 4"},
      {"zero channels", 4, 4, false, false,
       [](RefinerNet &n) { n.layers[1].out = 0; n.layers[2].in = 0; }, "at least 1"},
      {"no weights", 4, 4, false, false,
       [](RefinerNet &n) { n.layers[2].weight = nullptr; }, "layer 2 has no weights"},
      {"no biases", 4, 4, false, false,
       [](RefinerNet &n) { n.layers[0].bias = nullptr; }, "layer 0 has no weights or no biases"},
      {"value scale 0", 4, 4, false, false, [](RefinerNet &n) { n.value_scale = 0.0; }, "scale"},
      {"sigma scale NaN", 4, 4, false, false,
       [](RefinerNet &n) { n.sigma_scale = std::nan(""); }, "scale"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RefinerNet net = rn.net;
    if (c.spoil) c.spoil(net);
    try {
      patchclass::refine(c.no_noisy ? nullptr : pic.y.data(), c.no_estimate ? nullptr : pic.x.data(),
                         c.H, c.W, 10.0, net, {});
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
