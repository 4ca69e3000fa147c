// reader_oracle.h: runs all six PNG readers on one file and checks them
// against each other. Shared by the reader fuzz target and the regression
// test that replays the inputs the fuzzer found.
//
// The readers share one decoder and differ only in sample type and in how
// they fold channels afterwards, so:
//   - all six accept the file or all six refuse it (NULL);
//   - a plain reader reports a non-empty image with 1 .. 4 channels;
//   - the 8-bit and float variants agree on size and on every sample (the
//     float readers do not rescale);
//   - the rgb readers return the plain reader's colour planes (alpha
//     stripped) or its gray plane three times;
//   - the gray readers return the plain gray plane, or the luminance
//     ((R * 6969 + G * 23434) + B * 2365) / 2^15 of the colour planes, in
//     float exactly and in bytes within one level.
// Every sample of every returned buffer is read, so a buffer shorter than
// its reported size shows up as a heap overflow under AddressSanitizer.
#pragma once

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "io_png.h"

namespace reader_oracle {

struct Outcome {
  bool accepted = false;
  size_t nx = 0, ny = 0, nc = 0;
  std::string problem;  // empty when the readers are consistent
};

// Owns one buffer from a reader.
template <typename T>
struct Buffer {
  T *p;
  explicit Buffer(T *q) : p(q) {}
  ~Buffer() { std::free(p); }
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
};

inline std::string at(const char *what, size_t index) {
  return std::string(what) + " (sample " + std::to_string(index) + ")";
}

inline Outcome check_readers(const char *path) {
  Outcome o;
  size_t nx = 0, ny = 0, nc = 0, fx = 0, fy = 0, fc = 0;
  size_t rx = 0, ry = 0, sx = 0, sy = 0, gx = 0, gy = 0, hx = 0, hy = 0;
  Buffer<unsigned char> u8(read_png_u8(path, &nx, &ny, &nc));
  Buffer<float> f32(read_png_f32(path, &fx, &fy, &fc));
  Buffer<unsigned char> u8rgb(read_png_u8_rgb(path, &rx, &ry));
  Buffer<float> f32rgb(read_png_f32_rgb(path, &sx, &sy));
  Buffer<unsigned char> u8gray(read_png_u8_gray(path, &gx, &gy));
  Buffer<float> f32gray(read_png_f32_gray(path, &hx, &hy));

  const int accepted = (u8.p != nullptr) + (f32.p != nullptr) + (u8rgb.p != nullptr) +
                       (f32rgb.p != nullptr) + (u8gray.p != nullptr) + (f32gray.p != nullptr);
  auto fail = [&o](std::string why) {
    o.problem = std::move(why);
    return o;
  };
  if (accepted != 0 && accepted != 6)
    return fail(std::to_string(accepted) + " of the 6 readers accept the file");
  if (accepted == 0) return o;
  o.accepted = true;
  o.nx = nx;
  o.ny = ny;
  o.nc = nc;
  if (fx != nx || fy != ny || fc != nc) return fail("u8 and f32 readers report different sizes");
  if (rx != nx || ry != ny || sx != nx || sy != ny) return fail("rgb readers report another size");
  if (gx != nx || gy != ny || hx != nx || hy != ny) return fail("gray readers report another size");
  if (nx == 0 || ny == 0) return fail("empty image returned");
  if (nc < 1 || nc > 4) return fail("channel count " + std::to_string(nc) + " outside 1..4");

  const size_t plane = nx * ny;
  for (size_t i = 0; i < plane * nc; ++i)
    if (f32.p[i] != static_cast<float>(u8.p[i])) return fail(at("f32 sample differs from u8", i));
  for (size_t c = 0; c < 3; ++c) {
    const size_t src = nc >= 3 ? c : 0;  // colour plane, or the gray plane again
    for (size_t i = 0; i < plane; ++i) {
      if (u8rgb.p[c * plane + i] != u8.p[src * plane + i])
        return fail(at("u8 rgb plane differs", c * plane + i));
      if (f32rgb.p[c * plane + i] != f32.p[src * plane + i])
        return fail(at("f32 rgb plane differs", c * plane + i));
    }
  }
  for (size_t i = 0; i < plane; ++i) {
    if (nc < 3) {
      if (u8gray.p[i] != u8.p[i]) return fail(at("u8 gray plane differs", i));
      if (f32gray.p[i] != f32.p[i]) return fail(at("f32 gray plane differs", i));
    } else {
      const float y =
          ((f32.p[i] * 6969.0f + f32.p[plane + i] * 23434.0f) + f32.p[2 * plane + i] * 2365.0f) *
          (1.0f / 32768.0f);
      if (f32gray.p[i] != y) return fail(at("f32 luminance differs from the weighted sum", i));
      if (std::fabs(static_cast<float>(u8gray.p[i]) - y) > 1.0f)
        return fail(at("u8 luminance off by more than one level", i));
    }
  }
  return o;
}

}  // namespace reader_oracle
