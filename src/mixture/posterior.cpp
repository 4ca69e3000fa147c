// posterior.cpp: posterior means of the clean patches of a chunk (the maths
// is written out in posterior.h).
#include "mixture/posterior.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/gemm.h"

namespace patchclass {

using Eigen::MatrixXd;

PosteriorTerms posterior_terms(const Mixture &mixture, double sigma2) {
  if (!(sigma2 > 0.0) || !std::isfinite(sigma2))
    throw std::invalid_argument("posterior_terms: sigma^2 must be finite and > 0");
  PosteriorTerms t;
  t.K = mixture.K();
  t.D = static_cast<int>(mixture.mu(0).size());
  const int D = t.D, K = t.K;
  t.offset.resize(K);
  t.count.resize(K);
  for (int k = 0; k < K; ++k) {
    t.offset[k] = t.total;
    t.count[k] = static_cast<int>(mixture.W(k).cols());
    t.total += t.count[k];
  }
  t.Va.resize(D + 1, t.total);
  t.Mu.resize(D, K);
  for (int k = 0; k < K; ++k) {
    const MatrixXd &W = mixture.W(k);
    // M_k = sigma2 I + W_k^T W_k = L_k L_k^T  (n_k x n_k)
    MatrixXd M = W.transpose() * W;
    M.diagonal().array() += sigma2;
    const Eigen::LLT<MatrixXd> llt(M);
    if (llt.info() != Eigen::Success)
      throw std::invalid_argument("posterior_terms: component " + std::to_string(k) +
                                  " has a loading matrix that cannot be factored");
    // V_k^T = L_k^-1 W_k^T  (n_k x D)
    const MatrixXd Vt = llt.matrixL().solve(W.transpose());
    t.Va.block(0, t.offset[k], D, t.count[k]) = Vt.transpose();
    t.Va.block(D, t.offset[k], 1, t.count[k]) = -(Vt * mixture.mu(k)).transpose();
    t.Mu.col(k) = mixture.mu(k);
  }
  return t;
}

void posterior_means(const PosteriorTerms &t, const double *X, const double *G, int L,
                     PosteriorScratch &s, MatrixXd &Xhat) {
  const int D = t.D, K = t.K;
  if (s.Xa.rows() != D + 1 || s.Xa.cols() < L) s.Xa.resize(D + 1, L);
  s.Xa.topLeftCorner(D, L) = Eigen::Map<const MatrixXd>(X, D, L);
  s.Xa.row(D).head(L).setOnes();
  const Eigen::Map<const MatrixXd> g(G, K, L);
  // U = Va^T (x, 1): u_k = V_k^T (x - mu_k) for all components (N_all x L)
  if (s.U.rows() != t.total || s.U.cols() < L) s.U.resize(t.total, L);
  auto U = s.U.leftCols(L);
  gemm(true, t.Va, false, s.Xa.leftCols(L), 0.0, U);
  // U := g_k u_k, component by component
  for (int k = 0; k < K; ++k) U.middleRows(t.offset[k], t.count[k]) *= g.row(k).asDiagonal();
  // Xhat = Mu g + V (g u)  (D x L)
  Xhat.resize(D, L);
  gemm(false, t.Mu, false, g, 0.0, Xhat);
  gemm(false, t.Va.topRows(D), false, U, 1.0, Xhat);
}

}  // namespace patchclass
