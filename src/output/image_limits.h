// image_limits.h: the largest picture the image readers decode.
//
// A header of a few bytes can declare billions of pixels; every reader
// compares the declared width x height with this cap before it allocates
// anything for the samples. The default (64 Mi pixels, e.g. 8192 x 8192)
// keeps a classification within the memory of an ordinary machine; the
// environment variable PATCHCLASS_MAX_PIXELS raises or lowers it.
#pragma once

#include <cerrno>
#include <cstdlib>

namespace patchclass {

constexpr long long kDefaultMaxImagePixels = 64LL * 1024 * 1024;

// The cap in pixels: PATCHCLASS_MAX_PIXELS when it holds a whole number >= 1,
// otherwise the default.
inline long long max_image_pixels() {
  const char *env = std::getenv("PATCHCLASS_MAX_PIXELS");
  if (env == nullptr || *env == '\0') return kDefaultMaxImagePixels;
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(env, &end, 10);
  if (errno != 0 || end == env || *end != '\0' || v < 1) return kDefaultMaxImagePixels;
  return v;
}

// Largest encoded input read into memory: room for 16-bit RGBA samples of the
// largest picture stored uncompressed, plus 16 MiB of headers and metadata.
inline long long max_input_bytes() { return 16LL * 1024 * 1024 + 8 * max_image_pixels(); }

}  // namespace patchclass
