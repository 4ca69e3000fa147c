// Expectation step: agreement with a plain per-patch evaluation (also far
// from 0), the silent fallback, the overflow report, ties, zero priors, a
// loading matrix beyond the double range, the grid's lifetime, independence
// of the thread count and the refused arguments. Small hand-made mixtures
// only.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "mixture/mixture.h"
#include "pipeline/patch_grid.h"
#include "em_fixtures.h"
#include "test_support.h"

namespace {

using Eigen::MatrixXd;
using Eigen::MatrixXi;
using Eigen::VectorXd;

using testsupport::Grid;

// Owns a ResponsibilityGrid handed out by calc_responsibilities.
struct RespHandle {
  VectorXd **g = nullptr;
  int R = 0;
  explicit RespHandle(int rows) : R(rows) {}
  RespHandle(const RespHandle &) = delete;
  RespHandle &operator=(const RespHandle &) = delete;
  ~RespHandle() { free_grid(g, R); }
};

struct Mixture {
  std::vector<MatrixXd> W;
  std::vector<VectorXd> mu;
  VectorXd prior;
  int K() const { return static_cast<int>(prior.size()); }
};

// Restores the thread count of later parallel regions when a test ends.
using testsupport::ThreadCount;

// The step under test with stdout captured (its INFO line is checked once).
void estep(const Grid &patches, Mixture &mix, int D, int q, double sigma, RespHandle &resp,
           MatrixXi &labels) {
  testsupport::CaptureFd out(1);
  calc_responsibilities(patches.g, mix.W.data(), mix.mu.data(), &mix.prior, patches.R, patches.C,
                        D, q, sigma, resp.g, labels);
}

// Plain reference: every patch evaluated on its own with gaussian_density_EM,
// a zero prior giving a weighted density of exactly 0.
void reference_estep(const Grid &patches, const Mixture &mix, int D, int q, double sigma,
                     std::vector<VectorXd> &resp, MatrixXi &labels) {
  const int K = mix.K();
  const double sigma2 = sigma * sigma;
  std::vector<MatrixXd> Ut(K);
  std::vector<VectorXd> w(K);
  for (int k = 0; k < K; ++k) {
    MatrixXd M = mix.W[k] * mix.W[k].transpose();
    deduce_eigens(M, q, D, k, K, sigma2, true, true, Ut[k], w[k]);
  }
  resp.assign(static_cast<size_t>(patches.R) * patches.C, VectorXd());
  labels.resize(patches.R, patches.C);
  for (int i = 0; i < patches.R; ++i)
    for (int j = 0; j < patches.C; ++j) {
      VectorXd p(K);
      for (int k = 0; k < K; ++k)
        p[k] = mix.prior[k] == 0.0 ? 0.0
                                   : mix.prior[k] * gaussian_density_EM(patches.g[i][j], mix.mu[k],
                                                                         w[k], Ut[k], sigma2,
                                                                         static_cast<int>(w[k].size()));
      int label = 0;
      for (int k = 1; k < K; ++k)
        if (p[k] > p[label]) label = k;
      const double t = p.sum();
      VectorXd &r = resp[static_cast<size_t>(i) * patches.C + j];
      // a sum that is 0, infinite or NaN falls back to the last component
      if (!(std::isfinite(t) && t != 0.0)) {
        r = VectorXd::Zero(K);
        r[K - 1] = 1.0;
        label = K - 1;
      } else {
        r = p / t;
      }
      labels(i, j) = label;
    }
}

// D = 9, K = 4, q = 4 (factor counts 4, 4, 8, 1), overlapping components so
// that responsibilities are mixed; every patch drawn from one component.
// C = 150 spans more than one chunk of patches, with a short last one.
struct RandomFixture {
  static constexpr int D = 9, q = 4, R = 7, C = 150;
  static constexpr double sigma = 1.0;
  Mixture mix;
  Grid patches{R, C};
  RandomFixture() {
    std::mt19937 gen(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    const int K = 4;
    mix.prior = (VectorXd(K) << 0.35, 0.25, 0.3, 0.1).finished();
    for (int k = 0; k < K; ++k) {
      const int n = ret_num_factors(q, D, k, K);
      MatrixXd W(D, n);
      for (int i = 0; i < W.size(); ++i) W(i) = 1.5 * normal(gen);
      VectorXd mu(D);
      for (int j = 0; j < D; ++j) mu[j] = 40.0 + normal(gen);
      mix.W.push_back(W);
      mix.mu.push_back(mu);
    }
    for (int i = 0; i < R; ++i)
      for (int j = 0; j < C; ++j) {
        const int k = (i * C + j) % K;
        VectorXd z(mix.W[k].cols()), e(D);
        for (int a = 0; a < z.size(); ++a) z[a] = normal(gen);
        for (int a = 0; a < D; ++a) e[a] = sigma * normal(gen);
        patches.g[i][j] = mix.mu[k] + mix.W[k] * z + e;
      }
  }
};

// Also with the means and the patches far from 0 against sigma (an offset of
// 1e14 with sigma 1), where the batched projections Ut x - Ut mu alone would
// be off by far more than the per-patch Ut (x - mu).
TEST(Expectation, MatchesPerPatchReference) {
  for (const double offset : {0.0, 1e14}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    RandomFixture f;
    for (VectorXd &m : f.mix.mu) m.array() += offset;
    for (int i = 0; i < f.R; ++i)
      for (int j = 0; j < f.C; ++j) f.patches.g[i][j].array() += offset;
    const int K = f.mix.K();
    RespHandle resp(f.R);
    MatrixXi labels(f.R, f.C);
    {
      testsupport::CaptureFd out(1);
      calc_responsibilities(f.patches.g, f.mix.W.data(), f.mix.mu.data(), &f.mix.prior, f.R, f.C,
                            f.D, f.q, f.sigma, resp.g, labels);
      EXPECT_EQ(out.text(), "INFO: calculating model responsibilities...\n");
    }
    std::vector<VectorXd> ref;
    MatrixXi ref_labels;
    reference_estep(f.patches, f.mix, f.D, f.q, f.sigma, ref, ref_labels);

    double max_rel = 0.0;
    int mixed = 0;  // patches whose largest responsibility is below 0.99
    for (int i = 0; i < f.R; ++i)
      for (int j = 0; j < f.C; ++j) {
        const VectorXd &r = resp.g[i][j];
        const VectorXd &e = ref[static_cast<size_t>(i) * f.C + j];
        ASSERT_EQ(r.size(), K);
        EXPECT_EQ(labels(i, j), ref_labels(i, j)) << "patch " << i << "," << j;
        EXPECT_NEAR(r.sum(), 1.0, 1e-12);
        for (int k = 0; k < K; ++k)
          max_rel = std::max(max_rel, std::fabs(r[k] - e[k]) / std::max(e[k], 1e-290));
        if (r.maxCoeff() < 0.99) ++mixed;
      }
    std::printf("offset %g, batched vs per-patch: max relative error of responsibilities %.3g, "
                "%d mixed patches\n", offset, max_rel, mixed);
    EXPECT_LT(max_rel, 1e-10);
    EXPECT_GT(mixed, f.R * f.C / 20);  // the fixture really exercises the ratios
  }
}

TEST(Expectation, FarPatchFallsBackSilently) {
  RandomFixture f;
  const int K = f.mix.K();
  f.patches.g[2][3] = VectorXd::Constant(f.D, 1e4);  // far from every mean
  RespHandle resp(f.R);
  MatrixXi labels(f.R, f.C);
  testsupport::CaptureFd err(2);
  estep(f.patches, f.mix, f.D, f.q, f.sigma, resp, labels);
  EXPECT_EQ(err.text(), "");
  VectorXd fallback = VectorXd::Zero(K);
  fallback[K - 1] = 1.0;
  EXPECT_EQ(resp.g[2][3], fallback);
  EXPECT_EQ(labels(2, 3), K - 1);
}

// D = 49, sigma = 0.01 (sigma2 = 1e-4), K = 3 with factor counts 24, 48, 1.
// W_0 = 0 and W_2 = 0: covariance 1e-4 I, density e^(755.9 - 5000 |x - mu|^2),
// infinite at x = mu, finite at a distance of 0.2, zero far away.
// W_1 = the first 48 unit vectors: variance 1 + 1e-4 along them and 1e-4
// along the last axis, density e^(535 - d / 2) (finite near mu_1).
struct SharpFixture {
  static constexpr int D = 49, q = 24, R = 6, C = 8, K = 3;
  static constexpr double sigma = 0.01;
  Mixture mix;
  Grid patches{R, C};
  explicit SharpFixture(const VectorXd &prior) {
    mix.prior = prior;
    mix.W = {MatrixXd::Zero(D, 24), MatrixXd::Identity(D, 48), MatrixXd::Zero(D, 1)};
  }
  static VectorXd direction(std::mt19937 &gen) {
    std::normal_distribution<double> normal(0.0, 1.0);
    VectorXd u(D);
    for (int a = 0; a < D; ++a) u[a] = normal(gen);
    return u.normalized();
  }
};

TEST(Expectation, OverflowingPatchesAreReportedInPatchOrderForAnyThreadCount) {
  SharpFixture f((VectorXd(3) << 0.5, 0.3, 0.2).finished());
  f.mix.mu = {VectorXd::Zero(f.D), VectorXd::Constant(f.D, 100.0), VectorXd::Constant(f.D, -100.0)};
  std::mt19937 gen(11);
  for (int i = 0; i < f.R; ++i)
    for (int j = 0; j < f.C; ++j) f.patches.g[i][j] = 0.2 * SharpFixture::direction(gen);
  // At the mean of component 0 the density is +inf. In patch order, with
  // several in one chunk (a row), whose lines must come patch by patch:
  const std::vector<std::pair<int, int>> hot = {{0, 1}, {0, 5}, {2, 3}, {2, 4},
                                                {2, 7}, {3, 0}, {f.R - 1, f.C - 1}};
  const std::string hashes(71, '#');
  std::string expected;
  for (const auto &ij : hot) {
    f.patches.g[ij.first][ij.second] = VectorXd::Zero(f.D);
    expected += "ERROR: find inf density. Please adjust the multiplicative constants\n" + hashes +
                "\nError: wrong density sum : inf The program could break\n"
                "problem patch: row_id : " + std::to_string(ij.first) + " col_id : " +
                std::to_string(ij.second) + "\n" + hashes + "\n";
  }
  for (int threads : {1, 4, 8, 4}) {
    ThreadCount tc(threads);
    RespHandle resp(f.R);
    MatrixXi labels(f.R, f.C);
    testsupport::CaptureFd err(2);
    estep(f.patches, f.mix, f.D, f.q, f.sigma, resp, labels);
    EXPECT_EQ(err.text(), expected) << threads << " threads";
    for (int i = 0; i < f.R; ++i)
      for (int j = 0; j < f.C; ++j) {
        const bool is_hot = std::find(hot.begin(), hot.end(), std::make_pair(i, j)) != hot.end();
        EXPECT_EQ(labels(i, j), is_hot ? 2 : 0) << i << "," << j;
        EXPECT_EQ(resp.g[i][j], is_hot ? (VectorXd(3) << 0, 0, 1).finished()
                                       : (VectorXd(3) << 1, 0, 0).finished())
            << i << "," << j;
      }
  }
}

TEST(Expectation, ZeroPriorComponentGetsNothingEvenWhenItsDensityOverflows) {
  // Component 0 has prior 0 and its density is +inf at patch (5, 7); the
  // other two give finite densities at every patch.
  SharpFixture f((VectorXd(3) << 0.0, 0.6, 0.4).finished());
  VectorXd e0 = VectorXd::Zero(f.D), e1 = VectorXd::Zero(f.D);
  e0[0] = 0.2;
  e1[1] = 0.3;
  f.mix.mu = {VectorXd::Zero(f.D), e0, e1};
  std::mt19937 gen(5);
  for (int i = 0; i < f.R; ++i)
    for (int j = 0; j < f.C; ++j)
      f.patches.g[i][j] = 0.5 * e0 + 0.05 * SharpFixture::direction(gen);
  f.patches.g[5][7] = VectorXd::Zero(f.D);

  RespHandle resp(f.R);
  MatrixXi labels(f.R, f.C);
  testsupport::CaptureFd err(2);
  estep(f.patches, f.mix, f.D, f.q, f.sigma, resp, labels);
  // Overflows (at (5, 7) and at the patches closest to its mean) are still
  // reported by the density, but the weightless component adds 0 to the
  // sums: no error block, no fallback.
  const auto err_lines = testsupport::lines(err.text());
  EXPECT_GE(err_lines.size(), 1u);
  for (const auto &line : err_lines)
    EXPECT_EQ(line, "ERROR: find inf density. Please adjust the multiplicative constants");
  for (int i = 0; i < f.R; ++i)
    for (int j = 0; j < f.C; ++j) {
      const VectorXd &r = resp.g[i][j];
      EXPECT_EQ(r[0], 0.0) << i << "," << j;
      EXPECT_TRUE(r.allFinite()) << i << "," << j;
      EXPECT_NEAR(r.sum(), 1.0, 1e-12);
      EXPECT_GT(r[1], 0.0);
      EXPECT_GT(r[2], 0.0);
      EXPECT_NE(labels(i, j), 0);
    }
}

TEST(Expectation, TiesGoToTheLowerIndex) {
  // q = D - 1: components 0, 1 and 2 all have 3 factors; with W = 0 and one
  // common mean their densities are equal, so the priors decide.
  const int D = 4, q = 3, R = 2, C = 3;
  struct Case {
    VectorXd prior;
    int label;
  };
  const Case cases[] = {{(VectorXd(4) << 0.3, 0.3, 0.3, 0.1).finished(), 0},
                        {(VectorXd(4) << 0.2, 0.35, 0.35, 0.1).finished(), 1},
                        {(VectorXd(4) << 0.2, 0.2, 0.5, 0.1).finished(), 2}};
  Grid patches(R, C);
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < C; ++j) patches.g[i][j] = (VectorXd(D) << i, j, -1, 2).finished();
  for (const Case &c : cases) {
    Mixture mix;
    mix.prior = c.prior;
    for (int k = 0; k < 4; ++k) {
      mix.W.push_back(MatrixXd::Zero(D, ret_num_factors(q, D, k, 4)));
      mix.mu.push_back(VectorXd::Constant(D, k == 3 ? 50.0 : 1.0));
    }
    RespHandle resp(R);
    MatrixXi labels(R, C);
    estep(patches, mix, D, q, 1.0, resp, labels);
    for (int i = 0; i < R; ++i)
      for (int j = 0; j < C; ++j) {
        const VectorXd &r = resp.g[i][j];
        // Precondition of the case: equal priors give exactly equal weights.
        if (c.prior[0] == c.prior[1]) {
          EXPECT_EQ(r[0], r[1]);
        }
        if (c.prior[1] == c.prior[2]) {
          EXPECT_EQ(r[1], r[2]);
        }
        EXPECT_EQ(labels(i, j), c.label) << "priors " << c.prior.transpose();
      }
  }
}

TEST(Expectation, NaNDensitySumFallsBackToTheLastComponentWithTheReport) {
  // D = 40, q = 20, sigma2 = 1e-100. A component with W = 1e15 [e_0 .. e_19]
  // evaluated at its mean has E = +inf (20 noise directions) and G = 0
  // (1e200 * (1e-30)^20 underflows): density NaN. The textural component
  // (W = 1e5 [e_0 .. e_38]) is finite there (about e^196); the flat one and
  // a component far away give 0. The NaN sum must not keep an arg-max label
  // or NaN responsibilities: the patch falls back, reported like an
  // infinite sum.
  const int D = 40, q = 20, K = 4;
  MatrixXd big = MatrixXd::Zero(D, q), tex = MatrixXd::Zero(D, D - 1), flat = MatrixXd::Zero(D, 1);
  big.topRows(q) = 1e15 * MatrixXd::Identity(q, q);
  tex.topRows(D - 1) = 1e5 * MatrixXd::Identity(D - 1, D - 1);
  flat(0, 0) = 1e5;
  const VectorXd origin = VectorXd::Zero(D), far = VectorXd::Constant(D, 100.0);
  VectorXd fallback = VectorXd::Zero(K);
  fallback[K - 1] = 1.0;
  for (const int nan_component : {0, 1}) {
    SCOPED_TRACE("NaN component " + std::to_string(nan_component));
    Mixture mix;
    mix.prior = (VectorXd(K) << 0.25, 0.25, 0.25, 0.25).finished();
    mix.W = {big, big, tex, flat};
    mix.mu = {far, far, origin, far};
    mix.mu[nan_component] = origin;
    Grid patches(1, 2);
    patches.g[0][0] = patches.g[0][1] = origin;
    RespHandle resp(1);
    MatrixXi labels(1, 2);
    testsupport::CaptureFd err(2);
    estep(patches, mix, D, q, 1e-50, resp, labels);
    const auto lines = testsupport::lines(err.text());
    ASSERT_EQ(lines.size(), 8u) << err.text();
    for (int j = 0; j < 2; ++j) {
      EXPECT_EQ(lines[4 * j], std::string(71, '#'));
      EXPECT_EQ(lines[4 * j + 1].rfind("Error: wrong density sum : ", 0), 0u) << lines[4 * j + 1];
      EXPECT_NE(lines[4 * j + 1].find("nan"), std::string::npos) << lines[4 * j + 1];
      EXPECT_EQ(lines[4 * j + 2], "problem patch: row_id : 0 col_id : " + std::to_string(j));
      EXPECT_EQ(resp.g[0][j], fallback) << resp.g[0][j].transpose();
      EXPECT_EQ(labels(0, j), K - 1);
    }
  }
}

TEST(Expectation, GridIsCreatedOnceAndEveryElementGetsKValues) {
  RandomFixture f;
  const int K = f.mix.K();
  RespHandle resp(f.R);
  MatrixXi labels(f.R, f.C);
  estep(f.patches, f.mix, f.D, f.q, f.sigma, resp, labels);
  ASSERT_NE(resp.g, nullptr);
  VectorXd **rows = resp.g;
  std::vector<VectorXd *> row_ptrs(resp.g, resp.g + f.R);
  // Spoil some elements; the second call must overwrite them all.
  resp.g[0][0].resize(1);
  resp.g[3][100] = VectorXd::Constant(K + 5, 7.0);
  resp.g[6][149].resize(0);
  const MatrixXi first_labels = labels;
  labels.setConstant(-1);
  estep(f.patches, f.mix, f.D, f.q, f.sigma, resp, labels);
  EXPECT_EQ(resp.g, rows);
  for (int i = 0; i < f.R; ++i) {
    EXPECT_EQ(resp.g[i], row_ptrs[i]);
    for (int j = 0; j < f.C; ++j) ASSERT_EQ(resp.g[i][j].size(), K) << i << "," << j;
  }
  EXPECT_EQ(labels, first_labels);
}

TEST(Expectation, ResultsDoNotDependOnThreadCount) {
  RandomFixture f;
  f.patches.g[4][20] = VectorXd::Constant(f.D, -1e4);  // one fallback patch too
  const int many = std::max(8, omp_get_num_procs());
  std::vector<std::vector<VectorXd>> results;
  std::vector<MatrixXi> label_sets;
  for (int threads : {1, 3, many}) {
    ThreadCount tc(threads);
    RespHandle resp(f.R);
    MatrixXi labels(f.R, f.C);
    estep(f.patches, f.mix, f.D, f.q, f.sigma, resp, labels);
    std::vector<VectorXd> flat;
    for (int i = 0; i < f.R; ++i)
      for (int j = 0; j < f.C; ++j) flat.push_back(resp.g[i][j]);
    results.push_back(flat);
    label_sets.push_back(labels);
  }
  for (size_t t = 1; t < results.size(); ++t) {
    EXPECT_EQ(label_sets[t], label_sets[0]);
    for (size_t n = 0; n < results[0].size(); ++n)
      ASSERT_EQ(results[t][n], results[0][n]) << "run " << t << " patch " << n;  // bit for bit
  }
}

// A loading matrix whose product W W^T overflows has no finite
// decomposition: its component's densities are NaN, so every patch falls
// back to the last component with the sum report.
TEST(Expectation, LoadingMatrixBeyondTheDoubleRangeMakesEveryPatchFallBack) {
  RandomFixture f;
  const int K = f.mix.K();
  f.mix.W[1].setConstant(1e200);
  RespHandle resp(f.R);
  MatrixXi labels(f.R, f.C);
  testsupport::CaptureFd err(2);
  estep(f.patches, f.mix, f.D, f.q, f.sigma, resp, labels);
  const auto lines = testsupport::lines(err.text());
  ASSERT_EQ(lines.size(), 4u * f.R * f.C);
  VectorXd fallback = VectorXd::Zero(K);
  fallback[K - 1] = 1.0;
  for (int i = 0; i < f.R; ++i)
    for (int j = 0; j < f.C; ++j) {
      const size_t first = 4u * (static_cast<size_t>(i) * f.C + j);
      EXPECT_NE(lines[first + 1].find("nan"), std::string::npos) << lines[first + 1];
      EXPECT_EQ(lines[first + 2], "problem patch: row_id : " + std::to_string(i) +
                                      " col_id : " + std::to_string(j));
      EXPECT_EQ(resp.g[i][j], fallback) << i << "," << j;
      EXPECT_EQ(labels(i, j), K - 1) << i << "," << j;
    }
}

TEST(Expectation, RefusesNullArraysBeforePrintingAnything) {
  RandomFixture f;
  struct Case {
    bool patches, W, mu, prior, row;
    const char *says;
  };
  const Case cases[] = {{true, false, false, false, false, "the patch grid is NULL"},
                        {false, true, false, false, false, "the loading matrices are NULL"},
                        {false, false, true, false, false, "the means are NULL"},
                        {false, false, false, true, false, "the prior vector is NULL"},
                        {false, false, false, false, true, "patch row 3 is NULL"}};
  for (const Case &c : cases) {
    std::vector<VectorXd *> rows(f.patches.g, f.patches.g + f.R);
    if (c.row) rows[3] = nullptr;
    RespHandle resp(f.R);
    MatrixXi labels(f.R, f.C);
    testsupport::CaptureFd out(1);
    try {
      calc_responsibilities(c.patches ? nullptr : rows.data(), c.W ? nullptr : f.mix.W.data(),
                            c.mu ? nullptr : f.mix.mu.data(), c.prior ? nullptr : &f.mix.prior,
                            f.R, f.C, f.D, f.q, f.sigma, resp.g, labels);
      ADD_FAILURE() << "no exception for " << c.says;
    } catch (const std::invalid_argument &e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(out.text(), "") << c.says;
    EXPECT_EQ(resp.g, nullptr) << c.says;
  }
}

TEST(Expectation, RefusesMismatchedShapes) {
  RandomFixture f;
  RespHandle resp(f.R);
  MatrixXi wrong(f.R, f.C + 1);
  try {
    estep(f.patches, f.mix, f.D, f.q, f.sigma, resp, wrong);
    FAIL() << "no exception";
  } catch (const std::invalid_argument &e) {
    EXPECT_NE(std::string(e.what()).find("7 x 150, got 7 x 151"), std::string::npos) << e.what();
  }
  EXPECT_EQ(resp.g, nullptr);  // refused before the grid was created
  MatrixXi labels(f.R, f.C);
  f.mix.mu[2].resize(8);
  EXPECT_THROW(estep(f.patches, f.mix, f.D, f.q, f.sigma, resp, labels), std::invalid_argument);
}

}  // namespace
