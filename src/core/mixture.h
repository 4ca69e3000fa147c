// mixture.h: the owning type of a PPCA mixture (MixtureParameters). It holds
// the three arrays the EM functions with fixed signatures take - prior
// (VectorXd[1], K weights), mu (VectorXd[K], D each) and W (MatrixXd[K],
// D x n_k each) - hands them out by reference (read_config and update_PPCA
// replace or fill them in place) and releases them. It converts losslessly to
// and from the plain public value patchclass_mixture.
#pragma once

#include <Eigen/Dense>

#include "core/model.h"

namespace patchclass {

class Mixture {
 public:
  // No arrays: fill it with read_config(..., prior_array(), mu_array(), W_array()).
  Mixture() = default;
  // K components with empty means and loading matrices and K zero priors.
  explicit Mixture(int K);
  Mixture(const Mixture &other);
  Mixture &operator=(const Mixture &other);
  Mixture(Mixture &&other) noexcept;
  Mixture &operator=(Mixture &&other) noexcept;
  ~Mixture();

  // Number of components: the length of the prior vector (0 without arrays).
  int K() const { return prior_ == nullptr ? 0 : static_cast<int>(prior_[0].size()); }

  // The raw arrays, for the functions with fixed signatures. Assigning a new
  // array through these releases nothing: only hand them to a function that
  // fills them when they are null (read_config) or updates them in place.
  Eigen::VectorXd *&prior_array() { return prior_; }
  Eigen::VectorXd *&mu_array() { return mu_; }
  Eigen::MatrixXd *&W_array() { return W_; }

  // Read-only views of the arrays: the K means, the K loading matrices.
  const Eigen::VectorXd *means() const { return mu_; }
  const Eigen::MatrixXd *loadings() const { return W_; }

  Eigen::VectorXd &prior() { return prior_[0]; }
  const Eigen::VectorXd &prior() const { return prior_[0]; }
  Eigen::VectorXd &mu(int k) { return mu_[k]; }
  const Eigen::VectorXd &mu(int k) const { return mu_[k]; }
  Eigen::MatrixXd &W(int k) { return W_[k]; }
  const Eigen::MatrixXd &W(int k) const { return W_[k]; }

  // Whether the mixture has the built-in model's shape (K components, means
  // of D, W_k of D x n_k) with every value finite.
  bool has_model_shape() const;
  bool all_finite() const;

  // Lossless conversion to and from the public value (model shape only).
  static Mixture from_public(const patchclass_mixture &in);
  void to_public(patchclass_mixture &out) const;

 private:
  void release() noexcept;
  void swap(Mixture &other) noexcept;

  Eigen::VectorXd *prior_ = nullptr;  // [1], K
  Eigen::VectorXd *mu_ = nullptr;     // [K], D each
  Eigen::MatrixXd *W_ = nullptr;      // [K], D x n_k each
};

}  // namespace patchclass
