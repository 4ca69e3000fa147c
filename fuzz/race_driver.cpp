// race_driver.cpp: exercises every parallel region of the library with four
// threads, for running under ThreadSanitizer: one classify() call (which
// covers the image writer and the label-map rendering) and then the EM
// steps called directly, E, M, E, M, E, on the same small image.
// Exit status 0 means the calls finished with finite results; the data-race
// verdict is ThreadSanitizer's.
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "classify.h"
#include "mixture/mixture.h"
#include "pipeline/patch_grid.h"

namespace {

bool finite_mixture(const Eigen::VectorXd *prior, const Eigen::VectorXd *mu,
                    const Eigen::MatrixXd *W, int K) {
  bool ok = prior[0].allFinite();
  for (int k = 0; k < K; ++k) ok = ok && mu[k].allFinite() && W[k].allFinite();
  return ok;
}

}  // namespace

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
  Eigen::VectorXd *prior = nullptr, *mu = nullptr;
  Eigen::MatrixXd *W = nullptr;
  read_config(D, q, K, prior, mu, W);
  Eigen::VectorXd **patches = image2patches(image, h, w, p - 1, p);
  Eigen::VectorXd **resp = nullptr;
  Eigen::MatrixXi map(R, C);
  for (int it = 0; it < 3; ++it) {
    calc_responsibilities(patches, W, mu, prior, R, C, D, q, 10.0, resp, map);
    if (it < 2) update_PPCA(patches, resp, prior, K, R, C, 10.0, mu, W);
  }
  if (!finite_mixture(prior, mu, W, K)) {
    std::fprintf(stderr, "race_driver: the mixture is not finite after 2 M-steps\n");
    ++failures;
  }
  free_grid(resp, R);
  free_grid(patches, R);
  delete[] W;
  delete[] mu;
  delete[] prior;
  std::fprintf(stderr, "race_driver: %d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
