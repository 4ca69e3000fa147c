// bench_classify.cpp: classify end to end on the generated 512 x 512 image
// (flat areas, texture, edges, noise σ = 10) with N = 1 and N = 5 EM
// iterations on 1, 2, 4 and all threads. The PNG files go to a scratch
// folder; the INFO lines to /dev/null (see bench_main.cpp).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <vector>

#include "classify.h"
#include "fixtures.h"

using namespace benchfix;

namespace {

void classify_args(benchmark::internal::Benchmark *b) {
  b->ArgNames({"iterations", "threads"});
  for (int n : {1, 5})
    for (int t : thread_counts()) b->Args({n, t});
}

void BM_Classify(benchmark::State &state) {
  constexpr int side = 512;
  const int N = static_cast<int>(state.range(0));
  const int T = static_cast<int>(state.range(1));
  const std::vector<double> img = make_image(side, side);
  ScratchDir dir;
  omp_set_num_threads(T);
  double total = 0.0;
  long long rounds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    int *labels = classify(img.data(), side, side, kPatch, N, 10.0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (labels == nullptr) {
      state.SkipWithError(classify_last_error());
      break;
    }
    benchmark::DoNotOptimize(labels[0]);
    classify_free(labels);
    state.SetIterationTime(s);
    total += s;
    ++rounds;
  }
  const double patches = static_cast<double>(side - kPatch + 1) * (side - kPatch + 1);
  state.counters["seconds"] = rounds > 0 ? total / rounds : 0.0;
  state.counters["us_per_patch"] = rounds > 0 ? total / rounds / patches * 1e6 : 0.0;
  state.counters["threads"] = T;
}
BENCHMARK(BM_Classify)->Apply(classify_args)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
