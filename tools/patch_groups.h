// patch_groups.h: sorts 7x7 training patches into the 20 groups from which
// the built-in mixture tables are estimated.
//
// Groups: 0..17 oriented patches whose dominant edge line lies within
// k * 10 deg +- 5 deg, 18 textural patches (strong variation, no dominant
// orientation), 19 flat patches (little variation around their own mean);
// kUnassigned for patches that fit no group well and are left out.
//
// Angles are those of the edge line (not of the gradient), modulo 180 deg,
// either polarity, counterclockwise from the horizontal axis as seen on
// screen: rows grow downwards, so a line rising to the right has a positive
// angle.
#pragma once

#include <array>

#include "core/model.h"

namespace tables {

constexpr int kSide = patchclass::model::kPatchSide;
constexpr int kDim = patchclass::model::kD;
constexpr int kGroups = patchclass::model::kK;
constexpr int kOrientedGroups = patchclass::model::kTextural;
constexpr int kTextural = patchclass::model::kTextural;
constexpr int kFlat = patchclass::model::kFlat;
constexpr int kUnassigned = -1;

// A patch: 49 gray values, row by row (element r * 7 + c is row r, column c).
using Patch = std::array<double, kDim>;

// Thresholds of the grouping rule, in gray levels (0..255) where they have a
// unit. spread is the within-patch standard deviation sqrt(mean (x - m)^2);
// coherence is (mu1 - mu2) / (mu1 + mu2) of the structure tensor.
struct GroupingRule {
  double flat_max_spread;       // flat: spread below this
  double oriented_min_spread;   // oriented: spread at least this ...
  double oriented_max_spread;   // ... and at most this
  double oriented_min_coherence;  // ... and coherence at least this
  double textural_min_spread;   // textural: spread at least this ...
  double textural_max_spread;   // ... and at most this
  double textural_max_coherence;  // ... and coherence below this
};

// The rule the committed tables are trained with.
GroupingRule default_rule();

// What the grouping looks at in one patch.
struct PatchFeatures {
  double mean;       // mean gray level
  double spread;     // within-patch standard deviation
  double coherence;  // 0 (isotropic) .. 1 (one orientation)
  double line_deg;   // edge-line angle in [0, 180)
};

PatchFeatures patch_features(const Patch &x);

// Orientation bin of an edge-line angle: round(angle / 10) mod 18.
int orientation_bin(double line_deg);

// Group of a patch under the rule, or kUnassigned.
int assign_group(const PatchFeatures &f, const GroupingRule &rule);

// The 8 symmetries of the square applied to a patch: t in 0..7, bit 0 flips
// columns, bit 1 flips rows, bit 2 transposes (applied first).
Patch transform_patch(const Patch &x, int t);

}  // namespace tables
