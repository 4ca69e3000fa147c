// posterior.h: the posterior mean of every clean patch of a chunk under a
// PPCA mixture, from the projections the pass has already computed for the
// densities.
//
// For component k with loading matrix W_k = U_k S_k R_k^T (thin SVD: U_k
// D x n_k with orthonormal columns, S_k = diag(s_k,i), R_k orthogonal), mean
// mu_k and the noise variance sigma2:
//   M_k = sigma2 I + W_k^T W_k = R_k (sigma2 I + S_k^2) R_k^T
//   W_k M_k^-1 W_k^T = U_k diag(d_k) U_k^T,   d_k,i = s_k,i^2 / (sigma2 + s_k,i^2)
//   xhat_k = mu_k + W_k M_k^-1 W_k^T (x - mu_k) = mu_k + U_k (d_k .* p_k),
//            p_k = U_k^T (x - mu_k)
//   xhat   = sum_k g_k xhat_k = Mu g + U z,       z_k = g_k d_k .* p_k
// (g: the patch's responsibilities). The density evaluation has computed
// every p_k already (the stacked projections of the pass), so a chunk of L
// patches costs one matrix product, D x N_all by N_all x L, through the BLAS
// of core/gemm.h (one thread per call).
//
// Dimension names: D patch length, K components, n_k factors of component k,
// N_all = sum of the n_k, L patches of one chunk.
#pragma once

#include <Eigen/Dense>
#include <cstddef>

#include "mixture/chunk_density.h"

namespace patchclass {

// The per-component terms of one pass, shared by all patches.
struct PosteriorTerms {
  int D = 0, K = 0;
  em::StackLayout layout;  // component k owns columns offset[k] .. + count[k] - 1
  Eigen::MatrixXd U;       // D x N_all: U_k in its columns
  Eigen::VectorXd d;       // N_all: the shrinkage d_k,i
  Eigen::MatrixXd Mu;      // D x K: the means
};

// From the pass's stacked basis (U_k and w_k,i = 1 / (sigma2 + s_k,i^2)),
// the singular values sv_all (N_all, stacked the same way) and the K means.
PosteriorTerms posterior_terms(const em::StackedBasis &basis, const Eigen::VectorXd &sv_all,
                               const Eigen::VectorXd *mu, int K);

// Per-thread working space of one chunk.
struct PosteriorScratch {
  Eigen::MatrixXd Zt;  // L x N_all: z of patch m in row m
};

// Posterior means Xhat (D x L) of L patches from their projections P (L x
// N_all, column-major with leading dimension ld: p_k of patch m in row m,
// columns of component k) and responsibilities G (K x L, column-major).
void posterior_means(const PosteriorTerms &t, const double *P, std::ptrdiff_t ld,
                     const double *G, int L, PosteriorScratch &s, Eigen::MatrixXd &Xhat);

}  // namespace patchclass
