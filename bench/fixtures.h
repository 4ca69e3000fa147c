// fixtures.h: inputs shared by the benchmarks and the memory probe - a
// generated test image, the mixture the EM steps run on, FLOP counts of the
// two EM steps, the machine's dense matrix-product rate, and small process
// helpers (silencing stdout, a scratch working directory, peak RSS).
#pragma once

#include <Eigen/Dense>
#include <string>
#include <vector>

#include "core/mixture.h"
#include "core/model.h"

namespace benchfix {

constexpr int kPatch = patchclass::model::kPatchSide;
constexpr int kD = patchclass::model::kD;  // 49
constexpr int kQ = patchclass::model::kQ;  // floor(49 * 0.5)
constexpr int kK = patchclass::model::kK;

// A height x width gray image, row-major doubles on 0..255: four quadrants of
// flat areas, texture, straight and curved edges, and a smooth ramp, plus
// Gaussian noise of standard deviation `sigma`. Fixed seed: the same size
// always gives the same image.
std::vector<double> make_image(int height, int width, double sigma = 10.0,
                               unsigned seed = 20240611u);

// Column-major copy of a row-major buffer, as classify builds it.
Eigen::MatrixXd to_matrix(const std::vector<double> &img, int height, int width);

// The mixture the EM benchmarks start from. read_config's built-in mixture
// when the tables are filled in; otherwise (tables still all zero) a
// generated mixture of the same shapes - loading matrices 49 x 24 (x18),
// 49 x 48 and 49 x 1, level-dominated like the trained ones - so the EM
// steps run through exactly the same calls and matrix sizes.
struct Mixture {
  Eigen::VectorXd prior[1];
  Eigen::VectorXd mu[kK];
  Eigen::MatrixXd W[kK];
  bool builtin = false;  // true: read_config's mixture from the built-in tables
};
void load_mixture(Mixture &m);
void copy_mixture(const Mixture &from, Mixture &to);
// The same mixture as the engine's owning type.
patchclass::Mixture owned_mixture(const Mixture &m);

// Sum of n_k over the components: 18 * 24 + 48 + 1 = 481 for the built-in shapes.
int total_factors(const Mixture &m);

// FLOPs of one expectation step on R x C patches (D = 49, Σn_k = 481):
// per patch and component, proj = Ut_k (n_k x D) · (x - mu_k) is 2 n_k D, so
// 2 D Σn_k = 47 138 per patch; the O(D) sums per component (about 11 % more)
// and the K eigen decompositions are not counted.
double estep_flops(long long patches, int sum_factors);
// FLOPs of one maximisation step: per patch and component T = W_kᵀ Xc
// (2 n_k D) and P = Xc U (2 D n_k), plus X Γᵀ (2 D K) per patch:
// 4 D Σn_k + 2 D K = 96 236 per patch. Centring, the critical-section sums
// and the n_k x n_k solves are not counted.
double mstep_flops(long long patches, int sum_factors);

// Double-precision GEMM rate of this machine on `threads` threads, in
// GFLOP/s: `threads` independent n x n products C = A B, one per thread in
// one OpenMP region (Eigen's own threading is off), best of `reps` timed
// rounds after one warm-up round. Measured afresh on every call, so that a
// step and its reference rate are taken close together in time and see the
// same load from the rest of the machine.
double gemm_rate(int threads, int n = 1024, int reps = 3);

// Thread count used for "all": the OpenMP default team size at start-up
// (OMP_NUM_THREADS or the number of processors).
int all_threads();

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

// A field of /proc/self/status in kB ("VmHWM", "VmRSS"), or -1.
long long proc_status_kib(const char *field);
// Resets the peak RSS (VmHWM) to the current RSS; false when the kernel
// refuses (then VmHWM keeps the earlier peak).
bool reset_peak_rss();

}  // namespace benchfix
