// Maximisation step: against the closed-form PPCA update computed from the
// explicit scatter matrices, the PPCA fixed point, uniform responsibilities,
// a component without weight, a NaN responsibility vector, bit-identical
// results for any thread count and the refused arguments. Small hand-made
// mixtures only.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/mixture.h"
#include "mixture/mixture.h"
#include "pipeline/patch_grid.h"
#include "em_fixtures.h"
#include "test_support.h"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

using testsupport::Grid;

using testsupport::ThreadCount;

// A mixture in the form update_PPCA works on: the owning type's raw arrays.
struct Mixture {
  int K = 0;
  patchclass::Mixture own;
  VectorXd *&prior = own.prior_array();
  VectorXd *&mu = own.mu_array();
  MatrixXd *&W = own.W_array();
  explicit Mixture(int k) : K(k), own(k) {}
  Mixture(const Mixture &o) : K(o.K), own(o.own) {}
  Mixture &operator=(const Mixture &) = delete;
  bool identical(const Mixture &o) const {  // bit for bit (no NaN in these tests)
    if (!(prior[0] == o.prior[0])) return false;
    for (int k = 0; k < K; ++k)
      if (!(mu[k] == o.mu[k]) || W[k].rows() != o.W[k].rows() || W[k].cols() != o.W[k].cols() ||
          !(W[k] == o.W[k]))
        return false;
    return true;
  }
};

void mstep(const Grid &patches, const Grid &resp, Mixture &mix, double sigma) {
  testsupport::CaptureFd out(1);
  update_PPCA(patches.g, resp.g, mix.prior, mix.K, patches.R, patches.C, sigma, mix.mu, mix.W);
}

// Closed-form reference with explicit D x D scatter matrices:
// N_k = sum g, prior = N_k / (R C), mu = sum g x / N_k,
// S_k = sum g (x - mu)(x - mu)^T / N_k, M = W^T W + sigma2 I,
// W_new = S W (sigma2 I + M^-1 W^T S W)^-1. A responsibility vector with a
// NaN counts as zero; a component with N_k = 0 keeps mu and W.
void reference_mstep(const Grid &patches, const Grid &resp, double sigma, Mixture &mix) {
  const int K = mix.K, D = static_cast<int>(patches.g[0][0].size());
  const double sigma2 = sigma * sigma;
  auto weight = [&](int i, int j, int k) {
    const VectorXd &g = resp.g[i][j];
    return g.head(K).allFinite() ? g[k] : 0.0;
  };
  for (int k = 0; k < K; ++k) {
    double N = 0.0;
    VectorXd s = VectorXd::Zero(D);
    for (int i = 0; i < patches.R; ++i)
      for (int j = 0; j < patches.C; ++j) {
        N += weight(i, j, k);
        s += weight(i, j, k) * patches.g[i][j];
      }
    mix.prior[0][k] = N / (static_cast<double>(patches.R) * patches.C);
    if (N == 0.0) continue;
    const VectorXd mu = s / N;
    MatrixXd S = MatrixXd::Zero(D, D);
    for (int i = 0; i < patches.R; ++i)
      for (int j = 0; j < patches.C; ++j) {
        const VectorXd d = patches.g[i][j] - mu;
        S += weight(i, j, k) * d * d.transpose();
      }
    S /= N;
    const MatrixXd &W = mix.W[k];
    const MatrixXd I = MatrixXd::Identity(W.cols(), W.cols());
    const MatrixXd M = W.transpose() * W + sigma2 * I;
    const MatrixXd inner = sigma2 * I + M.inverse() * W.transpose() * S * W;
    mix.W[k] = S * W * inner.inverse();
    mix.mu[k] = mu;
  }
}

double rel(const MatrixXd &a, const MatrixXd &b) { return (a - b).norm() / b.norm(); }

// D = 6, K = 4, q = 3: factor counts 3, 3, 5 (textural) and 1 (flat).
// 23 rows (several blocks of rows, the last one short) of 150 patches (more
// than one chunk of patches).
struct Fixture {
  static constexpr int D = 6, K = 4, q = 3, R = 23, C = 150;
  static constexpr double sigma = 0.8;
  Grid patches{R, C};
  Grid resp{R, C};
  Mixture mix{K};
  std::mt19937 gen{42};

  Fixture() {
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uni(0.05, 1.0);
    for (int i = 0; i < R; ++i)
      for (int j = 0; j < C; ++j) {
        VectorXd x(D), g(K);
        for (int a = 0; a < D; ++a) x[a] = 100.0 + 3.0 * (a + 1) * normal(gen);
        for (int k = 0; k < K; ++k) g[k] = uni(gen);
        patches.g[i][j] = x;
        resp.g[i][j] = g / g.sum();
      }
    mix.prior[0] = VectorXd::Constant(K, 0.25);
    for (int k = 0; k < K; ++k) {
      MatrixXd W(D, ret_num_factors(q, D, k, K));
      for (int a = 0; a < W.size(); ++a) W(a) = 2.0 * normal(gen);
      mix.W[k] = W;
      mix.mu[k] = VectorXd::Constant(D, 90.0);
    }
  }
};

void expect_shapes(const Mixture &mix, int D, int q) {
  ASSERT_EQ(mix.prior[0].size(), mix.K);
  for (int k = 0; k < mix.K; ++k) {
    EXPECT_EQ(mix.mu[k].size(), D);
    EXPECT_EQ(mix.W[k].rows(), D);
    EXPECT_EQ(mix.W[k].cols(), ret_num_factors(q, D, k, mix.K));
  }
}

TEST(Maximisation, MatchesClosedFormUpdate) {
  Fixture f;
  Mixture ref(f.mix);
  reference_mstep(f.patches, f.resp, f.sigma, ref);
  {
    testsupport::CaptureFd out(1);
    update_PPCA(f.patches.g, f.resp.g, f.mix.prior, f.K, f.R, f.C, f.sigma, f.mix.mu, f.mix.W);
    EXPECT_EQ(out.text(), "INFO: updating the mixture ...\n");
  }
  expect_shapes(f.mix, f.D, f.q);
  EXPECT_NEAR(f.mix.prior[0].sum(), 1.0, 1e-13);
  const double prior_err = rel(f.mix.prior[0], ref.prior[0]);
  double mu_err = 0.0, W_err = 0.0;
  for (int k = 0; k < f.K; ++k) {
    mu_err = std::max(mu_err, rel(f.mix.mu[k], ref.mu[k]));
    W_err = std::max(W_err, rel(f.mix.W[k], ref.W[k]));
    EXPECT_GT(rel(f.mix.W[k], Fixture().mix.W[k]), 1e-3) << "W_" << k << " did not move";
  }
  std::printf("against the closed form: prior %.3g, means %.3g, loadings %.3g (relative)\n",
              prior_err, mu_err, W_err);
  EXPECT_LT(prior_err, 1e-13);
  EXPECT_LT(mu_err, 1e-13);
  EXPECT_LT(W_err, 1e-10);

  // A second call with the same grids gives the same priors and means,
  // while the loading matrices move on from the first call's result.
  Mixture first(f.mix);
  mstep(f.patches, f.resp, f.mix, f.sigma);
  EXPECT_EQ(f.mix.prior[0], first.prior[0]);
  for (int k = 0; k < f.K; ++k) {
    EXPECT_EQ(f.mix.mu[k], first.mu[k]);
    EXPECT_GT(rel(f.mix.W[k], first.W[k]), 1e-6) << "W_" << k;
  }
}

TEST(Maximisation, UniformResponsibilitiesGivePlainAverageAndEqualPriors) {
  Fixture f;
  VectorXd mean = VectorXd::Zero(f.D);
  for (int i = 0; i < f.R; ++i)
    for (int j = 0; j < f.C; ++j) {
      f.resp.g[i][j] = VectorXd::Constant(f.K, 1.0 / f.K);
      mean += f.patches.g[i][j];
    }
  mean /= static_cast<double>(f.R * f.C);
  mstep(f.patches, f.resp, f.mix, f.sigma);
  for (int k = 0; k < f.K; ++k) {
    EXPECT_NEAR(f.mix.prior[0][k], 1.0 / f.K, 1e-15);
    EXPECT_LT(rel(f.mix.mu[k], mean), 1e-14) << k;
  }
}

TEST(Maximisation, PpcaFixedPointIsKept) {
  // Uniform responsibilities: every component's scatter matrix S_k is the
  // sample covariance S of all patches. With S = U diag(lambda) U^T and
  // sigma2 below every kept eigenvalue, W_k = U_n diag(sqrt(lambda_i - sigma2))
  // is a fixed point of the update for every factor count n (for the
  // component whose D - n smallest eigenvalues equal sigma2 this is
  // S_k = W_k W_k^T + sigma2 I). Covers n = 1 (1 x 1 systems) and n = D - 1.
  Fixture f;
  VectorXd mean = VectorXd::Zero(f.D);
  for (int i = 0; i < f.R; ++i)
    for (int j = 0; j < f.C; ++j) {
      f.resp.g[i][j] = VectorXd::Constant(f.K, 0.25);
      mean += f.patches.g[i][j];
    }
  const double count = static_cast<double>(f.R * f.C);
  mean /= count;
  MatrixXd S = MatrixXd::Zero(f.D, f.D);
  for (int i = 0; i < f.R; ++i)
    for (int j = 0; j < f.C; ++j) {
      const VectorXd d = f.patches.g[i][j] - mean;
      S += d * d.transpose();
    }
  S /= count;
  Eigen::SelfAdjointEigenSolver<MatrixXd> eig(S);
  const VectorXd lambda = eig.eigenvalues().reverse();  // decreasing
  const MatrixXd U = eig.eigenvectors().rowwise().reverse();
  const double sigma = std::sqrt(0.5 * lambda[f.D - 1]);
  const double sigma2 = sigma * sigma;
  for (int k = 0; k < f.K; ++k) {
    const int n = ret_num_factors(f.q, f.D, k, f.K);
    f.mix.W[k] = U.leftCols(n) * (lambda.head(n).array() - sigma2).sqrt().matrix().asDiagonal();
  }
  Mixture before(f.mix);
  mstep(f.patches, f.resp, f.mix, sigma);
  expect_shapes(f.mix, f.D, f.q);
  for (int k = 0; k < f.K; ++k) {
    const double e = rel(f.mix.W[k], before.W[k]);
    std::printf("fixed point, component %d (%ld factors): relative change %.3g\n", k,
                static_cast<long>(before.W[k].cols()), e);
    EXPECT_LT(e, 1e-10) << k;
  }
}

TEST(Maximisation, ComponentWithoutWeightKeepsMeanAndLoadings) {
  Fixture f;
  for (int i = 0; i < f.R; ++i)
    for (int j = 0; j < f.C; ++j) {
      VectorXd &g = f.resp.g[i][j];
      g[1] = 0.0;
      g /= g.sum();
    }
  Mixture before(f.mix), ref(f.mix);
  reference_mstep(f.patches, f.resp, f.sigma, ref);
  mstep(f.patches, f.resp, f.mix, f.sigma);
  EXPECT_EQ(f.mix.prior[0][1], 0.0);
  EXPECT_EQ(f.mix.mu[1], before.mu[1]);
  EXPECT_EQ(f.mix.W[1], before.W[1]);
  EXPECT_NEAR(f.mix.prior[0].sum(), 1.0, 1e-13);
  for (int k = 0; k < f.K; ++k) {
    EXPECT_TRUE(f.mix.mu[k].allFinite() && f.mix.W[k].allFinite()) << k;
    EXPECT_LT(rel(f.mix.W[k], ref.W[k]), 1e-10) << k;
  }
}

TEST(Maximisation, NaNResponsibilitiesCarryNoWeight) {
  // The same grids with the patch's responsibilities NaN and with them 0
  // must give the same mixture, bit for bit, and nothing NaN.
  Fixture with_nan, with_zero;
  with_nan.resp.g[3][5] = VectorXd::Constant(Fixture::K, std::numeric_limits<double>::quiet_NaN());
  with_nan.resp.g[17][140][2] = std::numeric_limits<double>::quiet_NaN();
  with_zero.resp.g[3][5] = VectorXd::Zero(Fixture::K);
  with_zero.resp.g[17][140] = VectorXd::Zero(Fixture::K);
  mstep(with_nan.patches, with_nan.resp, with_nan.mix, Fixture::sigma);
  mstep(with_zero.patches, with_zero.resp, with_zero.mix, Fixture::sigma);
  EXPECT_TRUE(with_nan.mix.prior[0].allFinite());
  for (int k = 0; k < Fixture::K; ++k)
    EXPECT_TRUE(with_nan.mix.mu[k].allFinite() && with_nan.mix.W[k].allFinite()) << k;
  EXPECT_TRUE(with_nan.mix.identical(with_zero.mix));
  // Without those two patches the priors no longer sum to 1.
  EXPECT_NEAR(with_nan.mix.prior[0].sum(), 1.0 - 2.0 / (Fixture::R * Fixture::C), 1e-13);
}

TEST(Maximisation, ResultsAreBitIdenticalForAnyThreadCount) {
  std::vector<Mixture> results;
  const int many = std::max(8, omp_get_num_procs());
  for (int threads : {1, 2, 3, many}) {
    ThreadCount tc(threads);
    Fixture f;
    mstep(f.patches, f.resp, f.mix, f.sigma);
    results.emplace_back(f.mix);
  }
  for (size_t t = 1; t < results.size(); ++t)
    EXPECT_TRUE(results[t].identical(results[0])) << "thread setting " << t;
}

TEST(Maximisation, RefusesMismatchedLoadingMatrix) {
  Fixture f;
  f.mix.W[2] = MatrixXd::Zero(f.D, 4);  // the textural component needs 5 columns
  Mixture before(f.mix);
  try {
    mstep(f.patches, f.resp, f.mix, f.sigma);
    FAIL() << "no exception";
  } catch (const std::invalid_argument &e) {
    EXPECT_NE(std::string(e.what()).find("must be 6 x 5, got 6 x 4"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(f.mix.identical(before));
}

// NULL arrays and negative counts are refused before the INFO line and
// leave the mixture as it was; an empty grid prints the line and changes
// nothing.
TEST(Maximisation, RefusesNullArraysAndNegativeCountsBeforePrinting) {
  Fixture f;
  const Mixture before(f.mix);
  struct Case {
    bool patches, resp, prior, mu, W, row;
    int R, C;
    const char *says;
  };
  const int R = Fixture::R, C = Fixture::C;
  const Case cases[] = {
      {true, false, false, false, false, false, R, C, "the patch grid is NULL"},
      {false, true, false, false, false, false, R, C, "the responsibility grid is NULL"},
      {false, false, true, false, false, false, R, C, "the prior vector is NULL"},
      {false, false, false, true, false, false, R, C, "the means are NULL"},
      {false, false, false, false, true, false, R, C, "the loading matrices are NULL"},
      {false, false, false, false, false, true, R, C, "responsibility row 7 is NULL"},
      {false, false, false, false, false, false, -1, C, "got R = -1, C = 150"},
      {false, false, false, false, false, false, R, -3, "got R = 23, C = -3"},
  };
  for (const Case &c : cases) {
    std::vector<VectorXd *> resp_rows(f.resp.g, f.resp.g + R);
    if (c.row) resp_rows[7] = nullptr;
    VectorXd *mu = c.mu ? nullptr : f.mix.mu;
    MatrixXd *W = c.W ? nullptr : f.mix.W;
    testsupport::CaptureFd out(1);
    try {
      update_PPCA(c.patches ? nullptr : f.patches.g, c.resp ? nullptr : resp_rows.data(),
                  c.prior ? nullptr : f.mix.prior, f.K, c.R, c.C, f.sigma, mu, W);
      ADD_FAILURE() << "no exception for " << c.says;
    } catch (const std::invalid_argument &e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(out.text(), "") << c.says;
    EXPECT_TRUE(f.mix.identical(before)) << c.says;
  }
  for (const auto &[rows, cols] : {std::pair{0, C}, std::pair{R, 0}}) {
    testsupport::CaptureFd out(1);
    update_PPCA(f.patches.g, f.resp.g, f.mix.prior, f.K, rows, cols, f.sigma, f.mix.mu, f.mix.W);
    EXPECT_EQ(out.text(), "INFO: updating the mixture ...\n");
    EXPECT_TRUE(f.mix.identical(before)) << rows << " x " << cols;
  }
}

}  // namespace
