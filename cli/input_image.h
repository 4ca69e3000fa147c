// input_image.h: reading the picture to classify as gray levels 0 … 255.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace patchcli {

// A failure a person can act on; what() is the text after "patchclass: error: ".
struct UserError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the PNG's IHDR chunk says about the file, read from its first bytes.
struct PngHeader {
  unsigned long width = 0;
  unsigned long height = 0;
  int bit_depth = 0;   // 1, 2, 4, 8 or 16
  int colour_type = 0; // 0 gray, 2 RGB, 3 palette, 4 gray + alpha, 6 RGB + alpha
};

// Reads the signature and IHDR of `path` (shown to the user as `shown`).
// Throws UserError for a missing, unreadable or non-PNG file.
PngHeader read_png_header(const std::string &path, const std::string &shown);

// A gray image, row-major: pixel (r, c) at pixels[r * width + c].
struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<double> pixels;
};

// Reads `path` as gray levels on the 0 … 255 scale: gray files as they are
// (1-, 2- and 4-bit files rescaled to 0 … 255, 16-bit files reduced to their
// high byte), colour files converted to their luminance and rounded to whole
// levels, alpha dropped. Refuses palette files (their samples are colour
// indices), damaged files and pictures smaller than 7 x 7. Throws UserError.
GrayImage read_gray_input(const std::string &path, const std::string &shown);

}  // namespace patchcli
