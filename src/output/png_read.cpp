// png_read.cpp: PNG decoder of read_image, on libpng's progressive-free
// low-level interface reading from memory.
//
// Every colour type is accepted: palette images are expanded to RGB, gray of
// 1, 2 or 4 bits is stretched to 8 bits, 16-bit samples are kept and scaled
// by 255 / 65535. Transparency chunks are not turned into alpha (a palette's
// is dropped when the palette is expanded).
//
// libpng reports errors by longjmp. read_header(), set_transforms() and
// decode_rows() are the narrow boundaries: each holds only plain locals, calls
// libpng and returns false after a jump. The
// PngReader object is the one owner of the libpng structures and is released
// by its destructor on every path, outside the boundary.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "output/image_decoders.h"
#include "output/png_chunk_policy.h"

namespace patchclass {
namespace {

struct MemorySource {
  const unsigned char *data;
  size_t size;
  size_t pos;
};

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  MemorySource src{};
  char message[256] = "";
  ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

void on_error(png_structp png, png_const_charp text) {
  auto *r = static_cast<PngReader *>(png_get_error_ptr(png));
  std::snprintf(r->message, sizeof r->message, "%s", text);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
  auto *r = static_cast<PngReader *>(png_get_error_ptr(png));
  if (n > r->src.size - r->src.pos) png_error(png, "the file ends early (truncated)");
  std::memcpy(out, r->src.data + r->src.pos, n);
  r->src.pos += n;
}

struct Header {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, colour_type = 0;
};

// Reads the header into *h. Returns false after a libpng error.
bool read_header(PngReader *r, Header *h) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_set_read_fn(r->png, r, read_from_memory);
  // libpng's own side limit would refuse a large header as an error of the
  // file; the declared size is checked by check_declared_size instead.
  png_set_user_limits(r->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  apply_png_chunk_policy(r->png);
  png_read_info(r->png, r->info);
  png_get_IHDR(r->png, r->info, &h->width, &h->height, &h->bit_depth, &h->colour_type, nullptr,
               nullptr, nullptr);
  return true;
}

// Sets the transforms and updates the header to what they give. Palette
// images become RGB without the alpha that their transparency chunk would
// add; gray and RGB transparency chunks are not expanded by these
// transforms. Returns false after an error.
bool set_transforms(PngReader *r, int colour_type, int bit_depth) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  if (colour_type == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(r->png);
    png_set_strip_alpha(r->png);
  }
  if (colour_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(r->png);
  png_set_interlace_handling(r->png);
  png_read_update_info(r->png, r->info);
  return true;
}

// Decodes every row (all interlace passes) into `rows`. Returns false after
// an error.
bool decode_rows(PngReader *r, png_bytep *rows) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_read_image(r->png, rows);
  png_read_end(r->png, nullptr);
  return true;
}

std::string colour_name(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY: return "gray";
    case PNG_COLOR_TYPE_GRAY_ALPHA: return "gray+alpha";
    case PNG_COLOR_TYPE_RGB: return "RGB";
    case PNG_COLOR_TYPE_RGB_ALPHA: return "RGBA";
    case PNG_COLOR_TYPE_PALETTE: return "palette";
    default: return "colour type " + std::to_string(colour_type);
  }
}

}  // namespace

DecodedImage decode_png(const unsigned char *data, size_t size, const std::string &shown) {
  PngReader r;
  r.src = {data, size, 0};
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_error, on_warning);
  if (r.png != nullptr) r.info = png_create_info_struct(r.png);
  if (r.png == nullptr || r.info == nullptr) throw std::bad_alloc();

  Header h;
  if (!read_header(&r, &h))
    throw ImageReadError(shown + " is a damaged PNG file (" + r.message + "); " +
                         kSupportedImages);
  check_declared_size(h.width, h.height, shown, "a PNG file");

  DecodedImage img;
  img.width = static_cast<int>(h.width);
  img.height = static_cast<int>(h.height);
  img.info.format = "PNG";
  img.info.bit_depth = h.bit_depth;
  img.info.colour = colour_name(h.colour_type);
  if (!set_transforms(&r, h.colour_type, h.bit_depth))
    throw ImageReadError(shown + " is a damaged PNG file (" + r.message + ")");
  img.channels = png_get_channels(r.png, r.info);
  const bool wide = png_get_bit_depth(r.png, r.info) == 16;
  const size_t row_bytes = static_cast<size_t>(img.width) * img.channels * (wide ? 2 : 1);
  if (png_get_rowbytes(r.png, r.info) != row_bytes)
    throw ImageReadError(shown +
                         " is a damaged PNG file (unexpected row size after the transforms)");
  std::vector<unsigned char> raw(row_bytes * img.height);
  std::vector<png_bytep> rows(img.height);
  for (int y = 0; y < img.height; ++y) rows[y] = raw.data() + row_bytes * y;
  if (!decode_rows(&r, rows.data()))
    throw ImageReadError(shown + " is a damaged PNG file (" + r.message + ")");

  // Samples on 0..255: 8-bit as they are, 16-bit (big-endian) times 255 / 65535.
  const size_t n = static_cast<size_t>(img.width) * img.height * img.channels;
  img.samples.resize(n);
  if (wide) {
    for (size_t i = 0; i < n; ++i)
      img.samples[i] = (raw[2 * i] * 256.0 + raw[2 * i + 1]) * 255.0 / 65535.0;
  } else {
    for (size_t i = 0; i < n; ++i) img.samples[i] = raw[i];
  }
  return img;
}

}  // namespace patchclass
