// gemm.cpp: the products of gemm.h on OpenBLAS, or on Eigen's own product
// when the library is built with PATCHCLASS_GEMM_EIGEN (for comparison) or
// the OpenBLAS loaded is its sequential build (see blas_thread_safe).
#include "core/gemm.h"

#include <mutex>
#include <string>

#ifndef PATCHCLASS_GEMM_EIGEN
#include <cblas.h>
#include <dlfcn.h>

#include <cstdlib>
#endif

namespace patchclass {

namespace {

void eigen_gemm(bool transpose_a, const ConstMatrixRef &A, bool transpose_b,
                const ConstMatrixRef &B, double beta, MatrixRef C) {
  Eigen::MatrixXd P(C.rows(), C.cols());
  if (transpose_a && transpose_b) P.noalias() = A.transpose() * B.transpose();
  else if (transpose_a) P.noalias() = A.transpose() * B;
  else if (transpose_b) P.noalias() = A * B.transpose();
  else P.noalias() = A * B;
  if (beta == 0.0) C = P;
  else C = beta * C + P;
}

// The lower triangle of A A^T.
void eigen_syrk(const ConstMatrixRef &A, MatrixRef C) {
  C.setZero();
  C.selfadjointView<Eigen::Lower>().rankUpdate(A);
}

#ifndef PATCHCLASS_GEMM_EIGEN
// The OpenBLAS build loaded: openblas_get_parallel() is 0 for the sequential
// build, 1 for the pthreads one, 2 for the OpenMP one.
//
// Only the pthreads build has a thread pool of its own, which a pass switches
// off (BlasOneThread) and the command-line program ends (end_blas_pool). The
// OpenMP build runs a call made inside a parallel region on the calling
// thread by itself, and there the count is OpenMP's: openblas_set_num_threads
// (1) would shrink the pass's own team to one thread.
//
// The sequential build shares its work buffers between calls unless it was
// built with USE_LOCKING, which cannot be seen from outside. Called from
// several of the passes' threads at once, Debian's libopenblas0-serial
// returned wrong products: a flat picture of 37 came back with errors of 31
// gray levels. With that build every product runs on Eigen instead (on any
// thread count, so that results do not depend on it).
enum class BlasBuild { sequential, pthreads, openmp };
BlasBuild blas_build() {
  static const BlasBuild build = [] {
    switch (openblas_get_parallel()) {
      case 0: return BlasBuild::sequential;
      case 1: return BlasBuild::pthreads;
      default: return BlasBuild::openmp;
    }
  }();
  return build;
}
bool blas_thread_safe() { return blas_build() != BlasBuild::sequential; }
#endif

}  // namespace

void gemm(bool transpose_a, const ConstMatrixRef &A, bool transpose_b, const ConstMatrixRef &B,
          double beta, MatrixRef C) {
  const Eigen::Index m = C.rows(), n = C.cols();
  const Eigen::Index k = transpose_a ? A.rows() : A.cols();
  if (m == 0 || n == 0) return;
#ifdef PATCHCLASS_GEMM_EIGEN
  (void)k;
  eigen_gemm(transpose_a, A, transpose_b, B, beta, C);
#else
  if (!blas_thread_safe()) {
    eigen_gemm(transpose_a, A, transpose_b, B, beta, C);
    return;
  }
  if (k == 0) {
    if (beta == 0.0) C.setZero();
    else C *= beta;
    return;
  }
  cblas_dgemm(CblasColMajor, transpose_a ? CblasTrans : CblasNoTrans,
              transpose_b ? CblasTrans : CblasNoTrans, static_cast<blasint>(m),
              static_cast<blasint>(n), static_cast<blasint>(k), 1.0, A.data(),
              static_cast<blasint>(A.outerStride()), B.data(),
              static_cast<blasint>(B.outerStride()), beta, C.data(),
              static_cast<blasint>(C.outerStride()));
#endif
}

void gemm_f32_rows(int m, int n, int k, const float *A, const float *B, float *C, int ldc) {
  if (m == 0 || n == 0) return;
#ifndef PATCHCLASS_GEMM_EIGEN
  if (blas_build() == BlasBuild::pthreads) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, A, k, B, n, 0.0f, C,
                ldc);
    return;
  }
#endif
  using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::Map<const RowMajor> a(A, m, k), b(B, k, n);
  Eigen::Map<RowMajor, 0, Eigen::OuterStride<>> c(C, m, n, Eigen::OuterStride<>(ldc));
  c.noalias() = a * b;
}

void syrk(const ConstMatrixRef &A, MatrixRef C) {
  const Eigen::Index m = A.rows(), k = A.cols();
  if (m == 0) return;
  if (k == 0) {
    C.setZero();
    return;
  }
#ifdef PATCHCLASS_GEMM_EIGEN
  eigen_syrk(A, C);
#else
  if (!blas_thread_safe())
    eigen_syrk(A, C);
  else
    cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, static_cast<blasint>(m),
                static_cast<blasint>(k), 1.0, A.data(), static_cast<blasint>(A.outerStride()),
                0.0, C.data(), static_cast<blasint>(C.outerStride()));
#endif
  // Mirror the lower triangle into the upper one.
  for (Eigen::Index j = 1; j < m; ++j)
    for (Eigen::Index i = 0; i < j; ++i) C(i, j) = C(j, i);
}

#ifdef PATCHCLASS_GEMM_EIGEN
BlasOneThread::BlasOneThread() {}
BlasOneThread::~BlasOneThread() {}
void end_blas_pool() {}
const char *blas_description() { return "Eigen (built-in product)"; }
#else
// Passes may run on several host threads at once: the first to enter saves
// the setting and switches to one thread, the last to leave restores it,
// unless the count is no longer the one set here (the host set its own
// meanwhile, which it keeps).
namespace {
std::mutex blas_mutex;
int blas_users = 0;
int blas_saved = 1;

bool blas_has_own_pool() { return blas_build() == BlasBuild::pthreads; }
}  // namespace

BlasOneThread::BlasOneThread() {
  if (!blas_has_own_pool()) return;
  std::lock_guard<std::mutex> lock(blas_mutex);
  if (blas_users++ == 0) {
    blas_saved = openblas_get_num_threads();
    if (blas_saved != 1) openblas_set_num_threads(1);
  }
}
BlasOneThread::~BlasOneThread() {
  if (!blas_has_own_pool()) return;
  std::lock_guard<std::mutex> lock(blas_mutex);
  if (--blas_users == 0 && blas_saved != 1 && openblas_get_num_threads() == 1)
    openblas_set_num_threads(blas_saved);
}
void end_blas_pool() {
  // A thread count the user chose is theirs to keep.
  if (std::getenv("OPENBLAS_NUM_THREADS") != nullptr || std::getenv("GOTO_NUM_THREADS") != nullptr)
    return;
  if (!blas_has_own_pool() || openblas_get_num_threads() <= 1) return;
  // Not in OpenBLAS's public header; looked up so that a build without it
  // just keeps its pool.
  using Shutdown = int (*)();
  const auto shutdown = reinterpret_cast<Shutdown>(dlsym(RTLD_DEFAULT, "blas_thread_shutdown_"));
  if (shutdown == nullptr) return;
  // One thread first, so that nothing starts the pool again; then its
  // threads are told to end and joined, as OpenBLAS does before a fork.
  openblas_set_num_threads(1);
  shutdown();
}
const char *blas_description() {
  static const std::string text =
      std::string(openblas_get_config()) + " (core " + openblas_get_corename() + ", " +
      std::to_string(openblas_get_num_threads()) + " threads)" +
      (blas_thread_safe() ? "" : "; a sequential build, so the products run on Eigen");
  return text.c_str();
}
#endif

}  // namespace patchclass
