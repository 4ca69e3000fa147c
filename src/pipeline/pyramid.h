// pyramid.h: the scales of the multiscale denoiser.
//
// A picture at half the resolution is the mean of every 2 x 2 block, so its
// noise stays white with half the standard deviation; a 7 x 7 patch there
// spans 14 x 14 pixels of the finer picture, which lets the mixture's
// estimate average the noise of smooth regions over a wider area than one
// scale can. fuse_coarse puts the low frequencies of a coarse estimate into
// the finer one: with d = coarse - reduce(fine) (the coarse picture's
// disagreement with the finer estimate), the finer estimate gets
// expand(a . d), where a = min(1, tau^2 / E) and E is the local mean of d^2
// over kFuseWindow x kFuseWindow coarse pixels. Where d looks like the finer
// estimate's leftover low-frequency noise (E <= tau^2) it is taken whole;
// where it is larger (a fine detail that the coarse scale has lost) its
// local energy is capped at tau^2.
#pragma once

#include <vector>

namespace patchclass {

// A gray picture, row-major.
struct Plane {
  int height = 0, width = 0;
  std::vector<double> pixels;
};

// Means over (2 r + 1) x (2 r + 1) windows of an H x W picture, indices
// clamped at the edges (the edge pixels repeated).
std::vector<double> box_mean(const std::vector<double> &x, int H, int W, int r);

// Coarse pixels over which fuse_coarse measures the local energy of d.
constexpr int kFuseWindow = 5;

// The 2 x 2 block means of a height x width picture: ceil(height / 2) x
// ceil(width / 2), the last row and column repeated when a side is odd.
Plane reduce_by_two(const double *image, int height, int width);

// fine += expand(a . (coarse - reduce(fine))) with the cap tau^2 on the
// local energy (see above). expand is the linear interpolation of a picture
// to twice its size: fine pixel 2j gets 3/4 of coarse pixel j and 1/4 of
// pixel j - 1, pixel 2j + 1 gets 3/4 of j and 1/4 of j + 1 (edges repeated).
// coarse must have the size that reduce_by_two gives for fine.
void fuse_coarse(Plane &fine, const Plane &coarse, double tau);

}  // namespace patchclass
