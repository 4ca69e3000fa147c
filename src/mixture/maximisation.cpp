// PLACEHOLDER: replaced by the maximisation step.
#include "mixture/mixture.h"
void update_PPCA(Eigen::VectorXd **, Eigen::VectorXd **, Eigen::VectorXd *, int, int, int,
                 double, Eigen::VectorXd *&, Eigen::MatrixXd *&) {}
