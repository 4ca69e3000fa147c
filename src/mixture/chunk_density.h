// chunk_density.h: the weighted densities of a chunk of L patches under all
// K components at once, from the factored covariances stacked into one
// matrix, and the assignment of one patch from its weighted densities
// (label, responsibilities or the fallback, and the sum report). Shared by
// the exported expectation step and the streaming EM engine, so both give
// the same values and the same messages.
//
// Dimension names: D patch length, K components, n_k factors of component k,
// N_all = sum of all n_k, L patches of one chunk.
#pragma once

#include <Eigen/Dense>
#include <string>
#include <vector>

#include "mixture/em_kernels.h"

namespace em {

// The factored covariances of all K components: as gaussian_density_EM
// takes them (Ut_k, w_k) and stacked for the batched evaluation.
struct StackedBasis {
  std::vector<Eigen::MatrixXd> Ut;  // K, n_k x D: principal directions as rows
  std::vector<Eigen::VectorXd> w;   // K, n_k: 1 / (sigma2 + s_k,i)
  std::vector<double> scale;        // K: G_k = sqrt(1e200 prod w_k,i)
  std::vector<double> log_term;     // K: (n_k - D) ln sigma2
  std::vector<double> mu_bound;     // K: |mu_k| (for the rounding of the projections)
  StackLayout layout;               // component k owns columns offset_k .. of stacked
  Eigen::MatrixXd stacked;          // (D + 1) x N_all
  Eigen::VectorXd w_all;            // N_all: the w_k one after the other
};

// Fills the stacked part of basis from basis.Ut and basis.w (K each) and the
// means mu (K of D). Column offset_k + i of stacked holds row i of Ut_k over
// its first D entries and -(Ut_k mu_k)_i in entry D, so that (x, 1) . column
// = (Ut_k (x - mu_k))_i up to a few units in the last place of |Ut_k x|.
void stack_basis(const Eigen::VectorXd *mu, int K, int D, double sigma2, StackedBasis &basis);

// gaussian_density_EM without its message: the caller reports an infinite
// value. x: D, mu: D, w: n, Ut: n x D.
double density_value(const Eigen::VectorXd &x, const Eigen::VectorXd &mu,
                     const Eigen::VectorXd &w, const Eigen::MatrixXd &Ut, double sigma2, int n);

// The text gaussian_density_EM writes for an infinite density.
extern const char *const kInfDensityLine;

// Per-thread sums of the chunk evaluation.
struct DensityScratch {
  Eigen::ArrayXd a, b, c;  // L each
};

// Weighted densities p (K x L, patch m in column m) of the L patches whose
// rows are the first L rows of XaT (patch m in row m, then a 1), given their
// projections ProjT = XaT stacked (L x N_all). p(k, m) = prior_k times the
// density, and exactly 0 for a component whose prior is 0 (0 * inf would be
// NaN), whose density is still evaluated so an overflow is reported.
// A density is evaluated by density_value instead when the batched value
// overflows, is NaN or comes close to overflowing, and when the batched
// projections, formed as Ut_k x - Ut_k mu_k, may be too coarse for it: their
// rounding grows with |x| + |mu_k| where the per-patch Ut_k (x - mu_k) grows
// with |x - mu_k| only (values far from 0 against a small sigma).
// An infinite density adds one count to *density_count and, if inf_lines is
// not null, one to inf_lines[m] (L entries, zeroed here): the caller writes
// patch m's density lines just before that patch's own sum block, so the
// messages of a chunk come patch by patch, as a per-patch evaluation gives
// them (write_patch_messages below).
void chunk_densities(const Eigen::MatrixXd &XaT, const Eigen::MatrixXd &ProjT, int L,
                     const Eigen::VectorXd *mu, const Eigen::VectorXd &prior, int K, int D,
                     double sigma2, const StackedBasis &basis, DensityScratch &s,
                     Eigen::MatrixXd &p, long long *density_count, int *inf_lines);

// How a patch's sum t of weighted densities was used.
enum class SumKind {
  usable,  // finite and non-zero: responsibilities p / t
  zero,    // every weighted density underflowed: silent fallback
  bad,     // infinite or NaN: reported fallback
};

struct Assignment {
  int label;
  SumKind kind;
  double t;
};

// p: K weighted densities of one patch; g: K responsibilities written, the
// fallback (0, ..., 0, 1) with label K - 1 when the sum is zero, infinite or
// NaN. Otherwise the label is the strict arg-max (ties to the lower index).
Assignment assign_weights(const double *p, int K, double *g);

// Appends the four-line report of an unusable sum t of patch (i, j).
void append_sum_block(std::string &text, double t, long long i, long long j);

// Appends the messages of patch (i, j): its inf_lines density lines, then
// its sum block when the assignment found the sum unusable.
void write_patch_messages(std::string &text, int inf_lines, const Assignment &a, long long i,
                          long long j);

// Whether a patch may enter the statistics: its responsibilities g (K) are
// finite, and so is every product of a patch value (x, D) with a factor
// coordinate (t, n entries over all components), so that g x t^T and g t
// are finite. A patch that fails enters no statistic at all.
// x is read at x[j * x_stride], t at t[r * t_stride].
bool contribution_finite(const double *g, int K, const double *x, int D, std::ptrdiff_t x_stride,
                         const double *t, int n_t, std::ptrdiff_t t_stride);

}  // namespace em
