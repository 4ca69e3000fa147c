// PLACEHOLDER: replaced by the component density.
#include "mixture/mixture.h"
double gaussian_density_EM(const Eigen::VectorXd &, const Eigen::VectorXd &,
                           const Eigen::VectorXd &, const Eigen::MatrixXd &, double, int) {
  return 0.0;
}
