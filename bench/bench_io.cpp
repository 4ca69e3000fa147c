// bench_io.cpp: the patch grid and the PNG writer, in seconds and GB/s.
//   BM_PatchGrid      image2patches of a 512 x 512 image; GB/s counts the
//                     R · C · D doubles written into the grid
//   BM_WritePngGray   write_png_f32 of a 512 x 512 one-channel float buffer
//   BM_WritePngRgb    write_png_f32 of a 506 x 506 three-channel buffer (the
//                     size of patchmap.png for a 512 x 512 image)
//                     GB/s of the PNG writers counts the float input bytes
// Both run on the calling thread only (the library has no parallel region
// in them), so they take no thread argument.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "fixtures.h"
#include "io_png.h"
#include "pipeline/patch_grid.h"

using namespace benchfix;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void set_byte_counters(benchmark::State &state, double bytes, double seconds, long long rounds) {
  state.counters["MB"] = bytes / 1e6;
  state.counters["GB/s"] = rounds > 0 ? bytes * rounds / seconds / 1e9 : 0.0;
  state.counters["seconds"] = rounds > 0 ? seconds / rounds : 0.0;
}

void BM_PatchGrid(benchmark::State &state) {
  constexpr int side = 512;
  const Eigen::MatrixXd img = to_matrix(make_image(side, side), side, side);
  const int R = num_patches(side, kPatch, kPatch - 1);
  const int C = num_patches(side, kPatch, kPatch - 1);
  double total = 0.0;
  long long rounds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Eigen::VectorXd **grid = image2patches(img, side, side, kPatch - 1, kPatch);
    const double s = seconds_since(t0);
    benchmark::DoNotOptimize(grid[R - 1][C - 1].data());
    free_grid(grid, R);  // releasing is not timed
    state.SetIterationTime(s);
    total += s;
    ++rounds;
  }
  set_byte_counters(state, static_cast<double>(R) * C * kD * sizeof(double), total, rounds);
}
BENCHMARK(BM_PatchGrid)->UseManualTime()->Unit(benchmark::kMillisecond);

// A planar float buffer of `channels` planes of the generated image's values.
std::vector<float> planar_buffer(int side, int channels) {
  const std::vector<double> img = make_image(side, side);
  std::vector<float> buf(static_cast<size_t>(side) * side * channels);
  for (int c = 0; c < channels; ++c)
    for (size_t n = 0; n < img.size(); ++n)
      buf[c * img.size() + n] = static_cast<float>(img[n] * (1.0 - 0.2 * c));
  return buf;
}

void write_png_bench(benchmark::State &state, int side, int channels) {
  const std::vector<float> buf = planar_buffer(side, channels);
  ScratchDir dir;
  double total = 0.0;
  long long rounds = 0;
  int failures = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = write_png_f32("bench.png", buf.data(), side, side,
                                 static_cast<unsigned char>(channels));
    const double s = seconds_since(t0);
    if (rc != 0) ++failures;
    state.SetIterationTime(s);
    total += s;
    ++rounds;
  }
  if (failures > 0) state.SkipWithError("write_png_f32 returned -1");
  set_byte_counters(state, static_cast<double>(buf.size()) * sizeof(float), total, rounds);
}

void BM_WritePngGray(benchmark::State &state) { write_png_bench(state, 512, 1); }
void BM_WritePngRgb(benchmark::State &state) { write_png_bench(state, 506, 3); }
BENCHMARK(BM_WritePngGray)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePngRgb)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
