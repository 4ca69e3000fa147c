// bench_em.cpp: the two EM steps on a 512 x 512 image (506 x 506 patches)
// against the machine's dense matrix-product rate on the same thread count.
//
// Counters of BM_Expectation and BM_Maximisation:
//   GFLOP      FLOPs of one step by the counts in fixtures.h (E: 2 D Σn_k,
//              M: 4 D Σn_k + 2 D K per patch), in 10⁹
//   GFLOP/s    achieved rate
//   gemm_GFLOP/s  the machine rate on the same threads, measured right after
//              the step's rounds (gemm_rate in fixtures.h)
//   frac_gemm  achieved / machine rate
// BM_EngineIteration is one iteration of the streaming engine (one pass with
// the statistics, then the maximisation step), counted at the reference
// path's FLOPs for one E and one M step (the unit of work of these figures;
// the engine itself does about two thirds of it).
// BM_Gemm reports the machine rate on its own: T independent 1024³
// products, one per thread. BM_GemmEStepShape and BM_GemmMStepShape run only the matrix
// products that a step over whole patch rows would need (E: one
// (Σn_k = 481) x 49 by 49 x C product per row; M: per row and component
// W_kᵀ Xc and Xc U), the ceiling for a step organised as row-wise GEMMs.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <vector>

#include "fixtures.h"
#include "core/gemm.h"
#include "mixture/mixture.h"
#include "mixture/ppca_update.h"
#include "pipeline/em_engine.h"
#include "pipeline/patch_grid.h"

using namespace benchfix;

namespace {

constexpr int kSide = 512;
constexpr double kSigma = 10.0;

// 512 x 512 image cut into its patch grid, the starting mixture, and the
// responsibilities of one expectation step on it (the M-step's input).
struct EmState {
  int R = 0, C = 0;
  Eigen::VectorXd **grid = nullptr;
  Eigen::VectorXd **resp = nullptr;
  Eigen::MatrixXi labels;
  Mixture start;  // never modified
  Mixture work;   // the M-step benchmark overwrites this copy
  EmState() {
    const std::vector<double> img = make_image(kSide, kSide);
    const Eigen::MatrixXd m = to_matrix(img, kSide, kSide);
    SilenceStdout quiet;
    R = num_patches(kSide, kPatch, kPatch - 1);
    C = num_patches(kSide, kPatch, kPatch - 1);
    grid = image2patches(m, kSide, kSide, kPatch - 1, kPatch);
    load_mixture(start);
    labels.resize(R, C);
    calc_responsibilities(grid, start.W, start.mu, start.prior, R, C, kD, kQ, kSigma, resp,
                          labels);
  }
  ~EmState() {
    free_grid(resp, R);
    free_grid(grid, R);
  }
};

EmState &em_state() {
  static EmState s;
  return s;
}

void thread_args(benchmark::internal::Benchmark *b) {
  b->ArgName("threads");
  std::vector<int> done;
  for (int t : {1, 2, 4, all_threads()}) {
    bool seen = false;
    for (int d : done) seen = seen || d == t;
    if (!seen) b->Arg(t);
    done.push_back(t);
  }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Rate counters shared by the two EM step benchmarks.
void set_rate_counters(benchmark::State &state, double flops_per_step, double seconds,
                       long long steps, int threads) {
  const double rate = steps > 0 ? flops_per_step * steps / seconds / 1e9 : 0.0;
  const double machine = gemm_rate(threads);
  state.counters["GFLOP"] = flops_per_step / 1e9;
  state.counters["GFLOP/s"] = rate;
  state.counters["gemm_GFLOP/s"] = machine;
  state.counters["frac_gemm"] = rate / machine;
  state.counters["threads"] = threads;
}

void BM_Gemm(benchmark::State &state) {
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
  double total = 0.0, best = 1e300;
  long long steps = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(T)
    {
      const int t = omp_get_thread_num();
      Cm[t].noalias() = A[t] * B[t];
    }
    const double s = seconds_since(t0);
    state.SetIterationTime(s);
    total += s;
    best = std::min(best, s);
    ++steps;
    benchmark::DoNotOptimize(Cm[0].data());
  }
  const double flops = T * 2.0 * n * static_cast<double>(n) * n;
  state.counters["GFLOP/s"] = flops * steps / total / 1e9;
  state.counters["best_GFLOP/s"] = flops / best / 1e9;
  state.counters["threads"] = T;
}
BENCHMARK(BM_Gemm)->Apply(thread_args)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

void BM_GemmEStepShape(benchmark::State &state) {
  const int T = static_cast<int>(state.range(0));
  EmState &s = em_state();
  const int rows = total_factors(s.start);
  // All components' principal directions stacked: Σn_k x D, times one patch row.
  const Eigen::MatrixXd Ut = Eigen::MatrixXd::Constant(rows, kD, 0.01);
  double total = 0.0;
  long long steps = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(T)
    {
      Eigen::MatrixXd X = Eigen::MatrixXd::Constant(kD, s.C, 1.0), Y(rows, s.C);
#pragma omp for schedule(static)
      for (int i = 0; i < s.R; ++i) {
        Y.noalias() = Ut * X;
        benchmark::DoNotOptimize(Y.data());
      }
    }
    const double sec = seconds_since(t0);
    state.SetIterationTime(sec);
    total += sec;
    ++steps;
  }
  set_rate_counters(state, estep_flops(static_cast<long long>(s.R) * s.C, rows), total, steps,
                    T);
}
BENCHMARK(BM_GemmEStepShape)->Apply(thread_args)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_GemmMStepShape(benchmark::State &state) {
  const int T = static_cast<int>(state.range(0));
  EmState &s = em_state();
  double total = 0.0;
  long long steps = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(T)
    {
      const Eigen::MatrixXd Xc = Eigen::MatrixXd::Constant(kD, s.C, 1.0);
      Eigen::MatrixXd Tm, P;
#pragma omp for schedule(static)
      for (int i = 0; i < s.R; ++i) {
        for (int k = 0; k < kK; ++k) {
          const Eigen::MatrixXd &W = s.start.W[k];
          Tm.noalias() = W.transpose() * Xc;    // n_k x C
          P.noalias() = Xc * Tm.transpose();    // D x n_k
          benchmark::DoNotOptimize(P.data());
        }
      }
    }
    const double sec = seconds_since(t0);
    state.SetIterationTime(sec);
    total += sec;
    ++steps;
  }
  // Only the two per-component products: 4 D Σn_k per patch.
  const double flops = static_cast<double>(s.R) * s.C * 4.0 * kD * total_factors(s.start);
  set_rate_counters(state, flops, total, steps, T);
}
BENCHMARK(BM_GemmMStepShape)->Apply(thread_args)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Expectation(benchmark::State &state) {
  const int T = static_cast<int>(state.range(0));
  EmState &s = em_state();
  omp_set_num_threads(T);
  double total = 0.0;
  long long steps = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    calc_responsibilities(s.grid, s.start.W, s.start.mu, s.start.prior, s.R, s.C, kD, kQ, kSigma,
                          s.resp, s.labels);
    const double sec = seconds_since(t0);
    state.SetIterationTime(sec);
    total += sec;
    ++steps;
  }
  set_rate_counters(state, estep_flops(static_cast<long long>(s.R) * s.C, total_factors(s.start)),
                    total, steps, T);
}
BENCHMARK(BM_Expectation)->Apply(thread_args)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Maximisation(benchmark::State &state) {
  const int T = static_cast<int>(state.range(0));
  EmState &s = em_state();
  omp_set_num_threads(T);
  double total = 0.0;
  long long steps = 0;
  for (auto _ : state) {
    // Every round starts from the same mixture; the copy is not timed.
    copy_mixture(s.start, s.work);
    Eigen::VectorXd *mu = s.work.mu;
    Eigen::MatrixXd *W = s.work.W;
    const auto t0 = std::chrono::steady_clock::now();
    update_PPCA(s.grid, s.resp, s.work.prior, kK, s.R, s.C, kSigma, mu, W);
    const double sec = seconds_since(t0);
    state.SetIterationTime(sec);
    total += sec;
    ++steps;
  }
  set_rate_counters(state, mstep_flops(static_cast<long long>(s.R) * s.C, total_factors(s.start)),
                    total, steps, T);
}
BENCHMARK(BM_Maximisation)->Apply(thread_args)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_EngineIteration(benchmark::State &state) {
  const int T = static_cast<int>(state.range(0));
  EmState &s = em_state();
  omp_set_num_threads(T);
  const std::vector<double> img = make_image(kSide, kSide);
  const patchclass::ImageView view = patchclass::ImageView::row_major(img.data(), kSide, kSide);
  const patchclass::Mixture start = owned_mixture(s.start);
  double total = 0.0;
  long long steps = 0;
  for (auto _ : state) {
    patchclass::Mixture mixture = start;  // every round from the same mixture; not timed
    const auto t0 = std::chrono::steady_clock::now();
    patchclass::Statistics stats;
    patchclass::expectation_pass(view, mixture, kSigma, {}, nullptr, &stats, nullptr);
    em::maximise(mixture, stats, kSigma);
    const double sec = seconds_since(t0);
    state.SetIterationTime(sec);
    total += sec;
    ++steps;
  }
  const long long patches = static_cast<long long>(s.R) * s.C;
  set_rate_counters(state,
                    estep_flops(patches, total_factors(s.start)) +
                        mstep_flops(patches, total_factors(s.start)),
                    total, steps, T);
  state.SetLabel(patchclass::blas_description());
}
BENCHMARK(BM_EngineIteration)->Apply(thread_args)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
