// read_config.cpp: builds the initial mixture (priors, means, loading
// matrices) from the built-in 7x7 tables. Each loading matrix is the
// closed-form maximum-likelihood PPCA fit of the tabulated covariance with the
// component's own factor count.
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

#include "core/data_provider.h"
#include "core/parallel_errors.h"
#include "core/team.h"
#include "mixture/builtin.h"
#include "mixture/mixture.h"

namespace {

// The tables hold 20 components of 7x7 patches and nothing else.
constexpr int kTableD = patchclass::model::kD;
constexpr int kTableK = patchclass::model::kK;

// sigma_k^2 = mean of the D - n smallest eigenvalues, 0 when D - n <= 0.
// lambda: D, decreasing.
double residual_variance(const Eigen::VectorXd &lambda, int D, int n) {
  if (D - n <= 0) return 0.0;
  double sum = 0.0;
  for (int i = n; i < D; ++i) sum += lambda[i];
  return sum / (D - n);
}

// W = U(:, 0:n) diag(sqrt(lambda_i - sigma2)). U: D x D, lambda: D, W: D x n.
// lambda_i >= sigma2 for i < n because sigma2 is the mean of smaller
// eigenvalues; the max() only guards against a last-bit difference when the
// trailing eigenvalues are all equal.
Eigen::MatrixXd ppca_loadings(const Eigen::MatrixXd &U, const Eigen::VectorXd &lambda,
                              double sigma2, int D, int n) {
  Eigen::MatrixXd W(D, n);
  for (int i = 0; i < n; ++i)
    W.col(i) = U.col(i) * std::sqrt(std::max(lambda[i] - sigma2, 0.0));
  return W;
}

// The tables' mixture into three new arrays (D = 49, K = 20, checked by
// the caller).
void fill_builtin(int D, int q, int K, Eigen::VectorXd *&prior, Eigen::VectorXd *&mu,
                  Eigen::MatrixXd *&W) {
  // Each array reaches its out-parameter right after allocation, so after a
  // bad_alloc the caller holds (and releases) everything created so far.
  prior = new Eigen::VectorXd[1];
  prior[0] = Eigen::Map<const Eigen::VectorXd>(DataProvider::prior_07, K);
  mu = new Eigen::VectorXd[K];
  W = new Eigen::MatrixXd[K];

  // The 20 decompositions are independent (each thread writes only mu[k]
  // and W[k] of its own components), so they run in parallel; the result is
  // the same for any thread count.
  patchclass::FirstError errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(patchclass::default_team())
  for (int k = 0; k < K; ++k) {
    patchclass::guarded(errors, [&] {
      mu[k] = Eigen::Map<const Eigen::VectorXd>(DataProvider::mu_07 + kTableD * k, D);
      // C: D x D, column by column from the table.
      Eigen::MatrixXd C = Eigen::Map<const Eigen::MatrixXd>(
          DataProvider::cov_07 + kTableD * kTableD * k, D, D);
      Eigen::MatrixXd U;       // D x D, eigenvectors as columns
      Eigen::VectorXd lambda;  // D, decreasing
      deduce_eigens(C, q, D, k, K, 0.0, false, false, U, lambda);
      const int n = ret_num_factors(q, D, k, K);
      // sigma_k^2 = (sum_{i >= n} lambda_i) / (D - n)
      const double sigma2 = residual_variance(lambda, D, n);
      // W_k = U_n diag(sqrt(lambda_i - sigma_k^2))
      W[k] = ppca_loadings(U, lambda, sigma2, D, n);
    });
  }
  errors.rethrow_if_any();
}

}  // namespace

void read_config(int D, int q, int K, Eigen::VectorXd *&prior, Eigen::VectorXd *&mu,
                 Eigen::MatrixXd *&W) {
  // Only the table's own shape is served: component k is always read at
  // offsets 49k and 2401k, so any other D or K would read the wrong data.
  // The check comes before the message line, so a refused call prints nothing
  // and allocates nothing.
  if (D != kTableD)
    throw std::invalid_argument("read_config: the built-in tables hold patches of D = " +
                                std::to_string(kTableD) + " values, got D = " +
                                std::to_string(D));
  if (K != kTableK)
    throw std::invalid_argument("read_config: the built-in tables hold K = " +
                                std::to_string(kTableK) + " components, got K = " +
                                std::to_string(K));
  // Each ordinary component takes the first q of the D eigenvectors.
  if (q < 0 || q > D)
    throw std::invalid_argument("read_config: the factor count q must be 0 .. " +
                                std::to_string(D) + ", got q = " + std::to_string(q));

  std::cout << "INFO: covariance regularization is planned." << std::endl;
  fill_builtin(D, q, K, prior, mu, W);
}

patchclass::Mixture builtin_mixture() {
  // The tables never change: decompose them once per process (the 20
  // eigen decompositions cost more than an EM pass over a small picture).
  static const patchclass::Mixture built = [] {
    patchclass::Mixture m;
    fill_builtin(kTableD, patchclass::model::kQ, kTableK, m.prior_array(), m.mu_array(),
                 m.W_array());
    return m;
  }();
  return built;
}
