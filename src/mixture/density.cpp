// density.cpp: the scaled PPCA density of one patch under one component,
// evaluated from the component's factored covariance (n principal directions
// with their inverse variances, plus the noise variance sigma2 everywhere
// else), so no D x D matrix is formed or inverted.
#include <cfloat>
#include <cmath>
#include <iostream>

#include "mixture/em_kernels.h"
#include "mixture/mixture.h"

// x: D, mu: D, w: n, Ut: n x D (orthonormal rows), sigma2 > 0.
// Returns e^300 * 1e100 * (2 pi)^(D/2) * N(x; mu, C) with
// C = Ut^T diag(1/w) Ut + sigma2 (I - Ut^T Ut).
double gaussian_density_EM(const Eigen::VectorXd &x, const Eigen::VectorXd &mu,
                           const Eigen::VectorXd &w, const Eigen::MatrixXd &Ut,
                           double sigma2, int n) {
  const int D = static_cast<int>(x.size());
  // diff = x - mu;  proj = Ut diff (coordinates along the principal directions)
  const Eigen::VectorXd diff = x - mu;
  const Eigen::VectorXd proj = Ut * diff;

  // a = sum_i proj_i^2 w_i;  c = sum_i proj_i^2;  b = |diff|^2, each summed
  // in index order (the batched expectation step uses the same order).
  double a = 0.0, c = 0.0;
  for (int i = 0; i < n; ++i) {
    const double s = proj[i] * proj[i];
    a += s * w[i];
    c += s;
  }
  double b = 0.0;
  for (int j = 0; j < D; ++j) b += diff[j] * diff[j];

  // d = (b - c) / sigma2 + a = diff^T C^-1 diff. b - c is the squared length
  // outside the principal directions; rounding can make it slightly negative
  // when diff lies inside them, which moves d by a rounding amount only.
  const double d = (b - c) / sigma2 + a;

  // E = exp(((n - D) ln sigma2 - d) / 2 + 300);  G = sqrt(1e200 prod w_i)
  const double E = em::scaled_exponential(em::noise_log_term(n, D, sigma2), d);
  const double G = em::density_scale(w, n);

  const double value = E * G;
  if (std::fabs(value) > DBL_MAX) {
    std::cerr << "ERROR: find inf density. Please adjust the multiplicative constants\n";
    std::cerr.flush();
  }
  return value;
}
