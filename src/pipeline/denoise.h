// denoise.h: denoising a gray image with the PPCA mixture fitted on it.
//
// 1. EM on the 7 x 7 patches with sigma fixed (the engine's passes), the
//    iterations before the last on a subset of bands of patch rows.
// 2. In the engine's pass after the last iteration every patch is replaced
//    by its posterior mean under the mixture,
//    sum_k g_k (mu_k + W_k M_k^-1 W_k^T (x - mu_k)), and every pixel by the
//    average of the estimates of the patches that cover it: the pilot.
// 3. Second pass (optional): every noisy patch is shrunk coefficient by
//    coefficient in the orthonormal 7 x 7 DCT basis with the empirical
//    Wiener gain of the pilot's patch at the same place, w = p^2 / (p^2 + sigma^2),
//    and the overlaps are averaged again, each patch with weight
//    1 / max(sum w^2, 1) (the inverse of its noise variance in units of sigma^2).
//
// Overlap sums are exact integer sums of fixed-point values, so the result
// is bit-identical for any thread count and any order of the patch rows.
// Memory: the image, the pilot and at most three fixed-point sum images (no
// patch grid).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace patchclass {

struct DenoiseSettings {
  int iterations = 5;        // EM iterations; the estimate comes from the last pass
  double sigma = 0.0;        // noise standard deviation, gray levels, > 0
  // The EM iterations before the last fit the mixture on one band of
  // kFitBandRows patch rows out of every fit_stride bands (1: all rows);
  // the last pass, which gives the estimates, always covers every patch.
  int fit_stride = 3;
  bool wiener_pass = true;   // run step 3
  bool print_info = false;   // INFO lines on standard output
  // Called on the calling thread after each block of patch rows: pass
  // (0-based) of passes, rows done of rows in that pass.
  std::function<void(int pass, int passes, int rows_done, int rows_total)> progress;
  // Density and sum diagnostics of the EM passes (whole lines); empty: only counted.
  std::function<void(const std::string &text)> message;
};

// Patch rows per band of the subsampled EM fit.
constexpr int kFitBandRows = 32;

// Number of passes over the image that denoise_image makes.
int denoise_passes(const DenoiseSettings &settings);

// Denoised image (height * width, row-major) of a gray image on the 0..255
// scale. The arguments are trusted (at least 7 x 7, finite values, sigma > 0,
// iterations >= 1). Throws std::bad_alloc or std::invalid_argument.
std::vector<double> denoise_image(const double *image, int height, int width,
                                  const DenoiseSettings &settings);

}  // namespace patchclass
