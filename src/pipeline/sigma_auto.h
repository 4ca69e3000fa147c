// sigma_auto.h: the sigma of a fit when the caller asks the library to
// measure it (PATCHCLASS_SIGMA_AUTO): the noise estimate of the image itself,
// never below the rounding noise of whole gray levels.
#pragma once

namespace patchclass {

// Smallest sigma a fit uses when sigma is estimated: the standard deviation
// sqrt(1/12) of rounding to whole gray levels, which every 8-bit picture
// carries. A noise-free picture estimates to about 0, and the mixture's
// covariances W W^T + sigma^2 I need sigma^2 > 0.
extern const double kAutoSigmaFloor;

struct SigmaChoice {
  double sigma;    // the sigma to use
  bool estimated;  // true when it was measured on the image
};

// The arguments checked as check_classify_arguments does (same refusals and
// texts), and the sigma of the fit: sigma itself unless it is
// PATCHCLASS_SIGMA_AUTO; then the image is checked first and its estimated
// noise level, floored at kAutoSigmaFloor, is returned. A picture the
// estimator refuses (constant, too few patches) throws Refusal naming `who`
// and asking for an explicit sigma, and so does an estimate whose square is
// not a finite normal number (pixel values near 1e154 and beyond).
SigmaChoice resolve_sigma(const double *image, int height, int width, int iterations, double sigma,
                          const char *who);

}  // namespace patchclass
