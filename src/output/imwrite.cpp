// PLACEHOLDER: replaced by the image writer.
#include "output/image_output.h"
void imwrite(const char *, Eigen::MatrixXd *, int) {}
