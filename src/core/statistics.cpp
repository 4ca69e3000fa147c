// statistics.cpp: zero, sum and public conversion of the statistics.
#include "core/statistics.h"

namespace patchclass {

using model::kD;
using model::kFactorsTotal;
using model::kK;

// A default-constructed Statistics holds empty Eigen members and += does not resize them, so a
// running sum has to start from this value.
Statistics Statistics::zero() {
  Statistics z;
  z.N = Eigen::VectorXd::Zero(kK);
  z.s = Eigen::MatrixXd::Zero(kD, kK);
  z.G = Eigen::MatrixXd::Zero(kD, kFactorsTotal);
  z.h = Eigen::VectorXd::Zero(kFactorsTotal);
  return z;
}

// Both sides must already have the model's shape. Floating-point rounding makes the totals depend
// on the order of the additions.
Statistics &Statistics::operator+=(const Statistics &o) {
  patches += o.patches;
  N += o.N;
  s += o.s;
  G += o.G;
  h += o.h;
  counts += o.counts;
  return *this;
}

Statistics Statistics::from_public(const patchclass_statistics &in) {
  Statistics st;
  st.patches = in.patches;
  // Assigning a Map to an owning vector sizes it and copies the elements, so st keeps no pointer
  // into in.
  st.N = Eigen::Map<const Eigen::VectorXd>(in.N, kK);
  // Column-major, Eigen's default: element (j, k) is read from in.s[k * kD + j].
  st.s = Eigen::Map<const Eigen::MatrixXd>(in.s, kD, kK);
  st.G = Eigen::Map<const Eigen::MatrixXd>(in.G, kD, kFactorsTotal);
  st.h = Eigen::Map<const Eigen::VectorXd>(in.h, kFactorsTotal);
  st.counts.fallback_count = in.fallback_count;
  st.counts.density_messages = in.density_messages;
  st.counts.sum_messages = in.sum_messages;
  st.counts.rejected = in.rejected;
  return st;
}

void Statistics::to_public(patchclass_statistics &out) const {
  out.patches = patches;
  // A Map cannot be resized: this writes into the storage of out, so N must hold exactly kK
  // entries.
  Eigen::Map<Eigen::VectorXd>(out.N, kK) = N;
  Eigen::Map<Eigen::MatrixXd>(out.s, kD, kK) = s;
  Eigen::Map<Eigen::MatrixXd>(out.G, kD, kFactorsTotal) = G;
  Eigen::Map<Eigen::VectorXd>(out.h, kFactorsTotal) = h;
  out.fallback_count = counts.fallback_count;
  out.density_messages = counts.density_messages;
  out.sum_messages = counts.sum_messages;
  out.rejected = counts.rejected;
}

}  // namespace patchclass
