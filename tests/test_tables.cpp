// The committed built-in tables: covariances exactly symmetric and PSD, the
// level direction dominant, the flat and textural components as their roles
// demand, and each ordinary component k modelling edges at k * 10 degrees.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "core/data_provider.h"
#include "mixture/builtin.h"
#include "mixture/mixture.h"

namespace {

// D is the 7 x 7 patch flattened. Ordinary components take indices 0..17, so kOrdinary serves as
// their exclusive loop bound and equals the textural index.
constexpr int D = 49, K = 20, kOrdinary = 18, kTextural = 18, kFlat = 19;

Eigen::MatrixXd table_cov(int k) {
  // 2401 = 49 * 49 values per component, so component 2 starts at 4802. The map reads column by
  // column, Eigen's default order, and returning a MatrixXd copies the block out of the table.
  return Eigen::Map<const Eigen::MatrixXd>(DataProvider::cov_07 + 2401 * k, D, D);
}

Eigen::VectorXd table_mean(int k) {
  return Eigen::Map<const Eigen::VectorXd>(DataProvider::mu_07 + 49 * k, D);
}

// Eigenvalues decreasing and the leading eigenvector, from Eigen's symmetric
// solver (independent of the library's own SVD-based decomposition).
struct Spectrum {
  Eigen::VectorXd values;  // D, decreasing
  Eigen::VectorXd leading;
};

Spectrum spectrum(const Eigen::MatrixXd &C) {
  // The solver reads only the lower triangle, so an asymmetric table would go unnoticed here; that
  // is why symmetry is tested separately, entry by entry.
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(C);
  Spectrum s;
  // Eigen returns eigenvalues in increasing order, hence the reversal, and hence the leading
  // eigenvector is the last column, not the first.
  s.values = es.eigenvalues().reverse();
  s.leading = es.eigenvectors().col(D - 1);
  return s;
}

TEST(Tables, CovariancesAreExactlySymmetricAndPositiveSemidefinite) {
  for (int k = 0; k < K; ++k) {
    const Eigen::MatrixXd C = table_cov(k);
    int asymmetric = 0;
    for (int j = 0; j < D; ++j)
      for (int i = 0; i < j; ++i) asymmetric += C(i, j) != C(j, i);
    EXPECT_EQ(asymmetric, 0) << "component " << k;
    const Spectrum s = spectrum(C);
    // The tolerance scales with the trace because rounding can push a zero eigenvalue slightly
    // below zero: a trace of 10000 allows down to -1e-5.
    const double floor = -1e-9 * C.trace();
    std::printf("component %2d: smallest eigenvalue %.6g (trace %.6g)\n", k, s.values[D - 1],
                C.trace());
    EXPECT_GE(s.values[D - 1], floor) << "component " << k;
    EXPECT_TRUE(table_mean(k).allFinite()) << "component " << k;
  }
}

TEST(Tables, LeadingDirectionIsTheOverallLevel) {
  // 49 entries of 1/7 give unit length, so the dot product with a unit eigenvector is directly a
  // cosine.
  const Eigen::VectorXd uniform = Eigen::VectorXd::Constant(D, 1.0 / 7.0);
  for (int k = 0; k < K; ++k) {
    const Eigen::MatrixXd C = table_cov(k);
    const Spectrum s = spectrum(C);
    // An eigenvector's sign is arbitrary, so only the absolute value is meaningful.
    const double cosine = std::abs(s.leading.dot(uniform));
    const double share = s.values[0] / C.trace();
    std::printf("component %2d: cos(leading, uniform) %.4f, share of trace %.4f\n", k, cosine,
                share);
    EXPECT_GE(cosine, 0.95) << "component " << k;
    EXPECT_GE(share, 0.70) << "component " << k;
    // The flat component has no upper bound: its first eigenvalue must exceed 500 times the
    // second, so its share may pass 0.99.
    if (k != kFlat) {
      EXPECT_LE(share, 0.99) << "component " << k;
    }
  }
}

TEST(Tables, FlatComponentIsConstantWithOneDominantDirection) {
  const Eigen::VectorXd m = table_mean(kFlat);
  const double range = m.maxCoeff() - m.minCoeff();
  const Spectrum s = spectrum(table_cov(kFlat));
  const double ratio = s.values[0] / s.values[1];
  std::printf("flat: mean range %.4f gray levels, lambda0 / lambda1 = %.1f\n", range, ratio);
  EXPECT_LT(range, 1.0);
  EXPECT_GT(ratio, 500.0);
}

TEST(Tables, TexturalComponentHasTheLargestSmallestEigenvalue) {
  std::vector<double> smallest(K);
  for (int k = 0; k < K; ++k) smallest[k] = spectrum(table_cov(k)).values[D - 1];
  // Used for the printed line only. The assertions below compare component by component, so a
  // failure names the one responsible.
  double largest_other = 0.0;
  for (int k = 0; k < K; ++k)
    if (k != kTextural) largest_other = std::max(largest_other, smallest[k]);
  std::printf("textural smallest eigenvalue %.4f, largest smallest eigenvalue of the others %.4f\n",
              smallest[kTextural], largest_other);
  for (int k = 0; k < K; ++k) {
    if (k != kTextural) {
      EXPECT_GT(smallest[kTextural], smallest[k]) << "component " << k;
    }
  }
}

// Synthetic edge patch: level + contrast * smoothstep of the signed distance
// from a line at angle theta (degrees, counterclockwise as seen on screen,
// where rows grow downwards) passing `offset` pixels from the centre.
// polarity +1 puts the bright side to the left of the line direction.
Eigen::VectorXd edge_patch(double theta_deg, double offset, int polarity, double level,
                           double contrast, double half_width) {
  const double t = theta_deg * M_PI / 180.0;
  Eigen::VectorXd x(D);
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 7; ++c) {
      const double u = c - 3.0;  // screen x: to the right
      const double v = 3.0 - r;  // screen y: upwards
      // (-sin t, cos t) is the unit normal to the left of the line direction. At theta 0 it points
      // up, so polarity +1 brightens the top rows. The offset is subtracted before polarity
      // applies, so flipping polarity swaps the sides without moving the line.
      const double d = polarity * (-std::sin(t) * u + std::cos(t) * v - offset);
      // half_width must be positive. The ramp is 0.5 on the line and saturates half_width pixels
      // away; with half_width 1 and d = 0.5, a = 0.75 and the smoothstep gives 0.84375 of the
      // contrast.
      const double a = std::clamp((d + half_width) / (2.0 * half_width), 0.0, 1.0);
      x[r * 7 + c] = level + contrast * a * a * (3.0 - 2.0 * a);
    }
  return x;
}

// Log-density of N(mu, W W^T + sigma2 I) up to the common constant, through
// a Cholesky factor.
struct Gaussian {
  Eigen::VectorXd mu;
  Eigen::LLT<Eigen::MatrixXd> llt;
  double log_det = 0.0;
  // A positive sigma2 makes the matrix positive definite even when W W^T is rank deficient, so the
  // Cholesky factor exists.
  Gaussian(const Eigen::VectorXd &m, const Eigen::MatrixXd &W, double sigma2)
      : mu(m), llt(W * W.transpose() + sigma2 * Eigen::MatrixXd::Identity(D, D)) {
    const Eigen::MatrixXd L = llt.matrixL();
    // The determinant is the squared product of L's diagonal, so its logarithm is twice the sum of
    // logs, which avoids overflow in 49 dimensions.
    for (int i = 0; i < D; ++i) log_det += 2.0 * std::log(L(i, i));
  }
  double log_density(const Eigen::VectorXd &x) const {
    // With z = L^-1 (x - mu), the squared norm of z is the Mahalanobis distance, with no explicit
    // inverse. The omitted constant is the same for every component, so rankings are unaffected.
    const Eigen::VectorXd z = llt.matrixL().solve(x - mu);
    return -0.5 * (z.squaredNorm() + log_det);
  }
};

TEST(Tables, OrdinaryComponentKModelsEdgesAtKTimesTenDegrees) {
  const patchclass::Mixture mix = builtin_mixture();
  std::vector<Gaussian> models;
  for (int k = 0; k < kOrdinary; ++k) {
    models.emplace_back(mix.mu(k), mix.W(k), 25.0);  // sigma = 5
    ASSERT_EQ(models.back().llt.info(), Eigen::Success) << "component " << k;
  }

  std::mt19937 rng(20240607);
  // Jitter of 3 degrees stays inside the 5 degree half-width of a bin, so k remains the right
  // answer for every draw.
  std::uniform_real_distribution<double> jitter(-3.0, 3.0), offset(-0.5, 0.5),
      contrast_d(20.0, 70.0), unit(0.0, 1.0), width(0.5, 1.5);
  constexpr int kPerAngle = 200;
  int all_exact = 0, all_near = 0;
  for (int k = 0; k < kOrdinary; ++k) {
    int exact = 0, near = 0;
    for (int n = 0; n < kPerAngle; ++n) {
      const double contrast = contrast_d(rng);
      // Keeps the patch within 20..235: at contrast 70 the level lies in 20..165.
      const double level = 20.0 + unit(rng) * (215.0 - contrast);
      const int polarity = unit(rng) < 0.5 ? 1 : -1;
      const Eigen::VectorXd x = edge_patch(10.0 * k + jitter(rng), offset(rng), polarity,
                                           level, contrast, width(rng));
      // Picks the highest likelihood without prior weights, among ordinary components only. The
      // strict comparison leaves ties with the lower index.
      int best = 0;
      double best_ll = models[0].log_density(x);
      for (int j = 1; j < kOrdinary; ++j) {
        const double ll = models[j].log_density(x);
        if (ll > best_ll) best_ll = ll, best = j;
      }
      // Angles wrap at 180 degrees, so distance is circular: best 17 for k = 0 gives min(17, 1) =
      // 1, a neighbouring bin.
      const int dist = std::min((best - k + kOrdinary) % kOrdinary, (k - best + kOrdinary) % kOrdinary);
      exact += dist == 0;
      near += dist <= 1;
    }
    const double exact_rate = double(exact) / kPerAngle, near_rate = double(near) / kPerAngle;
    std::printf("edges at %3d deg: %.1f %% in component %d, %.1f %% within one bin\n", 10 * k,
                100.0 * exact_rate, k, 100.0 * near_rate);
    // Each angle must pass by itself, with at least 120 of 200 exact and 180 within one bin; the
    // totals over all angles are only printed.
    EXPECT_GE(exact_rate, 0.60) << "edges at " << 10 * k << " deg";
    EXPECT_GE(near_rate, 0.90) << "edges at " << 10 * k << " deg";
    all_exact += exact;
    all_near += near;
  }
  std::printf("all angles: %.1f %% exact, %.1f %% within one bin\n",
              100.0 * all_exact / (kOrdinary * kPerAngle),
              100.0 * all_near / (kOrdinary * kPerAngle));
}

}  // namespace
