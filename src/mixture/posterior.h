// posterior.h: the PPCA mixture as a prior on clean patches, evaluated for a
// chunk of L patches at a time: responsibilities, the posterior mean of every
// clean patch, and the summable statistics of one maximisation step.
//
// For component k with loading matrix W_k (D x n_k), mean mu_k and the noise
// variance sigma2:
//   M_k = sigma2 I + W_k^T W_k = L_k L_k^T      (Cholesky, n_k x n_k)
//   V_k = W_k L_k^-T                            (D x n_k, "whitened" loadings)
//   u_k = V_k^T (x - mu_k)                      (n_k)
//   (x - mu_k)^T C_k^-1 (x - mu_k) = (|x - mu_k|^2 - |u_k|^2) / sigma2,  C_k = W_k W_k^T + sigma2 I
//   log det C_k = log det M_k + (D - n_k) log sigma2
//   posterior mean of the clean patch: mu_k + W_k M_k^-1 W_k^T (x - mu_k) = mu_k + V_k u_k.
// All components' V_k are stacked into one matrix so that a chunk costs one
// matrix product for the projections and one for the estimates.
//
// Dimension names: D patch length, K components, n_k factors of component k,
// N_all = sum of the n_k, L patches of one chunk.
#pragma once

#include <Eigen/Dense>
#include <vector>

namespace patchclass {

// A PPCA mixture: prior (K), mu (K of D), W (K of D x n_k).
struct Mixture {
  Eigen::VectorXd prior;
  std::vector<Eigen::VectorXd> mu;
  std::vector<Eigen::MatrixXd> W;
  int components() const { return static_cast<int>(prior.size()); }
};

// The built-in starting mixture (the tables' closed-form PPCA fits).
Mixture builtin_mixture();

// The per-component terms above for one mixture and sigma2, shared by all
// patches of a pass.
struct PosteriorTerms {
  int D = 0, K = 0;
  double sigma2 = 0.0;
  std::vector<int> offset, count;  // K: component k owns columns offset[k] .. + count[k] - 1
  int total = 0;                   // N_all
  Eigen::MatrixXd Va;              // (D + 1) x N_all: V_k over rows 0 .. D-1, -(V_k^T mu_k)^T in row D
  Eigen::MatrixXd Mu;              // D x K: the means
  Eigen::VectorXd mu_sq;           // K: |mu_k|^2
  Eigen::VectorXd log_weight;      // K: log prior_k - (log det C_k) / 2, -inf for a zero prior
  std::vector<Eigen::MatrixXd> Lc; // K: the Cholesky factors L_k
};

// Throws std::invalid_argument when sigma2 is not positive or a component's
// M_k cannot be factored.
PosteriorTerms posterior_terms(const Mixture &mixture, double sigma2);

// Per-thread working space of one chunk.
struct ChunkWork {
  Eigen::MatrixXd U;   // N_all x L: u_k of patch m in column m, rows of component k
  Eigen::MatrixXd g;   // K x L: responsibilities
  Eigen::MatrixXd P;   // K x L: mu_k^T x_m
};

// Responsibilities of the L patches Xa ((D + 1) x L, patch m in column m,
// then a 1): fills work.U (projections) and work.g (K x L, columns sum to 1).
void chunk_responsibilities(const PosteriorTerms &t, const Eigen::MatrixXd &Xa, int L,
                            ChunkWork &work);

// Posterior means (D x L) of the chunk whose responsibilities and
// projections chunk_responsibilities left in work:
//   xhat_m = sum_k g_km (mu_k + V_k u_km).
// work.U is scaled by the responsibilities on the way.
void chunk_posterior_means(const PosteriorTerms &t, int L, ChunkWork &work, Eigen::MatrixXd &Xhat);

// Summable statistics of a maximisation step under the mixture of t:
//   Sa ((D + 1) x K) += sum_m (x_m, 1) g_m^T          (row D: the totals N_k)
//   Ga ((D + 1) x N_all) += sum_m (x_m, 1) (g_km u_km)^T in the columns of component k.
// Call after chunk_responsibilities; work.U is scaled on the way.
void chunk_statistics(const PosteriorTerms &t, const Eigen::MatrixXd &Xa, int L, ChunkWork &work,
                      Eigen::MatrixXd &Sa, Eigen::MatrixXd &Ga);

// The maximisation step from summed statistics (same sigma2 and mixture as
// t): new priors N_k / patches, means, and loading matrices
//   W_k <- G_k Z_k^-1,  Z_k = N_k sigma2 I + M_k^-1 W_k^T G_k,
//   G_k = sum_n g_nk (x_n - mu_k)(x_n - mu_k)^T W_k about the new mean.
// A component without weight keeps its mean and loading matrix (prior 0).
void maximise(Mixture &mixture, const PosteriorTerms &t, const Eigen::MatrixXd &Sa,
              const Eigen::MatrixXd &Ga, double patches);

}  // namespace patchclass
