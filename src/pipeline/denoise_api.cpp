// denoise_api.cpp: the C entry points patchclass_denoise and
// patchclass_image_free. Arguments are checked before any work; a refusal
// or a failure returns NULL with a one-line message for
// patchclass_last_error(), and nothing is printed unless print_info is set.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "core/last_error.h"
#include "patchclass.h"
#include "pipeline/denoise.h"

namespace {

constexpr int kMaxIterations = 1000;

struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string describe(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

patchclass::DenoiseSettings settings_from(const double *image, int height, int width,
                                          const patchclass_options *options) {
  const std::string who = "patchclass_denoise: ";
  if (image == nullptr) throw Refusal(who + "image is NULL");
  if (options == nullptr) throw Refusal(who + "options is NULL; sigma must be given");
  const int side = PATCHCLASS_PATCH_SIDE;
  if (height < side || width < side)
    throw Refusal(who + "image must be at least 7 x 7, got height " + std::to_string(height) +
                  " and width " + std::to_string(width));
  if (static_cast<long long>(height) * width > std::numeric_limits<int>::max())
    throw Refusal(who + "image " + std::to_string(height) + " x " + std::to_string(width) +
                  " is too large (more than 2^31 - 1 pixels)");
  if (options->iterations < 1 || options->iterations > kMaxIterations)
    throw Refusal(who + "iterations must be 1 .. " + std::to_string(kMaxIterations) + ", got " +
                  std::to_string(options->iterations));
  const double sigma = options->sigma;
  if (sigma == PATCHCLASS_SIGMA_AUTO)
    throw Refusal(who + "sigma must be given (> 0): this build cannot estimate it");
  if (!std::isfinite(sigma) || !(sigma > 0.0) || !std::isnormal(sigma * sigma) ||
      !std::isfinite(sigma * sigma))
    throw Refusal(who + "sigma must be finite and > 0 with a normal finite square, got " +
                  describe(sigma));
  const long long hw = static_cast<long long>(height) * width;
  for (long long n = 0; n < hw; ++n)
    if (!std::isfinite(image[n]))
      throw Refusal(who + "pixel (" + std::to_string(n / width) + ", " +
                    std::to_string(n % width) + ") is not finite (" + describe(image[n]) + ")");
  patchclass::DenoiseSettings s;
  s.iterations = options->iterations;
  s.sigma = sigma;
  s.print_info = options->print_info != 0;
  if (options->progress) {
    const patchclass_progress_fn fn = options->progress;
    void *user = options->progress_user;
    // One "iteration" per pass; rows are reported whole.
    s.progress = [fn, user](int done, int total) { fn(user, done - 1, total, 1, 1); };
  }
  return s;
}

}  // namespace

extern "C" double *patchclass_denoise(const double *image, int height, int width,
                                      const patchclass_options *options) {
  patchclass::clear_last_error();
  try {
    const patchclass::DenoiseSettings s = settings_from(image, height, width, options);
    const std::vector<double> out = patchclass::denoise_image(image, height, width, s);
    double *result = static_cast<double *>(std::malloc(out.size() * sizeof(double)));
    if (result == nullptr) throw std::bad_alloc();
    std::memcpy(result, out.data(), out.size() * sizeof(double));
    return result;
  } catch (const std::bad_alloc &) {
    patchclass::set_last_error("patchclass_denoise: out of memory");
  } catch (const Refusal &e) {
    patchclass::set_last_error(e.what());
  } catch (const std::exception &e) {
    patchclass::set_last_error(std::string("patchclass_denoise: ") + e.what());
  } catch (...) {
    patchclass::set_last_error("patchclass_denoise: unexpected failure");
  }
  return nullptr;
}

extern "C" void patchclass_image_free(double *image) { std::free(image); }
