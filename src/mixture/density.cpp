// density.cpp: the scaled PPCA density of one patch under one component,
// evaluated from the component's factored covariance (n principal directions
// with their inverse variances, plus the noise variance sigma2 everywhere
// else), so no D x D matrix is formed or inverted.
#include <cfloat>
#include <cmath>
#include <iostream>

#include "mixture/chunk_density.h"
#include "mixture/mixture.h"

// x: D, mu: D, w: n, Ut: n x D (orthonormal rows), sigma2 > 0.
// Returns e^300 * 1e100 * (2 pi)^(D/2) * N(x; mu, C) with
// C = Ut^T diag(1/w) Ut + sigma2 (I - Ut^T Ut).
double gaussian_density_EM(const Eigen::VectorXd &x, const Eigen::VectorXd &mu,
                           const Eigen::VectorXd &w, const Eigen::MatrixXd &Ut,
                           double sigma2, int n) {
  const double value = em::density_value(x, mu, w, Ut, sigma2, n);
  if (std::fabs(value) > DBL_MAX) {
    std::cerr << em::kInfDensityLine;
    std::cerr.flush();
  }
  return value;
}
