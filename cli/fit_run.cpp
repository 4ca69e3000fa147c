// fit_run.cpp: fit_image over the library's pipeline driver (see fit_run.h).
//
// The driver is asked for no files; its INFO lines on standard output are
// silenced; its progress comes once per EM iteration.
#include "fit_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "classify.h"
#include "input_image.h"
#include "pipeline/pipeline.h"

namespace patchcli {
namespace {

// Silences standard output (fd 1) while alive.
class SilencedStdout {
 public:
  SilencedStdout() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (saved_ >= 0 && null_fd >= 0) dup2(null_fd, 1);
    if (null_fd >= 0) close(null_fd);
  }
  ~SilencedStdout() {
    std::cout.flush();
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
    }
  }
  SilencedStdout(const SilencedStdout &) = delete;
  SilencedStdout &operator=(const SilencedStdout &) = delete;

 private:
  int saved_ = -1;
};

}  // namespace

FitOutcome fit_image(const FitRequest &req) {
  if (req.sigma_auto)
    throw UserError("this build cannot estimate sigma; give --sigma with the noise level");
  FitOutcome out;
  out.rows = req.height - kPatchSide + 1;
  out.cols = req.width - kPatchSide + 1;
  out.sigma = req.sigma;
  const int rows = out.rows;
  auto progress = [&](int done, int total) {
    if (req.progress) req.progress(done - 1, total, rows, rows);
  };
  std::unique_ptr<int, void (*)(int *)> labels(nullptr, classify_free);
  {
    SilencedStdout silence;
    labels.reset(patchclass::classify_with_progress(req.gray->data(), req.height, req.width,
                                                    kPatchSide, req.iterations, req.sigma,
                                                    progress, /*write_files=*/false));
  }
  if (!labels) throw UserError(std::string("classification failed: ") + classify_last_error());
  const size_t n = static_cast<size_t>(out.rows) * out.cols;
  out.labels.assign(labels.get(), labels.get() + n);
  for (int L : out.labels) {
    if (L < 0 || L >= kComponents)
      throw UserError("the library returned label " + std::to_string(L) +
                      " outside 0 ... 19 (a library fault)");
    ++out.counts[L];
  }
  return out;
}

}  // namespace patchcli
