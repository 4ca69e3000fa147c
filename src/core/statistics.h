// statistics.h: the sufficient statistics of one maximisation step as a
// value type. Gathered from a set of patches under a mixture (priors pi,
// means mu_k, loading matrices W_k), for component k with responsibilities
// g and y = x - mu_k, t = W_k^T y (the statistics are centred about the
// mixture's current means):
//   N_k = sum g,  s_k = sum g y (D),  G_k = sum g y t^T (D x n_k),
//   h_k = sum g t (n_k).
// Statistics of disjoint patch sets under the same mixture add up: a += b
// gives the statistics of the union. The counts of trouble add up too.
#pragma once

#include <Eigen/Dense>

#include "core/model.h"

namespace patchclass {

// Counts of numeric trouble over a set of patches; they add up like the sums.
struct TroubleCounts {
  long long fallback_count = 0;    // patches given the last component (unusable sum)
  long long density_messages = 0;  // infinite component densities
  long long sum_messages = 0;      // infinite or NaN sums of weighted densities
  long long rejected = 0;          // patches whose contribution was not finite

  TroubleCounts &operator+=(const TroubleCounts &o) {
    fallback_count += o.fallback_count;
    density_messages += o.density_messages;
    sum_messages += o.sum_messages;
    rejected += o.rejected;
    return *this;
  }
};

struct Statistics {
  double patches = 0.0;  // patch positions seen
  Eigen::VectorXd N;     // K
  Eigen::MatrixXd s;     // D x K: column k is s_k
  Eigen::MatrixXd G;     // D x N_all: columns offset_k .. offset_k + n_k - 1 are G_k
  Eigen::VectorXd h;     // N_all: entries offset_k .. are h_k
  TroubleCounts counts;

  // All zero, in the model's shape.
  static Statistics zero();

  Statistics &operator+=(const Statistics &other);

  // Lossless conversion to and from the public value.
  static Statistics from_public(const patchclass_statistics &in);
  void to_public(patchclass_statistics &out) const;
};

}  // namespace patchclass
