// image_read.h: reading the pictures users have (PNG of every colour type and
// bit depth, JPEG, TIFF) into samples on the 0..255 scale.
//
// The format is chosen by the file's first bytes, never by its name; "-"
// reads standard input. 16-bit samples keep their precision (v * 255 / 65535,
// not cut to 8 bits); palette PNGs are expanded to their colours. Every
// decoder checks the declared size against the reading limits of
// image_limits.h before it allocates the samples. Decoders print nothing:
// their messages end up in the one-line text of ImageReadError.
//
// These readers sit beside the PNG codec of io_png.h, which keeps its own
// behaviour (palette indices, 16 bits reduced to 8).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace patchclass {

// Luminance weights of the library, in 15-bit fixed point (they sum to 2^15):
// Y = (6969 R + 23434 G + 2365 B) / 32768 (ITU-R BT.709).
constexpr double kLumaRed = 6969.0 / 32768.0;
constexpr double kLumaGreen = 23434.0 / 32768.0;
constexpr double kLumaBlue = 2365.0 / 32768.0;

// What the file was, for messages and reports.
struct ImageFileInfo {
  std::string format;  // "PNG", "JPEG" or "TIFF"
  int bit_depth = 0;   // bits per sample in the file (1, 2, 4, 8 or 16)
  std::string colour;  // "gray", "gray+alpha", "RGB", "RGBA", "palette", "YCbCr", ...
};

// A decoded picture: channels 1 (gray), 2 (gray, alpha), 3 (RGB) or 4 (RGBA),
// interleaved row-major: sample c of pixel (r, x) at (r * width + x) * channels + c.
// Samples are on the 0..255 scale (fractional for 16-bit files and for TIFF
// colour divided by an associated alpha); alpha, when present, is unassociated.
struct DecodedImage {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<double> samples;
  ImageFileInfo info;
};

// A file that cannot be read or decoded; what() is one line naming the input,
// what it is and what is supported. Line breaks and other control characters
// in the text (decoders' messages can hold them) become single spaces.
struct ImageReadError : std::runtime_error {
  explicit ImageReadError(const std::string &text);
};

// text with line breaks and other control characters, and runs of spaces,
// as single spaces (none at the ends).
std::string one_line(const std::string &text);

// What the readers accept, for messages.
extern const char *const kSupportedImages;

// Reads and decodes `path` ("-": standard input). `shown` names the input in
// messages. Throws ImageReadError.
DecodedImage read_image(const std::string &path, const std::string &shown);

// Decodes an encoded picture held in memory. Throws ImageReadError.
DecodedImage decode_image(const unsigned char *data, size_t size, const std::string &shown);

// The gray picture, height x width row-major on 0..255: gray samples as they
// are, colour as luminance with the weights above; alpha is ignored. The
// second form writes it to gray (height * width doubles).
std::vector<double> gray_levels(const DecodedImage &image);
void gray_levels(const DecodedImage &image, double *gray);

}  // namespace patchclass
