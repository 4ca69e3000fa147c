// blas_yardstick.h: the machine's double-precision matrix-product rate as
// measured by OpenBLAS dgemm, and the OpenBLAS build that measured it.
//
// Every EM figure of the benchmarks is reported as a fraction of this rate on
// the same thread count in the same process, so the reference must be the
// fastest product the machine offers and must say how it ran: the kernel
// OpenBLAS picked for this CPU (or that OPENBLAS_CORETYPE forced), its
// threading model and the thread count actually in effect.
#pragma once

#include <string>

namespace benchfix {

struct BlasInfo {
  std::string config;      // openblas_get_config()
  std::string corename;    // openblas_get_corename(): the kernel in use
  std::string parallel;    // "sequential", "pthread" or "openmp"
  int max_threads = 0;     // openblas_get_num_threads() at start-up
  int procs = 0;           // openblas_get_num_procs()
  std::string env;         // OPENBLAS_* variables set in the environment, or "none"
};
BlasInfo blas_info();

// GFLOP/s of one n x n x n dgemm C = A B on `threads` OpenBLAS threads,
// best of `reps` timed rounds after one warm-up round (2 n³ FLOPs each). The
// OpenBLAS thread count is set to `threads` for the measurement and restored
// afterwards; `*threads_used` (if non-NULL) receives the count OpenBLAS
// reported while it ran, so a request it could not honour shows.
double dgemm_rate(int threads, int n = 4000, int reps = 2, int *threads_used = nullptr);

// The best dgemm rate seen so far in this process on `threads` threads,
// measuring once (n = 4000) when there is none yet. Taking the best of all
// measurements makes every fraction reported against it conservative: load
// from the rest of the machine can only lower the reference by chance in
// one measurement, never in all.
double machine_rate(int threads);
// Records a measurement made elsewhere (BM_Dgemm) for machine_rate().
void note_machine_rate(int threads, double gflops);

}  // namespace benchfix
