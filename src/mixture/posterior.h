// posterior.h: the posterior mean of every clean patch of a chunk under a
// PPCA mixture, given the patches' responsibilities.
//
// For component k with loading matrix W_k (D x n_k), mean mu_k and the noise
// variance sigma2:
//   M_k = sigma2 I + W_k^T W_k = L_k L_k^T      (Cholesky, n_k x n_k)
//   V_k = W_k L_k^-T                            (D x n_k)
//   xhat_k = mu_k + W_k M_k^-1 W_k^T (x - mu_k) = mu_k + V_k V_k^T (x - mu_k)
//   xhat   = sum_k g_k xhat_k                   (g: the patch's responsibilities)
// All V_k are stacked into one matrix, so a chunk of L patches costs two
// matrix products (through the BLAS of core/gemm.h, one thread per call):
// the projections V^T (x - mu) and the estimates V (g u).
//
// Dimension names: D patch length, K components, n_k factors of component k,
// N_all = sum of the n_k, L patches of one chunk.
#pragma once

#include <Eigen/Dense>
#include <vector>

#include "core/mixture.h"

namespace patchclass {

// The per-component terms of one mixture and sigma2, shared by all patches.
struct PosteriorTerms {
  int D = 0, K = 0;
  std::vector<int> offset, count;  // K: component k owns columns offset[k] .. + count[k] - 1
  int total = 0;                   // N_all
  Eigen::MatrixXd Va;              // (D + 1) x N_all: V_k in rows 0 .. D-1, -(V_k^T mu_k)^T in row D
  Eigen::MatrixXd Mu;              // D x K: the means
};

// Throws std::invalid_argument when sigma2 is not finite and > 0 or some
// M_k cannot be factored.
PosteriorTerms posterior_terms(const Mixture &mixture, double sigma2);

// Per-thread working space of one chunk.
struct PosteriorScratch {
  Eigen::MatrixXd Xa;  // (D + 1) x L: the patches, then a row of ones
  Eigen::MatrixXd U;   // N_all x L: u_k = V_k^T (x - mu_k), then scaled by g_k
};

// Posterior means Xhat (D x L) of the L patches X (D x L, column-major, patch
// m at X + m D) with responsibilities G (K x L, column-major).
void posterior_means(const PosteriorTerms &t, const double *X, const double *G, int L,
                     PosteriorScratch &s, Eigen::MatrixXd &Xhat);

}  // namespace patchclass
