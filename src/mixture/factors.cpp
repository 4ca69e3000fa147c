// factors.cpp: the factor-count rule and the eigen decomposition of a
// component covariance.
#include <limits>
#include <stdexcept>
#include <string>

#include "mixture/em_kernels.h"
#include "mixture/mixture.h"

int ret_num_factors(int q, int D, int k, int K) {
  if (k == K - 1) return 1;      // flat component: one factor, the overall level
  if (k == K - 2) return D - 1;  // textural component
  return q;
}

// M: D x D symmetric PSD (only read). Full mode: U_out D x D (directions as
// columns), lambda_out D. Truncated mode: U_out n_k x D (directions as rows),
// lambda_out n_k. Both ordered by decreasing eigenvalue.
void deduce_eigens(Eigen::MatrixXd &M, int q, int D, int k, int K, double sigma2,
                   bool add_noise, bool truncate, Eigen::MatrixXd &U_out,
                   Eigen::VectorXd &lambda_out) {
  // Shapes the decomposition cannot serve are refused before any output is
  // touched: the truncated copy reads n columns of D entries of U.
  if (D < 0 || M.rows() != D || M.cols() != D)
    throw std::invalid_argument("deduce_eigens: M must be " + em::shape(D, D) + ", got " +
                                em::shape(M.rows(), M.cols()));
  const int n = truncate ? ret_num_factors(q, D, k, K) : D;
  if (n < 0 || n > D)
    throw std::invalid_argument("deduce_eigens: component " + std::to_string(k) + " needs 0 .. " +
                                std::to_string(D) + " factors, got " + std::to_string(n));

  // For a symmetric PSD matrix the singular values are its eigenvalues and the
  // left singular vectors its eigenvectors; JacobiSVD sorts s decreasing.
  // JacobiSVD leaves its results unset for a matrix with a NaN or infinite
  // entry (and cannot take an empty one), so those give NaN directions and
  // values: the non-finite input shows in every output instead of whatever
  // the unset memory held.
  Eigen::MatrixXd U;  // D x D, directions as columns
  Eigen::VectorXd s;  // D, decreasing
  if (D > 0) {
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(M, Eigen::ComputeThinU);
    if (svd.info() == Eigen::Success) {
      U = svd.matrixU();
      s = svd.singularValues();
    } else {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      U = Eigen::MatrixXd::Constant(D, D, nan);
      s = Eigen::VectorXd::Constant(D, nan);
    }
  }
  if (!truncate) {
    U_out = std::move(U);
    lambda_out = std::move(s);
    return;
  }
  // U_out = first n columns of U, transposed: one direction per row.
  U_out.resize(n, D);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < D; ++c) U_out(r, c) = U(c, r);
  lambda_out.resize(n);
  for (int i = 0; i < n; ++i) {
    // w_i = 1 / (sigma2 + s_i): the inverse variance of W W^T + sigma2 I along
    // direction i. sigma2 + s_i = 0 gives +inf, left to the caller.
    lambda_out[i] = add_noise ? 1.0 / (sigma2 + s[i]) : s[i];
  }
}
