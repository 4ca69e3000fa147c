// ppca_update.h: the PPCA loading update shared by the exported
// maximisation step and the streaming engine, and the maximisation step
// from summed statistics (a function of mixture, statistics and sigma only):
//   N_k, s_k = sum g (x - mu_k), G_k = sum g (x - mu_k) t^T, h_k = sum g t
//   (t = W_k^T (x - mu_k), about the current means), then
//   delta = s_k / N_k,  mu_k <- mu_k + delta,  prior_k = N_k / patches,
//   G_k about the new mean = G_k - delta h_k^T (the other two terms of the
//   shift cancel because s_k = N_k delta),
//   W_k <- G_k Z^-1,  Z = N_k sigma2 I + M^-1 W_k^T G_k,  M = sigma2 I + W_k^T W_k.
#pragma once

#include <Eigen/Dense>
#include <cmath>

#include "core/mixture.h"
#include "core/statistics.h"

namespace em {

// Whether a component can be re-estimated from its responsibility total:
// N_k must be positive with a finite reciprocal (a total of 0 means that no
// patch gives the component any weight; its mean would be 0/0).
inline bool estimable(double N_k) { return N_k > 0.0 && std::isfinite(1.0 / N_k); }

// New loading matrix (D x n_k) from the loading matrix at the start of the
// step W_k (D x n_k), the factor statistics about the new mean G_k
// (D x n_k), the new prior, sigma2 and the patch count:
// c_k = (prior_k sigma2) patches (N_k sigma2 up to rounding),
// Y = M^-1 W_k^T G_k (LDLT), Z = c_k I + Y, W_new Z = G_k (column-pivoting QR).
Eigen::MatrixXd new_loading(const Eigen::MatrixXd &W_k, const Eigen::MatrixXd &G_k,
                            double prior_k, double sigma2, double patch_count);

// The maximisation step from statistics gathered under `mixture` (model
// shape). Updates the mixture in place. A component with no usable weight,
// with sums s_k, G_k or h_k that are not finite, or whose new mean or loading
// matrix would not be finite, keeps its mean and loading matrix (its prior
// becomes N_k / patches). Without patches nothing changes.
void maximise(patchclass::Mixture &mixture, const patchclass::Statistics &stats, double sigma);

}  // namespace em
