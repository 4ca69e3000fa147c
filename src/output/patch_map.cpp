// patch_map.cpp: draws a label map as an RGB picture with the built-in
// 64-colour map and writes it through the codec's float writer. The colours
// go straight into the codec's planar float buffer.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <memory>

#include "core/data_provider.h"
#include "core/team.h"
#include "io_png.h"
#include "output/checked_write.h"
#include "output/image_output.h"

namespace {

constexpr int kColours = 64;  // colours in DataProvider::colormap
constexpr int kFixedLabels = patchclass::model::kK;  // labels of the fixed palette

// Planar RGB float buffer (3 planes of R x C, row-major) of the labels
// label(i, j) with K labels from m; fixed clamps labels to 0 .. K - 1 first,
// so they take the colour of label 0 or K - 1 instead of reading outside the map.
template <class Label>
std::unique_ptr<float[]> colour_planes(const Label &label, std::ptrdiff_t R, std::ptrdiff_t C,
                                       double K, double m, bool fixed) {
  const std::ptrdiff_t plane = R * C;
  std::unique_ptr<float[]> buffer(new float[plane * 3]);
  float *const out = buffer.get();
  const double *const map = DataProvider::colormap;
#pragma omp parallel for schedule(static) num_threads(patchclass::default_team())
  for (std::ptrdiff_t i = 0; i < R; ++i) {
    for (std::ptrdiff_t j = 0; j < C; ++j) {
      int l = label(i, j);
      if (fixed) l = l < 0 ? 0 : (l >= kFixedLabels ? kFixedLabels - 1 : l);
      // L = label - m, 0 <= L <= K - 1
      const int e = patch_map_colour(static_cast<double>(l) - m, K);
      for (int c = 0; c < 3; ++c)
        out[c * plane + i * C + j] = static_cast<float>(map[c * kColours + e] * 255.0);
    }
  }
  return buffer;
}

}  // namespace

int patch_map_colour(double L, double K) {
  // (64 / K) (L + 1) > 0 gives e >= 0, and the rounded product (64 / K) K
  // never exceeds 64, so the last label of the range gets e = 63 and e stays
  // within 0..63.
  return static_cast<int>(std::ceil((kColours / K) * (L + 1.0)) - 1.0);
}

// labels: R x C. Pixel (i, j) of the picture (C wide, R high) gets the colour
// of label (i, j).
//   fixed = true:  K = 20, offset m = 0, file "patchmap.png".
//   fixed = false: K = largest - smallest label + 1, m = smallest label, file
//                  "othermap.png". An empty map has no label range: nothing is
//                  written and nothing printed.
void print_patch_map(const Eigen::MatrixXi &labels, bool fixed) {
  const Eigen::Index R = labels.rows();
  const Eigen::Index C = labels.cols();
  if (!fixed && (R == 0 || C == 0)) return;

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
  {
    auto planes = colour_planes([&](std::ptrdiff_t i, std::ptrdiff_t j) { return labels(i, j); },
                                R, C, K, m, fixed);
    // A failed write is ignored, as for every picture of imwrite.
    (void)write_png_f32(name, planes.get(), static_cast<size_t>(C), static_cast<size_t>(R), 3);
  }
  std::cout << "INFO: write the image " << name << " to local folder." << std::endl;
}

std::string write_label_picture(const char *path, const int *labels, int R, int C) {
  auto planes = colour_planes(
      [&](std::ptrdiff_t i, std::ptrdiff_t j) { return labels[i * C + j]; }, R, C, kFixedLabels,
      0.0, true);
  return patchclass::write_png_checked(path, planes.get(), static_cast<size_t>(C),
                                       static_cast<size_t>(R), 3)
      .message;
}
