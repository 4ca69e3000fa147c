// sigma_auto.cpp: PATCHCLASS_SIGMA_AUTO turned into the image's noise estimate.
#include "pipeline/sigma_auto.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/model.h"
#include "core/noise_estimate.h"
#include "patchclass.h"
#include "pipeline/arguments.h"

namespace patchclass {

const double kAutoSigmaFloor = std::sqrt(1.0 / 12.0);
const double kFineAutoSigmaFloor = std::sqrt(1.0 / 12.0) * 255.0 / 65535.0;

SigmaChoice resolve_sigma(const double *image, int height, int width, int iterations, double sigma,
                          const char *who, SigmaFloor floor) {
  if (sigma != PATCHCLASS_SIGMA_AUTO) {
    check_classify_arguments(image, height, width, model::kPatchSide, iterations, sigma);
    return {sigma, false};
  }
  // the image's checks first (the floor stands in for the sigma to come)
  check_classify_arguments(image, height, width, model::kPatchSide, iterations, kAutoSigmaFloor);
  const NoiseEstimate est = estimate_noise_sigma(image, height, width);
  if (!est.ok)
    throw Refusal(std::string(who) + ": sigma cannot be estimated: " + est.error +
                  "; give sigma explicitly");
  const bool fine = floor == SigmaFloor::kPictureStep && !est.whole_levels;
  const double chosen = std::max(est.sigma, fine ? kFineAutoSigmaFloor : kAutoSigmaFloor);
  // The estimate scales with the picture: values near 1e154 and beyond give
  // a sigma whose square overflows.
  if (!sigma_usable(chosen))
    throw Refusal(std::string(who) + ": the noise estimate of the picture (sigma " +
                  describe(chosen) +
                  ") is out of range: its square is not a finite normal number; scale the "
                  "picture to the 0..255 range or give sigma explicitly");
  return {chosen, true};
}

}  // namespace patchclass
