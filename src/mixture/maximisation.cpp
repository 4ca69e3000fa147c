// maximisation.cpp: the maximisation step. Re-estimates every component's
// prior, mean and loading matrix W_k from the patches and the
// responsibilities of the last expectation step (PPCA mixture EM with the
// noise variance sigma2 held fixed):
//   N_k = sum_n g_nk,  prior_k = N_k / (R C),  mu_k = sum_n g_nk x_n / N_k,
//   G_k = sum_n g_nk (x_n - mu_k)(x_n - mu_k)^T W_k   (D x n_k, = N_k S_k W_k),
//   W_k <- G_k Z_k^-1,  Z_k = N_k sigma2 I + M_k^-1 W_k^T G_k,  M_k = sigma2 I + W_k^T W_k.
// The D x D scatter matrix S_k is never formed.
//
// Reproducibility: all sums over patches run in a fixed order that does not
// depend on the number of threads or their timing. The R patch rows are cut
// into blocks whose size depends on R alone; each block's partial sums are
// computed by one thread (rows in increasing order, each row in chunks of
// patches), and the partials are added in block order on the calling thread
// (core/ordered_blocks.h). There is no lock and no critical section: the
// same input gives bit-identical priors, means and loading matrices for any
// thread count.
//
// Batching: every component's loading matrix is stacked into one
// (D + 1) x N_all matrix, so a chunk of L patches costs two products,
// T = Xa^T Wa (L x N_all) and Ga += Xa U (U = T scaled by the
// responsibilities), where Xa is the chunk with a row of ones appended.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ordered_blocks.h"
#include "core/team.h"
#include "mixture/chunk_density.h"
#include "mixture/em_kernels.h"
#include "mixture/mixture.h"
#include "mixture/ppca_update.h"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Blocks of patch rows for the fixed-order sums: at least kMinBlockRows rows
// each, and no more than kMaxBlocks blocks. Both depend on R only, so the
// order of the additions does not depend on the thread count.
constexpr int kMinBlockRows = 4;
constexpr int kMaxBlocks = 128;

struct BlockPlan {
  int R = 0;       // patch rows in all
  int rows = 1;    // rows per block
  int blocks = 0;  // number of blocks
  int first_row(int b) const { return b * rows; }
  int end_row(int b) const { return std::min(R, first_row(b) + rows); }
};

BlockPlan plan_blocks(int R) {
  BlockPlan p;
  p.R = R;
  p.rows = std::max(kMinBlockRows, (R + kMaxBlocks - 1) / kMaxBlocks);
  p.blocks = (R + p.rows - 1) / p.rows;
  return p;
}

// Per-thread working space, sized once for the longest chunk.
struct ChunkScratch {
  MatrixXd Xa;  // (D + 1) x L: patch m in column m, then a 1
  MatrixXd Gt;  // L x K: responsibilities of patch m in row m (0 for an unusable patch)
  MatrixXd T;   // L x N_all: W_k^T (x_m - mu_k), then scaled by g_mk

  void ensure(int L, int D, int K, int N_all) {  // no-op once sized
    if (Xa.rows() != D + 1 || Xa.cols() != L) Xa.resize(D + 1, L);
    if (Gt.rows() != L || Gt.cols() != K) Gt.resize(L, K);
    if (T.rows() != L || T.cols() != N_all) T.resize(L, N_all);
  }
};

// Refuses shapes the step cannot work with, before anything is written.
// patches, resp: R x C; prior: 1 of K; mu: K of D; W: K of D x n_k.
void check_inputs(Eigen::VectorXd **patches, Eigen::VectorXd **resp, const VectorXd &prior, int K,
                  int R, int C, int D, const VectorXd *mu, const MatrixXd *W) {
  if (K < 1) throw std::invalid_argument("update_PPCA: expected K >= 1, got " + std::to_string(K));
  // (the patch grid and its first row are checked by the caller, which reads D there)
  if (resp == nullptr) throw std::invalid_argument("update_PPCA: the responsibility grid is NULL");
  for (int i = 0; i < R; ++i)
    if (patches[i] == nullptr || resp[i] == nullptr)
      throw std::invalid_argument(std::string("update_PPCA: ") +
                                  (patches[i] == nullptr ? "patch" : "responsibility") + " row " +
                                  std::to_string(i) + " is NULL");
  if (mu == nullptr || W == nullptr)
    throw std::invalid_argument(std::string("update_PPCA: the ") +
                                (mu == nullptr ? "means are" : "loading matrices are") + " NULL");
  if (prior.size() != K)
    throw std::invalid_argument("update_PPCA: prior vector must have K = " + std::to_string(K) +
                                " entries, got " + std::to_string(prior.size()));
  const int q = static_cast<int>(W[0].cols());
  for (int k = 0; k < K; ++k) {
    const int n = ret_num_factors(q, D, k, K);
    if (W[k].rows() != D || W[k].cols() != n)
      throw std::invalid_argument("update_PPCA: loading matrix " + std::to_string(k) +
                                  " must be " + em::shape(D, n) + ", got " +
                                  em::shape(W[k].rows(), W[k].cols()));
    if (mu[k].size() != D)
      throw std::invalid_argument("update_PPCA: mean " + std::to_string(k) + " must have " +
                                  std::to_string(D) + " entries, got " +
                                  std::to_string(mu[k].size()));
  }
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < C; ++j) {
      if (patches[i][j].size() != D)
        throw std::invalid_argument("update_PPCA: patch [" + std::to_string(i) + "][" +
                                    std::to_string(j) + "] must have " + std::to_string(D) +
                                    " entries, got " + std::to_string(patches[i][j].size()));
      if (resp[i][j].size() < K)
        throw std::invalid_argument("update_PPCA: responsibilities [" + std::to_string(i) + "][" +
                                    std::to_string(j) + "] must have at least " +
                                    std::to_string(K) + " entries, got " +
                                    std::to_string(resp[i][j].size()));
    }
}

// Which patches may enter the statistics (usable: R * C flags, row-major).
// Patches per row, row-major index i * C + j.
using UsableFlags = std::vector<char>;

// Gathers patches[i][c0 .. c0+L-1] into s.Xa (with the row of ones) and
// their first K responsibilities into s.Gt. A patch that is not usable
// (usable == nullptr: all are) carries no weight: its row of s.Gt is 0 for
// every component and its values do not enter Xa, so nothing of it reaches
// the statistics.
void gather_chunk(Eigen::VectorXd **patches, Eigen::VectorXd **resp, int i, int c0, int L, int D,
                  int K, int C, const UsableFlags *usable, ChunkScratch &s) {
  for (int m = 0; m < L; ++m) {
    const bool use =
        usable == nullptr || (*usable)[static_cast<size_t>(i) * C + c0 + m] != 0;
    const VectorXd &x = patches[i][c0 + m];
    for (int j = 0; j < D; ++j) s.Xa(j, m) = use ? x[j] : 0.0;
    s.Xa(D, m) = 1.0;
    const VectorXd &g = resp[i][c0 + m];
    for (int k = 0; k < K; ++k) s.Gt(m, k) = use ? g[k] : 0.0;
  }
}

// Sum over all patch rows of a per-block quantity, in a fixed order:
// block_sum(first_row, end_row, scratch, P) adds the rows' contributions to
// P (rows x cols, zeroed). Each block's partial is computed by one thread and
// the partials are added to the total in block order on the calling thread,
// so every element of the total is the same sequence of additions
// ((0 + P_0) + P_1) + ... for any thread count. At most a few partials per
// thread exist at a time.
template <class BlockSum>
MatrixXd sum_blocks_in_order(const BlockPlan &plan, Eigen::Index rows, Eigen::Index cols,
                             BlockSum &&block_sum) {
  std::vector<MatrixXd> partial(static_cast<size_t>(patchclass::ordered_window(plan.blocks)));
  MatrixXd total = MatrixXd::Zero(rows, cols);
  patchclass::run_blocks_in_order<ChunkScratch>(
      plan.blocks, partial,
      [&](int b, MatrixXd &P, ChunkScratch &s) {
        P.setZero(rows, cols);
        block_sum(plan.first_row(b), plan.end_row(b), s, P);
      },
      [&](int, MatrixXd &P) { total += P; });
  return total;
}

// Moments Sa ((D + 1) x K): rows 0 .. D-1 hold S = sum_n x_n g_n^T, row D
// holds N = sum_n g_n.
MatrixXd weighted_moments(Eigen::VectorXd **patches, Eigen::VectorXd **resp, int K, int C, int D,
                          const UsableFlags &usable, const BlockPlan &plan) {
  const int Lmax = std::min(em::kChunk, C);
  return sum_blocks_in_order(plan, D + 1, K, [&](int i0, int i1, ChunkScratch &s, MatrixXd &Sa) {
    s.ensure(Lmax, D, K, 0);
    for (int i = i0; i < i1; ++i)
      for (int c0 = 0; c0 < C; c0 += em::kChunk) {
        const int L = std::min(em::kChunk, C - c0);
        gather_chunk(patches, resp, i, c0, L, D, K, C, &usable, s);
        // Sa += Xa Gt: sum_m (x_m, 1) g_m^T
        Sa.noalias() += s.Xa.leftCols(L) * s.Gt.topRows(L);
      }
  });
}

// Stacked loadings Wa ((D + 1) x N_all) from W: K of D x n_k and the new
// means mu: K of D, for the components with layout.count[k] > 0. Column
// offset_k + r holds column r of W_k and -(W_k^T mu_k)_r in entry D, so that
// (x, 1) . column = (W_k^T (x - mu_k))_r (up to a few units in the last
// place of |W_k^T x|, as the two terms are rounded separately).
MatrixXd stack_loadings(const MatrixXd *W, const VectorXd *mu, int K, int D,
                        const em::StackLayout &layout) {
  MatrixXd Wa(D + 1, layout.total);
  for (int k = 0; k < K; ++k) {
    const int off = layout.offset[k], n = layout.count[k];
    if (n == 0) continue;
    Wa.block(0, off, D, n) = W[k];
    Wa.block(D, off, 1, n) = -(W[k].transpose() * mu[k]).transpose();
  }
  return Wa;
}

// Factor statistics of all components at once: Ga ((D + 1) x N_all) holds
// sum_n g_nk (x_n, 1) t_nk^T with t_nk = W_k^T (x_n - mu_k) in the columns of
// component k. Wa: (D + 1) x N_all from stack_loadings.
MatrixXd factor_statistic_sums(Eigen::VectorXd **patches, Eigen::VectorXd **resp, int K, int C,
                               int D, const MatrixXd &Wa, const em::StackLayout &layout,
                               const UsableFlags &usable, const BlockPlan &plan) {
  const int Lmax = std::min(em::kChunk, C);
  const int N_all = layout.total;
  return sum_blocks_in_order(plan, D + 1, N_all, [&](int i0, int i1, ChunkScratch &s, MatrixXd &Ga) {
    s.ensure(Lmax, D, K, N_all);
    for (int i = i0; i < i1; ++i)
      for (int c0 = 0; c0 < C; c0 += em::kChunk) {
        const int L = std::min(em::kChunk, C - c0);
        gather_chunk(patches, resp, i, c0, L, D, K, C, &usable, s);
        // T = Xa^T Wa: T(m, offset_k + r) = (W_k^T (x_m - mu_k))_r
        auto T = s.T.topRows(L);
        T.noalias() = s.Xa.leftCols(L).transpose() * Wa;
        // U(m, j) = T(m, j) g_mk: the responsibility scales the coordinates
        for (int k = 0; k < K; ++k) {
          const double *g = s.Gt.col(k).data();
          for (int r = layout.offset[k]; r < layout.offset[k] + layout.count[k]; ++r) {
            double *t = s.T.col(r).data();
            for (int m = 0; m < L; ++m) t[m] *= g[m];
          }
        }
        // Ga += Xa U
        Ga.noalias() += s.Xa.leftCols(L) * T;
      }
  });
}

// G_k (D x n_k) from the summed statistics Ga ((D + 1) x N_all):
// G_k = sum_n g_nk x_n t_nk^T - mu_k (sum_n g_nk t_nk)^T, which is
// sum_n g_nk (x_n - mu_k) t_nk^T. mu_k: D.
MatrixXd factor_statistics(const MatrixXd &Ga_all, int off, int n, int D, const VectorXd &mu_k) {
  const auto Ga = Ga_all.middleCols(off, n);
  MatrixXd G = Ga.topRows(D);
  G.noalias() -= mu_k * Ga.row(D);
  return G;
}

// Usable flags of all patches: a patch is usable when its responsibilities
// are finite and every product of its values with its factor coordinates
// t = W_k^T (x - mu_k) about the means at the start of the step is finite
// (a pixel of 1e307 projects to infinity, and infinity times a weight of 0
// would put NaN into every loading matrix). Wa: (D + 1) x N_all, the
// stacked loadings about the current means.
UsableFlags usable_patches(Eigen::VectorXd **patches, Eigen::VectorXd **resp, int K, int R, int C,
                           int D, const MatrixXd &Wa) {
  UsableFlags usable(static_cast<size_t>(R) * C, 1);
  const int Lmax = std::min(em::kChunk, C);
  const int N_all = static_cast<int>(Wa.cols());
  patchclass::FirstError errors;
#pragma omp parallel num_threads(patchclass::default_team())
  {
    ChunkScratch s;
#pragma omp for schedule(static)
    for (int i = 0; i < R; ++i) {
      em::guarded(errors, [&] {
        s.ensure(Lmax, D, K, N_all);
        for (int c0 = 0; c0 < C; c0 += em::kChunk) {
          const int L = std::min(em::kChunk, C - c0);
          gather_chunk(patches, resp, i, c0, L, D, K, C, nullptr, s);
          s.T.topRows(L).noalias() = s.Xa.leftCols(L).transpose() * Wa;
          for (int m = 0; m < L; ++m)
            usable[static_cast<size_t>(i) * C + c0 + m] = em::contribution_finite(
                resp[i][c0 + m].data(), K, s.Xa.col(m).data(), D, 1, s.T.data() + m, N_all,
                s.T.rows());
        }
      });
    }
  }
  errors.rethrow_if_any();
  return usable;
}

}  // namespace

// patches: R x C of D; resp: R x C of (at least) K; prior: 1 of K;
// mu: K of D; W: K of D x n_k. Overwrites prior, mu and W.
void update_PPCA(Eigen::VectorXd **patches, Eigen::VectorXd **resp, Eigen::VectorXd *prior,
                 int K, int R, int C, double sigma, Eigen::VectorXd *&mu,
                 Eigen::MatrixXd *&W) {
  if (R < 0 || C < 0)
    throw std::invalid_argument("update_PPCA: expected R, C >= 0, got R = " + std::to_string(R) +
                                ", C = " + std::to_string(C));
  // Refused calls print nothing: the inputs are checked before the message.
  // Without patches there is nothing to check or estimate: the mixture stays.
  const bool empty = R == 0 || C == 0;
  if (!empty) {
    if (patches == nullptr || patches[0] == nullptr)
      throw std::invalid_argument("update_PPCA: the patch grid is NULL");
    if (prior == nullptr) throw std::invalid_argument("update_PPCA: the prior vector is NULL");
    check_inputs(patches, resp, prior[0], K, R, C, static_cast<int>(patches[0][0].size()), mu, W);
  }
  std::cout << "INFO: updating the mixture ..." << std::endl;
  if (empty) return;
  const int D = static_cast<int>(patches[0][0].size());

  const BlockPlan plan = plan_blocks(R);
  const double patch_count = static_cast<double>(R) * static_cast<double>(C);
  const double sigma2 = sigma * sigma;
  const int q = static_cast<int>(W[0].cols());

  // Which patches enter the statistics, judged about the current means.
  std::vector<int> all_counts(K);
  for (int k = 0; k < K; ++k) all_counts[k] = ret_num_factors(q, D, k, K);
  const em::StackLayout all_layout = em::stack_layout(all_counts);
  const UsableFlags usable =
      usable_patches(patches, resp, K, R, C, D, stack_loadings(W, mu, K, D, all_layout));

  // S (D x K) and N (K): moments of the responsibilities.
  const MatrixXd Sa = weighted_moments(patches, resp, K, C, D, usable, plan);

  // Means and priors. A component whose total N_k is 0 (no patch gives it
  // weight) keeps its previous mean and loading matrix; its prior becomes 0
  // and the expectation step then gives it no weight either. A component
  // whose new mean or loading matrix would not be finite keeps the old one.
  std::vector<int> counts(K, 0);
  for (int k = 0; k < K; ++k) {
    const double N_k = Sa(D, k);
    if (em::estimable(N_k)) {
      const double inv = 1.0 / N_k;  // mu_k = S_k / N_k, reciprocal first
      const VectorXd mean = Sa.col(k).head(D) * inv;
      if (mean.allFinite()) {  // sums beyond the double range keep the old mean
        mu[k] = mean;
        counts[k] = ret_num_factors(q, D, k, K);
      }
    }
    prior[0][k] = N_k / patch_count;
  }

  const em::StackLayout layout = em::stack_layout(counts);
  if (layout.total == 0) return;
  const MatrixXd Wa = stack_loadings(W, mu, K, D, layout);
  const MatrixXd Ga = factor_statistic_sums(patches, resp, K, C, D, Wa, layout, usable, plan);

  // Loading update, parallel over components: each thread alone writes the
  // loading matrices of its own components.
  patchclass::FirstError errors;
#pragma omp parallel for schedule(static) num_threads(patchclass::default_team())
  for (int k = 0; k < K; ++k) {
    if (layout.count[k] == 0) continue;
    em::guarded(errors, [&] {
      const MatrixXd G = factor_statistics(Ga, layout.offset[k], layout.count[k], D, mu[k]);
      MatrixXd W_new = em::new_loading(W[k], G, prior[0][k], sigma2, patch_count);
      if (W_new.allFinite()) W[k] = std::move(W_new);  // else the component keeps W_k
    });
  }
  errors.rethrow_if_any();
}
