// patch_grid.h: cutting an image into overlapping square patches.
//
// A PatchGrid is an array of R row pointers; row i is an array of C VectorXd,
// element [i][j] the p x p window at grid position (i, j), flattened row by
// row (element n is pixel (y_i + n / p, x_j + n % p)). Rows and the row-pointer
// array are allocated with new[] and released by the caller with delete[].
#pragma once

#include <Eigen/Dense>

#include "core/grid.h"

using PatchGrid = Eigen::VectorXd **;

// Number of patch positions along one axis of `size` pixels for a patch side
// `patch` whose neighbouring positions share `overlap` pixels.
// Throws std::invalid_argument for a patch side below 1, an overlap outside
// 0 .. patch-1 or a negative count.
int num_patches(int size, int patch, int overlap);

// New PatchGrid of num_patches(height, patch, overlap) x
// num_patches(width, patch, overlap) patches of D = patch^2 values.
// Prints "INFO: the image is reduced to ( R , C ) patches." on stdout.
Eigen::VectorXd **image2patches(const Eigen::MatrixXd &image, int height, int width,
                                int overlap, int patch);

// Column j of M (already sized by the caller, M.rows() x M.cols()) receives the
// first M.rows() elements of grid[row][j], for j < M.cols().
void vectorArray2Matrix(Eigen::VectorXd **grid, int row, Eigen::MatrixXd &M);

// Prints "INFO: the image is reduced to ( R , C ) patches." on stdout (the
// line of image2patches, also printed by drivers that need no grid).
void report_patch_grid(int R, int C);
