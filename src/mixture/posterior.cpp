// posterior.cpp: chunked responsibilities, posterior means and maximisation
// statistics of a PPCA mixture (the maths is written out in posterior.h).
#include "mixture/posterior.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "mixture/data_provider.h"
#include "mixture/mixture.h"
#include "patchclass.h"

namespace patchclass {

using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {
constexpr int D_model = PATCHCLASS_DIM;
constexpr int K_model = PATCHCLASS_COMPONENTS;
constexpr int q_model = PATCHCLASS_FACTORS_ORDINARY;
}  // namespace

Mixture builtin_mixture() {
  Mixture m;
  m.prior = Eigen::Map<const VectorXd>(DataProvider::prior_07, K_model);
  m.mu.resize(K_model);
  m.W.resize(K_model);
  for (int k = 0; k < K_model; ++k) {
    m.mu[k] = Eigen::Map<const VectorXd>(DataProvider::mu_07 + D_model * k, D_model);
    MatrixXd C = Eigen::Map<const MatrixXd>(DataProvider::cov_07 + D_model * D_model * k,
                                            D_model, D_model);
    MatrixXd U;       // D x D, eigenvectors as columns
    VectorXd lambda;  // D, decreasing
    deduce_eigens(C, q_model, D_model, k, K_model, 0.0, false, false, U, lambda);
    const int n = ret_num_factors(q_model, D_model, k, K_model);
    // residual variance s2_k = mean of the D - n smallest eigenvalues
    const double s2 = n < D_model ? lambda.tail(D_model - n).sum() / (D_model - n) : 0.0;
    // W_k = U_n diag(sqrt(lambda_i - s2_k))
    m.W[k].resize(D_model, n);
    for (int i = 0; i < n; ++i) m.W[k].col(i) = U.col(i) * std::sqrt(std::max(lambda[i] - s2, 0.0));
  }
  return m;
}

PosteriorTerms posterior_terms(const Mixture &mixture, double sigma2) {
  if (!(sigma2 > 0.0) || !std::isfinite(sigma2))
    throw std::invalid_argument("posterior_terms: sigma^2 must be finite and > 0");
  PosteriorTerms t;
  t.K = mixture.components();
  t.D = static_cast<int>(mixture.mu[0].size());
  t.sigma2 = sigma2;
  const int D = t.D, K = t.K;
  t.offset.resize(K);
  t.count.resize(K);
  for (int k = 0; k < K; ++k) {
    t.offset[k] = t.total;
    t.count[k] = static_cast<int>(mixture.W[k].cols());
    t.total += t.count[k];
  }
  t.Va.resize(D + 1, t.total);
  t.Mu.resize(D, K);
  t.mu_sq.resize(K);
  t.log_weight.resize(K);
  t.Lc.resize(K);
  const double log_sigma2 = std::log(sigma2);
  for (int k = 0; k < K; ++k) {
    const MatrixXd &W = mixture.W[k];
    const int n = t.count[k];
    // M_k = sigma2 I + W_k^T W_k = L_k L_k^T
    MatrixXd M = W.transpose() * W;
    M.diagonal().array() += sigma2;
    Eigen::LLT<MatrixXd> llt(M);
    if (llt.info() != Eigen::Success)
      throw std::invalid_argument("posterior_terms: component " + std::to_string(k) +
                                  " has a loading matrix that cannot be factored");
    t.Lc[k] = llt.matrixL();
    // V_k = W_k L_k^-T, i.e. V_k^T = L_k^-1 W_k^T
    const MatrixXd Vt = t.Lc[k].triangularView<Eigen::Lower>().solve(W.transpose());
    t.Va.block(0, t.offset[k], D, n) = Vt.transpose();
    t.Va.block(D, t.offset[k], 1, n) = -(Vt * mixture.mu[k]).transpose();
    t.Mu.col(k) = mixture.mu[k];
    t.mu_sq[k] = mixture.mu[k].squaredNorm();
    // log det C_k = 2 sum log diag L_k + (D - n_k) log sigma2
    const double logdet = 2.0 * t.Lc[k].diagonal().array().log().sum() + (D - n) * log_sigma2;
    const double p = mixture.prior[k];
    t.log_weight[k] = p > 0.0 ? std::log(p) - 0.5 * logdet
                              : -std::numeric_limits<double>::infinity();
  }
  return t;
}

void chunk_responsibilities(const PosteriorTerms &t, const MatrixXd &Xa, int L, ChunkWork &work) {
  const int D = t.D, K = t.K;
  if (work.U.rows() != t.total || work.U.cols() < L) work.U.resize(t.total, Xa.cols());
  if (work.g.rows() != K || work.g.cols() < L) work.g.resize(K, Xa.cols());
  if (work.P.rows() != K || work.P.cols() < L) work.P.resize(K, Xa.cols());
  const auto X = Xa.topLeftCorner(D, L);
  // U = Va^T (x, 1): u_k = V_k^T (x - mu_k) for every component at once (N_all x L)
  work.U.leftCols(L).noalias() = t.Va.transpose() * Xa.leftCols(L);
  // P = Mu^T x (K x L), for |x - mu_k|^2 = |x|^2 - 2 mu_k^T x + |mu_k|^2
  work.P.leftCols(L).noalias() = t.Mu.transpose() * X;
  for (int m = 0; m < L; ++m) {
    const double xx = X.col(m).squaredNorm();
    double best = -std::numeric_limits<double>::infinity();
    for (int k = 0; k < K; ++k) {
      const double yy = xx - 2.0 * work.P(k, m) + t.mu_sq[k];
      const double uu = work.U.col(m).segment(t.offset[k], t.count[k]).squaredNorm();
      // log prior_k + log N(x; mu_k, C_k) up to a constant common to all k;
      // |y|^2 - |u|^2 >= 0 in exact arithmetic, clamped against rounding
      const double d = std::max(yy - uu, 0.0) / t.sigma2;
      const double lp = t.log_weight[k] - 0.5 * d;
      work.g(k, m) = lp;
      best = std::max(best, lp);
    }
    // g = softmax of the log weights, shifted by their maximum (no overflow)
    double sum = 0.0;
    for (int k = 0; k < K; ++k) {
      const double e = std::isinf(best) ? (k == K - 1 ? 1.0 : 0.0) : std::exp(work.g(k, m) - best);
      work.g(k, m) = e;
      sum += e;
    }
    work.g.col(m) /= sum;
  }
}

namespace {
// U(rows of component k, m) *= g(k, m)
void scale_by_responsibilities(const PosteriorTerms &t, int L, ChunkWork &work) {
  for (int k = 0; k < t.K; ++k)
    for (int m = 0; m < L; ++m)
      work.U.col(m).segment(t.offset[k], t.count[k]) *= work.g(k, m);
}
}  // namespace

void chunk_posterior_means(const PosteriorTerms &t, int L, ChunkWork &work, MatrixXd &Xhat) {
  scale_by_responsibilities(t, L, work);
  // Xhat = Mu g + V (g u)  (D x L)
  Xhat.resize(t.D, L);
  Xhat.noalias() = t.Mu * work.g.leftCols(L);
  Xhat.noalias() += t.Va.topRows(t.D) * work.U.leftCols(L);
}

void chunk_statistics(const PosteriorTerms &t, const MatrixXd &Xa, int L, ChunkWork &work,
                      MatrixXd &Sa, MatrixXd &Ga) {
  // Sa += (x, 1) g^T
  Sa.noalias() += Xa.leftCols(L) * work.g.leftCols(L).transpose();
  scale_by_responsibilities(t, L, work);
  // Ga += (x, 1) (g u)^T
  Ga.noalias() += Xa.leftCols(L) * work.U.leftCols(L).transpose();
}

void maximise(Mixture &mixture, const PosteriorTerms &t, const MatrixXd &Sa, const MatrixXd &Ga,
              double patches) {
  const int D = t.D, K = t.K;
  for (int k = 0; k < K; ++k) {
    const double N = Sa(D, k);
    mixture.prior[k] = N / patches;
    if (!(N > 0.0) || !std::isfinite(1.0 / N)) continue;  // keeps mean and loadings
    const int n = t.count[k];
    const VectorXd mu_new = Sa.col(k).head(D) / N;
    // A = sum g x u^T (D x n), h = sum g u (n); G = (A - mu_new h^T) L_k^T
    const auto A = Ga.block(0, t.offset[k], D, n);
    const VectorXd h = Ga.block(D, t.offset[k], 1, n).transpose();
    const MatrixXd G = (A - mu_new * h.transpose()) * t.Lc[k].transpose();
    const MatrixXd &W = mixture.W[k];
    // Z = N sigma2 I + M^-1 W^T G with M = L L^T
    const Eigen::TriangularView<const MatrixXd, Eigen::Lower> Lk(t.Lc[k]);
    MatrixXd Y = W.transpose() * G;
    Lk.solveInPlace(Y);
    Lk.transpose().solveInPlace(Y);
    MatrixXd Z = Y;
    Z.diagonal().array() += N * t.sigma2;
    // W_new Z = G, solved as Z^T W_new^T = G^T
    const Eigen::ColPivHouseholderQR<MatrixXd> qr(Z.transpose());
    mixture.W[k] = qr.solve(G.transpose()).transpose();
    mixture.mu[k] = mu_new;
  }
}

}  // namespace patchclass
