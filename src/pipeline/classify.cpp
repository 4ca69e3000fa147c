// classify.cpp: the C entry point. It checks the caller's arguments, then
// drives the whole pipeline: noisy.png, the initial mixture, the patch-grid
// line, N passes of the EM engine with N - 1 maximisation steps,
// patchmap.png, the labels.
//
// The engine reads the caller's buffer directly and writes the labels into
// the array that is returned, so a call holds no patch or responsibility
// grid: its memory is the labels, the two pictures' buffers and per-thread
// scratch. No exception leaves the C entry points: refusals and
// out-of-memory become one "ERROR: " line on standard error, a message for
// classify_last_error() and a NULL result.
#include "classify.h"

#include <iostream>
#include <memory>
#include <new>
#include <string>

#include "core/model.h"
#include "mixture/mixture.h"
#include "output/image_output.h"
#include "pipeline/arguments.h"
#include "pipeline/em_engine.h"
#include "pipeline/patch_grid.h"
#include "pipeline/pipeline.h"

namespace {

thread_local std::string last_error;

// The progress line of a picture, then, when it could not be written, its
// checked writer's message as one "ERROR: " line on standard error.
void report_unwritten(const std::string &problem, const char *name) {
  std::cout << "INFO: write the image " << name << " to local folder." << std::endl;
  if (!problem.empty()) std::cerr << "ERROR: " << problem << std::endl;
}

int *run_pipeline(const double *image, int height, int width, int patch, int iterations,
                  double sigma, const patchclass::ProgressCallback &progress,
                  const patchclass::BlockProgress &block_progress) {
  using namespace patchclass;
  check_classify_arguments(image, height, width, patch, iterations, sigma);

  // noisy.png: the caller's pixels as one gray channel. A failed write does
  // not stop the call; the line is printed either way, and the file that
  // could not be written is named on standard error.
  report_unwritten(write_gray_picture("noisy.png", image, height, width), "noisy.png");

  const int R = num_patches(height, patch, patch - 1);
  const int C = num_patches(width, patch, patch - 1);

  Mixture mixture;
  read_config(model::kD, model::kQ, model::kK, mixture.prior_array(), mixture.mu_array(),
              mixture.W_array());
  report_patch_grid(R, C);

  std::unique_ptr<int[]> labels(new int[static_cast<size_t>(R) * static_cast<size_t>(C)]);
  const ImageView view = ImageView::row_major(image, height, width);
  EngineOptions options;
  options.sigma = sigma;
  options.print_info = true;
  options.diagnostics.to = DiagnosticsSink::To::standard_error;
  options.progress = block_progress;
  options.iterations = iterations;
  if (progress) options.iteration_done = progress;
  run_em(view, mixture, options, labels.get());

  report_unwritten(write_label_picture("patchmap.png", labels.get(), R, C), "patchmap.png");
  return labels.release();
}

void report(const std::string &message) {
  last_error = message;
  std::cout.flush();
  std::cerr << "ERROR: " << message << std::endl;
}

}  // namespace

namespace patchclass {

int *classify_with_progress(const double *image, int height, int width, int patch,
                            int iterations, double sigma, const ProgressCallback &progress,
                            const BlockProgress &block_progress) {
  last_error.clear();
  try {
    return run_pipeline(image, height, width, patch, iterations, sigma, progress, block_progress);
  } catch (const std::bad_alloc &) {
    report("classify: out of memory");
  } catch (const std::exception &e) {
    report(e.what());
  } catch (...) {
    report("classify: unexpected failure");
  }
  return nullptr;
}

}  // namespace patchclass

extern "C" int *classify(const double *image, int height, int width, int patch, int iterations,
                         double sigma) {
  return patchclass::classify_with_progress(image, height, width, patch, iterations, sigma,
                                            nullptr);
}

extern "C" void classify_free(int *labels) { delete[] labels; }

extern "C" const char *classify_last_error(void) { return last_error.c_str(); }
