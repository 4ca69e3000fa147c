// Reproducible EM: the same image gives bit-identical results for any number
// of threads. The maximisation step adds its per-patch statistics in a fixed
// order (blocks of rows whose partial sums are added in block order), and the
// expectation step computes every patch on its own, so loading matrices,
// means, priors, responsibilities and labels must match to the last bit
// between 1, 2, 3 and all cores.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "classify.h"
#include "core/mixture.h"
#include "em_fixtures.h"
#include "mixture/builtin.h"
#include "mixture/mixture.h"
#include "pipeline/patch_grid.h"
#include "test_support.h"

namespace {

constexpr int kHeight = 64, kWidth = 80, kPatch = 7, kD = 49, kQ = 24, kK = 20;
constexpr int kR = kHeight - kPatch + 1, kC = kWidth - kPatch + 1;
constexpr int kIterations = 5;  // 5 E-steps with 4 M-steps between them
constexpr double kSigma = 10.0;

std::vector<double> scene() { return testsupport::natural_scene(kHeight, kWidth, kSigma); }

// Everything the EM loop produces, flattened in a fixed order. Each step's
// output is kept, so a mismatch can be traced to the step that introduced it.
struct Trace {
  std::vector<std::string> names;  // what each block holds
  std::vector<std::vector<double>> blocks;
  std::vector<int> labels;  // the last expectation step's labels, row-major

  void add(const std::string &name, const double *data, size_t n) {
    names.push_back(name);
    blocks.emplace_back(data, data + n);
  }
};

Trace run_em(int threads) {
  omp_set_num_threads(threads);
  const std::vector<double> img = scene();
  Eigen::MatrixXd image(kHeight, kWidth);
  for (int r = 0; r < kHeight; ++r)
    for (int c = 0; c < kWidth; ++c) image(r, c) = img[static_cast<size_t>(r) * kWidth + c];

  testsupport::CaptureFd out(1);  // the steps' INFO lines
  patchclass::Mixture mix;
  read_config(kD, kQ, kK, mix.prior_array(), mix.mu_array(), mix.W_array());
  Eigen::VectorXd *&prior = mix.prior_array(), *&mu = mix.mu_array();
  Eigen::MatrixXd *&W = mix.W_array();
  patchclass::GridOwner patch_owner(kR), resp_owner(kR);
  patch_owner.grid = image2patches(image, kHeight, kWidth, kPatch - 1, kPatch);
  Eigen::VectorXd **patches = patch_owner.grid;
  Eigen::VectorXd **&resp = resp_owner.grid;
  Eigen::MatrixXi labels(kR, kC);

  Trace t;
  for (int it = 0; it < kIterations; ++it) {
    calc_responsibilities(patches, W, mu, prior, kR, kC, kD, kQ, kSigma, resp, labels);
    const std::string e = "E-step " + std::to_string(it + 1) + " ";
    for (int i = 0; i < kR; ++i)
      for (int j = 0; j < kC; ++j)
        t.add(e + "responsibilities (" + std::to_string(i) + ", " + std::to_string(j) + ")",
              resp[i][j].data(), static_cast<size_t>(resp[i][j].size()));
    if (it == kIterations - 1) break;
    update_PPCA(patches, resp, prior, kK, kR, kC, kSigma, mu, W);
    const std::string m = "M-step " + std::to_string(it + 1) + " ";
    t.add(m + "priors", prior[0].data(), static_cast<size_t>(prior[0].size()));
    for (int k = 0; k < kK; ++k) {
      t.add(m + "mean " + std::to_string(k), mu[k].data(), static_cast<size_t>(mu[k].size()));
      t.add(m + "loading matrix " + std::to_string(k), W[k].data(),
            static_cast<size_t>(W[k].size()));
    }
  }
  for (int i = 0; i < kR; ++i)
    for (int j = 0; j < kC; ++j) t.labels.push_back(labels(i, j));
  return t;
}

// Compares two traces bit for bit; on a mismatch reports the first block that
// differs and the largest difference over all blocks.
void expect_identical(const Trace &ref, const Trace &got, int threads) {
  ASSERT_EQ(ref.blocks.size(), got.blocks.size());
  double largest = 0.0;
  std::string first;
  size_t differing = 0;
  for (size_t b = 0; b < ref.blocks.size(); ++b) {
    const auto &x = ref.blocks[b], &y = got.blocks[b];
    ASSERT_EQ(x.size(), y.size()) << ref.names[b];
    if (std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0) continue;
    ++differing;
    if (first.empty()) first = ref.names[b];
    for (size_t n = 0; n < x.size(); ++n) {
      const double d = std::fabs(x[n] - y[n]);
      largest = std::max(largest, std::isnan(d) ? INFINITY : d);
    }
  }
  std::printf("%d thread(s) vs 1: %zu of %zu blocks differ, largest difference %.3g\n", threads,
              differing, ref.blocks.size(), largest);
  EXPECT_EQ(differing, 0u) << threads << " threads: first difference in " << first
                           << ", largest difference " << largest;
  EXPECT_EQ(ref.labels, got.labels) << threads << " threads: labels differ";
}

class Reproducible : public ::testing::Test {
 protected:
  void SetUp() override { saved_threads_ = omp_get_max_threads(); }
  void TearDown() override { omp_set_num_threads(saved_threads_); }
  int saved_threads_ = 1;
};

TEST_F(Reproducible, EmStepsAreBitIdenticalForAnyThreadCount) {
  const Trace ref = run_em(1);

  // The run must be a real one, or identity would prove nothing: several
  // labels in use, finite responsibilities, and a mixture the M-steps moved.
  std::set<int> used(ref.labels.begin(), ref.labels.end());
  EXPECT_GE(used.size(), 3u) << "the scene should use several components";
  for (size_t b = 0; b < ref.blocks.size(); ++b)
    for (double v : ref.blocks[b]) ASSERT_TRUE(std::isfinite(v)) << ref.names[b];
  {
    const patchclass::Mixture start = builtin_mixture();
    const auto it = std::find(ref.names.begin(), ref.names.end(), "M-step 4 loading matrix 0");
    ASSERT_NE(it, ref.names.end());
    const auto &w0 = ref.blocks[static_cast<size_t>(it - ref.names.begin())];
    const double moved = (Eigen::Map<const Eigen::MatrixXd>(w0.data(), kD, kQ) - start.W(0)).norm();
    std::printf("%zu labels in use; loading matrix 0 moved by %.3g (Frobenius) over 4 M-steps\n",
                used.size(), moved);
    EXPECT_GT(moved, 0.0);
  }

  for (int threads : testsupport::thread_counts()) {
    if (threads == 1) continue;
    expect_identical(ref, run_em(threads), threads);
  }
}

TEST_F(Reproducible, ClassifyLabelsAreIdenticalForAnyThreadCount) {
  testsupport::ScopedWorkDir dir;
  const std::vector<double> img = scene();
  std::vector<int> ref;
  for (int threads : testsupport::thread_counts()) {
    omp_set_num_threads(threads);
    int *labels = nullptr;
    {
      testsupport::CaptureFd out(1);
      labels = classify(img.data(), kHeight, kWidth, kPatch, kIterations, kSigma);
    }
    ASSERT_NE(labels, nullptr) << classify_last_error();
    std::vector<int> got(labels, labels + kR * kC);
    classify_free(labels);
    if (ref.empty()) {
      ref = got;
      continue;
    }
    size_t differing = 0;
    for (size_t n = 0; n < ref.size(); ++n) differing += ref[n] != got[n];
    std::printf("classify with %d thread(s) vs 1: %zu of %zu labels differ\n", threads, differing,
                ref.size());
    EXPECT_EQ(differing, 0u) << threads << " threads";
  }
}

// Eigen splits a product's inner dimension by the cache sizes it plans for,
// and the split sets the order of the sums: with the sizes this CPU reports
// (48 KiB / 1 MiB / 384 MiB on the machine where it was found) the trainer
// wrote other last digits, and the products on Eigen (the library built
// without OpenBLAS's threads) differed by 1.7e-13 between 16 and 32 KiB. The
// build fixes the sizes instead of asking the CPU, so the library's code
// plans its products alike on every machine.
TEST(EigenBlocking, PlansForTheBuildsCacheSizesNotTheCpus) {
  std::printf("Eigen plans for L1 %td, L2 %td, L3 %td bytes\n", Eigen::l1CacheSize(),
              Eigen::l2CacheSize(), Eigen::l3CacheSize());
  EXPECT_EQ(Eigen::l1CacheSize(), 32 * 1024);
  EXPECT_EQ(Eigen::l2CacheSize(), 512 * 1024);
  EXPECT_EQ(Eigen::l3CacheSize(), 32 * 1024 * 1024);
}

}  // namespace
