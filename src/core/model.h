// model.h: the shape of the built-in PPCA mixture, taken from the public
// header so that every constant is written once: patch side, D, K, the
// default factor count q and the factor counts and offsets of the stacked
// loading layout (component k owns factors offset_k .. offset_k + n_k - 1 of
// N_all = PATCHCLASS_FACTORS_TOTAL).
#pragma once

#include "patchclass.h"

namespace patchclass {
namespace model {

constexpr int kPatchSide = PATCHCLASS_PATCH_SIDE;  // p
constexpr int kD = PATCHCLASS_DIM;                 // D = p^2
constexpr int kK = PATCHCLASS_COMPONENTS;          // K
constexpr int kQ = PATCHCLASS_FACTORS_ORDINARY;    // q = floor(D * 0.5)
constexpr int kFactorsTotal = PATCHCLASS_FACTORS_TOTAL;  // N_all = sum n_k
constexpr int kTextural = kK - 2;
constexpr int kFlat = kK - 1;  // also the fallback label

// n_k of component k (0 .. K-1), -1 outside.
constexpr int factor_count(int k) {
  return k < 0 || k >= kK ? -1 : k == kFlat ? 1 : k == kTextural ? kD - 1 : kQ;
}

// Offset of component k's first factor in the stacked layout, -1 outside.
constexpr int factor_offset(int k) {
  if (k < 0 || k >= kK) return -1;
  int off = 0;
  for (int l = 0; l < k; ++l) off += factor_count(l);
  return off;
}

static_assert(factor_offset(kK - 1) + factor_count(kK - 1) == kFactorsTotal,
              "factor counts must add up to PATCHCLASS_FACTORS_TOTAL");

}  // namespace model
}  // namespace patchclass
