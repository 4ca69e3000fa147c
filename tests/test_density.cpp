// Component density: the worked values, overflow with its message, silent
// underflow and NaN, agreement with a naive Gaussian evaluated from the
// explicit covariance, and the refused shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "mixture/mixture.h"
#include "test_support.h"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

const char kInfMessage[] = "ERROR: find inf density. Please adjust the multiplicative constants\n";

double rel_err(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

// Evaluates the density with stderr captured; returns what was written.
double density_capturing(const VectorXd &x, const VectorXd &mu, const VectorXd &w,
                         const MatrixXd &Ut, double sigma2, int n, std::string &err) {
  testsupport::CaptureFd cap(2);
  const double v = gaussian_density_EM(x, mu, w, Ut, sigma2, n);
  err = cap.text();
  return v;
}

TEST(Density, WorkedValues) {
  std::string err;
  // D = 1, n = 0, x = mu, sigma2 = 1: e^300 * 1e100.
  {
    const VectorXd x = VectorXd::Constant(1, 3.0);
    const double v = density_capturing(x, x, VectorXd(0), MatrixXd(0, 1), 1.0, 0, err);
    const double want = std::exp(300.0) * 1e100;
    std::printf("D=1 n=0: %.17g, relative error %.3g\n", v, rel_err(v, want));
    EXPECT_LT(rel_err(v, want), 1e-14);
    EXPECT_NEAR(v / 1e230, 1.94, 0.01);
    EXPECT_EQ(err, "");
  }
  // D = 2, n = 1, Ut = (1, 0), w = 0.25, diff = (2, 1): a = 1, b = 5, c = 4,
  // d = 2, value e^299 * 5e99 = e^300 1e100 2 pi N(x; mu, diag(4, 1)).
  {
    const VectorXd mu = (VectorXd(2) << 10.0, -3.0).finished();
    const VectorXd x = mu + (VectorXd(2) << 2.0, 1.0).finished();
    const MatrixXd Ut = (MatrixXd(1, 2) << 1.0, 0.0).finished();
    const double v = density_capturing(x, mu, VectorXd::Constant(1, 0.25), Ut, 1.0, 1, err);
    const double want = std::exp(299.0) * 5e99;
    const double pi = std::acos(-1.0);
    const double normal = std::exp(-0.5 * (4.0 / 4.0 + 1.0 / 1.0)) / (2.0 * pi * std::sqrt(4.0));
    const double via_normal = std::exp(300.0) * 1e100 * 2.0 * pi * normal;
    std::printf("D=2 n=1: %.17g, relative errors %.3g (closed form), %.3g (normal pdf)\n", v,
                rel_err(v, want), rel_err(v, via_normal));
    EXPECT_LT(rel_err(v, want), 1e-14);
    EXPECT_LT(rel_err(v, via_normal), 1e-13);
    EXPECT_NEAR(v / 1e229, 3.57, 0.01);
    EXPECT_EQ(err, "");
  }
}

TEST(Density, OverflowIsReportedOnceAndReturned) {
  // D = 49, n = 24, x = mu: ln(value) = 300 + 230.26 + 12.5 ln(1/sigma2) + 12 ln w.
  const int D = 49, n = 24;
  const VectorXd mu = VectorXd::LinSpaced(D, 0.0, 48.0);
  MatrixXd Ut = MatrixXd::Identity(D, D).topRows(n);
  std::string err;

  // sigma2 = 1e-4, w = 1e4: ln would be about 756 > 709.78.
  const double big = density_capturing(mu, mu, VectorXd::Constant(n, 1e4), Ut, 1e-4, n, err);
  EXPECT_TRUE(std::isinf(big) && big > 0) << big;
  EXPECT_EQ(err, kInfMessage);

  // sigma2 = 1e-3, w = 1e3: ln about 699.5, finite and silent.
  const double fin = density_capturing(mu, mu, VectorXd::Constant(n, 1e3), Ut, 1e-3, n, err);
  const double want_log = 300.0 + 0.5 * (-25.0 * std::log(1e-3)) +
                          0.5 * (std::log(1e200) + 24.0 * std::log(1e3));
  std::printf("sigma2=1e-3: ln(value) = %.6f, expected %.6f\n", std::log(fin), want_log);
  EXPECT_TRUE(std::isfinite(fin));
  EXPECT_NEAR(std::log(fin), want_log, 1e-9);
  EXPECT_NEAR(want_log, 699.5, 0.1);
  EXPECT_EQ(err, "");
}

TEST(Density, UnderflowAndNaNAreSilent) {
  std::string err;
  // Far patch: E underflows to 0.
  {
    const VectorXd mu = VectorXd::Zero(4);
    const VectorXd x = VectorXd::Constant(4, 1e3);
    const MatrixXd Ut = MatrixXd::Identity(4, 4).topRows(2);
    const double v = density_capturing(x, mu, VectorXd::Constant(2, 0.5), Ut, 1.0, 2, err);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(err, "");
  }
  // E overflows (8 noise directions with sigma2 = 1e-300) while the product
  // 1e200 * 1e-300 * 1e-300 underflows to 0: 0 * inf = NaN, no message.
  {
    const VectorXd mu = VectorXd::Zero(10);
    const MatrixXd Ut = MatrixXd::Identity(10, 10).topRows(2);
    const double v = density_capturing(mu, mu, VectorXd::Constant(2, 1e-300), Ut, 1e-300, 2, err);
    EXPECT_TRUE(std::isnan(v)) << v;
    EXPECT_EQ(err, "");
  }
}

// Naive reference: e^300 1e100 (2 pi)^(D/2) N(x; mu, C) from the explicit
// covariance C = Ut^T diag(1/w) Ut + sigma2 (I - Ut^T Ut), its inverse and
// its determinant, evaluated in logarithms.
double naive_density(const VectorXd &x, const VectorXd &mu, const VectorXd &w, const MatrixXd &Ut,
                     double sigma2) {
  const int D = static_cast<int>(x.size());
  const MatrixXd I = MatrixXd::Identity(D, D);
  const MatrixXd C =
      Ut.transpose() * w.cwiseInverse().asDiagonal() * Ut + sigma2 * (I - Ut.transpose() * Ut);
  const VectorXd diff = x - mu;
  const double maha = diff.dot(C.inverse() * diff);
  return std::exp(300.0 + std::log(1e100) - 0.5 * std::log(C.determinant()) - 0.5 * maha);
}

TEST(Density, MatchesExplicitCovarianceOnRandomCases) {
  struct Case {
    int D, n;
    double sigma2;
  };
  const Case cases[] = {{4, 0, 0.7}, {4, 2, 1.3}, {6, 3, 0.25}, {9, 8, 2.0}, {9, 1, 0.5}};
  std::mt19937 gen(20240611);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> uni(0.2, 3.0);
  for (const Case &c : cases) {
    // Orthonormal directions: the first n columns of the Q of a random matrix.
    MatrixXd A(c.D, c.D);
    for (int i = 0; i < A.size(); ++i) A(i) = normal(gen);
    const MatrixXd Q = Eigen::HouseholderQR<MatrixXd>(A).householderQ();
    const MatrixXd Ut = Q.leftCols(c.n).transpose();
    VectorXd w(c.n), mu(c.D), x(c.D);
    for (int i = 0; i < c.n; ++i) w[i] = 1.0 / (c.sigma2 + uni(gen));
    for (int j = 0; j < c.D; ++j) {
      mu[j] = 5.0 * normal(gen);
      x[j] = mu[j] + normal(gen);
    }
    std::string err;
    const double v = density_capturing(x, mu, w, Ut, c.sigma2, c.n, err);
    const double want = naive_density(x, mu, w, Ut, c.sigma2);
    std::printf("D=%d n=%d: %.6g vs naive %.6g, relative error %.3g\n", c.D, c.n, v, want,
                rel_err(v, want));
    EXPECT_LT(rel_err(v, want), 1e-11) << "D " << c.D << " n " << c.n;
    EXPECT_EQ(err, "");
  }
}

// Shapes that would make the evaluation read outside its arguments are
// refused, and nothing is printed; n <= 0 (the isotropic density) and more
// directions than n are accepted.
TEST(Density, RefusesShapesItWouldReadBeyond) {
  const VectorXd x = VectorXd::Constant(4, 1.0), w = VectorXd::Constant(2, 0.5);
  const MatrixXd Ut = MatrixXd::Identity(4, 4).topRows(2);
  struct Case {
    VectorXd mu;
    MatrixXd Ut;
    int n;
    const char *says;
  };
  const Case cases[] = {
      {VectorXd::Zero(3), Ut, 2, "mu must have 4 entries, got 3"},
      {VectorXd::Zero(4), MatrixXd::Identity(3, 3).topRows(2), 2, "Ut must have 4 columns"},
      {VectorXd::Zero(4), Ut, 3, "n = 3 needs n rows of Ut and n entries of w"},
      {VectorXd::Zero(4), MatrixXd::Identity(4, 4), 3, "n = 3 needs n rows of Ut and n entries of w"},
  };
  for (const Case &c : cases) {
    testsupport::CaptureFd err(2);
    try {
      gaussian_density_EM(x, c.mu, w, c.Ut, 1.0, c.n);
      ADD_FAILURE() << "no exception for " << c.says;
    } catch (const std::invalid_argument &e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(err.text(), "");
  }
  // sigma2 = 1, x - mu = (1, 1, 1, 1): n = -1 gives d = |x - mu|^2 = 4 and
  // the bare 1e200; n = 1 of the two rows gives d = 3 + 0.5 and 1e200 * 0.5.
  std::string err;
  const double isotropic = density_capturing(x, VectorXd::Zero(4), w, Ut, 1.0, -1, err);
  EXPECT_NEAR(std::log(isotropic), 300.0 - 2.0 + std::log(1e100), 1e-12);
  const double one_of_two = density_capturing(x, VectorXd::Zero(4), w, Ut, 1.0, 1, err);
  EXPECT_NEAR(std::log(one_of_two), 300.0 - 1.75 + 0.5 * std::log(0.5e200), 1e-12);
  EXPECT_EQ(err, "");
}

}  // namespace
