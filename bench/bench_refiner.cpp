// bench_refiner.cpp: the learned refiner (the built-in network) on a
// 1024 x 1024 picture, against OpenBLAS sgemm in the same process.
//
// Counters: GFLOP/s of the network's own work (2 x multiply-adds per pixel x
// pixels; the rows a band recomputes in its halo are not counted, so they
// show as lost rate), sgemm_GFLOP/s the rate of the products the refiner is
// made of, with more columns (40 x 4096 x 360: the middle layers' 40 x 360
// weights by 4096 columns where the refiner's own products have at most
// 524, so a rate at least as high as they can reach; every thread running
// its own on one BLAS thread,
// best of three rounds) and frac_sgemm the ratio of the two.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "bench_rates.h"
#include "core/gemm.h"
#include "pipeline/refiner.h"

using namespace benchfix;

namespace {

constexpr int kSide = 1024;

// GFLOP/s of `threads` threads each running its own sgemm of a middle
// layer's weights by a row of 4096 columns (40 x 4096 x 360).
double sgemm_rate(int threads) {
  const int M = 40, N = 4096, K = 360, reps = 50;
  const patchclass::BlasOneThread one_thread;
  double best = 0.0;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(threads)
    {
      std::vector<float> A(static_cast<size_t>(M) * K, 0.01f), B(static_cast<size_t>(K) * N, 0.02f),
          C(static_cast<size_t>(M) * N);
      for (int i = 0; i < reps; ++i)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, M, N, K, 1.0f, A.data(), K,
                    B.data(), N, 0.0f, C.data(), N);
    }
    best = std::max(best, 2.0 * M * N * K * reps * threads / seconds_since(t0) / 1e9);
  }
  return best;
}

void BM_Refine(benchmark::State &state) {
  const int T = static_cast<int>(state.range(0));
  omp_set_num_threads(T);
  const patchclass::RefinerNet &net = patchclass::builtin_refiner();
  double macs = 0.0;
  for (const patchclass::RefinerLayer &l : net.layers) macs += 9.0 * l.in * l.out;
  std::mt19937 gen(1);
  std::uniform_real_distribution<double> level(0.0, 255.0);
  std::vector<double> y(static_cast<size_t>(kSide) * kSide), x(y.size());
  for (size_t p = 0; p < y.size(); ++p) {
    x[p] = level(gen);
    y[p] = x[p] + level(gen) / 8.0;
  }
  double total = 0.0;
  long long rounds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<double> out = patchclass::refine(y.data(), x.data(), kSide, kSide, 20.0, net, {});
    const double sec = seconds_since(t0);
    benchmark::DoNotOptimize(out.data());
    state.SetIterationTime(sec);
    total += sec;
    ++rounds;
  }
  const double rate = rounds > 0 ? 2.0 * macs * kSide * kSide * rounds / total / 1e9 : 0.0;
  const double machine = sgemm_rate(T);
  state.counters["GFLOP/s"] = rate;
  state.counters["sgemm_GFLOP/s"] = machine;
  state.counters["frac_sgemm"] = machine > 0.0 ? rate / machine : 0.0;
  state.counters["threads"] = T;
}
BENCHMARK(BM_Refine)->Apply(thread_args)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
