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

// The same for a picture with finer steps than whole gray levels (16-bit
// samples on the 0..255 scale, floating-point data): the rounding noise of
// 16-bit samples, sqrt(1/12) * 255 / 65535, the finest depth the readers
// deliver.
extern const double kFineAutoSigmaFloor;

// Which floor an estimated sigma gets. The classifier keeps kAutoSigmaFloor
// on every picture: its tables explain few patches of a noise-free picture
// at a far smaller sigma, and a fit at the finer floor gives most patches
// the fallback label. The denoiser takes the floor of the picture's own
// steps: at kAutoSigmaFloor a clean 16-bit picture comes back smoothed by a
// noise it does not have, worse than it went in.
enum class SigmaFloor {
  kWholeLevels,  // kAutoSigmaFloor always
  kPictureStep,  // kAutoSigmaFloor on whole gray levels, else kFineAutoSigmaFloor
};

struct SigmaChoice {
  double sigma;    // the sigma to use
  bool estimated;  // true when it was measured on the image
};

// The arguments checked as check_classify_arguments does (same refusals and
// texts), and the sigma of the fit: sigma itself unless it is
// PATCHCLASS_SIGMA_AUTO; then the image is checked first and its estimated
// noise level, floored as `floor` says, is returned. A picture the
// estimator refuses (constant, too few patches) throws Refusal naming `who`
// and asking for an explicit sigma, and so does an estimate whose square is
// not a finite normal number (pixel values near 1e154 and beyond).
SigmaChoice resolve_sigma(const double *image, int height, int width, int iterations, double sigma,
                          const char *who, SigmaFloor floor = SigmaFloor::kWholeLevels);

}  // namespace patchclass
