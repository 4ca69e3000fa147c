// Initial mixture and eigen decomposition: factor counts, the shapes and
// contents of read_config's arrays, the PPCA loading identities, the two
// modes of deduce_eigens (NaN outputs for a non-finite matrix), the message
// line and the refused shapes.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "core/data_provider.h"
#include "core/mixture.h"
#include "mixture/mixture.h"
#include "test_support.h"

namespace {

// The read_config calls below succeed with D = 49 and K = 20, and other values of either are
// refused. The table offsets are written out as 49 per mean and 2401 = 49 * 49 per covariance, so
// they must change together with D. With Q = 24, components 0 to 17 get 24 factors, 18 gets D - 1
// = 48 and 19 gets 1.
constexpr int D = 49, Q = 24, K = 20;

// The mixture arrays of one read_config call, held by the owning type.
struct Mixture {
  patchclass::Mixture owner;
  // References to the owner's own pointers, so what read_config stores through them lands in the
  // owner. The owner must stay declared first, because members are initialized in declaration
  // order and these bind to it.
  Eigen::VectorXd *&prior = owner.prior_array();
  Eigen::VectorXd *&mu = owner.mu_array();
  Eigen::MatrixXd *&W = owner.W_array();
  // This call prints to stdout, so tests start their capture before they construct a Mixture.
  Mixture() { read_config(D, Q, K, prior, mu, W); }
};

// A random symmetric PSD matrix B B^T of size n (rank r), fixed seed.
Eigen::MatrixXd random_psd(int n, int r, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  Eigen::MatrixXd B(n, r);
  // The column-by-column fill order is part of the fixed data: swapping the loops would give
  // another matrix for the same seed.
  for (int j = 0; j < r; ++j)
    for (int i = 0; i < n; ++i) B(i, j) = g(rng);
  return B * B.transpose();
}

TEST(RetNumFactors, FlatTexturalAndOrdinaryComponents) {
  struct Case {
    int q, d, k, k_total, expected;
  };
  // The last component, k = K - 1, has 1 factor, the one before it D - 1, and the others q. With K
  // = 2 no ordinary component is left, so q is never returned.
  const Case cases[] = {
      {24, 49, 19, 20, 1},  {24, 49, 18, 20, 48}, {24, 49, 0, 20, 24},
      {24, 49, 17, 20, 24}, {24, 49, 1, 2, 1},    {24, 49, 0, 2, 48},  // K = 2
      {3, 6, 0, 1, 1},                                                 // K = 1: flat only
  };
  for (const auto &c : cases)
    EXPECT_EQ(ret_num_factors(c.q, c.d, c.k, c.k_total), c.expected)
        << "q " << c.q << " D " << c.d << " k " << c.k << " K " << c.k_total;
}

TEST(ReadConfig, ShapesMeansAndPriors) {
  testsupport::CaptureFd out(1);
  Mixture m;
  out.text();
  const double spec_priors[K] = {0.0494861,  0.014194,   0.00980382, 0.0110409, 0.0148034,
                                 0.0101499,  0.008373,   0.00927554, 0.0163883, 0.0188922,
                                 0.00947096, 0.00828026, 0.0105424,  0.0151843, 0.0109415,
                                 0.00953886, 0.0129884,  0.0304531,  0.284644,  0.445549};
  ASSERT_EQ(m.prior[0].size(), K);
  // One vector at prior[0] holds all K weights, whereas mu and W have one element per component.
  // The comparison is exact, so the table must hold these very decimals.
  for (int k = 0; k < K; ++k) EXPECT_EQ(m.prior[0][k], spec_priors[k]) << "prior " << k;
  for (int k = 0; k < K; ++k) {
    // The counts are spelled out instead of taken from ret_num_factors, so an error there cannot
    // cancel out here.
    const int n = k < 18 ? 24 : (k == 18 ? 48 : 1);
    EXPECT_EQ(m.W[k].rows(), D) << "component " << k;
    EXPECT_EQ(m.W[k].cols(), n) << "component " << k;
    ASSERT_EQ(m.mu[k].size(), D) << "component " << k;
    for (int d = 0; d < D; ++d)
      ASSERT_EQ(m.mu[k][d], DataProvider::mu_07[49 * k + d]) << "component " << k;
  }
}

// W_k^T W_k = diag(lambda_i - sigma_k^2), decreasing, and every column of W_k
// is an eigenvector of the table covariance: C W = W diag(lambda).
TEST(ReadConfig, LoadingsAreTheClosedFormPpcaFit) {
  testsupport::CaptureFd out(1);
  Mixture m;
  out.text();
  for (int k = 0; k < K; ++k) {
    // Component k starts 2401 * k values into the table, e.g. 7203 for k = 3. The map reads column
    // by column, which for a symmetric covariance equals reading by rows.
    Eigen::MatrixXd C = Eigen::Map<const Eigen::MatrixXd>(DataProvider::cov_07 + 2401 * k, D, D);
    Eigen::MatrixXd U;
    Eigen::VectorXd lambda;
    // Full mode is needed here: sigma2 below averages the eigenvalues that a truncated result
    // would drop.
    deduce_eigens(C, Q, D, k, K, 0.0, false, false, U, lambda);
    const int n = ret_num_factors(Q, D, k, K);
    // The noise variance is the mean of the D - n discarded eigenvalues: 25 of them for an
    // ordinary component, 48 for the flat one and just the smallest for the textural one. The
    // divisor stays positive because n is at most 48.
    const double sigma2 = lambda.tail(D - n).sum() / (D - n);
    const Eigen::MatrixXd &Wk = m.W[k];
    const Eigen::MatrixXd G = Wk.transpose() * Wk;
    // The largest eigenvalue, as the order is decreasing. It makes the tolerances relative, since
    // components differ in magnitude.
    const double scale = lambda[0];
    double diag_err = 0.0, offdiag = 0.0;
    for (int i = 0; i < n; ++i) {
      diag_err = std::max(diag_err, std::abs(G(i, i) - (lambda[i] - sigma2)));
      for (int j = 0; j < n; ++j)
        if (i != j) offdiag = std::max(offdiag, std::abs(G(i, j)));
      // Decreasing up to rounding: the square's symmetries in the training
      // set make some eigenvalues come in equal pairs.
      if (i > 0) {
        EXPECT_GE(G(i - 1, i - 1), G(i, i) - 1e-10 * scale) << "component " << k << " column " << i;
      }
    }
    const Eigen::VectorXd lead = lambda.head(n);
    // Multiplying by the diagonal on the right scales column i by lambda[i]. Scaling an
    // eigenvector leaves it an eigenvector, so the check holds whatever the lengths and signs of
    // the columns.
    const double eig_err = (C * Wk - Wk * lead.asDiagonal()).cwiseAbs().maxCoeff();
    std::printf("component %2d: sigma^2 %.5g, |diag - (lambda - sigma^2)| %.2e, "
                "|offdiag| %.2e, |C W - W L| %.2e (lambda0 %.5g)\n",
                k, sigma2, diag_err, offdiag, eig_err, scale);
    EXPECT_LE(diag_err, 1e-10 * scale) << "component " << k;
    EXPECT_LE(offdiag, 1e-10 * scale) << "component " << k;
    EXPECT_LE(eig_err, 1e-9 * scale) << "component " << k;
    EXPECT_GT(sigma2, 0.0) << "component " << k;
    // Keeps lambda - sigma^2 from going negative for the last kept factor, so its square root in
    // the loadings is real.
    EXPECT_GE(lambda[n - 1], sigma2) << "component " << k;
  }
}

// With as many factors as dimensions (q = D): sigma^2 = 0 and
// W = U diag(sqrt(lambda)) reproduces the table covariance, W W^T = C, for
// every ordinary component.
TEST(ReadConfig, FullRankFitReproducesTheCovariance) {
  testsupport::CaptureFd out(1);
  patchclass::Mixture owner;  // frees the arrays
  read_config(D, D, K, owner.prior_array(), owner.mu_array(), owner.W_array());
  out.text();
  const Eigen::MatrixXd *W = owner.W_array();
  double worst = 0.0;
  // Stops before the textural and flat components: they keep D - 1 and 1 factors even when q = D,
  // so their W W^T cannot be expected to equal C.
  for (int k = 0; k < K - 2; ++k) {
    ASSERT_EQ(W[k].cols(), D) << "component " << k;
    const Eigen::MatrixXd C =
        Eigen::Map<const Eigen::MatrixXd>(DataProvider::cov_07 + 2401 * k, D, D);
    const double err = (W[k] * W[k].transpose() - C).cwiseAbs().maxCoeff() /
                       C.cwiseAbs().maxCoeff();
    worst = std::max(worst, err);
    EXPECT_LE(err, 1e-12) << "component " << k;
  }
  std::printf("full rank: largest |W W^T - C| / |C| over the ordinary components %.2e\n",
              worst);
}

TEST(ReadConfig, PrintsTheMessageLineOncePerCall) {
  for (int call = 0; call < 2; ++call) {
    // A fresh capture per pass compares the output of one call alone; the second pass shows that
    // the line is not limited to the first call.
    testsupport::CaptureFd out(1);
    Mixture m;
    EXPECT_EQ(out.text(), "INFO: covariance regularization is planned.\n") << "call " << call;
  }
}

TEST(ReadConfig, RefusesShapesTheTablesDoNotHold) {
  struct Case {
    int d, q, k_total;
    const char *says;
  };
  // q beyond D would take eigenvectors the table covariance does not have.
  const Case cases[] = {{25, 12, 20, "got D = 25"}, {64, 32, 20, "got D = 64"},
                        {49, 24, 19, "got K = 19"}, {49, 24, 21, "got K = 21"},
                        {49, 50, 20, "got q = 50"}, {49, -1, 20, "got q = -1"}};
  for (const auto &c : cases) {
    Eigen::VectorXd *prior = nullptr, *mu = nullptr;
    Eigen::MatrixXd *W = nullptr;
    testsupport::CaptureFd out(1);
    try {
      read_config(c.d, c.q, c.k_total, prior, mu, W);
      ADD_FAILURE() << "no exception for D " << c.d << " q " << c.q << " K " << c.k_total;
    } catch (const std::invalid_argument &e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(out.text(), "") << "a refused call prints nothing";
    EXPECT_EQ(prior, nullptr);
    EXPECT_EQ(mu, nullptr);
    EXPECT_EQ(W, nullptr);
  }
}

TEST(DeduceEigens, FullModeOnDiagonalMatrix) {
  Eigen::MatrixXd M = Eigen::Vector3d(5.0, 3.0, 1.0).asDiagonal();
  Eigen::MatrixXd U;
  Eigen::VectorXd lambda;
  // For k = 0 the factor count would be q = 1, yet full mode returns all three directions.
  deduce_eigens(M, 1, 3, 0, 3, 0.0, false, false, U, lambda);
  ASSERT_EQ(lambda.size(), 3);
  ASSERT_EQ(U.rows(), 3);
  ASSERT_EQ(U.cols(), 3);
  EXPECT_DOUBLE_EQ(lambda[0], 5.0);
  EXPECT_DOUBLE_EQ(lambda[1], 3.0);
  EXPECT_DOUBLE_EQ(lambda[2], 1.0);
  // Column i is +-e_i.
  const double err = (U.cwiseAbs() - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
  std::printf("diag(5,3,1): | |U| - I | = %.2e\n", err);
  EXPECT_LE(err, 1e-15);
}

TEST(DeduceEigens, TruncatedModeOnDiagonalMatrix) {
  Eigen::MatrixXd M = Eigen::Vector3d(5.0, 3.0, 1.0).asDiagonal();
  // k = K - 1: one factor.
  for (const bool add_noise : {true, false}) {
    Eigen::MatrixXd U;
    Eigen::VectorXd lambda;
    // Although q = 2, k = 1 is the last of 2 components, so one row comes back. With add_noise the
    // value is 1 / (1 + 5) = 1/6, without it the plain eigenvalue 5.
    deduce_eigens(M, 2, 3, 1, 2, 1.0, add_noise, true, U, lambda);
    ASSERT_EQ(U.rows(), 1);
    ASSERT_EQ(U.cols(), 3);
    ASSERT_EQ(lambda.size(), 1);
    EXPECT_DOUBLE_EQ(std::abs(U(0, 0)), 1.0);
    EXPECT_LE(std::abs(U(0, 1)) + std::abs(U(0, 2)), 1e-15);
    EXPECT_DOUBLE_EQ(lambda[0], add_noise ? 1.0 / 6.0 : 5.0) << "add_noise " << add_noise;
  }
}

TEST(DeduceEigens, FullModeIgnoresSigma2AndAddNoise) {
  const Eigen::MatrixXd C = random_psd(6, 4, 11);
  Eigen::MatrixXd M = C, U_ref;
  Eigen::VectorXd lambda_ref;
  deduce_eigens(M, 3, 6, 0, 4, 0.0, false, false, U_ref, lambda_ref);
  for (const double sigma2 : {0.0, 1.0, 25.0})
    for (const bool add_noise : {false, true}) {
      Eigen::MatrixXd U;
      Eigen::VectorXd lambda;
      deduce_eigens(M, 3, 6, 0, 4, sigma2, add_noise, false, U, lambda);
      // Exact equality is intended: the arguments that full mode ignores must not change even the
      // last bit.
      EXPECT_EQ(U, U_ref) << "sigma2 " << sigma2 << " add_noise " << add_noise;
      EXPECT_EQ(lambda, lambda_ref) << "sigma2 " << sigma2 << " add_noise " << add_noise;
    }
  EXPECT_EQ(M, C) << "M is only read";
  // Full mode is a decomposition of M: U diag(lambda) U^T = M.
  const double err = (U_ref * lambda_ref.asDiagonal() * U_ref.transpose() - C).cwiseAbs().maxCoeff();
  std::printf("6x6 rank 4: |U L U^T - M| = %.2e\n", err);
  EXPECT_LE(err, 1e-12 * C.cwiseAbs().maxCoeff());
  for (int i = 1; i < 6; ++i) EXPECT_GE(lambda_ref[i - 1], lambda_ref[i]);
}

// Truncated mode returns the first n full-mode directions as rows and their
// values, or 1 / (sigma2 + value), for n = 1 (flat), D - 1 (textural), q.
TEST(DeduceEigens, TruncatedShapesFollowTheFactorCount) {
  constexpr int d = 6, q = 3, k_total = 4;
  Eigen::MatrixXd M = random_psd(d, d, 5);
  Eigen::MatrixXd U_full;
  Eigen::VectorXd s;
  deduce_eigens(M, q, d, 0, k_total, 0.0, false, false, U_full, s);
  const double sigma2 = 2.5;
  // With k_total = 4, k = 3 is flat (1 row), k = 2 textural (5 rows), and 0 and 1 are ordinary (3
  // rows).
  for (const auto &[k, n] : {std::pair{3, 1}, std::pair{2, d - 1}, std::pair{0, q}, std::pair{1, q}}) {
    Eigen::MatrixXd U;
    Eigen::VectorXd w;
    deduce_eigens(M, q, d, k, k_total, sigma2, true, true, U, w);
    ASSERT_EQ(U.rows(), n) << "k " << k;
    ASSERT_EQ(U.cols(), d) << "k " << k;
    ASSERT_EQ(w.size(), n) << "k " << k;
    EXPECT_EQ(U, U_full.leftCols(n).transpose()) << "k " << k;
    for (int i = 0; i < n; ++i) EXPECT_EQ(w[i], 1.0 / (sigma2 + s[i])) << "k " << k << " i " << i;
  }
}

TEST(DeduceEigens, ZeroNoiseAndRankDeficientMatrixGiveInfiniteReciprocal) {
  // s = (4, 0, 0); the textural rule keeps D - 1 = 2 directions.
  Eigen::MatrixXd M = Eigen::Vector3d(0.0, 4.0, 0.0).asDiagonal();
  Eigen::MatrixXd U;
  Eigen::VectorXd w;
  // k = 1 is K - 2, so two directions are kept despite q = 1. The values are 1 / (0 + 4) = 0.25
  // and 1 / (0 + 0), which is +infinity in floating point; this needs the second eigenvalue to be
  // exactly zero, not a tiny remainder.
  deduce_eigens(M, 1, 3, 1, 3, 0.0, true, true, U, w);
  ASSERT_EQ(w.size(), 2);
  EXPECT_DOUBLE_EQ(w[0], 0.25);
  EXPECT_EQ(w[1], std::numeric_limits<double>::infinity());
}

// A NaN or infinite entry shows in every output of both modes (the
// decomposition leaves its own results unset for such a matrix).
TEST(DeduceEigens, NonFiniteEntryGivesNaNOutputs) {
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()})
    for (const bool truncate : {false, true}) {
      Eigen::MatrixXd M = Eigen::Vector3d(5.0, 3.0, 1.0).asDiagonal();
      M(1, 2) = bad;
      Eigen::MatrixXd U;
      Eigen::VectorXd lambda;
      deduce_eigens(M, 1, 3, 2, 3, 1.0, true, truncate, U, lambda);
      ASSERT_EQ(U.rows(), truncate ? 1 : 3) << "truncate " << truncate;
      ASSERT_EQ(U.cols(), 3);
      ASSERT_EQ(lambda.size(), truncate ? 1 : 3);
      EXPECT_TRUE(U.array().isNaN().all()) << bad << " truncate " << truncate << "\n" << U;
      EXPECT_TRUE(lambda.array().isNaN().all()) << bad << " truncate " << truncate << "\n"
                                                << lambda.transpose();
    }
}

// Shapes whose truncated copy would read outside the decomposition are
// refused before the outputs are touched; an empty matrix decomposes into
// empty outputs.
TEST(DeduceEigens, RefusesShapesItCannotDecompose) {
  struct Case {
    int rows, cols, q, D, k, K;
    bool truncate;
    const char *says;
  };
  const Case cases[] = {
      {3, 3, 5, 3, 0, 3, true, "needs 0 .. 3 factors, got 5"},   // n > D
      {3, 3, -2, 3, 0, 3, true, "needs 0 .. 3 factors, got -2"},  // n < 0
      {3, 3, 2, 5, 0, 3, true, "must be 5 x 5, got 3 x 3"},       // D beyond M
      {3, 2, 1, 3, 0, 3, false, "must be 3 x 3, got 3 x 2"},      // not square
  };
  for (const Case &c : cases) {
    Eigen::MatrixXd M = Eigen::MatrixXd::Identity(c.rows, c.cols);
    Eigen::MatrixXd U = Eigen::MatrixXd::Constant(2, 2, 7.0);
    Eigen::VectorXd lambda = Eigen::VectorXd::Constant(2, 7.0);
    try {
      deduce_eigens(M, c.q, c.D, c.k, c.K, 1.0, true, c.truncate, U, lambda);
      ADD_FAILURE() << "no exception for " << c.says;
    } catch (const std::invalid_argument &e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(U, Eigen::MatrixXd::Constant(2, 2, 7.0)) << c.says;
    EXPECT_EQ(lambda, Eigen::VectorXd::Constant(2, 7.0)) << c.says;
  }
  for (const bool truncate : {false, true}) {
    Eigen::MatrixXd M(0, 0), U;
    Eigen::VectorXd lambda;
    deduce_eigens(M, 0, 0, 0, 3, 1.0, true, truncate, U, lambda);
    EXPECT_EQ(U.size(), 0) << "truncate " << truncate;
    EXPECT_EQ(lambda.size(), 0) << "truncate " << truncate;
  }
}

}  // namespace
