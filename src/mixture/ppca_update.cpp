// ppca_update.cpp: the PPCA loading update and the maximisation step from
// summed statistics (see ppca_update.h).
#include "mixture/ppca_update.h"

#include "core/parallel_errors.h"
#include "core/team.h"

namespace em {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using patchclass::model::factor_count;
using patchclass::model::factor_offset;
using patchclass::model::kK;

MatrixXd new_loading(const MatrixXd &W_k, const MatrixXd &G_k, double prior_k, double sigma2,
                     double patch_count) {
  const Eigen::Index n = W_k.cols();
  const MatrixXd I = MatrixXd::Identity(n, n);
  // M = sigma2 I + W_k^T W_k (n_k x n_k, symmetric positive definite for sigma2 > 0)
  MatrixXd M;
  M.noalias() = W_k.transpose() * W_k;
  M = sigma2 * I + M;
  // c_k = (prior_k sigma2) (R C), which is N_k sigma2 up to rounding
  const double c_k = (prior_k * sigma2) * patch_count;
  // Y = M^-1 W_k^T G_k (n_k x n_k)
  const Eigen::LDLT<MatrixXd> ldlt(M);
  const MatrixXd MinvWt = ldlt.solve(W_k.transpose());
  MatrixXd Y;
  Y.noalias() = MinvWt * G_k;
  // Z = c_k I + Y;  W_new Z = G_k, solved as Z^T W_new^T = G_k^T
  const MatrixXd Z = c_k * I + Y;
  const Eigen::ColPivHouseholderQR<MatrixXd> qr(Z.transpose());
  const MatrixXd X = qr.solve(G_k.transpose());
  return X.transpose();
}

void maximise(patchclass::Mixture &mixture, const patchclass::Statistics &stats, double sigma) {
  const double patches = stats.patches;
  if (!(patches > 0.0)) return;
  const double sigma2 = sigma * sigma;
  patchclass::FirstError errors;
  // One component per iteration; each writes only its own parameters.
#pragma omp parallel for schedule(static) num_threads(patchclass::default_team())
  for (int k = 0; k < kK; ++k) {
    guarded(errors, [&] {
      const double N_k = stats.N[k];
      const double prior_k = N_k / patches;
      mixture.prior()[k] = std::isfinite(prior_k) ? prior_k : 0.0;
      if (!estimable(N_k) || !std::isfinite(prior_k)) return;
      const int off = factor_offset(k), n = factor_count(k);
      // Sums beyond the double range (pixel values near 1e150): keeps mu_k and W_k.
      if (!stats.s.col(k).allFinite() || !stats.G.middleCols(off, n).allFinite() ||
          !stats.h.segment(off, n).allFinite())
        return;
      // delta = s_k / N_k (reciprocal first); mu_new = mu_k + delta
      const double inv = 1.0 / N_k;
      const VectorXd delta = stats.s.col(k) * inv;
      const VectorXd mean = mixture.mu(k) + delta;
      // G about the new mean: G_k - delta h_k^T   (D x n_k)
      MatrixXd G = stats.G.middleCols(off, n);
      G.noalias() -= delta * stats.h.segment(off, n).transpose();
      MatrixXd W_new = new_loading(mixture.W(k), G, prior_k, sigma2, patches);
      if (!mean.allFinite() || !W_new.allFinite()) return;  // keeps mu_k and W_k
      mixture.mu(k) = mean;
      mixture.W(k) = std::move(W_new);
    });
  }
  errors.rethrow_if_any();
}

}  // namespace em
