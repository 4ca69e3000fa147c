// denoise.h: denoising a gray image with the PPCA mixture fitted on it.
//
// At every scale (the picture, then its 2 x 2 block means, and so on, see
// pyramid.h; sigma halves from one scale to the next):
// 1. EM on the 7 x 7 patches with sigma fixed (the engine's passes), the
//    iterations before the last on a subset of bands of patch rows.
// 2. In the engine's pass after the last iteration every patch is replaced
//    by its posterior mean under the mixture,
//    sum_k g_k (mu_k + W_k M_k^-1 W_k^T (x - mu_k)), and every pixel by the
//    average of the estimates of the patches that cover it: the pilot.
//    The coarser pilots are fused into the finer ones (fuse_coarse).
// 3. Second pass (optional): every noisy patch is shrunk coefficient by
//    coefficient in the orthonormal 7 x 7 DCT basis with the empirical
//    Wiener gain of the fused pilot's patch at the same place,
//    w = p^2 / (p^2 + sigma^2), and the overlaps are averaged again, each
//    patch with weight 1 / max(sum w^2, 1) (the inverse of its noise variance
//    in units of sigma^2). The coarser results are fused into the finer ones.
// 4. On the picture itself, a second estimate from groups of similar
//    patches shrunk to low rank (group_lowrank.h) is averaged in.
// 5. Where the noisy picture was clipped (many pixels at its smallest or
//    largest value), the estimate is shifted to undo the bias of the
//    clipped noise (clipping.h).
// 6. A small learned network corrects the result from the noisy picture and
//    the result's own steps (refiner.h), for sigma in the range it was
//    trained on and a picture of the contrast of 0..255.
//
// Overlap sums are exact integer sums of fixed-point values, so the result
// is bit-identical for any thread count and any order of the patch rows.
// Memory: the coarser pictures (1/3 of the picture), a pilot and a result at
// every scale (4/3 of the picture's size each), at most three fixed-point
// sum images with a byte plane each marking overflowed pixels, the clip
// correction's 3 x 3 means (one picture), and the groups' members, counts,
// sums and two estimates (about 35 bytes per pixel), the refiner's result
// and a few rows per thread (no patch grid).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pipeline/group_lowrank.h"

namespace patchclass {

struct DenoiseSettings {
  int iterations = 5;        // EM iterations; the estimate comes from the last pass
  double sigma = 0.0;        // noise standard deviation, gray levels, > 0
  // The EM iterations before the last fit the mixture on one band of
  // kFitBandRows patch rows out of every fit_stride bands (1: all rows);
  // the last pass, which gives the estimates, always covers every patch.
  int fit_stride = 3;
  bool wiener_pass = true;   // run step 3
  // Scales used at most (1: the picture alone); a coarser scale is used only
  // while both of its sides are at least kMinScaleSide.
  int scales = 3;
  // Remove the bias that clipping at the picture's own extremes leaves in
  // the estimate (clipping.h); the levels are found on the noisy picture.
  bool clip_correction = true;
  // 4. A second estimate from groups of similar patches shrunk to low rank
  // (group_lowrank.h) on the finest scale, averaged with the result:
  // (1 - group_weight) result + group_weight groups' estimate; 0: not made.
  double group_weight = 0.5;
  GroupSettings groups;
  // 6. The learned refiner (refiner.h) on the result, where sigma lies in
  // the range it was trained for.
  bool refine = true;
  bool print_info = false;   // INFO lines on standard output
  // Called on the calling thread after each block of patch rows: pass
  // (0-based) of passes (scales x (iterations + 1 for the Wiener pass), then
  // the group estimate's iterations, then the refiner's pass where it is
  // used), rows done of rows in that pass.
  std::function<void(int pass, int passes, int rows_done, int rows_total)> progress;
  // Density and sum diagnostics of the EM passes (whole lines); empty: only counted.
  std::function<void(const std::string &text)> message;
};

// Patch rows per band of the subsampled EM fit.
constexpr int kFitBandRows = 32;

// Smallest side of a coarser scale: smaller pictures give too few patches
// for a fit of the mixture.
constexpr int kMinScaleSide = 32;

// Denoised image (height * width, row-major) of a gray image on the 0..255
// scale. The arguments are trusted (at least 7 x 7, finite values, sigma > 0,
// iterations >= 1). Throws std::bad_alloc, or std::invalid_argument with a
// one-line message for a picture whose result would be garbage (see
// denoise.cpp: one extreme value among ordinary ones, a picture off the
// 0..255 scale that the mixture does not explain, an overflow).
std::vector<double> denoise_image(const double *image, int height, int width,
                                  const DenoiseSettings &settings);

// Throws std::invalid_argument ("WHO: the estimate overflowed for pixel
// values up to LARGEST; ...") unless every value of `estimate` is finite;
// `largest` is the noisy picture's largest magnitude.
void refuse_overflow(const std::vector<double> &estimate, double largest, const char *who);

}  // namespace patchclass
