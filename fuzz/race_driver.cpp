// race_driver.cpp: exercises every parallel region of the library with four
// threads, for running under ThreadSanitizer: one classify() call (which
// covers the image writer, the label-map rendering and the engine), the
// exported EM steps called directly, E, M, E, M, E, on the same small image,
// and one tile of the C interface's statistics with a maximisation step.
// Exit status 0 means the calls finished with finite results; the data-race
// verdict is ThreadSanitizer's.
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "classify.h"
#include "core/grid.h"
#include "core/mixture.h"
#include "mixture/mixture.h"
#include "patchclass.h"
#include "pipeline/patch_grid.h"


int main() {
  omp_set_num_threads(4);
  const int h = 22, w = 26;
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 10.0);
  std::vector<double> img(h * w);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      img[r * w + c] = (r + c > 24 ? 190.0 : 60.0) + 2.0 * c + ((r / 3 + c / 3) % 2) * 30.0 * (c > 16) +
                       noise(rng);

  int failures = 0;
  int *labels = classify(img.data(), h, w, 7, 3, 10.0);
  if (labels == nullptr) {
    std::fprintf(stderr, "race_driver: classify refused: %s\n", classify_last_error());
    ++failures;
  }
  classify_free(labels);

  // The EM steps on their own: E, M, E, M, E.
  const int p = 7, D = 49, q = 24, K = 20, R = h - p + 1, C = w - p + 1;
  Eigen::MatrixXd image(h, w);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) image(r, c) = img[r * w + c];
  patchclass::Mixture mix;
  read_config(D, q, K, mix.prior_array(), mix.mu_array(), mix.W_array());
  patchclass::GridOwner patches(R), resp(R);
  patches.grid = image2patches(image, h, w, p - 1, p);
  Eigen::MatrixXi map(R, C);
  for (int it = 0; it < 3; ++it) {
    calc_responsibilities(patches.grid, mix.W_array(), mix.mu_array(), mix.prior_array(), R, C, D,
                          q, 10.0, resp.grid, map);
    if (it < 2)
      update_PPCA(patches.grid, resp.grid, mix.prior_array(), K, R, C, 10.0, mix.mu_array(),
                  mix.W_array());
  }
  if (!mix.all_finite()) {
    std::fprintf(stderr, "race_driver: the mixture is not finite after 2 M-steps\n");
    ++failures;
  }

  // The engine: tile statistics and a maximisation step through the C interface.
  patchclass_mixture start;
  patchclass_statistics stats;
  if (patchclass_mixture_builtin(&start) != 0 ||
      patchclass_tile_statistics(&start, img.data(), h, w, 10.0, &stats, nullptr) != 0 ||
      patchclass_maximise(&start, &stats, 10.0) != 0) {
    std::fprintf(stderr, "race_driver: the C interface refused: %s\n", patchclass_last_error());
    ++failures;
  }
  std::fprintf(stderr, "race_driver: %d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
