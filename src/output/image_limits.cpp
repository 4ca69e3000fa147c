// image_limits.cpp: the side limit and the pixel cap (see image_limits.h).
#include "output/image_limits.h"

#include <cerrno>
#include <cstdlib>

namespace patchclass {
namespace {

// Parses PATCHCLASS_MAX_PIXELS. Returns 0 when unset, -1 when invalid, 1
// with *value set when it is a positive whole number.
int parse_setting(std::uint64_t *value) {
  const char *text = std::getenv(kMaxPixelsVariable);
  // An empty variable counts as unset, so it selects the default without being reported as a
  // mistake.
  if (text == nullptr || *text == '\0') return 0;
  // The digit check comes before strtoull, which would itself accept leading blanks and a sign and
  // turn "-1" into a huge positive number.
  for (const char *p = text; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return -1;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would make a
  // good setting look invalid.
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // A value of 2^64 or more is refused through errno, and 0 because it would leave no readable
  // picture. *value is written only after this test.
  if (errno != 0 || v == 0) return -1;
  *value = v;
  return 1;
}

std::string dims(std::uint64_t width, std::uint64_t height) {
  return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

}  // namespace

std::uint64_t max_read_pixels() {
  std::uint64_t v = 0;
  // The environment is parsed anew on each call. An invalid setting yields the default here, and
  // only max_pixels_setting_problem tells the user about it.
  return parse_setting(&v) == 1 ? v : kDefaultMaxPixels;
}

std::string max_pixels_setting_problem() {
  std::uint64_t v = 0;
  if (parse_setting(&v) >= 0) return "";
  return std::string(kMaxPixelsVariable) + " must be a positive whole number of pixels, got '" +
         std::getenv(kMaxPixelsVariable) + "'";
}

bool read_size_allowed(std::uint64_t width, std::uint64_t height) {
  return read_size_problem(width, height).empty();
}

// An empty size passes: 0 x 5 gives a product of 0, below any cap. Callers that must refuse empty
// pictures test for that themselves, as check_declared_size does.
std::string read_size_problem(std::uint64_t width, std::uint64_t height) {
  if (width > kMaxImageSide || height > kMaxImageSide)
    return "the picture is " + dims(width, height) + "; the largest side that can be read is " +
           std::to_string(kMaxImageSide) + " pixels";
  // Both sides are at most 10^6, so the product fits in 64 bits.
  const std::uint64_t cap = max_read_pixels();
  // The cap itself is allowed: with the default, 8192 x 8192 = 67108864 passes, while 8193 x 8192
  // = 67117056 is refused.
  if (width * height > cap)
    return "the picture is " + dims(width, height) + " (" + std::to_string(width * height) +
           " pixels), above the reading limit of " + std::to_string(cap) + " pixels; set " +
           kMaxPixelsVariable + " to raise it";
  return "";
}

// No pixel cap applies to writing, so a 10000 x 10000 picture is accepted here although reading it
// back needs a raised PATCHCLASS_MAX_PIXELS.
std::string write_size_problem(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return "the picture " + dims(width, height) + " is empty";
  if (width > kMaxImageSide || height > kMaxImageSide)
    return "the picture is " + dims(width, height) + "; a PNG side can be at most " +
           std::to_string(kMaxImageSide) + " pixels";
  return "";
}

}  // namespace patchclass
