// PLACEHOLDER: replaced by the expectation step.
#include "mixture/mixture.h"
void calc_responsibilities(Eigen::VectorXd **, Eigen::MatrixXd *, Eigen::VectorXd *,
                           Eigen::VectorXd *prior, int R, int C, int, int, double,
                           Eigen::VectorXd **&resp, Eigen::MatrixXi &labels) {
  const int K = static_cast<int>(prior[0].size());
  if (resp == nullptr) {
    resp = new Eigen::VectorXd *[R];
    for (int i = 0; i < R; ++i) resp[i] = new Eigen::VectorXd[C];
  }
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < C; ++j) resp[i][j] = Eigen::VectorXd::Zero(K);
  labels.setZero();
}
