// denoise_api.cpp: the C entry points patchclass_denoise (a gray picture),
// patchclass_denoise_samples (gray, gray + alpha, RGB or RGBA samples) and
// patchclass_estimate_sigma_samples (the sigma the latter estimates). The
// denoisers refuse what patchclass_fit refuses, with the same texts (through
// the shared argument checks), return NULL (the estimate: -1) with a one-line
// message for patchclass_last_error() on a refusal or failure, and print
// nothing unless print_info is set.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/guarded_call.h"
#include "core/model.h"
#include "core/noise_estimate.h"
#include "patchclass.h"
#include "pipeline/arguments.h"
#include "pipeline/cancel_poll.h"
#include "pipeline/denoise.h"
#include "pipeline/denoise_colour.h"
#include "pipeline/sigma_auto.h"

namespace patchclass {
namespace {

// The options (NULL: the defaults) with PATCHCLASS_SIGMA_AUTO left as it is.
patchclass_options options_or_defaults(const patchclass_options *options) {
  patchclass_options opt;
  patchclass_options_init(&opt);
  if (options != nullptr) opt = *options;
  return opt;
}

// The denoiser's settings from the caller's options and the sigma chosen;
// `planes` gray planes are denoised (their passes are counted together).
DenoiseSettings settings_from(const patchclass_options &opt, double sigma, int planes,
                              const char *who) {
  DenoiseSettings s;
  // The progress report counts planes x (scales x (iterations + 1) + the
  // groups' iterations + the refiner's pass) passes in an int.
  const long long most =
      (std::numeric_limits<int>::max() / planes - s.groups.iterations - 1) / s.scales - 1;
  if (opt.iterations > most)
    throw Refusal(std::string(who) + ": iterations must be at most " + std::to_string(most) +
                  " (the passes of all scales are counted in an int), got " +
                  std::to_string(opt.iterations));
  s.iterations = opt.iterations;
  s.sigma = sigma;
  s.print_info = opt.print_info != 0;
  s.refine = opt.refine != 0;
  if (opt.progress != nullptr || opt.cancel != nullptr) {
    const patchclass_progress_fn fn = opt.progress;
    void *user = opt.progress_user;
    // shared by the copies of the callback the passes make
    const auto cancel = std::make_shared<CancelPoll>(opt.cancel, opt.cancel_user, who);
    s.progress = [fn, user, cancel](int pass, int passes, int done, int total) {
      if (fn != nullptr) fn(user, pass, passes, done, total);
      cancel->check();
    };
  }
  if (opt.message != nullptr) {
    const patchclass_message_fn fn = opt.message;
    void *user = opt.message_user;
    s.message = [fn, user](const std::string &text) { fn(user, text.c_str()); };
  }
  return s;
}

// The refusals of an entry point taking interleaved samples, in this order:
// NULL, a channel count outside 1 .. 4, the size (check_shape, which throws
// Refusal and bounds the sample count), a sample that is not finite (named
// with its pixel).
template <class CheckShape>
void check_samples(const double *samples, int height, int width, int channels, const char *who,
                   CheckShape check_shape) {
  if (samples == nullptr) throw Refusal(std::string(who) + ": samples is NULL");
  if (channels < 1 || channels > 4)
    throw Refusal(std::string(who) +
                  ": channels must be 1 (gray), 2 (gray + alpha), 3 (RGB) or 4 (RGBA), got " +
                  std::to_string(channels));
  check_shape();
  const long long n = static_cast<long long>(height) * width * channels;
  for (long long i = 0; i < n; ++i)
    if (!std::isfinite(samples[i]))
      throw Refusal(std::string(who) + ": sample " + std::to_string(i % channels) +
                    " of pixel (" + std::to_string(i / channels / width) + ", " +
                    std::to_string(i / channels % width) + ") is not finite (" +
                    describe(samples[i]) + ")");
}

// A copy in memory the caller releases with patchclass_image_free.
double *to_caller(const std::vector<double> &out) {
  double *result = static_cast<double *>(std::malloc(out.size() * sizeof(double)));
  if (result == nullptr) throw std::bad_alloc();
  std::memcpy(result, out.data(), out.size() * sizeof(double));
  return result;
}

}  // namespace
}  // namespace patchclass

extern "C" double *patchclass_denoise(const double *image, int height, int width,
                                      const patchclass_options *options) {
  using namespace patchclass;
  return guarded_call("patchclass_denoise", static_cast<double *>(nullptr), [&] {
    const patchclass_options opt = options_or_defaults(options);
    // the refusals of patchclass_fit; PATCHCLASS_SIGMA_AUTO becomes the
    // image's noise estimate
    const SigmaChoice chosen =
        resolve_sigma(image, height, width, opt.iterations, opt.sigma, "patchclass_denoise",
                      SigmaFloor::kPictureStep);
    const DenoiseSettings s = settings_from(opt, chosen.sigma, 1, "patchclass_denoise");
    return to_caller(denoise_image(image, height, width, s));
  });
}

extern "C" double *patchclass_denoise_samples(const double *samples, int height, int width,
                                              int channels, const patchclass_options *options) {
  using namespace patchclass;
  static const char *const who = "patchclass_denoise_samples";
  return guarded_call(who, static_cast<double *>(nullptr), [&] {
    const patchclass_options opt = options_or_defaults(options);
    check_samples(samples, height, width, channels, who, [&] {
      // size, iterations and sigma as patchclass_denoise checks them (the
      // floor stands in for a sigma still to be estimated)
      check_classify_shape(height, width, model::kPatchSide, opt.iterations,
                           opt.sigma == PATCHCLASS_SIGMA_AUTO ? kAutoSigmaFloor : opt.sigma);
    });
    std::vector<std::vector<double>> planes = split_channels(samples, height, width, channels);
    const double sigma =
        resolve_samples_sigma(planes, height, width, opt.iterations, opt.sigma, who);
    const DenoiseSettings s = settings_from(opt, sigma, denoised_planes(planes), who);
    return to_caller(denoise_samples(std::move(planes), height, width, s));
  });
}

extern "C" int patchclass_estimate_sigma_samples(const double *samples, int height, int width,
                                                 int channels, double *sigma) {
  using namespace patchclass;
  static const char *const who = "patchclass_estimate_sigma_samples";
  return guarded_call(who, -1, [&] {
    if (sigma == nullptr) throw Refusal(std::string(who) + ": sigma (the output pointer) is NULL");
    check_samples(samples, height, width, channels, who, [&] {
      const std::string refused = noise_size_refusal(height, width, channels);
      if (!refused.empty()) throw Refusal(std::string(who) + ": " + refused);
    });
    *sigma = estimate_samples_sigma(split_channels(samples, height, width, channels), height,
                                    width, who);
    return 0;
  });
}
