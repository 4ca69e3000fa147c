// patchclass_api.cpp: the side-effect-free C interface (patchclass.h) on top
// of the EM engine. Every function clears the calling thread's last error on
// entry and sets it on refusal; no exception leaves it. Nothing is printed
// or written unless the options ask for it.
#include "patchclass.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/guarded_call.h"
#include "core/last_error.h"
#include "core/mixture.h"
#include "core/model.h"
#include "core/statistics.h"
#include "mixture/builtin.h"
#include "mixture/ppca_update.h"
#include "output/image_output.h"
#include "pipeline/arguments.h"
#include "pipeline/cancel_poll.h"
#include "pipeline/em_engine.h"
#include "pipeline/patch_grid.h"
#include "pipeline/sigma_auto.h"

#ifndef PATCHCLASS_VERSION_STRING
#error "PATCHCLASS_VERSION_STRING must be defined by the build (the project version)"
#endif

namespace {

using namespace patchclass;

void require(bool ok, const std::string &message) {
  if (!ok) throw Refusal(message);
}

// A tile or image of height x width pixels: at least one patch, counts
// within an int, every pixel finite.
void check_tile(const char *name, const double *pixels, int height, int width) {
  require(pixels != nullptr, std::string(name) + ": tile is NULL");
  require(height >= model::kPatchSide && width >= model::kPatchSide,
          std::string(name) + ": tile must be at least 7 x 7, got height " +
              std::to_string(height) + " and width " + std::to_string(width));
  const long long hw = static_cast<long long>(height) * width;
  require(hw <= 0x7fffffffLL, std::string(name) + ": tile " + std::to_string(height) + " x " +
                                  std::to_string(width) + " is too large");
  // The message is built only for the pixel that fails: forming it for every
  // pixel would cost more than the pass itself.
  for (long long n = 0; n < hw; ++n)
    if (!std::isfinite(pixels[n]))
      throw Refusal(std::string(name) + ": pixel (" + std::to_string(n / width) + ", " +
                    std::to_string(n % width) + ") is not finite (" + describe(pixels[n]) + ")");
}

Mixture checked_mixture(const char *name, const patchclass_mixture *in) {
  require(in != nullptr, std::string(name) + ": mixture is NULL");
  Mixture m = Mixture::from_public(*in);
  require(m.all_finite(), std::string(name) + ": the mixture has a value that is not finite");
  for (int k = 0; k < model::kK; ++k)
    if (!(m.prior()[k] >= 0.0))
      throw Refusal(std::string(name) + ": prior " + std::to_string(k) + " must be >= 0, got " +
                    describe(m.prior()[k]));
  return m;
}

// The checks and the expectation pass of the tile entry points: labels if
// not null (required when need_labels), statistics into *stats and the
// counts into *counts when given; a pass without statistics counts its
// rejected patches when counts are wanted.
void tile_pass(const char *name, const patchclass_mixture *mixture, const double *tile,
               int height, int width, double sigma, int *labels, bool need_labels,
               Statistics *stats, TroubleCounts *counts) {
  const Mixture m = checked_mixture(name, mixture);
  check_tile(name, tile, height, width);
  check_sigma(sigma, name);
  require(labels != nullptr || !need_labels, std::string(name) + ": labels is NULL");
  PassOptions pass;  // no progress, diagnostics only counted
  pass.count_rejected = stats == nullptr && counts != nullptr;
  expectation_pass(ImageView::row_major(tile, height, width), m, sigma, pass, labels, stats,
                   counts);
}

// Summed statistics that no set of patches gives (negative or non-finite
// counts or weights; say from a bad merge of tiles) are refused rather than
// turned into a mixture the other entries refuse. Sums s, G and h that are
// not finite do come from passes (values near 1e150 overflow them): the
// maximisation step keeps such a component's parameters, as in a fit.
void check_statistics(const char *name, const patchclass_statistics &st) {
  // the message is built only for a value that fails
  const auto refuse = [name](const std::string &field, const char *rule, double v) {
    std::ostringstream os;
    os.precision(17);
    os << name << ": stats->" << field << " must be " << rule << ", got " << v;
    throw Refusal(os.str());
  };
  if (!(std::isfinite(st.patches) && st.patches >= 0.0))
    refuse("patches", "finite and >= 0", st.patches);
  for (int k = 0; k < model::kK; ++k)
    if (!(std::isfinite(st.N[k]) && st.N[k] >= 0.0))
      refuse("N[" + std::to_string(k) + "]", "finite and >= 0", st.N[k]);
}

// Writes one picture into dir, or fails naming the file.
template <class Write>
void write_into(const std::string &dir, const char *name, bool print_info, Write &&write) {
  const std::string path = dir + "/" + name;
  const std::string problem = write(path.c_str());
  if (!problem.empty()) throw Refusal("patchclass_fit: " + problem);
  if (print_info) std::cout << "INFO: write the image " << name << " to local folder." << std::endl;
}

// A picture written into the output folder, removed again unless the call
// succeeds: a failed call leaves none of its pictures (a picture of an
// earlier call that it could not replace stays).
struct WrittenPicture {
  std::string path;
  bool keep = false;
  ~WrittenPicture() {
    if (!path.empty() && !keep) std::remove(path.c_str());
  }
};

struct ResultOwner {
  patchclass_result *r;
  ~ResultOwner() { patchclass_result_free(r); }
};

}  // namespace

extern "C" {

const char *patchclass_version(void) { return PATCHCLASS_VERSION_STRING; }

const char *patchclass_last_error(void) { return last_error_text(); }

int patchclass_factor_count(int k) { return model::factor_count(k); }

int patchclass_factor_offset(int k) { return model::factor_offset(k); }

int patchclass_mixture_builtin(patchclass_mixture *out) {
  return guarded_call("patchclass_mixture_builtin", -1, [&] {
    require(out != nullptr, "patchclass_mixture_builtin: out is NULL");
    builtin_mixture().to_public(*out);
    return 0;
  });
}

void patchclass_options_init(patchclass_options *options) {
  clear_last_error();
  if (options == nullptr) return;
  std::memset(options, 0, sizeof *options);
  options->iterations = 5;
  options->sigma = PATCHCLASS_SIGMA_AUTO;
  options->refine = 1;
}

patchclass_result *patchclass_fit(const double *image, int height, int width,
                                  const patchclass_options *options) {
  return guarded_call("patchclass_fit", static_cast<patchclass_result *>(nullptr), [&] {
    patchclass_options opt;
    patchclass_options_init(&opt);
    if (options != nullptr) opt = *options;
    // the same refusals and texts as classify(); PATCHCLASS_SIGMA_AUTO
    // becomes the image's noise estimate
    const SigmaChoice chosen =
        resolve_sigma(image, height, width, opt.iterations, opt.sigma, "patchclass_fit");
    opt.sigma = chosen.sigma;
    const bool info = opt.print_info != 0;
    if (opt.output_dir != nullptr && *opt.output_dir == '\0')
      throw Refusal("patchclass_fit: output_dir is empty; give a folder, or NULL for no pictures");
    const std::string dir = opt.output_dir != nullptr ? opt.output_dir : "";

    WrittenPicture noisy;
    if (opt.output_dir != nullptr) {
      write_into(dir, "noisy.png", info, [&](const char *path) {
        return write_gray_picture(path, image, height, width);
      });
      noisy.path = dir + "/noisy.png";
    }

    ResultOwner owner{new patchclass_result()};
    patchclass_result &res = *owner.r;
    std::memset(&res, 0, sizeof res);
    res.height = height;
    res.width = width;
    res.rows = height - model::kPatchSide + 1;
    res.cols = width - model::kPatchSide + 1;
    res.iterations = opt.iterations;
    res.sigma = opt.sigma;
    res.sigma_estimated = chosen.estimated;
    const size_t RC = static_cast<size_t>(res.rows) * static_cast<size_t>(res.cols);
    res.labels = new int[RC];
    if (opt.want_responsibilities) res.responsibilities = new double[RC * model::kK];

    if (info) std::cout << "INFO: covariance regularization is planned." << std::endl;
    Mixture mixture = builtin_mixture();
    if (info) report_patch_grid(res.rows, res.cols);

    EngineOptions eo;
    eo.iterations = opt.iterations;
    eo.sigma = opt.sigma;
    eo.print_info = info;
    eo.responsibilities = res.responsibilities;
    CancelPoll cancel(opt.cancel, opt.cancel_user, "patchclass_fit");
    if (opt.progress != nullptr || cancel.active()) {
      const patchclass_progress_fn fn = opt.progress;
      void *user = opt.progress_user;
      const int iterations = opt.iterations;
      eo.progress = [fn, user, iterations, &cancel](int it, int done, int total) {
        if (fn != nullptr) fn(user, it, iterations, done, total);
        cancel.check();
      };
    }
    if (opt.message != nullptr) {
      const patchclass_message_fn fn = opt.message;
      void *user = opt.message_user;
      eo.diagnostics.to = DiagnosticsSink::To::callback;
      eo.diagnostics.write = [fn, user](const std::string &text) { fn(user, text.c_str()); };
    }
    const EngineCounts counts = run_em(ImageView::row_major(image, height, width), mixture, eo, res.labels);

    mixture.to_public(res.mixture);
    for (size_t n = 0; n < RC; ++n) ++res.component_counts[res.labels[n]];
    res.fallback_count = counts.fallback_count;
    res.density_messages = counts.density_messages;
    res.sum_messages = counts.sum_messages;

    if (opt.output_dir != nullptr)
      write_into(dir, "patchmap.png", info, [&](const char *path) {
        return write_label_picture(path, res.labels, res.rows, res.cols);
      });
    noisy.keep = true;
    patchclass_result *out = owner.r;
    owner.r = nullptr;
    return out;
  });
}

void patchclass_result_free(patchclass_result *result) {
  if (result == nullptr) return;
  delete[] result->labels;
  delete[] result->responsibilities;
  delete result;
}

void patchclass_statistics_clear(patchclass_statistics *stats) {
  clear_last_error();
  if (stats != nullptr) std::memset(stats, 0, sizeof *stats);
}

void patchclass_statistics_add(patchclass_statistics *acc, const patchclass_statistics *add) {
  clear_last_error();
  if (acc == nullptr || add == nullptr) {
    set_last_error("patchclass_statistics_add: acc and add must not be NULL");
    return;
  }
  Statistics sum = Statistics::from_public(*acc);
  sum += Statistics::from_public(*add);
  sum.to_public(*acc);
}

int patchclass_tile_statistics(const patchclass_mixture *mixture, const double *tile, int height,
                               int width, double sigma, patchclass_statistics *stats,
                               int *labels) {
  return guarded_call("patchclass_tile_statistics", -1, [&] {
    Statistics st;
    tile_pass("patchclass_tile_statistics", mixture, tile, height, width, sigma, labels, false,
              stats != nullptr ? &st : nullptr, nullptr);
    if (stats != nullptr) st.to_public(*stats);
    return 0;
  });
}

int patchclass_tile_labels(const patchclass_mixture *mixture, const double *tile, int height,
                           int width, double sigma, int *labels,
                           patchclass_trouble_counts *counts) {
  return guarded_call("patchclass_tile_labels", -1, [&] {
    TroubleCounts c;
    tile_pass("patchclass_tile_labels", mixture, tile, height, width, sigma, labels, true,
              nullptr, &c);
    if (counts != nullptr) {
      counts->fallback_count = c.fallback_count;
      counts->density_messages = c.density_messages;
      counts->sum_messages = c.sum_messages;
      counts->rejected = c.rejected;
    }
    return 0;
  });
}

int patchclass_maximise(patchclass_mixture *mixture, const patchclass_statistics *stats,
                        double sigma) {
  return guarded_call("patchclass_maximise", -1, [&] {
    const char *name = "patchclass_maximise";
    Mixture m = checked_mixture(name, mixture);
    require(stats != nullptr, std::string(name) + ": stats is NULL");
    check_sigma(sigma, name);
    check_statistics(name, *stats);
    em::maximise(m, Statistics::from_public(*stats), sigma);
    m.to_public(*mixture);
    return 0;
  });
}

}  // extern "C"
