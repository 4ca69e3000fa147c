// expectation.cpp: the exported expectation step. Every patch of a patch
// grid gets the responsibility of each of the K components (prior times
// density, normalised) and the label of the component with the largest
// weighted density; a patch whose weighted densities sum to zero, to
// infinity or to NaN falls back to the last component.
//
// The densities are evaluated a chunk of a patch row at a time (see
// chunk_density.h). Rows are evaluated in parallel; their messages are
// collected per row and written on the calling thread in row order, so
// standard error is the same for any thread count.
#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/grid.h"
#include "core/ordered_blocks.h"
#include "core/team.h"
#include "mixture/chunk_density.h"
#include "mixture/mixture.h"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Per-thread working space of the patch loop, sized once for the longest
// chunk (L = min(kChunk, C)); a shorter last chunk uses its leading rows.
struct ChunkScratch {
  MatrixXd XaT;    // L x (D + 1): patch m in row m, then a 1
  MatrixXd ProjT;  // L x N_all: Ut_k (x_m - mu_k) in row m, columns of component k
  MatrixXd p;      // K x L: weighted densities, patch m in column m
  em::DensityScratch sums;

  void ensure(int L, int D, int N_all, int K) {  // no-op once sized
    if (XaT.rows() != L || XaT.cols() != D + 1) XaT.resize(L, D + 1);
    if (ProjT.rows() != L || ProjT.cols() != N_all) ProjT.resize(L, N_all);
    if (p.rows() != K || p.cols() != L) p.resize(K, L);
  }
};

// Refuses shapes the step cannot work with, before anything is written.
// patches: R x C of D; W: K of D x (any); mu: K of D; labels: R x C.
void check_inputs(Eigen::VectorXd **patches, const MatrixXd *W, const VectorXd *mu, int K, int R,
                  int C, int D, int q, const Eigen::MatrixXi &labels) {
  if (K < 1) throw std::invalid_argument("calc_responsibilities: expected at least 1 prior weight, got 0");
  if (R < 0 || C < 0 || D < 1)
    throw std::invalid_argument("calc_responsibilities: expected R, C >= 0 and D >= 1, got R = " +
                                std::to_string(R) + ", C = " + std::to_string(C) +
                                ", D = " + std::to_string(D));
  if (W == nullptr || mu == nullptr)
    throw std::invalid_argument(std::string("calc_responsibilities: the ") +
                                (W == nullptr ? "loading matrices are" : "means are") + " NULL");
  if (R > 0 && C > 0) {
    if (patches == nullptr)
      throw std::invalid_argument("calc_responsibilities: the patch grid is NULL");
    for (int i = 0; i < R; ++i)
      if (patches[i] == nullptr)
        throw std::invalid_argument("calc_responsibilities: patch row " + std::to_string(i) +
                                    " is NULL");
  }
  if (labels.rows() != R || labels.cols() != C)
    throw std::invalid_argument("calc_responsibilities: label map must be " + em::shape(R, C) +
                                ", got " + em::shape(labels.rows(), labels.cols()));
  for (int k = 0; k < K; ++k) {
    const int n = ret_num_factors(q, D, k, K);
    if (n < 0 || n > D)
      throw std::invalid_argument("calc_responsibilities: component " + std::to_string(k) +
                                  " needs 0 .. " + std::to_string(D) + " factors, got " +
                                  std::to_string(n));
    if (W[k].rows() != D)
      throw std::invalid_argument("calc_responsibilities: loading matrix " + std::to_string(k) +
                                  " must have " + std::to_string(D) + " rows, got " +
                                  std::to_string(W[k].rows()));
    if (mu[k].size() != D)
      throw std::invalid_argument("calc_responsibilities: mean " + std::to_string(k) +
                                  " must have " + std::to_string(D) + " entries, got " +
                                  std::to_string(mu[k].size()));
  }
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < C; ++j)
      if (patches[i][j].size() != D)
        throw std::invalid_argument("calc_responsibilities: patch [" + std::to_string(i) + "][" +
                                    std::to_string(j) + "] must have " + std::to_string(D) +
                                    " entries, got " + std::to_string(patches[i][j].size()));
}

// Phase 1. W: K of D x n_k -> basis.Ut[k] (n_k x D) and basis.w[k] (n_k),
// the truncated eigen decomposition of M_k = W_k W_k^T with sigma2 added.
// Parallel over components; each thread writes only its own slots.
void factored_covariances(const MatrixXd *W, int K, int D, int q, double sigma2,
                          em::StackedBasis &basis) {
  basis.Ut.assign(K, MatrixXd());
  basis.w.assign(K, VectorXd());
  patchclass::FirstError errors;
#pragma omp parallel for schedule(static) num_threads(patchclass::default_team())
  for (int k = 0; k < K; ++k) {
    em::guarded(errors, [&] {
      // M_k = W_k W_k^T (D x D), then Ut_k, w_k = truncated decomposition
      MatrixXd M;
      M.noalias() = W[k] * W[k].transpose();
      deduce_eigens(M, q, D, k, K, sigma2, true, true, basis.Ut[k], basis.w[k]);
    });
  }
  errors.rethrow_if_any();
}

}  // namespace

// patches: R x C of D; W: K of D x n_k; mu: K of D; prior: 1 of K;
// resp: null or R x C (filled with K each); labels: R x C.
void calc_responsibilities(Eigen::VectorXd **patches, Eigen::MatrixXd *W, Eigen::VectorXd *mu,
                           Eigen::VectorXd *prior, int R, int C, int D, int q, double sigma,
                           Eigen::VectorXd **&resp, Eigen::MatrixXi &labels) {
  if (prior == nullptr)
    throw std::invalid_argument("calc_responsibilities: the prior vector is NULL");
  const int K = static_cast<int>(prior[0].size());
  check_inputs(patches, W, mu, K, R, C, D, q, labels);
  std::cout << "INFO: calculating model responsibilities..." << std::endl;
  if (resp == nullptr) resp = new_grid(R, C);  // R row arrays of C empty vectors

  const double sigma2 = sigma * sigma;
  em::StackedBasis basis;
  factored_covariances(W, K, D, q, sigma2, basis);
  em::stack_basis(mu, K, D, sigma2, basis);

  // Phase 2: one block per patch row. Each block writes only its own row of
  // the grid and of the label map, and collects its messages; the calling
  // thread writes them in row order.
  VectorXd **grid = resp;
  const VectorXd &pri = prior[0];
  const int Lmax = std::min(em::kChunk, C);
  std::vector<std::string> slots(static_cast<size_t>(patchclass::ordered_window(R)));
  patchclass::run_blocks_in_order<ChunkScratch>(
      R, slots,
      [&](int i, std::string &text, ChunkScratch &s) {
        text.clear();
        long long ignored = 0;
        s.ensure(Lmax, D, basis.layout.total, K);
        for (int c0 = 0; c0 < C; c0 += em::kChunk) {
          const int L = std::min(em::kChunk, C - c0);
          // XaT = [patches of the chunk as rows | 1]
          for (int m = 0; m < L; ++m) {
            const VectorXd &x = patches[i][c0 + m];
            for (int j = 0; j < D; ++j) s.XaT(m, j) = x[j];
            s.XaT(m, D) = 1.0;
          }
          // ProjT = XaT stacked: column offset_k + r is (Ut_k (x_m - mu_k))_r
          if (basis.layout.total > 0)
            s.ProjT.topRows(L).noalias() = s.XaT.topRows(L) * basis.stacked;
          int inf_lines[em::kChunk];
          em::chunk_densities(s.XaT, s.ProjT, L, mu, pri, K, D, sigma2, basis, s.sums, s.p,
                              &ignored, inf_lines);
          for (int m = 0; m < L; ++m) {
            VectorXd &g = grid[i][c0 + m];
            g.resize(K);
            const em::Assignment a = em::assign_weights(s.p.col(m).data(), K, g.data());
            em::write_patch_messages(text, inf_lines[m], a, i, c0 + m);
            labels(i, c0 + m) = a.label;
          }
        }
      },
      [&](int, std::string &text) {
        if (text.empty()) return;
        std::cerr << text;
        std::cerr.flush();
      });
}
