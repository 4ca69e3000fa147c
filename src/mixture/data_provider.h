// data_provider.h: the built-in tables compiled into the library.
//
// prior_07: 20 prior weights. mu_07: 20 mean patches of 49 values, component k
// at offset 49k. cov_07: 20 covariances of 49 x 49, column by column,
// component k's entry (i, j) at 2401k + i + 49j. colormap: 64 colours read as
// a 64 x 3 column-major matrix (reds, then greens, then blues, in [0, 1]).
#pragma once

struct DataProvider {
  static const double prior_07[20];
  static const double mu_07[20 * 49];
  static const double cov_07[20 * 49 * 49];
  static const double colormap[192];
};
