// image_decoders.h: the per-format decoders behind read_image (image_read.h).
// Each takes the whole encoded file in memory, checks the declared size
// against the reading limits (image_limits.h) before allocating samples, and throws
// ImageReadError with one line of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "output/image_read.h"

namespace patchclass {

DecodedImage decode_png(const unsigned char *data, size_t size, const std::string &shown);
DecodedImage decode_jpeg(const unsigned char *data, size_t size, const std::string &shown);
DecodedImage decode_tiff(const unsigned char *data, size_t size, const std::string &shown);

// Whether a message of libjpeg (formatted, as libtiff's JPEG codec passes
// them on as warnings) says the data ends early or is damaged: the decoder
// then fills in made-up pixels.
bool is_jpeg_damage_message(const char *text);

// Refuses a declared size of width x height pixels that is empty or beyond
// the reading limits of image_limits.h; `what` describes the file ("a PNG file").
void check_declared_size(long long width, long long height, const std::string &shown,
                         const std::string &what);

// Largest encoded input read into memory, derived from the pixel cap.
std::uint64_t max_input_bytes();

}  // namespace patchclass
