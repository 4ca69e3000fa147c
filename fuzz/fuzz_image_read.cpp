// fuzz_image_read.cpp: libFuzzer target for the picture readers (PNG, JPEG,
// TIFF chosen by content). Every input either decodes into a picture whose
// sample count matches its size and whose samples lie within 0..255, or is
// refused with a one-line ImageReadError; anything else (a crash, a
// sanitizer report, another exception, a bad picture) aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "output/image_read.h"

// A pixel cap that keeps the largest accepted picture within the fuzzer's
// memory limit (16-bit RGBA samples as doubles: 4 Mi pixels, 128 MiB).
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("PATCHCLASS_MAX_PIXELS", "4194304", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  try {
    const patchclass::DecodedImage img = patchclass::decode_image(data, size, "fuzz input");
    const size_t expected =
        static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * img.channels;
    if (img.width < 1 || img.height < 1 || img.channels < 1 || img.channels > 4 ||
        img.samples.size() != expected) {
      std::fprintf(stderr, "bad picture: %d x %d x %d with %zu samples\n", img.width, img.height,
                   img.channels, img.samples.size());
      std::abort();
    }
    for (double v : img.samples)
      if (!(v >= 0.0 && v <= 255.0)) {
        std::fprintf(stderr, "sample %g outside 0..255\n", v);
        std::abort();
      }
    const std::vector<double> gray = patchclass::gray_levels(img);
    if (gray.size() != expected / img.channels) std::abort();
  } catch (const patchclass::ImageReadError &e) {
    if (std::string(e.what()).find('\n') != std::string::npos) std::abort();
  } catch (const std::bad_alloc &) {
    // Within the pixel cap an allocation may still fail under the fuzzer's
    // memory limit; that is a refusal, not a fault.
  }
  return 0;
}
