// image_limits.h: the largest pictures the readers (PNG, JPEG, TIFF) and the
// PNG writers handle.
//
// Two limits, one owner:
//  - a side limit, the same for writers and readers, so that every picture
//    the writers store can be read back by the readers;
//  - a cap on the pixel count a file header may declare, for readers only.
//    Deflate packs about 1000 samples into one byte, so the file size cannot
//    bound what decoding costs: the declared size is checked right after the
//    header is read, before any row is allocated.
#pragma once

#include <cstdint>
#include <string>

namespace patchclass {

// Largest width and height in pixels, writers and readers alike. It is
// libpng's own default user limit, set explicitly on both sides.
constexpr std::uint32_t kMaxImageSide = 1000000;

// Default cap on width * height of a picture to be read: 2^26 pixels
// (8192 x 8192). Reading an RGBA picture of that size as floats takes about
// 1.3 GiB (samples plus, for interlaced files, the interleaved bytes).
constexpr std::uint64_t kDefaultMaxPixels = std::uint64_t{1} << 26;

// Environment variable that sets another pixel cap (a positive integer).
constexpr const char *kMaxPixelsVariable = "PATCHCLASS_MAX_PIXELS";

// The pixel cap in force: PATCHCLASS_MAX_PIXELS when it holds a positive
// whole number, otherwise kDefaultMaxPixels.
std::uint64_t max_read_pixels();

// "" when PATCHCLASS_MAX_PIXELS is unset or valid, otherwise a one-line
// message saying what is wrong with it (programs report it up front, since
// the codec itself stays silent and falls back to the default).
std::string max_pixels_setting_problem();

// True when a header declaring width x height may be decoded.
bool read_size_allowed(std::uint64_t width, std::uint64_t height);

// "" when a header declaring width x height may be decoded, else why not
// (a message naming the limit and how to raise it).
std::string read_size_problem(std::uint64_t width, std::uint64_t height);

// "" when the writers can store a picture width x height, else why not.
std::string write_size_problem(std::uint64_t width, std::uint64_t height);

}  // namespace patchclass
