// denoise.h: denoising a gray image with the PPCA mixture fitted on it.
//
// 1. EM on all 7 x 7 patches (sigma fixed), one pass over the image per
//    iteration, patches gathered from the image chunk by chunk (no grid).
// 2. The pass after the last iteration replaces every patch by its
//    posterior mean under the mixture, sum_k g_k (mu_k + W_k M_k^-1 W_k^T (x - mu_k)),
//    and every pixel by the average of the estimates of the patches that
//    cover it: the pilot estimate.
// 3. Optional second pass: every noisy patch is shrunk coefficient by
//    coefficient in the 7 x 7 DCT basis with the empirical Wiener gain of the
//    pilot patch, p^2 / (p^2 + sigma^2), and the overlaps averaged again.
//
// Sums run over fixed blocks of patch rows whose size depends on the image
// alone, added in block order: the result is bit-identical for any thread
// count.
#pragma once

#include <functional>
#include <vector>

namespace patchclass {

struct DenoiseSettings {
  int iterations = 5;        // EM iterations (expectation passes) before the estimate
  double sigma = 0.0;        // noise standard deviation, gray levels, > 0
  bool wiener_pass = true;   // run step 3
  bool print_info = false;   // INFO lines on standard output
  // Called on the calling thread after each pass: `done` of `total` passes.
  std::function<void(int done, int total)> progress;
};

// Denoised image (height * width, row-major) of a gray image on the 0..255
// scale. The arguments are trusted (at least 7 x 7, finite values, sigma > 0).
// Throws std::bad_alloc or std::invalid_argument (a mixture that cannot be
// evaluated).
std::vector<double> denoise_image(const double *image, int height, int width,
                                  const DenoiseSettings &settings);

// Number of passes denoise_image makes (for progress reporting).
int denoise_passes(const DenoiseSettings &settings);

}  // namespace patchclass
