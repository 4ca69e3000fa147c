// fit_run.cpp: fit_image over the library's patchclass_fit (see fit_run.h).
// The library writes no file and prints nothing; its progress callback runs
// on this thread after each block of patch rows.
#include "fit_run.h"

#include <memory>

#include "input_image.h"
#include "patchclass.h"

namespace patchcli {
namespace {

// Translates a FitRequest into library options, runs the fit and copies what the caller needs into
// a FitOutcome that owns its data. The C result stays in a unique_ptr with this deleter, so it is
// released on return and also when the label check throws.
struct ResultFree {
  void operator()(patchclass_result *r) const { patchclass_result_free(r); }
};

void forward_progress(void *user, int iteration, int iterations, int rows_done, int rows_total) {
  const auto *fn = static_cast<const std::function<void(int, int, int, int)> *>(user);
  (*fn)(iteration, iterations, rows_done, rows_total);
}

}  // namespace

FitOutcome fit_image(const FitRequest &req) {
  patchclass_options options;
  patchclass_options_init(&options);
  options.iterations = req.iterations;
  options.sigma = req.sigma_auto ? PATCHCLASS_SIGMA_AUTO : req.sigma;
  // Calling an empty std::function would throw, so the callback is set only when the request has
  // one. The library gets a pointer into req, which outlives the fit; the const_cast only fits it
  // through void *, and forward_progress restores the const.
  if (req.progress) {
    options.progress = forward_progress;
    options.progress_user = const_cast<std::function<void(int, int, int, int)> *>(&req.progress);
  }
  std::unique_ptr<patchclass_result, ResultFree> result(
      patchclass_fit(req.gray->data(), req.height, req.width, &options));
  if (!result) throw UserError("classification failed: " + in_cli_terms(patchclass_last_error()));

  FitOutcome out;
  out.rows = result->rows;
  out.cols = result->cols;
  // Widened before multiplying, so the product is not computed in int.
  const size_t n = static_cast<size_t>(out.rows) * out.cols;
  out.labels.assign(result->labels, result->labels + n);
  for (int L : out.labels)
    if (L < 0 || L >= kComponents)
      throw UserError("the library returned label " + std::to_string(L) +
                      " outside 0 ... 19 (a library fault)");
  out.sigma = result->sigma;
  out.sigma_estimated = result->sigma_estimated != 0;
  for (int k = 0; k < kComponents; ++k) out.counts[k] = result->component_counts[k];
  out.fallback = result->fallback_count;
  out.density_messages = result->density_messages;
  out.sum_messages = result->sum_messages;
  return out;
}

}  // namespace patchcli
