// fuzz_png_read.cpp: libFuzzer target for the six PNG readers.
//
// Every input is written to a scratch file and decoded by all six readers.
// Besides "no crash, no sanitizer report", the readers check each other,
// since they share one decoder and differ only in sample type and in how the
// channels are folded afterwards:
//   - the 8-bit and float variants of each reader agree on success, size and
//     every sample (the float reader does not rescale);
//   - a plain reader reports 1 .. 4 channels and a non-empty image;
//   - the rgb readers return the plain reader's colour planes (alpha
//     stripped) or its gray plane three times;
//   - the gray readers return the plain gray plane, or the luminance
//     ((R * 6969 + G * 23434) + B * 2365) / 2^15 of the colour planes.
// Every sample of every returned buffer is read, so a buffer shorter than
// nx * ny * planes shows up as a heap overflow under AddressSanitizer.
//
// libpng is a system library without coverage instrumentation, so libFuzzer
// sees only the codec's own branches and would fold most seeds (every colour
// type, bit depth and interlace mode takes the same codec path) into a
// handful. trace_structure() gives it the missing signal: it walks the chunk
// list and counts, in libFuzzer's extra-counter section, which chunk types
// occur with good or bad CRCs, which header (colour type, bit depth,
// interlace) the file declares and which channel count came out.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "io_png.h"

namespace {

std::string scratch_path;

// libFuzzer clears these before every input and reads them as coverage.
constexpr size_t kHeaderSlots = 8 * 6 * 3;  // colour type x depth x interlace
constexpr size_t kChunkKinds = 12;          // 11 known chunk types and "other"
constexpr size_t kChunkSlots = kChunkKinds * 3;  // CRC good, CRC bad, cut short
constexpr size_t kCountSlots = 8;           // chunk-count buckets
constexpr size_t kResultSlots = 6;          // NULL, or 1 .. 4 channels (5: other)
__attribute__((used, section("__libfuzzer_extra_counters")))
uint8_t structure_counters[kHeaderSlots + kChunkSlots + kCountSlots + kResultSlots];

uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// CRC-32 of the PNG format (the zlib polynomial), bitwise: inputs are small.
uint32_t crc32_of(const uint8_t *p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int b = 0; b < 8; ++b) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

size_t chunk_kind(const uint8_t *type) {
  static const char *const known[kChunkKinds - 1] = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "gAMA",
                                                     "sBIT", "tEXt", "zTXt", "iCCP", "bKGD"};
  for (size_t i = 0; i < kChunkKinds - 1; ++i)
    if (std::memcmp(type, known[i], 4) == 0) return i;
  return kChunkKinds - 1;
}

size_t depth_index(uint8_t depth) {
  switch (depth) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    default: return 5;
  }
}

void trace_structure(const uint8_t *data, size_t size) {
  uint8_t *header = structure_counters;
  uint8_t *chunks = header + kHeaderSlots;
  uint8_t *counts = chunks + kChunkSlots;
  size_t pos = 8, n = 0;
  while (size >= 12 && pos <= size - 12 && n < 255) {
    const size_t len = be32(data + pos);
    const uint8_t *type = data + pos + 4;
    const size_t kind = chunk_kind(type);
    ++n;
    if (len > size - pos - 12) {
      ++chunks[kind * 3 + 2];
      break;
    }
    const bool crc_ok = crc32_of(type, len + 4) == be32(data + pos + 8 + len);
    ++chunks[kind * 3 + (crc_ok ? 0 : 1)];
    if (kind == 0 && len >= 13) {
      const uint8_t *h = data + pos + 8;
      const size_t ct = h[9] < 7 ? h[9] : 7, il = h[12] < 2 ? h[12] : 2;
      ++header[(ct * 6 + depth_index(h[8])) * 3 + il];
    }
    pos += 12 + len;
  }
  ++counts[n == 0 ? 0 : n < 3 ? 1 : n < 4 ? 2 : n < 5 ? 3 : n < 8 ? 4 : n < 16 ? 5 : n < 64 ? 6 : 7];
}

void trace_result(const unsigned char *buffer, size_t nc) {
  uint8_t *result = structure_counters + kHeaderSlots + kChunkSlots + kCountSlots;
  ++result[buffer == nullptr ? 0 : (nc >= 1 && nc <= 4 ? nc : 5)];
}

void fail(const char *what, size_t index) {
  std::fprintf(stderr, "fuzz_png_read: %s (sample %zu)\n", what, index);
  std::abort();
}

void check(bool ok, const char *what, size_t index = 0) {
  if (!ok) fail(what, index);
}

// Writes the fuzzer input to the scratch file the readers open.
void write_scratch(const uint8_t *data, size_t size) {
  FILE *f = std::fopen(scratch_path.c_str(), "wb");
  if (f == nullptr) {
    std::perror("fuzz_png_read: scratch file");
    std::abort();
  }
  if (size > 0 && std::fwrite(data, 1, size, f) != size) {
    std::perror("fuzz_png_read: write");
    std::abort();
  }
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                     "/fuzz-png-read-XXXXXX";
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    std::perror("fuzz_png_read: mkstemp");
    std::abort();
  }
  close(fd);
  scratch_path = tmpl;
  std::atexit([] { std::remove(scratch_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  write_scratch(data, size);
  trace_structure(data, size);
  const char *path = scratch_path.c_str();

  // Plain readers: the channels as the file has them.
  size_t nx = 0, ny = 0, nc = 0, fx = 0, fy = 0, fc = 0;
  unsigned char *u8 = read_png_u8(path, &nx, &ny, &nc);
  float *f32 = read_png_f32(path, &fx, &fy, &fc);
  check((u8 == nullptr) == (f32 == nullptr), "read_png_u8 and read_png_f32 disagree on success");
  trace_result(u8, nc);
  if (u8 == nullptr) {
    // A file one plain reader refuses is refused by the folding readers too.
    size_t x, y;
    unsigned char *a = read_png_u8_rgb(path, &x, &y);
    float *b = read_png_f32_rgb(path, &x, &y);
    unsigned char *c = read_png_u8_gray(path, &x, &y);
    float *d = read_png_f32_gray(path, &x, &y);
    check(a == nullptr && b == nullptr && c == nullptr && d == nullptr,
          "a folding reader accepts a file the plain readers refuse");
    return 0;
  }
  check(nx == fx && ny == fy && nc == fc, "u8 and f32 readers report different sizes");
  check(nx > 0 && ny > 0, "empty image returned");
  check(nc >= 1 && nc <= 4, "channel count outside 1..4");
  const size_t plane = nx * ny;
  for (size_t i = 0; i < plane * nc; ++i)
    check(f32[i] == static_cast<float>(u8[i]), "f32 sample differs from u8 sample", i);

  // rgb readers: alpha stripped, gray replicated into three planes.
  size_t rx = 0, ry = 0, sx = 0, sy = 0;
  unsigned char *u8rgb = read_png_u8_rgb(path, &rx, &ry);
  float *f32rgb = read_png_f32_rgb(path, &sx, &sy);
  check(u8rgb != nullptr && f32rgb != nullptr, "rgb reader refuses a file the plain reader reads");
  check(rx == nx && ry == ny && sx == nx && sy == ny, "rgb reader reports a different size");
  for (size_t c = 0; c < 3; ++c) {
    const size_t src = nc >= 3 ? c : 0;  // colour plane, or the gray plane again
    for (size_t i = 0; i < plane; ++i) {
      check(u8rgb[c * plane + i] == u8[src * plane + i], "u8 rgb plane differs", c * plane + i);
      check(f32rgb[c * plane + i] == f32[src * plane + i], "f32 rgb plane differs", c * plane + i);
    }
  }

  // gray readers: the gray plane, or the BT.709 luminance of the colour planes.
  size_t gx = 0, gy = 0, hx = 0, hy = 0;
  unsigned char *u8gray = read_png_u8_gray(path, &gx, &gy);
  float *f32gray = read_png_f32_gray(path, &hx, &hy);
  check(u8gray != nullptr && f32gray != nullptr, "gray reader refuses a file the plain reader reads");
  check(gx == nx && gy == ny && hx == nx && hy == ny, "gray reader reports a different size");
  for (size_t i = 0; i < plane; ++i) {
    if (nc < 3) {
      check(u8gray[i] == u8[i], "u8 gray plane differs from the plain gray plane", i);
      check(f32gray[i] == f32[i], "f32 gray plane differs from the plain gray plane", i);
    } else {
      const float y = ((f32[i] * 6969.0f + f32[plane + i] * 23434.0f) + f32[2 * plane + i] * 2365.0f) *
                      (1.0f / 32768.0f);
      check(f32gray[i] == y, "f32 luminance differs from the weighted sum", i);
      // The byte luminance may round or truncate, but stays within one level.
      check(std::fabs(static_cast<float>(u8gray[i]) - y) <= 1.0f, "u8 luminance off by more than 1",
            i);
    }
  }

  std::free(u8);
  std::free(f32);
  std::free(u8rgb);
  std::free(f32rgb);
  std::free(u8gray);
  std::free(f32gray);
  return 0;
}
