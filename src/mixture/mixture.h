// mixture.h: the PPCA mixture model - initial mixture from the built-in
// tables, eigen decomposition of component covariances, the component density
// and the two EM steps.
//
// Dimension names used throughout: D patch length (p^2), K components,
// n_k factors of component k, R x C patch grid.
// MixtureParameters are three separately owned arrays:
//   prior: VectorXd[1], K weights;  mu: VectorXd[K], D each;
//   W: MatrixXd[K], D x n_k each.
#pragma once

#include <Eigen/Dense>

// Factor count n_k of component k: 1 for the flat component k = K-1, D-1 for
// the textural component k = K-2, q otherwise.
int ret_num_factors(int q, int D, int k, int K);

// Builds the initial mixture from the built-in tables (D = 49, K = 20 and
// q in 0 .. D only; anything else throws std::invalid_argument before the
// message line and before allocating).
void read_config(int D, int q, int K, Eigen::VectorXd *&prior, Eigen::VectorXd *&mu,
                 Eigen::MatrixXd *&W);

// Eigen decomposition of a symmetric PSD D x D matrix M through JacobiSVD.
// Full mode (truncate = false): U_out D x D (directions as columns), lambda_out
// the D eigenvalues, decreasing. Truncated mode: U_out n x D (directions as
// rows), lambda_out n values, 1 / (sigma2 + s_i) with add_noise, else s_i.
// A NaN or infinite entry of M gives NaN outputs. Throws
// std::invalid_argument, before touching the outputs, when M is not D x D or
// the factor count n is outside 0 .. D.
void deduce_eigens(Eigen::MatrixXd &M, int q, int D, int k, int K, double sigma2,
                   bool add_noise, bool truncate, Eigen::MatrixXd &U_out,
                   Eigen::VectorXd &lambda_out);

// Scaled PPCA density e^300 * 1e100 * (2 pi)^(D/2) * N(x; mu, C) with
// C = Ut^T diag(1/w) Ut + sigma2 (I - Ut^T Ut). x, mu: D; w: n; Ut: n x D.
// Throws std::invalid_argument when mu is not of x's length, Ut (with rows)
// has not D columns, or Ut or w has fewer than n rows or entries.
double gaussian_density_EM(const Eigen::VectorXd &x, const Eigen::VectorXd &mu,
                           const Eigen::VectorXd &w, const Eigen::MatrixXd &Ut,
                           double sigma2, int n);

// Expectation step: fills the ResponsibilityGrid (created when resp is null)
// and the R x C LabelMap. NULL arrays and mismatched shapes throw
// std::invalid_argument before anything is printed or written.
void calc_responsibilities(Eigen::VectorXd **patches, Eigen::MatrixXd *W, Eigen::VectorXd *mu,
                           Eigen::VectorXd *prior, int R, int C, int D, int q, double sigma,
                           Eigen::VectorXd **&resp, Eigen::MatrixXi &labels);

// Maximisation step: re-estimates priors, means and loading matrices in place.
// Negative R or C, NULL arrays and mismatched shapes throw
// std::invalid_argument before anything is printed or written; an empty grid
// leaves the mixture unchanged.
void update_PPCA(Eigen::VectorXd **patches, Eigen::VectorXd **resp, Eigen::VectorXd *prior,
                 int K, int R, int C, double sigma, Eigen::VectorXd *&mu,
                 Eigen::MatrixXd *&W);
