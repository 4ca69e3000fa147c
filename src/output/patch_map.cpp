// patch_map.cpp: draws a label map as an RGB picture with the built-in
// 64-colour map and writes it with imwrite (or its checked form).
#include <cmath>

#include "mixture/data_provider.h"
#include "output/image_output.h"

namespace {

constexpr int kColours = 64;          // colours in DataProvider::colormap
constexpr int kFixedLabels = 20;      // labels of the fixed palette (mixture components)

}  // namespace

int patch_map_colour(double L, double K) {
  // (64 / K) (L + 1) > 0 gives e >= 0, and the rounded product (64 / K) K
  // never exceeds 64, so the last label of the range gets e = 63 and e stays
  // within 0..63.
  return static_cast<int>(std::ceil((kColours / K) * (L + 1.0)) - 1.0);
}

namespace {

// Renders the picture and writes it with imwrite or imwrite_checked; returns the
// checked writer's message ("" on success, and always with imwrite).
// labels: R x C. Pixel (i, j) of the picture (C wide, R high) gets the colour
// of label (i, j).
//   fixed = true:  K = 20, offset m = 0, file "patchmap.png". Labels outside
//                  0..19 are clamped to 0..19 first, so they take the colour
//                  of label 0 or of label 19 instead of reading outside the map.
//   fixed = false: K = largest - smallest label + 1, m = smallest label, file
//                  "othermap.png". An empty map has no label range: nothing is
//                  written and nothing printed.
std::string render_patch_map(const Eigen::MatrixXi &labels, bool fixed, bool checked) {
  const Eigen::Index R = labels.rows();
  const Eigen::Index C = labels.cols();
  if (!fixed && (R == 0 || C == 0)) return "";

  // K and m in doubles: largest - smallest + 1 can exceed the int range
  // (INT_MAX - INT_MIN + 1 = 2^32), while every int difference is exact in a
  // double.
  double K = kFixedLabels;
  double m = 0.0;
  if (!fixed) {
    const double largest = labels.maxCoeff();
    const double smallest = labels.minCoeff();
    K = largest - smallest + 1.0;
    m = smallest;
  }
  const char *name = fixed ? "patchmap.png" : "othermap.png";

  Eigen::MatrixXd channels[3] = {Eigen::MatrixXd(R, C), Eigen::MatrixXd(R, C),
                                 Eigen::MatrixXd(R, C)};
  const double *const map = DataProvider::colormap;

#pragma omp parallel for schedule(static)
  for (Eigen::Index i = 0; i < R; ++i) {
    for (Eigen::Index j = 0; j < C; ++j) {
      int label = labels(i, j);
      if (fixed) label = label < 0 ? 0 : (label >= kFixedLabels ? kFixedLabels - 1 : label);
      // L = label - m, 0 <= L <= K - 1
      const int e = patch_map_colour(static_cast<double>(label) - m, K);
      for (int c = 0; c < 3; ++c) channels[c](i, j) = map[c * kColours + e] * 255.0;
    }
  }

  if (checked) return imwrite_checked(name, channels, 3);
  imwrite(name, channels, 3);
  return "";
}

}  // namespace

void print_patch_map(const Eigen::MatrixXi &labels, bool fixed) {
  render_patch_map(labels, fixed, false);
}

std::string print_patch_map_checked(const Eigen::MatrixXi &labels, bool fixed) {
  return render_patch_map(labels, fixed, true);
}
