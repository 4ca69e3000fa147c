// PLACEHOLDER: replaced by the mixture initialisation.
#include "mixture/mixture.h"
void read_config(int D, int q, int K, Eigen::VectorXd *&prior, Eigen::VectorXd *&mu,
                 Eigen::MatrixXd *&W) {
  prior = new Eigen::VectorXd[1];
  prior[0] = Eigen::VectorXd::Constant(K, 1.0 / K);
  mu = new Eigen::VectorXd[K];
  W = new Eigen::MatrixXd[K];
  for (int k = 0; k < K; ++k) {
    mu[k] = Eigen::VectorXd::Zero(D);
    W[k] = Eigen::MatrixXd::Zero(D, ret_num_factors(q, D, k, K));
  }
}
