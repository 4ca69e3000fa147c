// clipping.h: undoing the bias that clipping leaves in a denoised picture.
//
// A picture stored with a limited range (8-bit, say) holds clip(x + n, lo, hi)
// rather than x + n: in a dark region the noise below lo is cut off, so the
// pixels there average g(x) = E[clip(x + n, lo, hi)] > x, and a denoiser,
// which estimates local means, returns g(x) instead of x (up to 0.4 sigma at
// x = lo). For n ~ N(0, sigma^2), with a = (lo - x) / sigma, b = (hi - x) / sigma,
//   g(x) = lo Phi(a) + hi Phi(-b) + x (Phi(b) - Phi(a)) + sigma (phi(a) - phi(b)),
// which is increasing in x, so it can be inverted. correct_clipping shifts
// every pixel of the estimate by g^-1(m) - m, where m is the estimate's 3 x 3
// local mean: the local mean is the level that the bias depends on, and using
// it rather than the pixel itself keeps edges next to a clip level from being
// moved as if they were flat.
//
// The clip levels are not given by the caller; they are read off the noisy
// picture: its smallest value is a clip level when at least
// max(kClipMinPixels, n / kClipShareDivisor) pixels hold exactly that value,
// and likewise its largest. Unclipped noisy data have a single or a few
// pixels at their extremes, and a level found by accident lies in the far
// tail of the noise, several sigma from the picture's content, where the
// correction is nil.
#pragma once

#include <cstddef>

#include "pipeline/pyramid.h"

namespace patchclass {

constexpr std::size_t kClipMinPixels = 16;
constexpr std::size_t kClipShareDivisor = 1000;

struct ClipLevels {
  bool has_low = false, has_high = false;
  double low = 0.0, high = 0.0;
  bool any() const { return has_low || has_high; }
};

// The clip levels of a noisy picture of n pixels (none for a constant one).
ClipLevels find_clip_levels(const double *noisy, std::size_t n);

// E[clip(x + n, lo, hi)] for n ~ N(0, sigma^2), sigma > 0; a level that is
// not set does not clip.
double clipped_mean(double x, double sigma, const ClipLevels &levels);

// estimate += g^-1(m) - m pixel by pixel (m the 3 x 3 mean of the estimate,
// edges repeated); local means at or beyond the clip level's own mean g(lo)
// map to lo (g(hi) to hi). No change when no level is set.
void correct_clipping(Plane &estimate, const ClipLevels &levels, double sigma);

}  // namespace patchclass
