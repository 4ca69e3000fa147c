// patch_grid.cpp: num_patches, image2patches and vectorArray2Matrix.
#include "pipeline/patch_grid.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

int num_patches(int size, int patch, int overlap) {
  // The step s = patch - overlap must be at least 1 (s = 0 would divide by
  // zero) and the overlap may not be negative, which needs a patch side of
  // at least 1; a smaller side is named as such, since no overlap fits it.
  if (patch < 1) {
    throw std::invalid_argument("num_patches: patch side must be at least 1, got " +
                                std::to_string(patch));
  }
  if (overlap < 0 || overlap >= patch) {
    throw std::invalid_argument("num_patches: overlap must be in 0 .. patch - 1 = " +
                                std::to_string(static_cast<long long>(patch) - 1) + ", got " +
                                std::to_string(overlap));
  }
  const long long s = static_cast<long long>(patch) - overlap;
  const long long d = static_cast<long long>(size) - patch;  // 64-bit: no overflow for any int
  const long long r = d % s;                                  // sign of d, as in C
  long long count = (d - r) / s + 1 + (r != 0 ? 1 : 0);
  if (count < 0) {
    throw std::invalid_argument("num_patches: image extent " + std::to_string(size) +
                                " is too small for patch " + std::to_string(patch) +
                                " (negative patch count " + std::to_string(count) + ")");
  }
  // count <= size - patch + 1 <= INT_MAX for s >= 1, so the narrowing is exact.
  return static_cast<int>(count);
}

Eigen::VectorXd **image2patches(const Eigen::MatrixXd &image, int height, int width,
                                int overlap, int patch) {
  const int R = num_patches(height, patch, overlap);
  const int C = num_patches(width, patch, overlap);
  // D = p^2, formed as a double product converted to int. Only a grid with
  // patches needs it, and only then is p bounded by the image's size; an
  // empty grid of a huge patch side would otherwise convert a product
  // beyond the int range, which is undefined.
  int D = 0;
  // A non-empty grid needs windows that lie inside the image; with a small
  // step an image smaller than the patch can still give positive counts.
  if (R > 0 && C > 0) {
    if (height < patch || width < patch) {
      throw std::invalid_argument("image2patches: image " + std::to_string(height) + " x " +
                                  std::to_string(width) + " is smaller than the patch " +
                                  std::to_string(patch));
    }
    if (image.rows() < height || image.cols() < width) {
      throw std::invalid_argument("image2patches: image matrix is " +
                                  std::to_string(image.rows()) + " x " +
                                  std::to_string(image.cols()) + ", expected at least " +
                                  std::to_string(height) + " x " + std::to_string(width));
    }
    const double d = static_cast<double>(patch) * patch;
    if (d > std::numeric_limits<int>::max()) {
      throw std::invalid_argument("image2patches: patch " + std::to_string(patch) +
                                  " gives patch vectors of more than " +
                                  std::to_string(std::numeric_limits<int>::max()) + " values");
    }
    D = static_cast<int>(d);
  }
  const int s = patch - overlap;

  Eigen::VectorXd **grid = new_grid(R, C);
  try {
    int prev_y = -patch;
    for (int i = 0; i < R; ++i) {
      int y = std::min(prev_y + s, height - patch);
      if (y <= 0) y = 0;
      prev_y = y;
      int prev_x = -patch;
      for (int j = 0; j < C; ++j) {
        int x = std::min(prev_x + s, width - patch);
        if (x <= 0) x = 0;
        prev_x = x;
        Eigen::VectorXd &v = grid[i][j];
        v.resize(D);
        // Flatten the block row by row: element n is pixel (y + n / p, x + n % p).
        for (int a = 0; a < patch; ++a)
          for (int b = 0; b < patch; ++b) v[a * patch + b] = image(y + a, x + b);
      }
    }
  } catch (...) {
    free_grid(grid, R);
    throw;
  }
  report_patch_grid(R, C);
  return grid;
}

void vectorArray2Matrix(Eigen::VectorXd **grid, int row, Eigen::MatrixXd &M) {
  const Eigen::Index rows = M.rows();
  for (Eigen::Index j = 0; j < M.cols(); ++j) M.col(j) = grid[row][j].head(rows);
}

void report_patch_grid(int R, int C) {
  std::cout << "INFO: the image is reduced to ( " << R << " , " << C << " ) patches."
            << std::endl;
}
