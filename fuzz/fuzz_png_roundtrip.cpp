// fuzz_png_roundtrip.cpp: libFuzzer target that writes a planar buffer with
// write_png_u8 or write_png_f32 and reads the file back.
//
// Input layout: byte 0 = width - 1 (mod 64), byte 1 = height - 1 (mod 64),
// byte 2 = channel count (mod 8), byte 3 bit 0 = sample type (0 u8, 1 f32),
// then the samples: one byte each (u8) or four little-endian bytes each
// (f32, so NaN, infinities, subnormals and huge values all occur). Missing
// samples are 0.
//
// Channel counts 1 .. 4 must round-trip: the plain readers return the same
// size and channel count and, sample for sample, the input (u8) or the input
// rounded half up and clamped to 0 .. 255, NaN giving 0 (f32). Channel
// counts 0 and 5 .. 7 must be refused with -1; 0 creates no file, 5 .. 7
// leave an empty one. Any mismatch aborts, which libFuzzer reports as a crash.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io_png.h"
#include "scratch_file.h"

namespace {


[[noreturn]] void fail(const char *what, size_t index) {
  std::fprintf(stderr, "fuzz_png_roundtrip: %s (sample %zu)\n", what, index);
  std::abort();
}

void check(bool ok, const char *what, size_t index = 0) {
  if (!ok) fail(what, index);
}

// The byte the writer must store for a float sample: floor(v + 0.5) in
// double, clamped to 0 .. 255; NaN gives 0.
unsigned char expected_byte(float v) {
  if (std::isnan(v)) return 0;
  const double r = std::floor(static_cast<double>(v) + 0.5);
  if (r < 0.0) return 0;
  if (r > 255.0) return 255;
  return static_cast<unsigned char>(r);
}

long size_of(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_scratch::create("fuzz-png-roundtrip");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  const size_t nx = 1 + data[0] % 64, ny = 1 + data[1] % 64;
  const unsigned nc = data[2] % 8;
  const bool as_float = (data[3] & 1) != 0;
  const uint8_t *payload = data + 4;
  const size_t payload_size = size - 4;
  const size_t count = nx * ny * (nc == 0 ? 1 : nc);
  const char *path = fuzz_scratch::path().c_str();
  std::remove(path);

  std::vector<unsigned char> bytes(count, 0);
  std::vector<float> floats(count, 0.0f);
  for (size_t i = 0; i < count; ++i) {
    if (as_float) {
      if (4 * i + 4 <= payload_size) std::memcpy(&floats[i], payload + 4 * i, 4);
    } else if (i < payload_size) {
      bytes[i] = payload[i];
    }
  }

  const unsigned char nc8 = static_cast<unsigned char>(nc);
  const int rc = as_float ? write_png_f32(path, floats.data(), nx, ny, nc8)
                          : write_png_u8(path, bytes.data(), nx, ny, nc8);
  if (nc == 0) {
    check(rc == -1, "nc = 0 accepted");
    check(size_of(path) == -1, "nc = 0 created a file");
    return 0;
  }
  if (nc > 4) {
    check(rc == -1, "nc > 4 accepted");
    check(size_of(path) == 0, "nc > 4 did not leave an empty file");
    return 0;
  }
  check(rc == 0, "write failed for a valid buffer");

  size_t rx = 0, ry = 0, rc_channels = 0;
  unsigned char *u8 = read_png_u8(path, &rx, &ry, &rc_channels);
  check(u8 != nullptr, "read_png_u8 refuses the file just written");
  check(rx == nx && ry == ny && rc_channels == nc, "size or channel count changed");
  size_t fx = 0, fy = 0, fc = 0;
  float *f32 = read_png_f32(path, &fx, &fy, &fc);
  check(f32 != nullptr && fx == nx && fy == ny && fc == nc, "read_png_f32 disagrees");
  for (size_t i = 0; i < count; ++i) {
    const unsigned char want = as_float ? expected_byte(floats[i]) : bytes[i];
    check(u8[i] == want, "u8 sample does not round-trip", i);
    check(f32[i] == static_cast<float>(want), "f32 sample does not round-trip", i);
  }
  std::free(u8);
  std::free(f32);
  return 0;
}
