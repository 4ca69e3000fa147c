// expectation.cpp: the expectation step. Every patch gets the responsibility
// of each of the K components (prior times density, normalised) and the label
// of the component with the largest weighted density; a patch whose weighted
// densities sum to zero or to infinity falls back to the last component.
//
// The densities are evaluated a chunk of a patch row at a time: the principal
// directions of all components are stacked into one matrix, so the
// projections of L patches on all N_all directions are one matrix product,
// and the remaining sums run across the chunk's patches in the same order as
// in gaussian_density_EM, which is called for any value that overflows (or
// comes close), so its message appears exactly as for a per-patch evaluation.
#include <cfloat>
#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mixture/em_kernels.h"
#include "mixture/mixture.h"
#include "pipeline/patch_grid.h"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// A batched value beyond this bound is recomputed by gaussian_density_EM, so
// that overflow is decided (and reported) by the per-patch evaluation itself.
// The factor 1/64 leaves a margin of ln 64 in the exponent, far above the
// rounding differences between the two evaluations.
constexpr double kRecheckAbove = DBL_MAX / 64.0;

const std::string kHashLine(71, '#');

// The factored covariances of all K components, as gaussian_density_EM takes
// them and in the stacked form of the batched evaluation.
struct ComponentBases {
  std::vector<MatrixXd> Ut;       // K, n_k x D: principal directions as rows
  std::vector<VectorXd> w;        // K, n_k: 1 / (sigma2 + s_k,i)
  std::vector<double> scale;      // K: G_k = sqrt(1e200 prod w_k,i)
  std::vector<double> log_term;   // K: (n_k - D) ln sigma2
  em::StackLayout layout;         // component k owns columns offset_k .. of stacked
  MatrixXd stacked;               // (D + 1) x N_all, see stack_directions
  VectorXd w_all;                 // N_all: the w_k one after the other
};

// Per-thread working space of the patch loop, sized once for the longest
// chunk (L = min(kChunk, C)); a shorter last chunk uses its leading rows.
struct ChunkScratch {
  MatrixXd XaT;   // L x (D + 1): patch m in row m, then a 1
  MatrixXd ProjT; // L x N_all: Ut_k (x_m - mu_k) in row m, columns of component k
  Eigen::ArrayXd a, b, c;  // L each
  MatrixXd p;     // K x L: weighted densities, patch m in column m

  void ensure(int L, int D, int N_all, int K) {  // no-op once sized
    if (XaT.rows() != L || XaT.cols() != D + 1) XaT.resize(L, D + 1);
    if (ProjT.rows() != L || ProjT.cols() != N_all) ProjT.resize(L, N_all);
    if (a.size() != L) {
      a.resize(L);
      b.resize(L);
      c.resize(L);
    }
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

// Phase 1. W: K of D x n_k -> bases.Ut[k] (n_k x D) and bases.w[k] (n_k),
// the truncated eigen decomposition of M_k = W_k W_k^T with sigma2 added.
// Parallel over components; each thread writes only its own slots.
void factored_covariances(const MatrixXd *W, int K, int D, int q, double sigma2,
                          ComponentBases &bases) {
  bases.Ut.assign(K, MatrixXd());
  bases.w.assign(K, VectorXd());
  em::FirstError errors;
#pragma omp parallel for schedule(static)
  for (int k = 0; k < K; ++k) {
    em::guarded(errors, [&] {
      // M_k = W_k W_k^T (D x D), then Ut_k, w_k = truncated decomposition
      MatrixXd M;
      M.noalias() = W[k] * W[k].transpose();
      deduce_eigens(M, q, D, k, K, sigma2, true, true, bases.Ut[k], bases.w[k]);
    });
  }
  errors.rethrow_if_any();
}

// Stacked directions ((D + 1) x N_all) from Ut: K of n_k x D and mu: K of D.
// Column offset_k + i holds row i of Ut_k over its first D entries and
// -(Ut_k mu_k)_i in entry D, so that (x, 1) . column = (Ut_k (x - mu_k))_i.
// The two terms are rounded separately; the result differs from projecting
// x - mu_k by a few units in the last place of |Ut_k x|, which moves the
// density by a relative amount of the same order.
void stack_directions(const VectorXd *mu, int K, int D, double sigma2, ComponentBases &bases) {
  std::vector<int> counts(K);
  for (int k = 0; k < K; ++k) counts[k] = static_cast<int>(bases.w[k].size());
  bases.layout = em::stack_layout(counts);
  bases.stacked.resize(D + 1, bases.layout.total);
  bases.w_all.resize(bases.layout.total);
  bases.scale.resize(K);
  bases.log_term.resize(K);
  for (int k = 0; k < K; ++k) {
    const int off = bases.layout.offset[k], n = counts[k];
    if (n > 0) {
      bases.stacked.block(0, off, D, n) = bases.Ut[k].transpose();
      bases.stacked.block(D, off, 1, n) = -(bases.Ut[k] * mu[k]).transpose();
      bases.w_all.segment(off, n) = bases.w[k];
    }
    bases.scale[k] = em::density_scale(bases.w[k], n);
    bases.log_term[k] = em::noise_log_term(n, D, sigma2);
  }
}

// Weighted densities p (K x L) of the L patches patches[i][c0 .. c0+L-1]:
// p(k, m) = prior_k * density of patch m under component k, and exactly 0
// for a component whose prior is 0: 0 * inf would be NaN when its density
// overflows, and a weightless component must not turn the patch's
// responsibilities into NaN. Its density is still evaluated, so an overflow
// is reported by the density's own message as for every other component.
// s must be sized for at least L patches.
void weighted_densities(Eigen::VectorXd **patches, int i, int c0, int L, const VectorXd *mu,
                        const VectorXd &prior, int K, int D, double sigma2,
                        const ComponentBases &bases, ChunkScratch &s) {
  // XaT = [patches of the chunk as rows | 1]
  for (int m = 0; m < L; ++m) {
    const VectorXd &x = patches[i][c0 + m];
    for (int j = 0; j < D; ++j) s.XaT(m, j) = x[j];
    s.XaT(m, D) = 1.0;
  }
  // ProjT = XaT stacked: column offset_k + i is (Ut_k (x_m - mu_k))_i for all m
  if (bases.layout.total > 0) s.ProjT.topRows(L).noalias() = s.XaT.topRows(L) * bases.stacked;

  for (int k = 0; k < K; ++k) {
    const double pk = prior[k];
    const int off = bases.layout.offset[k], n = bases.layout.count[k];
    // a = sum_i proj_i^2 w_i and c = sum_i proj_i^2, in index order, for
    // every patch of the chunk at once.
    double *a = s.a.data(), *b = s.b.data(), *c = s.c.data();
    for (int m = 0; m < L; ++m) a[m] = c[m] = 0.0;
    for (int r = off; r < off + n; ++r) {
      const double *proj = s.ProjT.col(r).data();
      const double wr = bases.w_all[r];
      for (int m = 0; m < L; ++m) {
        const double sq = proj[m] * proj[m];
        a[m] += sq * wr;
        c[m] += sq;
      }
    }
    // b = |x_m - mu_k|^2, in index order
    for (int m = 0; m < L; ++m) b[m] = 0.0;
    for (int j = 0; j < D; ++j) {
      const double *xj = s.XaT.col(j).data();
      const double muj = mu[k][j];
      for (int m = 0; m < L; ++m) {
        const double diff = xj[m] - muj;
        b[m] += diff * diff;
      }
    }
    // d = (b - c) / sigma2 + a;  density = E(d) * G_k
    for (int m = 0; m < L; ++m) {
      const double d = (b[m] - c[m]) / sigma2 + a[m];
      double value = em::scaled_exponential(bases.log_term[k], d) * bases.scale[k];
      // Overflow (or NaN, or a value close to overflowing): evaluate the
      // patch the plain way, which decides the value and prints the message.
      if (!(std::fabs(value) <= kRecheckAbove))
        value = gaussian_density_EM(patches[i][c0 + m], mu[k], bases.w[k], bases.Ut[k], sigma2, n);
      s.p(k, m) = pk == 0.0 ? 0.0 : pk * value;
    }
  }
}

// p: the K weighted densities of patch (i, j). Writes its responsibilities
// (resp, K) and its label.
void assign_patch(const double *p, int K, int i, int j, const VectorXd &fallback, VectorXd &resp,
                  int &label) {
  // Hard label: strict arg-max, ties to the lower index; a NaN never wins
  // (p_l > best is false), and a NaN p_0 keeps label 0.
  double best = p[0];
  int arg = 0;
  for (int l = 1; l < K; ++l)
    if (p[l] > best) {
      best = p[l];
      arg = l;
    }
  // t = p_0 + ... + p_{K-1}, in order. It overflows to +inf when the
  // weighted densities are too large; that case is reported below.
  double t = 0.0;
  for (int l = 0; l < K; ++l) t += p[l];

  if (t == 0.0) {  // every weighted density underflowed: silent fallback
    resp = fallback;
    label = K - 1;
  } else if (std::isinf(t)) {
    std::cerr << kHashLine << std::endl;
    std::cerr << "Error: wrong density sum : " << t << " The program could break" << std::endl;
    std::cerr << "problem patch: row_id : " << i << " col_id : " << j << std::endl;
    std::cerr << kHashLine << std::endl;
    resp = fallback;
    label = K - 1;
  } else {  // finite and non-zero, or NaN (then every responsibility is NaN)
    resp.resize(K);
    for (int l = 0; l < K; ++l) resp[l] = p[l] / t;
    label = arg;
  }
}

}  // namespace

// patches: R x C of D; W: K of D x n_k; mu: K of D; prior: 1 of K;
// resp: null or R x C (filled with K each); labels: R x C.
void calc_responsibilities(Eigen::VectorXd **patches, Eigen::MatrixXd *W, Eigen::VectorXd *mu,
                           Eigen::VectorXd *prior, int R, int C, int D, int q, double sigma,
                           Eigen::VectorXd **&resp, Eigen::MatrixXi &labels) {
  const int K = static_cast<int>(prior[0].size());
  check_inputs(patches, W, mu, K, R, C, D, q, labels);
  std::cout << "INFO: calculating model responsibilities..." << std::endl;
  if (resp == nullptr) resp = new_grid(R, C);  // R row arrays of C empty vectors

  const double sigma2 = sigma * sigma;
  ComponentBases bases;
  factored_covariances(W, K, D, q, sigma2, bases);
  stack_directions(mu, K, D, sigma2, bases);

  VectorXd fallback = VectorXd::Zero(K);  // (0, ..., 0, 1)
  fallback[K - 1] = 1.0;

  // Phase 2, parallel over patch rows: each thread writes only its own rows
  // of the grid and of the label map. Every patch is computed the same way
  // whichever thread takes it, so results do not depend on the thread count.
  em::FirstError errors;
  VectorXd **grid = resp;
  const VectorXd &pri = prior[0];
#pragma omp parallel
  {
    ChunkScratch scratch;  // empty until first used: allocation happens guarded
#pragma omp for schedule(static)
    for (int i = 0; i < R; ++i) {
      em::guarded(errors, [&] {
        scratch.ensure(std::min(em::kChunk, C), D, bases.layout.total, K);
        for (int c0 = 0; c0 < C; c0 += em::kChunk) {
          const int L = std::min(em::kChunk, C - c0);
          weighted_densities(patches, i, c0, L, mu, pri, K, D, sigma2, bases, scratch);
          for (int m = 0; m < L; ++m)
            assign_patch(scratch.p.col(m).data(), K, i, c0 + m, fallback, grid[i][c0 + m],
                         labels(i, c0 + m));
        }
      });
    }
  }
  errors.rethrow_if_any();
}
