// grid.cpp: allocation and release of grids of vectors.
#include "core/grid.h"

Eigen::VectorXd **new_grid(int R, int C) {
  Eigen::VectorXd **grid = new Eigen::VectorXd *[R];
  int made = 0;
  try {
    for (; made < R; ++made) grid[made] = new Eigen::VectorXd[C];
  } catch (...) {
    // made counts the finished rows: if row 3 of 5 throws, rows 0 to 2 are freed and the unset
    // pointers stay untouched.
    free_grid(grid, made);
    throw;
  }
  return grid;
}

void free_grid(Eigen::VectorXd **grid, int R) {
  if (grid == nullptr) return;
  for (int i = 0; i < R; ++i) delete[] grid[i];
  delete[] grid;
}
