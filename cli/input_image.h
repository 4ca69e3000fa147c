// input_image.h: reading the input picture (to classify or to denoise) as
// gray levels 0 … 255.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "output/image_read.h"

namespace patchcli {

// A failure a person can act on; what() is the text after "patchclass: error: ".
struct UserError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A library message in the program's terms: the library's refusal of an
// estimated sigma says "give sigma explicitly", which here is --sigma S.
std::string in_cli_terms(std::string library_message);

// A gray image, row-major: pixel (r, c) at pixels[r * width + c].
struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<double> pixels;
  patchclass::ImageFileInfo info;  // what the file was
};

// Reads `path` ("-": standard input; `shown` names it in messages) with the
// library's readers: PNG, JPEG or TIFF by content, its samples as they are
// (gray, gray + alpha, RGB or RGBA), 16-bit samples kept precise. Refuses
// unreadable, damaged and unsupported files and pictures smaller than 7 x 7
// or too large to process. Throws UserError.
patchclass::DecodedImage read_input(const std::string &path, const std::string &shown);

// read_input's picture as gray levels (colour as luminance).
GrayImage read_gray_input(const std::string &path, const std::string &shown);

}  // namespace patchcli
