// bench_io.cpp: the patch grid and the PNG writer, in seconds and GB/s.
//   BM_PatchGrid      image2patches of a 512 x 512 image; GB/s counts the
//                     R · C · D doubles written into the grid
//   BM_WritePngGray   write_png_f32 of a 512 x 512 one-channel float buffer
//   BM_WritePngRgb    write_png_f32 of a 506 x 506 three-channel buffer: the
//                     labels of one expectation step on the 512 x 512 image
//                     in 20 colours, the content and size of patchmap.png
//                     GB/s of the PNG writers counts the float input bytes
// Both run on the calling thread only (the library has no parallel region
// in them), so they take no thread argument.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench_rates.h"
#include "core/grid.h"
#include "fixtures.h"
#include "io_png.h"
#include "mixture/mixture.h"
#include "pipeline/patch_grid.h"

using namespace benchfix;

namespace {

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

// The generated image as one float plane (what noisy.png holds).
std::vector<float> gray_buffer(int side) {
  const std::vector<double> img = make_image(side, side);
  return std::vector<float>(img.begin(), img.end());
}

// Red, green and blue planes of the label map of the side x side image after
// one expectation step, one fixed colour per label: compresses like
// patchmap.png, unlike noise.
std::vector<float> label_rgb_buffer(int side) {
  const Eigen::MatrixXd img = to_matrix(make_image(side, side), side, side);
  const int R = num_patches(side, kPatch, kPatch - 1), C = R;
  patchclass::Mixture m = load_mixture();
  Eigen::MatrixXi labels(R, C);
  {
    patchclass::GridOwner grid(R), resp(R);
    SilenceStdout quiet;
    grid.grid = image2patches(img, side, side, kPatch - 1, kPatch);
    calc_responsibilities(grid.grid, m.W_array(), m.mu_array(), m.prior_array(), R, C, kD, kQ,
                          10.0, resp.grid, labels);
  }
  std::vector<float> buf(static_cast<size_t>(R) * C * 3);
  const size_t plane = static_cast<size_t>(R) * C;
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < C; ++j) {
      const int l = labels(i, j);
      const size_t n = static_cast<size_t>(i) * C + j;
      buf[n] = static_cast<float>((l * 53) % 256);
      buf[plane + n] = static_cast<float>((l * 97) % 256);
      buf[2 * plane + n] = static_cast<float>((l * 151) % 256);
    }
  return buf;
}

void write_png_bench(benchmark::State &state, const std::vector<float> &buf, int side,
                     int channels) {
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

void BM_WritePngGray(benchmark::State &state) { write_png_bench(state, gray_buffer(512), 512, 1); }
void BM_WritePngRgb(benchmark::State &state) {
  write_png_bench(state, label_rgb_buffer(512), 506, 3);
}
BENCHMARK(BM_WritePngGray)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePngRgb)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
