// progress_probe.cpp: how often a classification reports progress. Runs
// patchclass_fit on the generated HEIGHT x WIDTH image with a progress
// callback that records the time of every call, and prints one JSON object:
// the number of callbacks, the time to the first one and the largest gap
// between two consecutive ones (start and end of the run included), which is
// the longest a user watching the progress sees nothing move.
//
//   progress_probe HEIGHT WIDTH [ITERATIONS=2] [SIGMA=10]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fixtures.h"
#include "patchclass.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Recorder {
  Clock::time_point start;
  std::vector<double> at;  // seconds since start, one per callback
};

void on_progress(void *user, int, int, int, int) {
  auto *r = static_cast<Recorder *>(user);
  r->at.push_back(std::chrono::duration<double>(Clock::now() - r->start).count());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HEIGHT WIDTH [ITERATIONS=2] [SIGMA=10]\n", argv[0]);
    return 2;
  }
  const int h = std::atoi(argv[1]), w = std::atoi(argv[2]);
  const int iterations = argc > 3 ? std::atoi(argv[3]) : 2;
  const double sigma = argc > 4 ? std::atof(argv[4]) : 10.0;
  if (h < benchfix::kPatch || w < benchfix::kPatch || iterations < 1) {
    std::fprintf(stderr,
                 "progress_probe: expected HEIGHT, WIDTH >= %d and ITERATIONS >= 1, got %s %s %d\n",
                 benchfix::kPatch, argv[1], argv[2], iterations);
    return 2;
  }
  const std::vector<double> img = benchfix::make_image(h, w);

  patchclass_options opt;
  patchclass_options_init(&opt);
  opt.iterations = iterations;
  opt.sigma = sigma;
  Recorder rec;
  opt.progress = on_progress;
  opt.progress_user = &rec;
  rec.at.reserve(1 << 16);
  rec.start = Clock::now();
  patchclass_result *res = patchclass_fit(img.data(), h, w, &opt);
  const double total = std::chrono::duration<double>(Clock::now() - rec.start).count();
  if (res == nullptr) {
    std::fprintf(stderr, "progress_probe: patchclass_fit refused: %s\n", patchclass_last_error());
    return 1;
  }
  patchclass_result_free(res);

  double gap = rec.at.empty() ? total : rec.at.front();
  for (size_t i = 1; i < rec.at.size(); ++i) gap = std::max(gap, rec.at[i] - rec.at[i - 1]);
  if (!rec.at.empty()) gap = std::max(gap, total - rec.at.back());
  std::printf(
      "{\"height\": %d, \"width\": %d, \"iterations\": %d, \"threads\": %d, \"callbacks\": %zu, "
      "\"seconds\": %.4f, \"first_seconds\": %.4f, \"max_gap_seconds\": %.4f}\n",
      h, w, iterations, omp_get_max_threads(), rec.at.size(), total,
      rec.at.empty() ? total : rec.at.front(), gap);
  return 0;
}
