// fit_run.h: one classification through the library, as the CLI needs it.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "palette.h"

namespace patchcli {

struct FitRequest {
  const std::vector<double> *gray = nullptr;  // height x width, row-major, 0..255
  int height = 0, width = 0;
  int iterations = 5;
  bool sigma_auto = true;
  double sigma = 0.0;                         // when not estimated
  // (iteration 0-based, iterations, rows done, rows total) as work proceeds.
  std::function<void(int, int, int, int)> progress;
};

struct FitOutcome {
  int rows = 0, cols = 0;                     // R, C
  std::vector<int> labels;                    // R * C, row-major
  double sigma = 0.0;                         // the sigma used
  bool sigma_estimated = false;
  std::array<long long, kComponents> counts{};  // patches per label
  // Diagnostics counted by the library: patches given the last component by
  // rule, "find inf density" and "wrong density sum" reports.
  long long fallback = 0;
  long long density_messages = 0;
  long long sum_messages = 0;
};

// Classifies; the library writes no file and prints nothing. Throws
// UserError with the library's message.
FitOutcome fit_image(const FitRequest &req);

}  // namespace patchcli
