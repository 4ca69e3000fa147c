// data_provider.h: the built-in tables compiled into the library.
//
// prior_07: K prior weights. mu_07: K mean patches of D values, component k
// at offset D k. cov_07: K covariances of D x D, column by column, component
// k's entry (i, j) at D^2 k + i + D j. colormap: 64 colours read as a 64 x 3
// column-major matrix (reds, then greens, then blues, in [0, 1]).
// The model tables are defined with the mixture (src/mixture), the colour map
// next to the renderer that uses it (src/output).
#pragma once

#include "core/model.h"

struct DataProvider {
  static const double prior_07[patchclass::model::kK];
  static const double mu_07[patchclass::model::kK * patchclass::model::kD];
  static const double cov_07[patchclass::model::kK * patchclass::model::kD * patchclass::model::kD];
  static const double colormap[192];
};
