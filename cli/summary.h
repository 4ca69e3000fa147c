// summary.h: summary.json, the machine-readable record of one classification.
#pragma once

#include <string>

#include "fit_run.h"
#include "input_image.h"

namespace patchcli {

struct RunRecord {
  std::string input;         // the input as given ("-" for standard input)
  const GrayImage *image = nullptr;
  const FitOutcome *fit = nullptr;
  int iterations = 0;
  bool noise_added = false;
  double noise_sigma = 0.0;  // when noise_added
  unsigned long long noise_seed = 0;
};

// The JSON text: input (name, format, bit depth, colour), sigma and whether
// it was estimated, iterations, image and grid sizes, per-component counts
// and shares, the fallback count and the diagnostics counts.
std::string summary_json(const RunRecord &run);

}  // namespace patchcli
