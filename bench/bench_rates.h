// bench_rates.h: the thread counts every EM benchmark runs on, the rate
// counters they report against the dgemm yardstick, and the round timer.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace benchfix {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Registers the "threads" argument 1, 2, 4 and all (without repeats).
void thread_args(benchmark::internal::Benchmark *b);

// Counters of an EM benchmark that did `rounds` rounds of `flops_per_round`
// FLOPs (the fixed unit of work) in `seconds`: GFLOP, GFLOP/s,
// dgemm_GFLOP/s (machine_rate on the same threads), frac_dgemm, threads.
void set_rate_counters(benchmark::State &state, double flops_per_round, double seconds,
                       long long rounds, int threads);

}  // namespace benchfix
