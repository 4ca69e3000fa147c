// fixtures.h: inputs shared by the benchmark programs - a generated test
// image, the mixture the EM steps run on, FLOP counts of the EM steps (the
// unit of work every rate is measured in), and small process helpers
// (silencing stdout, a scratch working directory).
#pragma once

#include <Eigen/Dense>
#include <string>
#include <vector>

#include "core/mixture.h"
#include "core/model.h"

namespace benchfix {

// Model shape (core/model.h).
constexpr int kPatch = patchclass::model::kPatchSide;
using patchclass::model::kD;
using patchclass::model::kK;
using patchclass::model::kQ;
constexpr int kSumFactors = patchclass::model::kFactorsTotal;  // Σn_k = 481

// A height x width gray image, row-major doubles on 0..255: four quadrants of
// flat areas, texture, straight and curved edges, and a smooth ramp, plus
// Gaussian noise of standard deviation `sigma`. Fixed seed: the same size
// always gives the same image.
std::vector<double> make_image(int height, int width, double sigma = 10.0,
                               unsigned seed = 20240611u);

// Column-major copy of a row-major buffer, as classify builds it.
Eigen::MatrixXd to_matrix(const std::vector<double> &img, int height, int width);

// The built-in starting mixture the EM benchmarks run on.
patchclass::Mixture load_mixture();

// Unit of work: the matrix-product FLOPs of one EM iteration as the
// grid-based algorithm (expectation step, then maximisation step) does it,
// per patch, with D = 49, K = 20 and Σn_k = 18 · 24 + 48 + 1 = 481:
//   expectation   proj = Ut_k (n_k x D) · (x - mu_k)       2 D Σn_k        =  47 138
//   maximisation  T = W_kᵀ Xc, P = Xc U per component      4 D Σn_k        =  94 276
//                 X Γᵀ                                      2 D K           =   1 960
//   iteration     6 D Σn_k + 2 D K                                          = 143 374
// At 512² (506² = 256 036 patches): 12.07 + 24.64 = 36.71 GFLOP per iteration.
// The O(D) sums, exp/log, the n_k x n_k solves and the K eigen decompositions
// are not counted. A faster algorithm is still charged this many FLOPs, so
// rates stay comparable across versions (doing less work counts in its
// favour).
double estep_flops(long long patches, int sum_factors = kSumFactors);
double mstep_flops(long long patches, int sum_factors = kSumFactors);
double iteration_flops(long long patches, int sum_factors = kSumFactors);

// Thread count used for "all": the OpenMP default team size at start-up
// (OMP_NUM_THREADS or the number of processors).
int all_threads();
// 1, 2, 4 and all_threads(), without repeats: the thread counts measured.
std::vector<int> thread_counts();

// Points fd 1 at /dev/null for the object's lifetime (the library's INFO
// lines), restoring it afterwards. Flushes both C and C++ streams first.
class SilenceStdout {
 public:
  SilenceStdout();
  ~SilenceStdout();
  SilenceStdout(const SilenceStdout &) = delete;
  SilenceStdout &operator=(const SilenceStdout &) = delete;

 private:
  int saved_ = -1;
};

// A fresh folder under $TMPDIR made the working directory for the object's
// lifetime (classify writes noisy.png and patchmap.png there), then removed.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

}  // namespace benchfix
