// gemm.h: the dense matrix products of the EM engine, C = beta C + A' B'
// (A' = A or A^T, B' = B or B^T), on column-major double blocks.
//
// The products go through OpenBLAS, which picks its kernels for the CPU at
// run time (the vector width of the machine it runs on, without building
// for it). They are called from inside the library's own OpenMP blocks, so
// each call must run on the calling thread alone: BlasOneThread switches
// OpenBLAS (process-wide) to one thread for a pass and restores the previous
// setting after it (counted across host threads that run passes at once),
// unless the host changed the setting meanwhile. One thread per
// call also keeps every product's rounding independent of the machine's
// thread count. OpenBLAS's sequential build cannot be called from several
// threads at once; with it the products run on Eigen (gemm.cpp).
#pragma once

#include <Eigen/Dense>

namespace patchclass {

using MatrixRef = Eigen::Ref<Eigen::MatrixXd>;
using ConstMatrixRef = Eigen::Ref<const Eigen::MatrixXd>;

// C (m x n) = beta C + op(A) op(B); op(A) is m x k, op(B) is k x n.
void gemm(bool transpose_a, const ConstMatrixRef &A, bool transpose_b, const ConstMatrixRef &B,
          double beta, MatrixRef C);

// C (m x m) = A A^T for A (m x k), both triangles filled: half the work of
// gemm(false, A, true, A, 0, C).
void syrk(const ConstMatrixRef &A, MatrixRef C);

// C (m x n, row stride ldc) = A (m x k) B (k x n), single precision, all
// row-major (the denoiser's refiner). On OpenBLAS only with its pthreads
// build, where BlasOneThread keeps every product on the calling thread;
// otherwise on Eigen. The OpenMP build chooses its threads at each call
// from OpenMP's state: in a team of one thread it split a product over
// several, and their split of the columns changed the last bits with the
// thread count.
void gemm_f32_rows(int m, int n, int k, const float *A, const float *B, float *C, int ldc);

// For its lifetime the BLAS runs every call on the calling thread only.
class BlasOneThread {
 public:
  BlasOneThread();
  ~BlasOneThread();
  BlasOneThread(const BlasOneThread &) = delete;
  BlasOneThread &operator=(const BlasOneThread &) = delete;
};

// For a program whose only BLAS calls are this library's: ends OpenBLAS's
// thread pool (pthreads build), which the library never uses and whose
// threads spin for about 0.1 s after it loads, unless the user set a BLAS
// thread count (OPENBLAS_NUM_THREADS, GOTO_NUM_THREADS). Call first thing in
// main. A host with BLAS calls of its own keeps its pool.
void end_blas_pool();

// The BLAS in use and its configuration, e.g. "OpenBLAS 0.3.21 ... (core
// SkylakeX, 1 thread)", for benchmark reports.
const char *blas_description();

}  // namespace patchclass
