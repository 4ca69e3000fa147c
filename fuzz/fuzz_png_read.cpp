// fuzz_png_read.cpp: libFuzzer target for the six PNG readers.
//
// Every input is written to a scratch file and decoded by all six readers,
// which must agree with each other (reader_oracle.h); any disagreement
// aborts, which libFuzzer reports as a crash, as it does sanitizer reports.
//
// libpng is a system library without coverage instrumentation, so libFuzzer
// sees only the codec's own branches and would fold most seeds (every colour
// type, bit depth and interlace mode takes the same codec path) into a
// handful. trace_structure() gives it the missing signal: it walks the chunk
// list and counts, in libFuzzer's extra-counter section, which chunk types
// occur with good or bad CRCs, which header (colour type, bit depth,
// interlace) the file declares and which channel count came out.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reader_oracle.h"
#include "scratch_file.h"

namespace {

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

void trace_result(bool accepted, size_t nc) {
  uint8_t *result = structure_counters + kHeaderSlots + kChunkSlots + kCountSlots;
  ++result[!accepted ? 0 : (nc >= 1 && nc <= 4 ? nc : 5)];
}

// Writes the fuzzer input to the scratch file the readers open.
void write_scratch(const uint8_t *data, size_t size) {
  FILE *f = std::fopen(fuzz_scratch::path().c_str(), "wb");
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
  fuzz_scratch::create("fuzz-png-read");
  // Pictures up to 2^22 pixels (make_corpus.py's large seeds reach it): six
  // reads of one at the cap stay within the memory and time limits of
  // scripts/fuzz.sh under AddressSanitizer. The default cap is measured
  // separately (bench/reader_worst_case.py).
  setenv("PATCHCLASS_MAX_PIXELS", "4194304", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  write_scratch(data, size);
  trace_structure(data, size);
  const reader_oracle::Outcome o = reader_oracle::check_readers(fuzz_scratch::path().c_str());
  trace_result(o.accepted, o.nc);
  if (!o.problem.empty()) {
    std::fprintf(stderr, "fuzz_png_read: %s\n", o.problem.c_str());
    std::abort();
  }
  return 0;
}
