// denoise_api.cpp: the C entry point patchclass_denoise. It refuses what
// patchclass_fit refuses, with the same texts (through the shared argument
// checks), returns NULL with a one-line message for patchclass_last_error()
// on a refusal or failure, and prints nothing unless print_info is set.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "core/guarded_call.h"
#include "patchclass.h"
#include "pipeline/arguments.h"
#include "pipeline/denoise.h"
#include "pipeline/sigma_auto.h"

extern "C" double *patchclass_denoise(const double *image, int height, int width,
                                      const patchclass_options *options) {
  using namespace patchclass;
  return guarded_call("patchclass_denoise", static_cast<double *>(nullptr), [&] {
    patchclass_options opt;
    patchclass_options_init(&opt);
    if (options != nullptr) opt = *options;
    // the refusals of patchclass_fit; PATCHCLASS_SIGMA_AUTO becomes the
    // image's noise estimate
    const SigmaChoice chosen =
        resolve_sigma(image, height, width, opt.iterations, opt.sigma, "patchclass_denoise");
    DenoiseSettings s;
    // The progress report counts scales x (iterations + 1) passes in an int.
    const long long most = std::numeric_limits<int>::max() / s.scales - 1;
    if (opt.iterations > most)
      throw Refusal("patchclass_denoise: iterations must be at most " + std::to_string(most) +
                    " (the passes of all scales are counted in an int), got " +
                    std::to_string(opt.iterations));
    s.iterations = opt.iterations;
    s.sigma = chosen.sigma;
    s.print_info = opt.print_info != 0;
    if (opt.progress != nullptr) {
      const patchclass_progress_fn fn = opt.progress;
      void *user = opt.progress_user;
      s.progress = [fn, user](int pass, int passes, int done, int total) {
        fn(user, pass, passes, done, total);
      };
    }
    if (opt.message != nullptr) {
      const patchclass_message_fn fn = opt.message;
      void *user = opt.message_user;
      s.message = [fn, user](const std::string &text) { fn(user, text.c_str()); };
    }
    const std::vector<double> out = denoise_image(image, height, width, s);
    double *result = static_cast<double *>(std::malloc(out.size() * sizeof(double)));
    if (result == nullptr) throw std::bad_alloc();
    std::memcpy(result, out.data(), out.size() * sizeof(double));
    return result;
  });
}
