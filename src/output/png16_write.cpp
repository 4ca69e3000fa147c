// png16_write.cpp: 16-bit gray PNG files through libpng's write interface,
// with every write, the flush, the sync and the close checked.
#include "output/png16_write.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace patchclass {

namespace {

// libpng core: rows of big-endian 16-bit samples. Returns 0 or -1; changes
// no local after setjmp.
int write_rows(std::FILE *fp, png_bytep *rows, png_uint_32 width, png_uint_32 height) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return -1;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return -1;
  }
  // libpng reports an error by jumping back here, so both structs are created before this point
  // and one branch frees them; the caller keeps ownership of fp.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return -1;
  }
  png_init_io(png, fp);
  png_set_IHDR(png, info, width, height, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return 0;
}

}  // namespace

// Takes row-major samples on a 0..255 scale and returns an empty string on success, otherwise a
// message.
std::string write_png16_gray(const std::string &path, const double *pixels, int height,
                             int width) {
  const std::string prefix = "could not write " + path + ": ";
  if (pixels == nullptr || height < 1 || width < 1) return prefix + "no picture";
  // big-endian samples, row by row
  std::vector<unsigned char> data(static_cast<size_t>(height) * width * 2);
  std::vector<png_bytep> rows(height);
  for (int r = 0; r < height; ++r) {
    rows[r] = data.data() + static_cast<size_t>(r) * width * 2;
    for (int c = 0; c < width; ++c) {
      // 257 stretches 255 to exactly 65535; 128 becomes 32896, bytes 0x80 0x80.
      const double v = pixels[static_cast<size_t>(r) * width + c] * 257.0;
      // The argument order matters: std::max(0.0, v) yields 0 for a NaN, so lround only sees
      // values in 0..65535.
      const long s = std::lround(std::min(65535.0, std::max(0.0, v)));
      rows[r][2 * c] = static_cast<unsigned char>(s >> 8);
      rows[r][2 * c + 1] = static_cast<unsigned char>(s & 0xff);
    }
  }
  std::FILE *fp = std::fopen(path.c_str(), "wb");
  if (fp == nullptr) return prefix + std::strerror(errno);
  // Cleared so that a nonzero value afterwards stems from the writing; zero selects the encoder
  // message at the end.
  errno = 0;
  const bool written = write_rows(fp, rows.data(), width, height) == 0;
  int err = errno;
  // fflush must precede fsync, which only covers data already handed to the kernel.
  bool ok = written && std::fflush(fp) == 0;
  if (ok && fsync(fileno(fp)) != 0) ok = false;
  if (!ok && err == 0) err = errno;
  // The file is closed on every path, but a close error counts only if nothing failed earlier.
  if (std::fclose(fp) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) return "";
  // No partial file is left behind; err was saved before, so remove cannot alter the reported
  // reason.
  std::remove(path.c_str());
  return prefix + (err != 0 ? std::strerror(err) : "the PNG encoder failed");
}

}  // namespace patchclass
