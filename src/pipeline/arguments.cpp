// arguments.cpp: the refusals of a classification (see arguments.h).
#include "pipeline/arguments.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "core/model.h"

namespace patchclass {

std::string describe(double v) {
  // The longest "%.17g" text of a double, such as -1.7976931348623157e+308, has 24 characters, so
  // 64 bytes never truncate it.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// NaN fails the first comparison. The sign needs its own test because squaring hides it. The
// square rules out 1e200 (infinite) and 1e-160 (subnormal), though both are finite and positive
// themselves.
bool sigma_usable(double sigma) { return sigma > 0.0 && std::isnormal(sigma * sigma); }

void check_sigma(double sigma, const char *who) {
  if (!sigma_usable(sigma))
    throw Refusal(std::string(who) +
                  ": sigma must be finite and > 0 with a normal finite square, got " +
                  describe(sigma));
}

void check_classify_arguments(const double *image, int height, int width, int patch,
                              int iterations, double sigma) {
  if (image == nullptr) throw Refusal("classify: image is NULL");
  // Must precede the pixel loop: it guarantees a positive width for the division below and a pixel
  // count within an int.
  check_classify_shape(height, width, patch, iterations, sigma);
  const long long hw = static_cast<long long>(height) * width;
  // Stops at the first bad pixel in row-major order; with width 10, n = 23 is reported as (2, 3).
  for (long long n = 0; n < hw; ++n) {
    if (!std::isfinite(image[n]))
      throw Refusal("classify: pixel (" + std::to_string(n / width) + ", " +
                    std::to_string(n % width) + ") is not finite (" + describe(image[n]) + ")");
  }
}

void check_classify_shape(int height, int width, int patch, int iterations, double sigma) {
  const int side = model::kPatchSide;
  if (patch != side)
    throw Refusal("classify: patch must be 7 (the built-in tables describe 7 x 7 patches), got " +
                  std::to_string(patch));
  if (height < side || width < side)
    throw Refusal("classify: image must be at least 7 x 7, got height " + std::to_string(height) +
                  " and width " + std::to_string(width));
  if (iterations < 1)
    throw Refusal("classify: iterations must be at least 1, got " + std::to_string(iterations));
  check_sigma(sigma);
  // Products formed as int: the pixel count, the label count R * C and the
  // channel buffer R * C * 3 of the label picture.
  const long long hw = static_cast<long long>(height) * width;
  // The size check above makes both factors at least 1; a 7 x 7 image has one label.
  const long long rc = static_cast<long long>(height - side + 1) * (width - side + 1);
  const long long max_int = std::numeric_limits<int>::max();
  // The pixel count is tested first, which keeps rc * 3 from overflowing long long. A 30000 x
  // 30000 image passes that test but is refused for its 3 * 29994 * 29994 = 2698920108 channel
  // values.
  if (hw > max_int || rc * 3 > max_int)
    throw Refusal("classify: image " + std::to_string(height) + " x " + std::to_string(width) +
                  " is too large (pixel or label counts overflow an int)");
}

}  // namespace patchclass
