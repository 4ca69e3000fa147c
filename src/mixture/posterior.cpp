// posterior.cpp: posterior means of the clean patches of a chunk (the maths
// is written out in posterior.h).
#include "mixture/posterior.h"

#include "core/gemm.h"

namespace patchclass {

using Eigen::MatrixXd;

PosteriorTerms posterior_terms(const em::StackedBasis &basis, const Eigen::VectorXd &sv_all,
                               const Eigen::VectorXd *mu, int K) {
  PosteriorTerms t;
  t.K = K;
  t.D = static_cast<int>(basis.stacked.rows()) - 1;
  t.layout = basis.layout;
  t.U = basis.stacked.topRows(t.D);
  // d = s^2 / (sigma2 + s^2) = s^2 w
  t.d = sv_all.array().square() * basis.w_all.array();
  t.Mu.resize(t.D, K);
  for (int k = 0; k < K; ++k) t.Mu.col(k) = mu[k];
  return t;
}

void posterior_means(const PosteriorTerms &t, const double *P, std::ptrdiff_t ld,
                     const double *G, int L, PosteriorScratch &s, MatrixXd &Xhat) {
  const int K = t.K;
  const Eigen::Map<const MatrixXd> g(G, K, L);
  if (s.Zt.rows() < L || s.Zt.cols() != t.layout.total) s.Zt.resize(L, t.layout.total);
  // Zt(m, offset_k + i) = g_mk d_k,i p_k,i(m)
  for (int k = 0; k < K; ++k) {
    const double *gk = G + k;  // g_mk at gk[m K]
    for (int c = t.layout.offset[k]; c < t.layout.offset[k] + t.layout.count[k]; ++c) {
      const double *p = P + static_cast<std::ptrdiff_t>(c) * ld;
      double *z = s.Zt.col(c).data();
      const double dc = t.d[c];
      for (int m = 0; m < L; ++m) z[m] = gk[static_cast<std::ptrdiff_t>(m) * K] * dc * p[m];
    }
  }
  // Xhat = Mu g + U Zt^T  (D x L)
  Xhat.resize(t.D, L);
  gemm(false, t.Mu, false, g, 0.0, Xhat);
  gemm(false, t.U, true, s.Zt.topRows(L), 1.0, Xhat);
}

}  // namespace patchclass
