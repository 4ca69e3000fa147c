// bench_em.cpp: the EM steps and whole EM iterations on a 512 x 512 image
// (506 x 506 patches) against the machine's matrix-product rate, OpenBLAS
// dgemm at 4000², on the same thread counts in the same process.
//
// BM_Dgemm             the yardstick: one 4000³ dgemm on T OpenBLAS threads
//                      (counters GFLOP/s, openblas_threads = the count in effect)
// BM_EigenGemm         an extra row: T independent 1024³ Eigen products, one
//                      per OpenMP thread, at the vector width this build was
//                      compiled for (not a reference)
// BM_Expectation       calc_responsibilities on the prebuilt patch grid
// BM_Maximisation      update_PPCA on the prebuilt grid and responsibilities
// BM_Iteration         one expectation plus one maximisation step
// Counters of the EM rows: GFLOP (the fixed unit of work, fixtures.h),
// GFLOP/s, dgemm_GFLOP/s (the best dgemm rate seen so far in this process on
// T threads) and frac_dgemm; scripts/bench.sh recomputes the fractions against
// the best dgemm row of the whole run.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <vector>

#include "bench_rates.h"
#include "blas_yardstick.h"
#include "fixtures.h"
#include "mixture/mixture.h"
#include "core/grid.h"
#include "pipeline/patch_grid.h"

using namespace benchfix;

namespace {

constexpr int kSide = 512;
constexpr double kSigma = 10.0;

// 512 x 512 image cut into its patch grid, the starting mixture, and the
// responsibilities of one expectation step on it (the M-step's input).
struct EmState {
  int R = 0, C = 0;
  patchclass::GridOwner grid, resp;
  Eigen::MatrixXi labels;
  patchclass::Mixture start;  // never modified
  patchclass::Mixture work;   // the M-step benchmarks overwrite this copy
  EmState() {
    const std::vector<double> img = make_image(kSide, kSide);
    const Eigen::MatrixXd m = to_matrix(img, kSide, kSide);
    SilenceStdout quiet;
    R = num_patches(kSide, kPatch, kPatch - 1);
    C = num_patches(kSide, kPatch, kPatch - 1);
    grid.rows = resp.rows = R;
    grid.grid = image2patches(m, kSide, kSide, kPatch - 1, kPatch);
    start = load_mixture();
    work = start;
    labels.resize(R, C);
    expectation(start);
  }
  // calc_responsibilities of `mix` on the grid into resp and labels.
  void expectation(patchclass::Mixture &mix) {
    calc_responsibilities(grid.grid, mix.W_array(), mix.mu_array(), mix.prior_array(), R, C, kD,
                          kQ, kSigma, resp.grid, labels);
  }
  // update_PPCA of `mix` in place from the grid and resp.
  void maximisation(patchclass::Mixture &mix) {
    update_PPCA(grid.grid, resp.grid, mix.prior_array(), kK, R, C, kSigma, mix.mu_array(),
                mix.W_array());
  }
  long long patches() const { return static_cast<long long>(R) * C; }
};

EmState &em_state() {
  static EmState s;
  return s;
}

void BM_Dgemm(benchmark::State &state) {
  const int T = static_cast<int>(state.range(0));
  constexpr int n = 4000;
  double best = 0.0;
  int used = 0;
  for (auto _ : state) {
    const double rate = dgemm_rate(T, n, 2, &used);
    if (rate <= 0.0) {
      state.SkipWithError("dgemm gave a wrong product");
      break;
    }
    state.SetIterationTime(2.0 * n * static_cast<double>(n) * n / rate / 1e9);
    if (rate > best) best = rate;
  }
  state.counters["GFLOP/s"] = best;
  state.counters["best_GFLOP/s"] = best;
  state.counters["threads"] = T;
  state.counters["openblas_threads"] = used;
}
BENCHMARK(BM_Dgemm)->Apply(thread_args)->UseManualTime()->MinTime(0.1)
    ->Unit(benchmark::kMillisecond);

void BM_EigenGemm(benchmark::State &state) {
  const int T = static_cast<int>(state.range(0));
  constexpr int n = 1024;
  std::vector<Eigen::MatrixXd> A(T), B(T), Cm(T);
#pragma omp parallel num_threads(T)
  {
    const int t = omp_get_thread_num();
    A[t] = Eigen::MatrixXd::Constant(n, n, 1.0 / n);
    B[t] = Eigen::MatrixXd::Constant(n, n, 0.5);
    Cm[t] = Eigen::MatrixXd::Zero(n, n);
  }
  double best = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(T)
    {
      const int t = omp_get_thread_num();
      Cm[t].noalias() = A[t] * B[t];
    }
    const double s = seconds_since(t0);
    state.SetIterationTime(s);
    best = std::min(best, s);
    benchmark::DoNotOptimize(Cm[0].data());
  }
  state.counters["best_GFLOP/s"] = T * 2.0 * n * static_cast<double>(n) * n / best / 1e9;
  state.counters["threads"] = T;
}
BENCHMARK(BM_EigenGemm)->Apply(thread_args)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

void BM_Expectation(benchmark::State &state) {
  const int T = static_cast<int>(state.range(0));
  EmState &s = em_state();
  omp_set_num_threads(T);
  double total = 0.0;
  long long rounds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    s.expectation(s.start);
    const double sec = seconds_since(t0);
    state.SetIterationTime(sec);
    total += sec;
    ++rounds;
  }
  set_rate_counters(state, estep_flops(s.patches()), total, rounds, T);
}
BENCHMARK(BM_Expectation)->Apply(thread_args)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Maximisation(benchmark::State &state) {
  const int T = static_cast<int>(state.range(0));
  EmState &s = em_state();
  omp_set_num_threads(T);
  double total = 0.0;
  long long rounds = 0;
  for (auto _ : state) {
    // Every round starts from the same mixture; the copy is not timed.
    s.work = s.start;
    const auto t0 = std::chrono::steady_clock::now();
    s.maximisation(s.work);
    const double sec = seconds_since(t0);
    state.SetIterationTime(sec);
    total += sec;
    ++rounds;
  }
  set_rate_counters(state, mstep_flops(s.patches()), total, rounds, T);
}
BENCHMARK(BM_Maximisation)->Apply(thread_args)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One whole iteration of the grid-based path: expectation then maximisation
// from the same starting mixture every round (the patch grid is prebuilt).
void BM_Iteration(benchmark::State &state) {
  const int T = static_cast<int>(state.range(0));
  EmState &s = em_state();
  omp_set_num_threads(T);
  double total = 0.0;
  long long rounds = 0;
  for (auto _ : state) {
    s.work = s.start;
    const auto t0 = std::chrono::steady_clock::now();
    s.expectation(s.work);
    s.maximisation(s.work);
    const double sec = seconds_since(t0);
    state.SetIterationTime(sec);
    total += sec;
    ++rounds;
  }
  set_rate_counters(state, iteration_flops(s.patches()), total, rounds, T);
}
BENCHMARK(BM_Iteration)->Apply(thread_args)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
