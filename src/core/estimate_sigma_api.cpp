// estimate_sigma_api.cpp: the C entry patchclass_estimate_sigma over the
// pure estimator of noise_estimate.h. A refusal leaves its message for
// patchclass_last_error() and returns -1; nothing is printed.
#include <new>

#include "core/last_error.h"
#include "core/noise_estimate.h"
#include "patchclass.h"

extern "C" int patchclass_estimate_sigma(const double *image, int height, int width,
                                         double *sigma) {
  patchclass::clear_last_error();
  if (sigma == nullptr) {
    patchclass::set_last_error("patchclass_estimate_sigma: sigma (the output pointer) is NULL");
    return -1;
  }
  try {
    const patchclass::NoiseEstimate est = patchclass::estimate_noise_sigma(image, height, width);
    if (!est.ok) {
      patchclass::set_last_error("patchclass_estimate_sigma: " + est.error);
      return -1;
    }
    *sigma = est.sigma;
    return 0;
  } catch (const std::bad_alloc &) {
    patchclass::set_last_error("patchclass_estimate_sigma: out of memory for a " +
                               std::to_string(height) + " x " + std::to_string(width) + " image");
    return -1;
  } catch (...) {  // no exception may leave a C entry point
    patchclass::set_last_error("patchclass_estimate_sigma: unexpected failure");
    return -1;
  }
}
