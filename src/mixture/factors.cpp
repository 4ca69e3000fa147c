// factors.cpp: the factor-count rule and the eigen decomposition of a
// component covariance.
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
  // For a symmetric PSD matrix the singular values are its eigenvalues and the
  // left singular vectors its eigenvectors; JacobiSVD sorts s decreasing.
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(M, Eigen::ComputeThinU);
  if (!truncate) {
    U_out = svd.matrixU();
    lambda_out = svd.singularValues();
    return;
  }
  const int n = ret_num_factors(q, D, k, K);
  const Eigen::MatrixXd &U = svd.matrixU();
  const Eigen::VectorXd &s = svd.singularValues();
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
