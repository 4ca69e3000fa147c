// classify.cpp: the C entry point. It checks the caller's arguments, then
// drives the whole pipeline: noisy.png, the initial mixture, the patch grid,
// N expectation and N - 1 maximisation steps, patchmap.png, the labels.
//
// Every structure of the call is held by an owner below, so it is released
// on every path, also when a step throws midway. No exception leaves the
// C entry points: refusals and out-of-memory become one "ERROR: " line on
// standard error, a message for classify_last_error() and a NULL result.
#include "classify.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "mixture/mixture.h"
#include "output/image_output.h"
#include "pipeline/patch_grid.h"
#include "pipeline/pipeline.h"

namespace {

constexpr int kComponents = 20;  // components of the built-in mixture
constexpr int kPatchSide = 7;    // the built-in tables describe 7 x 7 patches

thread_local std::string last_error;

// A refused call: the message is reported without the "ERROR: " prefix.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Owner of a patch or responsibility grid of R rows.
struct GridOwner {
  Eigen::VectorXd **grid = nullptr;
  int rows = 0;
  void release() {
    free_grid(grid, rows);
    grid = nullptr;
  }
  ~GridOwner() { release(); }
};

// Owner of the three MixtureParameters arrays handed out by read_config.
struct MixtureOwner {
  Eigen::VectorXd *prior = nullptr;
  Eigen::VectorXd *mu = nullptr;
  Eigen::MatrixXd *W = nullptr;
  ~MixtureOwner() {
    delete[] W;
    delete[] mu;
    delete[] prior;
  }
};

std::string describe(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Refuses what the pipeline cannot compute. Runs before anything is written.
void check_arguments(const double *image, int height, int width, int patch, int iterations,
                     double sigma) {
  if (image == nullptr) throw Refusal("classify: image is NULL");
  if (patch != kPatchSide)
    throw Refusal("classify: patch must be 7 (the built-in tables describe 7 x 7 patches), got " +
                  std::to_string(patch));
  if (height < patch || width < patch)
    throw Refusal("classify: image must be at least 7 x 7, got height " + std::to_string(height) +
                  " and width " + std::to_string(width));
  if (iterations < 1)
    throw Refusal("classify: iterations must be at least 1, got " + std::to_string(iterations));
  // The density divides by sigma^2 and takes its logarithm: sigma^2 must be a
  // normal, finite, positive double (a subnormal or overflowing square is refused).
  const double sigma2 = sigma * sigma;
  if (!std::isfinite(sigma) || !(sigma > 0.0) || !std::isnormal(sigma2) || !std::isfinite(sigma2))
    throw Refusal("classify: sigma must be finite and > 0 with a normal finite square, got " +
                  describe(sigma));
  // Products formed as int in the pipeline: the pixel count, the label count
  // R * C and the channel buffer R * C * 3 of the label picture.
  const long long hw = static_cast<long long>(height) * width;
  const long long rc = static_cast<long long>(height - patch + 1) * (width - patch + 1);
  const long long max_int = std::numeric_limits<int>::max();
  if (hw > max_int || rc * 3 > max_int)
    throw Refusal("classify: image " + std::to_string(height) + " x " + std::to_string(width) +
                  " is too large (pixel or label counts overflow an int)");
  for (long long n = 0; n < hw; ++n) {
    if (!std::isfinite(image[n]))
      throw Refusal("classify: pixel (" + std::to_string(n / width) + ", " +
                    std::to_string(n % width) + ") is not finite (" + describe(image[n]) + ")");
  }
}

// A picture that could not be written does not stop the call; its reason is
// one line on standard error (the checked writer has removed any partial file).
void report_unwritten(const std::string &message) {
  if (message.empty()) return;
  std::cout.flush();
  std::cerr << "ERROR: " << message << std::endl;
}

int *run_pipeline(const double *image, int height, int width, int patch, int iterations,
                  double sigma, const patchclass::ProgressCallback &progress, bool files) {
  check_arguments(image, height, width, patch, iterations, sigma);

  const int overlap = patch - 1;
  const int D = patch * patch;
  const int q = static_cast<int>(static_cast<double>(patch * patch) * 0.5);

  // Image matrix, column-major: element (r, c) = image[r * width + c].
  Eigen::MatrixXd img(height, width);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) img(r, c) = image[static_cast<long long>(r) * width + c];
  if (files) report_unwritten(imwrite_checked("noisy.png", &img, 1));

  const int R = num_patches(height, patch, overlap);
  const int C = num_patches(width, patch, overlap);
  Eigen::MatrixXi labels(R, C);

  MixtureOwner mix;
  read_config(D, q, kComponents, mix.prior, mix.mu, mix.W);

  GridOwner patches;
  patches.grid = image2patches(img, height, width, overlap, patch);
  patches.rows = R;
  GridOwner resp;  // created by the first expectation step
  resp.rows = R;

  for (int it = 0; it < iterations; ++it) {
    calc_responsibilities(patches.grid, mix.W, mix.mu, mix.prior, R, C, D, q, sigma, resp.grid,
                          labels);
    if (it < iterations - 1)
      update_PPCA(patches.grid, resp.grid, mix.prior, kComponents, R, C, sigma, mix.mu, mix.W);
    if (progress) progress(it + 1, iterations);
  }

  // The grids are no longer needed: release them before the picture and
  // the result are allocated, so those reuse the memory instead of adding to
  // the peak.
  patches.release();
  resp.release();

  if (files) report_unwritten(print_patch_map_checked(labels, true));

  int *result = new int[static_cast<size_t>(R) * static_cast<size_t>(C)];
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < C; ++j) result[static_cast<size_t>(i) * C + j] = labels(i, j);
  return result;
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
                            bool write_files) {
  last_error.clear();
  try {
    return run_pipeline(image, height, width, patch, iterations, sigma, progress, write_files);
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
