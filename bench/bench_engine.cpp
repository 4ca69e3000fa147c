// bench_engine.cpp: one whole EM iteration of the streaming engine on the
// 512 x 512 benchmark image, through the public C interface: one pass over
// every patch position (densities, responsibilities, labels and the summable
// statistics, patchclass_tile_statistics), then the maximisation step from
// those statistics (patchclass_maximise). Every round starts from the
// built-in mixture. Counters as in bench_em.cpp, charged the same 36.71 GFLOP
// per iteration as the grid-based path.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <memory>
#include <vector>

#include "bench_rates.h"
#include "fixtures.h"
#include "patchclass.h"

using namespace benchfix;

namespace {

constexpr int kSide = 512;
constexpr double kSigma = 10.0;

void BM_EngineIteration(benchmark::State &state) {
  const int T = static_cast<int>(state.range(0));
  omp_set_num_threads(T);
  const std::vector<double> img = make_image(kSide, kSide);
  const int R = kSide - kPatch + 1, C = R;
  auto start = std::make_unique<patchclass_mixture>();
  auto work = std::make_unique<patchclass_mixture>();
  auto stats = std::make_unique<patchclass_statistics>();
  std::vector<int> labels(static_cast<size_t>(R) * C);
  if (patchclass_mixture_builtin(start.get()) != 0) {
    state.SkipWithError(patchclass_last_error());
    return;
  }
  double total = 0.0;
  long long rounds = 0;
  for (auto _ : state) {
    *work = *start;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = patchclass_tile_statistics(work.get(), img.data(), kSide, kSide, kSigma,
                                              stats.get(), labels.data());
    const int rm = rc == 0 ? patchclass_maximise(work.get(), stats.get(), kSigma) : -1;
    const double sec =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rm != 0) {
      state.SkipWithError(patchclass_last_error());
      break;
    }
    state.SetIterationTime(sec);
    total += sec;
    ++rounds;
  }
  set_rate_counters(state, iteration_flops(static_cast<long long>(R) * C),
                    total, rounds, T);
}
BENCHMARK(BM_EngineIteration)->Apply(thread_args)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
