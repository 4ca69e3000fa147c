// blas_yardstick.cpp: OpenBLAS dgemm at 4000² as the machine's rate.
#include "blas_yardstick.h"

#include <cblas.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

extern char **environ;

namespace benchfix {

namespace {

std::mutex g_mutex;
std::map<int, double> g_best;  // threads -> best GFLOP/s seen

}  // namespace

BlasInfo blas_info() {
  BlasInfo info;
  info.config = openblas_get_config();
  info.corename = openblas_get_corename();
  switch (openblas_get_parallel()) {
    case 0: info.parallel = "sequential"; break;
    case 1: info.parallel = "pthread"; break;
    case 2: info.parallel = "openmp"; break;
    default: info.parallel = "unknown"; break;
  }
  info.max_threads = openblas_get_num_threads();
  info.procs = openblas_get_num_procs();
  for (char **e = environ; e && *e; ++e) {
    const std::string kv = *e;
    if (kv.rfind("OPENBLAS_", 0) == 0 || kv.rfind("GOTO_", 0) == 0) {
      if (!info.env.empty()) info.env += " ";
      info.env += kv;
    }
  }
  if (info.env.empty()) info.env = "none";
  return info;
}

double dgemm_rate(int threads, int n, int reps, int *threads_used) {
  const int before = openblas_get_num_threads();
  openblas_set_num_threads(threads);
  if (threads_used) *threads_used = openblas_get_num_threads();
  const size_t nn = static_cast<size_t>(n) * n;
  // A, B, C: n x n, column-major; values that keep every product finite.
  std::vector<double> A(nn, 1.0 / n), B(nn, 0.5), C(nn, 0.0);
  double best = 1e300;
  for (int rep = 0; rep <= reps; ++rep) {  // round 0 is the warm-up
    const auto t0 = std::chrono::steady_clock::now();
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0, A.data(), n, B.data(), n,
                0.0, C.data(), n);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rep > 0 && s < best) best = s;
  }
  openblas_set_num_threads(before);
  // C = A B with A = 1/n, B = 0.5: every element is 0.5; a wrong call shows.
  if (!(C[0] > 0.49 && C[0] < 0.51 && C[nn - 1] > 0.49 && C[nn - 1] < 0.51)) return 0.0;
  const double rate = 2.0 * n * static_cast<double>(n) * n / best / 1e9;
  if (n == 4000) note_machine_rate(threads, rate);
  return rate;
}

void note_machine_rate(int threads, double gflops) {
  std::lock_guard<std::mutex> lock(g_mutex);
  double &b = g_best[threads];
  if (gflops > b) b = gflops;
}

double machine_rate(int threads) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_best.find(threads);
    if (it != g_best.end() && it->second > 0.0) return it->second;
  }
  return dgemm_rate(threads);
}

}  // namespace benchfix
