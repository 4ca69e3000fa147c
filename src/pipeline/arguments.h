// arguments.h: the refusals of a classification, shared by classify() and
// the side-effect-free C interface so both refuse the same calls with the
// same texts. Each check throws Refusal with a one-line message.
#pragma once

#include <stdexcept>
#include <string>

namespace patchclass {

// A refused call: the message names the argument and what it got.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// v with all the digits a double needs ("%.17g").
std::string describe(double v);

// The one sigma rule: finite, > 0, with a normal finite square (the density
// divides by sigma^2 and takes its logarithm).
bool sigma_usable(double sigma);
// Throws Refusal unless sigma_usable(sigma). `who` starts the message.
void check_sigma(double sigma, const char *who = "classify");

// image non-null, patch 7, at least 7 x 7, iterations >= 1, sigma, pixel and
// label counts within an int, every pixel finite (row-major, height x width).
void check_classify_arguments(const double *image, int height, int width, int patch,
                              int iterations, double sigma);

// The same checks without the pixels: patch, size, iterations and sigma.
void check_classify_shape(int height, int width, int patch, int iterations, double sigma);

}  // namespace patchclass
