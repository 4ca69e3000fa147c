// PLACEHOLDER: replaced by the label-map renderer.
#include "output/image_output.h"
void print_patch_map(const Eigen::MatrixXi &, bool) {}
