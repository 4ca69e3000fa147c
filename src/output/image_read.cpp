// image_read.cpp: reading an input into memory, choosing its decoder by the
// first bytes, and the gray picture of a decoded image.
#include "output/image_read.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "output/image_decoders.h"
#include "output/image_limits.h"

namespace patchclass {

// Blanks are only appended after a non-blank character, so leading ones vanish and runs collapse:
// "a\r\n  b" becomes "a b". One trailing space can remain and is popped at the end.
std::string one_line(const std::string &text) {
  std::string out;
  for (char ch : text) {
    // The cast keeps bytes from 0x80 up, such as UTF-8 text in a path, out of the control range
    // where char is signed.
    const bool control = static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
    if (control || ch == ' ') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += ch;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

ImageReadError::ImageReadError(const std::string &text) : std::runtime_error(one_line(text)) {}

// The extern declaration in the header gives this const pointer external linkage; without it the
// name would be local to this file.
const char *const kSupportedImages =
    "supported are PNG (every colour type, 1 to 16 bits), JPEG (gray or colour) and "
    "TIFF (8 or 16 bits, gray or RGB)";

void check_declared_size(long long width, long long height, const std::string &shown,
                         const std::string &what) {
  // Must precede the casts below, which would turn a negative size into a huge unsigned one.
  if (width <= 0 || height <= 0)
    throw ImageReadError(shown + " is " + what + " of " + std::to_string(width) + " x " +
                         std::to_string(height) + " pixels, which holds no picture");
  const std::string problem = read_size_problem(static_cast<std::uint64_t>(width),
                                                static_cast<std::uint64_t>(height));
  if (!problem.empty()) throw ImageReadError(shown + " cannot be read: " + problem);
}

// Largest encoded input read into memory: room for 16-bit RGBA samples of the
// largest picture within the pixel cap stored uncompressed, plus 16 MiB of
// headers and metadata.
std::uint64_t max_input_bytes() { return (std::uint64_t{16} << 20) + 8 * max_read_pixels(); }

namespace {

// Leaves stdin open, since it belongs to the process and not to this reader.
struct FileCloser {
  void operator()(std::FILE *f) const {
    if (f != nullptr && f != stdin) std::fclose(f);
  }
};

// The whole input, at most max_input_bytes().
std::vector<unsigned char> slurp(const std::string &path, const std::string &shown) {
  // "e": close-on-exec, so a child the host starts meanwhile does not inherit it.
  std::unique_ptr<std::FILE, FileCloser> f(path == "-" ? stdin : std::fopen(path.c_str(), "rbe"));
  if (!f)
    throw ImageReadError("cannot open " + shown + ": " + std::strerror(errno) +
                         "; check the path and its permissions");
  // With the default pixel cap this is 16 MiB + 8 * 2^26 = 553648128 bytes.
  const std::uint64_t cap = max_input_bytes();
  std::vector<unsigned char> data;
  unsigned char buf[1 << 16];
  size_t n;
  // Reads in chunks until nothing more comes, because standard input may be a pipe with no known
  // length.
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    // Tested before the insert, so data never grows past the cap; an input of exactly cap bytes is
    // accepted.
    if (data.size() + n > cap)
      throw ImageReadError(shown + " is larger than " + std::to_string(cap) +
                           " bytes, more than any picture within the reading limit needs; set " +
                           kMaxPixelsVariable + " to raise it");
    data.insert(data.end(), buf, buf + n);
  }
  // fread returns 0 both at the end and on an error; without this test a failed read would pass as
  // a shorter file.
  if (std::ferror(f.get())) {
    // Saved first, as building the message can change errno.
    const int err = errno;
    throw ImageReadError("cannot read " + shown + ": " +
                         (err == EISDIR ? std::string("it is a folder") : std::strerror(err)));
  }
  return data;
}

// The length test comes first, so short or empty input is never read past its end. n is passed
// explicitly because the TIFF marks contain zero bytes, where strlen would stop.
bool starts_with(const unsigned char *data, size_t size, const char *magic, size_t n) {
  return size >= n && std::memcmp(data, magic, n) == 0;
}

}  // namespace

DecodedImage decode_image(const unsigned char *data, size_t size, const std::string &shown) {
  if (starts_with(data, size, "\x89PNG\r\n\x1a\n", 8)) return decode_png(data, size, shown);
  if (starts_with(data, size, "\xff\xd8\xff", 3)) return decode_jpeg(data, size, shown);
  // Both byte orders (II little-endian, MM big-endian) of classic TIFF, version 42 ('*'), and
  // BigTIFF, version 43 ('+').
  if (starts_with(data, size, "II*\0", 4) || starts_with(data, size, "MM\0*", 4) ||
      starts_with(data, size, "II+\0", 4) || starts_with(data, size, "MM\0+", 4))
    return decode_tiff(data, size, shown);
  if (size == 0) throw ImageReadError(shown + " is empty; " + kSupportedImages);
  std::string what = "of an unknown format";
  // These formats are recognised only to name them in the error. In a RIFF file bytes 4 to 7 hold
  // a length, so the WEBP tag sits at 8 and needs 12 bytes.
  if (starts_with(data, size, "GIF8", 4)) what = "a GIF file";
  else if (starts_with(data, size, "BM", 2)) what = "a BMP file";
  else if (size >= 12 && starts_with(data, size, "RIFF", 4) && std::memcmp(data + 8, "WEBP", 4) == 0)
    what = "a WebP file";
  throw ImageReadError(shown + " is " + what + " (judged by its first bytes); " +
                       kSupportedImages);
}

DecodedImage read_image(const std::string &path, const std::string &shown) {
  const std::vector<unsigned char> data = slurp(path, shown);
  return decode_image(data.data(), data.size(), shown);
}

std::vector<double> gray_levels(const DecodedImage &image) {
  // Widening before the product avoids int overflow, for example at 50000 x 50000.
  std::vector<double> gray(static_cast<size_t>(image.width) * image.height);
  gray_levels(image, gray.data());
  return gray;
}

void gray_levels(const DecodedImage &image, double *gray) {
  const size_t n = static_cast<size_t>(image.width) * image.height;
  const int ch = image.channels;
  const double *s = image.samples.data();
  // With gray and alpha, the step of ch = 2 skips the alpha samples.
  if (ch <= 2) {
    for (size_t i = 0; i < n; ++i) gray[i] = s[i * ch];
  } else {
    // Y = (w_R R + w_G G) + w_B B, in this order for every pixel.
    for (size_t i = 0; i < n; ++i) {
      const double *p = s + i * ch;
      // The weights sum to exactly 1, so white (255, 255, 255) stays 255, while pure red gives
      // about 54.23. Regrouping the sum could change last bits.
      gray[i] = (kLumaRed * p[0] + kLumaGreen * p[1]) + kLumaBlue * p[2];
    }
  }
}

}  // namespace patchclass
