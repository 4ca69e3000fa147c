// mem_probe.cpp: peak resident-memory growth and wall time of one classify
// call, one image size per process so that no earlier call's heap is reused.
//
//   mem_probe SIDE [ITERATIONS=2] [SIGMA=10]
//
// Generates the SIDE x SIDE test image, then takes the baseline: the library
// is loaded and the caller's image is allocated and written. The peak RSS
// (VmHWM) is reset to the current RSS there when the kernel allows it, so the
// growth is the peak during classify minus that baseline. It is set beside
// the grid bytes R · C · (D + K) · 8 (patch and responsibility vectors) and
// the H · W · 8 bytes of classify's own copy of the image. One JSON object is
// printed on standard output; the library's INFO lines are silenced.
//
// The call goes through classify_with_progress so that the peak is also read
// when the last EM iteration has finished, before the label map is rendered:
// "em_growth_bytes" is the growth up to there, "growth_bytes" the whole call.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <omp.h>

#include "classify.h"
#include "fixtures.h"
#include "pipeline/pipeline.h"

using namespace benchfix;

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SIDE [ITERATIONS=2] [SIGMA=10]\n", argv[0]);
    return 2;
  }
  const int side = std::atoi(argv[1]);
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 2;
  const double sigma = argc > 3 ? std::atof(argv[3]) : 10.0;
  if (side < kPatch || iterations < 1) {
    std::fprintf(stderr, "mem_probe: expected SIDE >= 7 and ITERATIONS >= 1, got %d and %d\n",
                 side, iterations);
    return 2;
  }

  const std::vector<double> img = make_image(side, side);
  const bool reset = reset_peak_rss();
  const long long base_kib = proc_status_kib(reset ? "VmRSS" : "VmHWM");

  int *labels = nullptr;
  double seconds = 0.0;
  long long em_peak_kib = -1;
  const patchclass::ProgressCallback at_iteration = [&](int done, int total) {
    if (done == total) em_peak_kib = proc_status_kib("VmHWM");
  };
  {
    ScratchDir dir;
    SilenceStdout quiet;
    const auto t0 = std::chrono::steady_clock::now();
    labels = patchclass::classify_with_progress(img.data(), side, side, kPatch, iterations, sigma,
                                                at_iteration);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const long long peak_kib = proc_status_kib("VmHWM");
  if (labels == nullptr) {
    std::fprintf(stderr, "mem_probe: classify failed: %s\n", classify_last_error());
    return 1;
  }
  classify_free(labels);

  const long long R = side - kPatch + 1, C = R;
  const double grid_bytes = static_cast<double>(R) * C * (kD + kK) * 8.0;
  const double image_bytes = static_cast<double>(side) * side * 8.0;
  const double growth = static_cast<double>(peak_kib - base_kib) * 1024.0;
  const double em_growth = static_cast<double>(em_peak_kib - base_kib) * 1024.0;
  std::printf(
      "{\"side\": %d, \"iterations\": %d, \"threads\": %d, \"patches\": %lld, "
      "\"seconds\": %.6f, \"baseline_bytes\": %.0f, \"peak_bytes\": %.0f, "
      "\"growth_bytes\": %.0f, \"em_growth_bytes\": %.0f, \"grid_bytes\": %.0f, "
      "\"image_bytes\": %.0f, "
      "\"ratio\": %.4f, \"peak_reset\": %s}\n",
      side, iterations, omp_get_max_threads(), R * C, seconds, base_kib * 1024.0,
      peak_kib * 1024.0, growth, em_growth, grid_bytes, image_bytes, growth / (grid_bytes + image_bytes),
      reset ? "true" : "false");
  return 0;
}
