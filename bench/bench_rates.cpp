// bench_rates.cpp: thread counts and rate counters of the EM benchmarks.
#include "bench_rates.h"

#include "blas_yardstick.h"
#include "fixtures.h"

namespace benchfix {

// Registers one run per thread count, then relates the summed time of its rounds to the dgemm
// rate.
void thread_args(benchmark::internal::Benchmark *b) {
  b->ArgName("threads");
  for (int t : thread_counts()) b->Arg(t);
}

void set_rate_counters(benchmark::State &state, double flops_per_round, double seconds,
                       long long rounds, int threads) {
  const double rate = rounds > 0 ? flops_per_round * rounds / seconds / 1e9 : 0.0;
  // Can run a whole dgemm measurement when none is stored, so call this after the timed loop.
  const double machine = machine_rate(threads);
  state.counters["GFLOP"] = flops_per_round / 1e9;
  state.counters["GFLOP/s"] = rate;
  state.counters["dgemm_GFLOP/s"] = machine;
  // The yardstick returns 0 when its product check fails.
  state.counters["frac_dgemm"] = machine > 0.0 ? rate / machine : 0.0;
  state.counters["threads"] = threads;
}

}  // namespace benchfix
