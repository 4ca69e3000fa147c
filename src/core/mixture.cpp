// mixture.cpp: ownership, copies and public conversion of a mixture.
#include "core/mixture.h"

#include <utility>

namespace patchclass {

using model::kD;
using model::kK;

Mixture::Mixture(int K) {
  prior_ = new Eigen::VectorXd[1];
  try {
    prior_[0] = Eigen::VectorXd::Zero(K);
    mu_ = new Eigen::VectorXd[K];
    W_ = new Eigen::MatrixXd[K];
  } catch (...) {
    // The destructor does not run when a constructor throws, so the arrays made so far are freed
    // here; the others are still null.
    release();
    throw;
  }
}

Mixture::Mixture(const Mixture &other) {
  if (other.prior_ == nullptr) return;
  Mixture copy(other.K());
  copy.prior_[0] = other.prior_[0];
  for (int k = 0; k < other.K(); ++k) {
    copy.mu_[k] = other.mu_[k];
    copy.W_[k] = other.W_[k];
  }
  // copy leaves with this object's null pointers and frees nothing; had an assignment above
  // thrown, it would have released its own arrays.
  swap(copy);
}

Mixture &Mixture::operator=(const Mixture &other) {
  if (this != &other) {
    // Everything that can throw happens before the swap, so a failed copy leaves this mixture
    // unchanged.
    Mixture copy(other);
    swap(copy);
  }
  return *this;
}

Mixture::Mixture(Mixture &&other) noexcept { swap(other); }

Mixture &Mixture::operator=(Mixture &&other) noexcept {
  if (this != &other) {
    // Releasing first nulls the pointers, so the swap leaves other empty; on self-assignment it
    // would destroy the only arrays.
    release();
    swap(other);
  }
  return *this;
}

Mixture::~Mixture() { release(); }

void Mixture::release() noexcept {
  delete[] W_;
  delete[] mu_;
  delete[] prior_;
  W_ = nullptr;
  mu_ = nullptr;
  prior_ = nullptr;
}

void Mixture::swap(Mixture &other) noexcept {
  std::swap(prior_, other.prior_);
  std::swap(mu_, other.mu_);
  std::swap(W_, other.W_);
}

bool Mixture::has_model_shape() const {
  // Checked first because the loop indexes kK entries, and a mixture without arrays has K() 0.
  if (K() != kK) return false;
  for (int k = 0; k < kK; ++k)
    if (mu_[k].size() != kD || W_[k].rows() != kD || W_[k].cols() != model::factor_count(k))
      return false;
  return true;
}

bool Mixture::all_finite() const {
  if (prior_ == nullptr) return true;
  if (!prior_[0].allFinite()) return false;
  for (int k = 0; k < K(); ++k)
    if (!mu_[k].allFinite() || !W_[k].allFinite()) return false;
  return true;
}

Mixture Mixture::from_public(const patchclass_mixture &in) {
  Mixture m(kK);
  m.prior_[0] = Eigen::Map<const Eigen::VectorXd>(in.priors, kK);
  for (int k = 0; k < kK; ++k) {
    m.mu_[k] = Eigen::Map<const Eigen::VectorXd>(in.means + kD * k, kD);
    // Loadings are stacked factor by factor, kD values each: after a first component of 24 factors
    // with kD 49, the next starts at 49 * 24 = 1176.
    m.W_[k] = Eigen::Map<const Eigen::MatrixXd>(in.loadings + kD * model::factor_offset(k), kD,
                                                model::factor_count(k));
  }
  return m;
}

// A Map cannot resize, so the mixture must already have the model shape and out's arrays must have
// room for it.
void Mixture::to_public(patchclass_mixture &out) const {
  Eigen::Map<Eigen::VectorXd>(out.priors, kK) = prior_[0];
  for (int k = 0; k < kK; ++k) {
    Eigen::Map<Eigen::VectorXd>(out.means + kD * k, kD) = mu_[k];
    Eigen::Map<Eigen::MatrixXd>(out.loadings + kD * model::factor_offset(k), kD,
                                model::factor_count(k)) = W_[k];
  }
}

}  // namespace patchclass
