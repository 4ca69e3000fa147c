// group_lowrank.h: a second estimate of a noisy picture from groups of
// similar patches, each shrunk to low rank.
//
// For reference patches on a grid (every `step` pixels, the last row and
// column of positions included), the `group` patches most like it in a
// window of (2 radius + 1)^2 positions (squared distance, the reference
// first) form a D x K matrix Y (D = side^2, K = group). With m the mean of
// its columns and Yc = Y - m, Yc Yc^T = V diag(s^2) V^T, and the group's
// estimate is m + V diag(g) V^T Yc: the singular values s are thresholded
// with weights inverse to an estimate t of the clean ones,
//   g = max(s - c sqrt(K) sigma_t^2 / t, 0) / s,  t = sqrt(max(s^2 - (K - 1) sigma_t^2, 0)),
// so strong directions (signal) are kept nearly whole and weak ones (noise)
// removed (g = 0 where t = 0). Every pixel is the average of all group
// estimates of the patches that cover it.
//
// Iterations t = 0, 1, ...: the estimate x_t is computed from
// y_t = x_{t-1} + delta (y - x_{t-1}) (y_0 = y, the noisy picture), with
// sigma_t = gamma sqrt(sigma^2 - mean((y - y_t)^2)) (sigma_0 = sigma), the
// noise left in y_t; the groups are matched on y at t = 0 and again on the
// latest estimate every `rematch` iterations.
//
// The sums are exact fixed-point integer sums, so the result is the same
// for every thread count.
#pragma once

#include <functional>
#include <vector>

namespace patchclass {

struct GroupSettings {
  int side = 6;         // patch side
  int group = 45;       // patches per group (K)
  int step = 4;         // between reference patches
  int radius = 15;      // of the search window, at most 127
  int iterations = 3;
  int rematch = 2;      // match again on the estimate every this many iterations
  double c = 3.0;       // weight of the thresholds
  double delta = 0.1;   // share of the residual fed back
  double gamma = 0.75;  // noise left after feeding back, relative to its estimate
};

// The estimate (height * width, row-major) of a picture with white noise of
// standard deviation sigma > 0. bound: the picture's largest |value| (at
// least its typical scale); estimates beyond 4 bound are clamped, and a pixel
// that receives a non-finite estimate is NaN. The picture must be at least
// side x side (settings out of range throw std::invalid_argument).
// progress(iteration, rows_done, rows_total) is called on the
// calling thread as reference rows are done (may be empty); an exception it
// throws ends the call.
std::vector<double> group_lowrank(const double *image, int height, int width, double sigma,
                                  double bound, const GroupSettings &settings,
                                  const std::function<void(int, int, int)> &progress);

}  // namespace patchclass
