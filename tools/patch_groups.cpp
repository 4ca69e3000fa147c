// patch_groups.cpp: features and grouping rule for the training patches.
#include "patch_groups.h"

#include <cmath>

namespace tables {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Width (pixels) of the Gaussian weight of the structure tensor terms around
// the patch centre: the orientation is that of the structure near the middle.
constexpr double kWindowSigma = 2.0;

}  // namespace

// Chosen so that every group's leading direction stays the overall level
// (at most 35 gray levels of within-patch spread), the oriented groups hold
// clean single edges (coherence 0.95) and the textural group is isotropic.
GroupingRule default_rule() {
  GroupingRule r;
  r.flat_max_spread = 2.0;
  r.oriented_min_spread = 8.0;
  r.oriented_max_spread = 35.0;
  r.oriented_min_coherence = 0.95;
  r.textural_min_spread = 12.0;
  r.textural_max_spread = 28.0;
  r.textural_max_coherence = 0.3;
  return r;
}

PatchFeatures patch_features(const Patch &x) {
  PatchFeatures f;
  double sum = 0.0;
  for (double v : x) sum += v;
  f.mean = sum / kDim;
  double ss = 0.0;
  for (double v : x) ss += (v - f.mean) * (v - f.mean);
  f.spread = std::sqrt(ss / kDim);

  // Structure tensor over the 5 x 5 interior pixels, from Scharr derivatives
  // (weights 3, 10, 3 across the difference), whose angle error on straight
  // edges is a fraction of a degree; plain central or 2 x 2 differences pull
  // the measured angle by up to 2.5 degrees towards the axes. g_up is the
  // derivative towards the top of the screen (minus the row derivative).
  auto at = [&x](int r, int c) { return x[r * kSide + c]; };
  double jxx = 0.0, jyy = 0.0, jxy = 0.0;
  for (int r = 1; r < kSide - 1; ++r) {
    for (int c = 1; c < kSide - 1; ++c) {
      const double g_right = 3.0 * (at(r - 1, c + 1) - at(r - 1, c - 1)) +
                             10.0 * (at(r, c + 1) - at(r, c - 1)) +
                             3.0 * (at(r + 1, c + 1) - at(r + 1, c - 1));
      const double g_down = 3.0 * (at(r + 1, c - 1) - at(r - 1, c - 1)) +
                            10.0 * (at(r + 1, c) - at(r - 1, c)) +
                            3.0 * (at(r + 1, c + 1) - at(r - 1, c + 1));
      const double g_up = -g_down;
      const double dy = r - 3.0, dx = c - 3.0;
      const double w = std::exp(-(dx * dx + dy * dy) / (2.0 * kWindowSigma * kWindowSigma));
      jxx += w * g_right * g_right;
      jyy += w * g_up * g_up;
      jxy += w * g_right * g_up;
    }
  }
  const double trace = jxx + jyy;
  const double diff = std::sqrt((jxx - jyy) * (jxx - jyy) + 4.0 * jxy * jxy);
  f.coherence = trace > 0.0 ? diff / trace : 0.0;
  // Gradient angle phi = atan2(2 Jxy, Jxx - Jyy) / 2; the edge line is
  // perpendicular to it.
  const double grad_deg = 0.5 * std::atan2(2.0 * jxy, jxx - jyy) * 180.0 / kPi;
  double line = grad_deg + 90.0;
  line = std::fmod(line, 180.0);
  if (line < 0.0) line += 180.0;
  f.line_deg = line;
  return f;
}

int orientation_bin(double line_deg) {
  int bin = static_cast<int>(std::floor(line_deg / 10.0 + 0.5));
  bin %= kOrientedGroups;
  if (bin < 0) bin += kOrientedGroups;
  return bin;
}

int assign_group(const PatchFeatures &f, const GroupingRule &rule) {
  if (f.spread < rule.flat_max_spread) return kFlat;
  if (f.spread >= rule.textural_min_spread && f.spread <= rule.textural_max_spread &&
      f.coherence < rule.textural_max_coherence)
    return kTextural;
  if (f.spread >= rule.oriented_min_spread && f.spread <= rule.oriented_max_spread &&
      f.coherence >= rule.oriented_min_coherence)
    return orientation_bin(f.line_deg);
  return kUnassigned;
}

Patch transform_patch(const Patch &x, int t) {
  Patch y;
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      int a = r, b = c;
      if (t & 4) { a = c; b = r; }
      if (t & 2) a = kSide - 1 - a;
      if (t & 1) b = kSide - 1 - b;
      y[r * kSide + c] = x[a * kSide + b];
    }
  }
  return y;
}

}  // namespace tables
