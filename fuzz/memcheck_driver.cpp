// memcheck_driver.cpp: walks the codec's failure paths and one small
// classification, for running under valgrind memcheck.
//
// Each step checks the documented result (NULL / -1 / a valid buffer), so the
// program also fails on its own when a path misbehaves; valgrind adds the
// leak and invalid-access checks. Run it in a scratch folder with standard
// output sent to /dev/null (one step writes a PNG to "-") and standard input
// from /dev/null (one step reads "-"). Exit status 0 means every step passed.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "classify.h"
#include "io_png.h"

namespace {

int failures = 0;

void expect(bool ok, const std::string &what) {
  std::fprintf(stderr, "memcheck_driver: %s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

std::vector<unsigned char> slurp(const char *path) {
  std::vector<unsigned char> out;
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return out;
  unsigned char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

void spit(const char *path, const std::vector<unsigned char> &bytes) {
  FILE *f = std::fopen(path, "wb");
  if (f == nullptr) return;
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

long file_size(const char *path) {
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return -1;
  std::fseek(f, 0, SEEK_END);
  const long n = std::ftell(f);
  std::fclose(f);
  return n;
}

// Runs all six readers on one path; every one must return NULL (refuse) or
// a buffer (accept), as `accept` says. Returned buffers are released.
void all_readers(const char *path, bool accept, const std::string &label) {
  size_t nx = 0, ny = 0, nc = 0;
  void *r[6] = {
      read_png_u8(path, &nx, &ny, &nc), read_png_u8_rgb(path, &nx, &ny),
      read_png_u8_gray(path, &nx, &ny), read_png_f32(path, &nx, &ny, &nc),
      read_png_f32_rgb(path, &nx, &ny), read_png_f32_gray(path, &nx, &ny),
  };
  int got = 0;
  for (void *p : r) {
    if (p != nullptr) ++got;
    std::free(p);
  }
  expect(got == (accept ? 6 : 0), label + ": " + std::to_string(got) + " of 6 readers returned a buffer, expected " +
                                      (accept ? "6" : "0"));
}

void codec_paths() {
  // A valid 6 x 5 RGB file to derive the damaged ones from.
  std::vector<unsigned char> rgb(6 * 5 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 37);
  expect(write_png_u8("valid.png", rgb.data(), 6, 5, 3) == 0, "write_png_u8 6 x 5 x 3");
  std::vector<float> gray(9 * 4);
  for (size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<float>(i) * 7.3f - 20.0f;
  gray[3] = std::numeric_limits<float>::quiet_NaN();
  expect(write_png_f32("gray.png", gray.data(), 9, 4, 1) == 0, "write_png_f32 9 x 4 x 1 with NaN");
  all_readers("valid.png", true, "valid RGB file");
  all_readers("gray.png", true, "valid gray file");

  const std::vector<unsigned char> png = slurp("valid.png");
  expect(png.size() > 40, "valid.png has " + std::to_string(png.size()) + " bytes");

  all_readers("missing-file.png", false, "missing file");
  spit("text.png", std::vector<unsigned char>{'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g', '\n'});
  all_readers("text.png", false, "non-PNG file");
  spit("empty.png", {});
  all_readers("empty.png", false, "zero-length file");
  all_readers(".", false, "directory");
  all_readers("-", false, "\"-\" with standard input at end of file");

  std::vector<unsigned char> cut(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  spit("truncated.png", cut);
  all_readers("truncated.png", false, "file cut in half");

  // Byte 30 lies in the IHDR chunk's CRC (8 signature + 4 length + 4 type + 13 data).
  std::vector<unsigned char> crc = png;
  if (crc.size() > 30) crc[30] ^= 0x5A;
  spit("crc.png", crc);
  all_readers("crc.png", false, "IHDR CRC broken");

  const unsigned char px[5 * 2 * 2] = {0};
  expect(write_png_u8("five.png", px, 2, 2, 5) == -1, "write_png_u8 nc = 5 returns -1");
  expect(file_size("five.png") == 0, "nc = 5 leaves an empty file");
  const float fpx[5 * 2 * 2] = {0};
  expect(write_png_f32("five_f.png", fpx, 2, 2, 5) == -1, "write_png_f32 nc = 5 returns -1");
  expect(write_png_u8("zero.png", px, 0, 2, 1) == -1, "write_png_u8 nx = 0 returns -1");
  expect(file_size("zero.png") == -1, "nx = 0 creates no file");
  expect(write_png_u8("nodir/x.png", px, 2, 2, 1) == -1, "write into a missing folder returns -1");
  expect(write_png_u8("-", px, 2, 2, 1) == 0, "write_png_u8 to \"-\" (standard output)");
  expect(write_png_f32("-", fpx, 2, 2, 1) == 0, "second write to \"-\": standard output still open");
}

void classify_paths() {
  const int h = 16, w = 16;
  std::vector<double> img(h * w);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) img[r * w + c] = (c < 8 ? 40.0 : 200.0) + 3.0 * ((r * 7 + c * 3) % 5);
  int *labels = classify(img.data(), h, w, 7, 2, 10.0);
  expect(labels != nullptr, "classify 16 x 16, 2 iterations");
  if (labels != nullptr) {
    bool in_range = true;
    for (int i = 0; i < 10 * 10; ++i) in_range = in_range && labels[i] >= 0 && labels[i] < 20;
    expect(in_range, "labels in 0 .. 19");
  }
  classify_free(labels);

  img[5] = std::numeric_limits<double>::quiet_NaN();
  int *refused = classify(img.data(), h, w, 7, 2, 10.0);
  expect(refused == nullptr && classify_last_error()[0] != '\0', "classify refuses a NaN pixel");
  classify_free(refused);
}

}  // namespace

int main() {
  codec_paths();
  classify_paths();
  std::fprintf(stderr, "memcheck_driver: %d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
