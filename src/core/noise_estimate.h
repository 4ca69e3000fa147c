// noise_estimate.h: the noise level of a gray picture measured from the
// picture itself, assuming white, signal-independent Gaussian noise.
//
// Method (weakly textured patches and the eigenvalues of their covariance):
//   1. Sample the 7 x 7 patch positions on a regular grid (every position for
//      small pictures, a coarser step for large ones), leaving out patches
//      that touch a pixel at the picture's minimum or maximum value, where
//      8-bit clipping may have cut the noise.
//   2. Texture strength of each patch: xi = sum of its squared horizontal and
//      vertical neighbour differences. On a flat patch with noise sigma,
//      xi / sigma^2 is a fixed quadratic form of white noise, approximated by
//      a Gamma law with matched mean and variance.
//   3. Iterate: keep the patches whose xi lies below the 99 % point of that
//      law at the current sigma (at least a minimum count), take the
//      covariance of their mean-removed vectors (D - 1 = 48 dimensions), and
//      estimate sigma^2 as the mean of the eigenvalues left when the largest
//      ones are removed until the rest has as many values above its mean as
//      below (the remaining signal lies in the few leading directions; the
//      noise eigenvalues spread evenly around sigma^2).
//   4. A picture whose pixels are all whole numbers carries the rounding
//      noise of variance 1/12 on top of the Gaussian noise: it is subtracted.
//
// A picture whose largest |value| is beyond 2^300 or below 2^-300 is measured
// scaled by the power of two that brings it into [1, 2) (the squares would
// overflow or underflow), and sigma scaled back; others as they are. The
// largest |value| is taken over the patches measured, so values at the
// picture's minimum or maximum that step 1 leaves out (a no-data marker of
// -DBL_MAX among gray levels) do not scale the others into underflow.
//
// The function is pure: no output, no global state; the result does not
// depend on the number of threads.
#pragma once

#include <string>

namespace patchclass {

struct NoiseEstimate {
  bool ok = false;
  double sigma = 0.0;      // noise standard deviation in the picture's units
  std::string error;       // one-line reason when !ok
  long long candidates = 0;  // patches sampled and not touching a clipped pixel
  long long selected = 0;    // weakly textured patches used for the last estimate
  int iterations = 0;        // selection rounds run
  bool whole_levels = false; // every pixel a whole number (the rounding variance was removed)
};

// image: height x width values, row-major (pixel (r, c) at image[r * width + c]).
// Refused: NULL image, a side below the patch side, fewer than 1296 patch
// positions (a 42 x 42 picture has 36 x 36; fewer patches bias the estimate
// low), non-finite values, a constant picture (it shows no variation from
// which noise could be told), an estimate that is not finite.
NoiseEstimate estimate_noise_sigma(const double *image, int height, int width);

// The refusal estimate_noise_sigma gives a picture of this size, or "" when
// the size can be measured (the pixels are not looked at). `channels`
// (1 .. 4) samples per pixel count toward the values memory must hold.
std::string noise_size_refusal(int height, int width, int channels = 1);

}  // namespace patchclass
