// em_fixtures.h: owners shared by the EM step tests: a grid of vectors, a
// scoped OpenMP thread count, and the thread counts to compare.
#pragma once

#include <omp.h>

#include <algorithm>
#include <vector>

#include <Eigen/Dense>

#include "pipeline/patch_grid.h"

namespace testsupport {

// Owns a grid of R rows of C vectors (the shape of a patch or
// responsibility grid).
struct Grid {
  Eigen::VectorXd **g = nullptr;
  int R = 0, C = 0;
  Grid(int rows, int cols) : g(new_grid(rows, cols)), R(rows), C(cols) {}
  Grid(const Grid &) = delete;
  Grid &operator=(const Grid &) = delete;
  ~Grid() { free_grid(g, R); }
};

// Sets the OpenMP thread count for its lifetime.
struct ThreadCount {
  int saved = omp_get_max_threads();
  explicit ThreadCount(int n) { omp_set_num_threads(n); }
  ThreadCount(const ThreadCount &) = delete;
  ThreadCount &operator=(const ThreadCount &) = delete;
  ~ThreadCount() { omp_set_num_threads(saved); }
};

// 1, 2, 3 and every core; each count once.
inline std::vector<int> thread_counts() {
  std::vector<int> counts = {1, 2, 3};
  if (std::find(counts.begin(), counts.end(), omp_get_num_procs()) == counts.end())
    counts.push_back(omp_get_num_procs());
  return counts;
}

}  // namespace testsupport
