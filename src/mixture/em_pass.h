// em_pass.h: the work of the streaming EM engine on one chunk of L patches
// of one patch row, gathered straight from a row-major image: densities,
// responsibilities, labels and the chunk's share of the statistics of the
// next maximisation step, all from ONE product per chunk.
//
// Each loading matrix is factored as W_k = U_k diag(sv_k) V_k^T (thin SVD;
// U_k D x n_k, V_k n_k x n_k). The projections proj = U_k^T (x - mu_k) give
// the density (variances sigma2 + sv_i^2 along U_k, sigma2 elsewhere: the
// covariance W_k W_k^T + sigma2 I) and also the factor coordinates in the
// rotated frame, t' = sv .* proj, from which t = W_k^T (x - mu_k) = V_k t'.
// The chunk adds (x, 1) g^T and (x, 1) (g t')^T to raw sums; finish()
// centres them about the means and rotates them back to t, giving the
// Statistics of core/statistics.h.
//
// Dimension names: D patch length, K components, n_k factors, N_all = sum
// n_k, L patches of a chunk.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <string>
#include <vector>

#include "core/mixture.h"
#include "core/statistics.h"
#include "mixture/chunk_density.h"

namespace em {

// Everything a pass needs from the mixture, computed once per pass.
struct PassBasis {
  StackedBasis density;        // Ut_k = U_k^T, w_k = 1 / (sigma2 + sv_k^2), stacked
  Eigen::VectorXd sv_all;      // N_all: the singular values, stacked
  std::vector<Eigen::MatrixXd> V;  // K, n_k x n_k
  double sigma2 = 0.0;
};

// mixture: model shape. Parallel over components.
PassBasis prepare_pass(const patchclass::Mixture &mixture, double sigma);

// Raw sums of a set of chunks: Sa = sum (x, 1) g^T ((D + 1) x K; row D is
// N), Ga = sum (x, 1) (g t')^T ((D + 1) x N_all; row D is sum g t'), with
// the counts of trouble.
struct RawSums {
  Eigen::MatrixXd Sa, Ga;
  double patches = 0.0;
  patchclass::TroubleCounts counts;

  void reset(bool with_sums);  // zero, sized for the model when with_sums
  void add(const RawSums &other, bool with_sums);
};

// Per-thread working space of one chunk, sized for L <= kChunk.
struct PassScratch {
  Eigen::MatrixXd XaT;    // L x (D + 1): patch m in row m, then a 1
  Eigen::MatrixXd ProjT;  // L x N_all: projections, then g t'
  Eigen::MatrixXd p;      // K x L: weighted densities
  Eigen::MatrixXd gamma;  // K x L: responsibilities
  Eigen::MatrixXd Gt;     // L x K: responsibilities of the usable patches
  Eigen::MatrixXd X;      // D x L: the patches, for a chunk visitor
  bool fell_back[kChunk];  // patch m's sum was unusable: it took the last component
  DensityScratch sums;
  PassScratch();
};

// Gathers the L patches of patch row i starting at column c0 from the
// row-major image (pixel (r, c) at image[r * stride + c]) into s.XaT,
// element a * p + b of a patch being pixel (i + a, c0 + m + b).
void gather_chunk(const double *image, std::ptrdiff_t stride, int i, int c0, int L,
                  PassScratch &s);

// Densities, responsibilities (s.gamma) and labels (labels[m], m < L) of the
// gathered chunk; the patch coordinates (i, c0 + m) name a bad sum in its
// report. Messages go to *text when it is not null, counts to sums.
void evaluate_chunk(const PassBasis &basis, const patchclass::Mixture &mixture, int L, int i,
                    int c0, PassScratch &s, int *labels, std::string *text, RawSums &sums);

// Which patches of the evaluated chunk may enter the statistics (use[m],
// m < L): not those whose contribution would not be finite. Leaves the
// scaled projections t' = sv .* proj in s.ProjT. Returns how many may not.
int usable_patches(const PassBasis &basis, int L, PassScratch &s, bool *use);

// Adds the evaluated chunk's statistics to sums (sized with reset(true)). A
// patch whose contribution is not finite adds nothing and is counted.
void accumulate_chunk(const PassBasis &basis, int L, PassScratch &s, RawSums &sums);

// The statistics of core/statistics.h from raw sums gathered under mixture.
patchclass::Statistics finish(const RawSums &sums, const PassBasis &basis,
                              const patchclass::Mixture &mixture);

}  // namespace em
