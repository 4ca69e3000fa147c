// pyramid.cpp: 2 x 2 reduction, linear expansion and the capped fusion of a
// coarse estimate into a finer one (see pyramid.h).
#include "pipeline/pyramid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace patchclass {

namespace {

int clamp_index(int i, int n) { return std::min(std::max(i, 0), n - 1); }

// The interpolation weights of expand along one side: fine index x reads
// coarse indices near[x] and far[x] with weights 3/4 and 1/4.
void expand_taps(int fine, int coarse, std::vector<int> &near, std::vector<int> &far) {
  near.resize(fine);
  far.resize(fine);
  for (int x = 0; x < fine; ++x) {
    const int j = x / 2;
    near[x] = j;
    far[x] = clamp_index(x % 2 == 0 ? j - 1 : j + 1, coarse);
  }
}

}  // namespace

std::vector<double> box_mean(const std::vector<double> &x, int H, int W, int r) {
  std::vector<double> rows(x.size()), out(x.size());
  const double n = 2.0 * r + 1.0;
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) {
      double s = 0.0;
      for (int t = -r; t <= r; ++t) s += x[static_cast<size_t>(i) * W + clamp_index(j + t, W)];
      rows[static_cast<size_t>(i) * W + j] = s / n;
    }
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) {
      double s = 0.0;
      for (int t = -r; t <= r; ++t) s += rows[static_cast<size_t>(clamp_index(i + t, H)) * W + j];
      out[static_cast<size_t>(i) * W + j] = s / n;
    }
  return out;
}


Plane reduce_by_two(const double *image, int height, int width) {
  Plane out;
  out.height = (height + 1) / 2;
  out.width = (width + 1) / 2;
  out.pixels.resize(static_cast<size_t>(out.height) * out.width);
  for (int i = 0; i < out.height; ++i) {
    const double *r0 = image + static_cast<size_t>(2 * i) * width;
    const double *r1 = image + static_cast<size_t>(std::min(2 * i + 1, height - 1)) * width;
    for (int j = 0; j < out.width; ++j) {
      const int c0 = 2 * j, c1 = std::min(2 * j + 1, width - 1);
      // quarters first: the mean of finite values stays finite up to DBL_MAX
      out.pixels[static_cast<size_t>(i) * out.width + j] =
          (0.25 * r0[c0] + 0.25 * r0[c1]) + (0.25 * r1[c0] + 0.25 * r1[c1]);
    }
  }
  return out;
}

void fuse_coarse(Plane &fine, const Plane &coarse, double tau) {
  const Plane reduced = reduce_by_two(fine.pixels.data(), fine.height, fine.width);
  if (coarse.height != reduced.height || coarse.width != reduced.width)
    throw std::invalid_argument("fuse_coarse: the coarse picture is not half the finer one");
  const int h = coarse.height, w = coarse.width;
  // d = coarse - reduce(fine); E = local mean of d^2; a = min(1, tau^2 / E).
  // A d that overflows is dropped and makes E infinite around it, so a = 0
  // there: an estimate that overflowed at one scale does not reach another.
  std::vector<double> d(coarse.pixels.size()), d2(coarse.pixels.size());
  for (size_t n = 0; n < d.size(); ++n) {
    d[n] = coarse.pixels[n] - reduced.pixels[n];
    d2[n] = d[n] * d[n];
    if (!std::isfinite(d[n])) {
      d[n] = 0.0;
      d2[n] = std::numeric_limits<double>::infinity();
    }
  }
  const std::vector<double> energy = box_mean(d2, h, w, kFuseWindow / 2);
  const double tau2 = tau * tau;
  for (size_t n = 0; n < d.size(); ++n)
    if (energy[n] > tau2) d[n] *= tau2 / energy[n];
  // fine += expand(a . d), one side after the other
  std::vector<int> rn, rf, cn, cf;
  expand_taps(fine.height, h, rn, rf);
  expand_taps(fine.width, w, cn, cf);
  std::vector<double> cols(static_cast<size_t>(h) * fine.width);
  for (int i = 0; i < h; ++i)
    for (int x = 0; x < fine.width; ++x)
      cols[static_cast<size_t>(i) * fine.width + x] =
          0.75 * d[static_cast<size_t>(i) * w + cn[x]] + 0.25 * d[static_cast<size_t>(i) * w + cf[x]];
  for (int y = 0; y < fine.height; ++y) {
    const double *a = cols.data() + static_cast<size_t>(rn[y]) * fine.width;
    const double *b = cols.data() + static_cast<size_t>(rf[y]) * fine.width;
    double *dst = fine.pixels.data() + static_cast<size_t>(y) * fine.width;
    for (int x = 0; x < fine.width; ++x) dst[x] += 0.75 * a[x] + 0.25 * b[x];
  }
}

}  // namespace patchclass
