// grid.h: arrays of R row arrays of C vectors - the shape of a PatchGrid and
// of a ResponsibilityGrid - and their owner. Rows and the row-pointer array
// are allocated with new[] and released with delete[].
#pragma once

#include <Eigen/Dense>

// New grid of R row arrays of C empty vectors. On failure nothing is left
// allocated.
Eigen::VectorXd **new_grid(int R, int C);

// Releases a grid of R rows created by new_grid (and so by image2patches or
// calc_responsibilities). A null grid is ignored.
void free_grid(Eigen::VectorXd **grid, int R);

namespace patchclass {

// Owner of one grid of R rows; `grid` may be handed to the functions that
// take a grid handle by reference (calc_responsibilities creates it there).
struct GridOwner {
  Eigen::VectorXd **grid = nullptr;
  int rows = 0;

  GridOwner() = default;
  explicit GridOwner(int R) : rows(R) {}
  GridOwner(int R, int C) : grid(new_grid(R, C)), rows(R) {}
  GridOwner(const GridOwner &) = delete;
  GridOwner &operator=(const GridOwner &) = delete;
  ~GridOwner() { release(); }
  void release() {
    free_grid(grid, rows);
    grid = nullptr;
  }
};

}  // namespace patchclass
