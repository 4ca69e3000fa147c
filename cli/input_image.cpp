// input_image.cpp: checks and reads the input PNG (see input_image.h).
//
// The library's codec reads palette files as raw indices and unpacks 1-, 2-
// and 4-bit samples without rescaling, so the header is inspected here first
// to refuse palettes and to know the bit depth.
#include "input_image.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include "io_png.h"
#include "output/image_limits.h"

namespace patchcli {
namespace {

constexpr int kPatchSide = 7;

unsigned long be32(const unsigned char *p) {
  return (static_cast<unsigned long>(p[0]) << 24) | (static_cast<unsigned long>(p[1]) << 16) |
         (static_cast<unsigned long>(p[2]) << 8) | static_cast<unsigned long>(p[3]);
}

bool depth_allowed(int colour_type, int depth) {
  switch (colour_type) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2: case 4: case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

struct FreeDeleter {
  void operator()(float *p) const { std::free(p); }
};

// Collects what is written to standard error (fd 2) while alive. libpng's
// default handlers print their messages there; a failed decode folds them
// into our single error line instead of printing a second one.
class CapturedStderr {
 public:
  CapturedStderr() {
    file_ = std::tmpfile();
    std::fflush(stderr);
    saved_ = dup(2);
    if (file_ != nullptr && saved_ >= 0) dup2(fileno(file_), 2);
  }
  ~CapturedStderr() { release(); }
  CapturedStderr(const CapturedStderr &) = delete;
  CapturedStderr &operator=(const CapturedStderr &) = delete;

  // Restores standard error and returns the text written meanwhile.
  std::string release() {
    std::string text;
    if (saved_ < 0) return text;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    if (file_ != nullptr) {
      std::rewind(file_);
      char buf[512];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
      std::fclose(file_);
      file_ = nullptr;
    }
    return text;
  }

 private:
  std::FILE *file_ = nullptr;
  int saved_ = -1;
};

// The captured lines joined by "; ", without trailing newlines.
std::string one_line(const std::string &text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out += (out.empty() ? "" : "; ") + text.substr(start, end - start);
    start = end + 1;
  }
  return out;
}

}  // namespace

PngHeader read_png_header(const std::string &path, const std::string &shown) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw UserError("input " + shown + " is a folder; give a PNG file");
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    throw UserError("cannot open input " + shown + ": " + std::strerror(errno) +
                    "; check the path and its permissions");
  // Signature (8 bytes), then the IHDR chunk: length (4), type (4), width (4),
  // height (4), bit depth (1), colour type (1), … — bytes 24 and 25 of the file.
  unsigned char b[26];
  const size_t got = std::fread(b, 1, sizeof b, f);
  const bool read_error = std::ferror(f) != 0;
  const int read_errno = errno;
  std::fclose(f);
  if (read_error)
    throw UserError("cannot read input " + shown + ": " + std::strerror(read_errno));
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (got < 8 || std::memcmp(b, sig, 8) != 0)
    throw UserError("input " + shown + " is not a PNG file (it does not start with the PNG "
                    "signature); give a gray or colour PNG");
  if (got < sizeof b || std::memcmp(b + 12, "IHDR", 4) != 0)
    throw UserError("input " + shown + " is a damaged PNG file (no image header); "
                    "save it again as a gray or colour PNG");
  PngHeader h;
  h.width = be32(b + 16);
  h.height = be32(b + 20);
  h.bit_depth = b[24];
  h.colour_type = b[25];
  if (!depth_allowed(h.colour_type, h.bit_depth))
    throw UserError("input " + shown + " is a damaged PNG file (colour type " +
                    std::to_string(h.colour_type) + " with bit depth " +
                    std::to_string(h.bit_depth) + " does not exist)");
  return h;
}

GrayImage read_gray_input(const std::string &path, const std::string &shown) {
  const PngHeader h = read_png_header(path, shown);
  if (h.colour_type == 3)
    throw UserError("input " + shown + " is a palette (indexed-colour) PNG, whose samples are "
                    "colour indices, not gray levels; save it as a gray or colour PNG");
  if (h.width < kPatchSide || h.height < kPatchSide)
    throw UserError("input " + shown + " is " + std::to_string(h.width) + " x " +
                    std::to_string(h.height) + " pixels; the picture must be at least 7 x 7");
  // What the readers would refuse (and the writers could not store) is
  // refused here with its reason, before anything is decoded.
  const std::string limit = patchclass::read_size_problem(h.width, h.height);
  if (!limit.empty()) throw UserError("input " + shown + " cannot be read: " + limit);
  // The pipeline forms the pixel count and the label picture's sample count
  // (3 per patch position) as int.
  const unsigned long long max_int = std::numeric_limits<int>::max();
  const unsigned long long hw = static_cast<unsigned long long>(h.width) * h.height;
  const unsigned long long rc =
      static_cast<unsigned long long>(h.width - kPatchSide + 1) * (h.height - kPatchSide + 1);
  if (h.width > max_int || h.height > max_int || hw > max_int || rc * 3 > max_int)
    throw UserError("input " + shown + " is " + std::to_string(h.width) + " x " +
                    std::to_string(h.height) + " pixels, too large to classify; crop it");

  size_t nx = 0, ny = 0;
  CapturedStderr captured;
  std::unique_ptr<float, FreeDeleter> data(read_png_f32_gray(path.c_str(), &nx, &ny));
  const std::string decoder_text = captured.release();
  if (!data) {
    const std::string detail = one_line(decoder_text);
    throw UserError("cannot decode input " + shown + ": the PNG data is damaged or truncated" +
                    (detail.empty() ? "" : " (" + detail + ")"));
  }
  // Warnings about a file that still decoded are passed on as they came.
  if (!decoder_text.empty()) std::fputs(decoder_text.c_str(), stderr);
  if (nx != h.width || ny != h.height)
    throw UserError("cannot decode input " + shown + ": its header says " +
                    std::to_string(h.width) + " x " + std::to_string(h.height) +
                    " pixels but the decoder delivered " + std::to_string(nx) + " x " +
                    std::to_string(ny));

  // Gray files of 1, 2 or 4 bits arrive as 0 … 2^bits − 1: stretch them to
  // 0 … 255 (factors 255, 85, 17, so the levels stay whole numbers).
  double scale = 1.0;
  if (h.colour_type == 0 && h.bit_depth < 8) scale = 255.0 / ((1 << h.bit_depth) - 1);
  // Colour files arrive as fractional luminance; rounding it keeps what is
  // classified identical to the noisy.png that records it.
  const bool round_levels = h.colour_type == 2 || h.colour_type == 6;

  GrayImage img;
  img.width = static_cast<int>(nx);
  img.height = static_cast<int>(ny);
  img.pixels.resize(nx * ny);
  const float *src = data.get();
  for (size_t i = 0; i < nx * ny; ++i) {
    double v = static_cast<double>(src[i]) * scale;
    if (round_levels) v = std::floor(v + 0.5);
    img.pixels[i] = v;
  }
  return img;
}

}  // namespace patchcli
