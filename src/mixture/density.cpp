// density.cpp: the scaled PPCA density of one patch under one component,
// evaluated from the component's factored covariance (n principal directions
// with their inverse variances, plus the noise variance sigma2 everywhere
// else), so no D x D matrix is formed or inverted.
#include <cfloat>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

#include "mixture/chunk_density.h"
#include "mixture/mixture.h"

// x: D, mu: D, w: n, Ut: n x D (orthonormal rows), sigma2 > 0.
// Returns e^300 * 1e100 * (2 pi)^(D/2) * N(x; mu, C) with
// C = Ut^T diag(1/w) Ut + sigma2 (I - Ut^T Ut).
double gaussian_density_EM(const Eigen::VectorXd &x, const Eigen::VectorXd &mu,
                           const Eigen::VectorXd &w, const Eigen::MatrixXd &Ut,
                           double sigma2, int n) {
  // Shapes that would make the evaluation read outside its arguments are
  // refused; n <= 0 is the isotropic density.
  const Eigen::Index D = x.size();
  if (mu.size() != D)
    throw std::invalid_argument("gaussian_density_EM: mu must have " + std::to_string(D) +
                                " entries, got " + std::to_string(mu.size()));
  if (Ut.rows() > 0 && Ut.cols() != D)
    throw std::invalid_argument("gaussian_density_EM: Ut must have " + std::to_string(D) +
                                " columns, got " + em::shape(Ut.rows(), Ut.cols()));
  if (n > Ut.rows() || n > w.size())
    throw std::invalid_argument("gaussian_density_EM: n = " + std::to_string(n) +
                                " needs n rows of Ut and n entries of w, got " +
                                em::shape(Ut.rows(), Ut.cols()) + " and " +
                                std::to_string(w.size()));
  const double value = em::density_value(x, mu, w, Ut, sigma2, n);
  if (std::fabs(value) > DBL_MAX) {
    std::cerr << em::kInfDensityLine;
    std::cerr.flush();
  }
  return value;
}
