// png_write_report.h: the PNG writer core with its failures described to the
// caller instead of printed, for the checked writers (checked_write.h).
#pragma once

#include <cstddef>

namespace patchclass {

// What a reported write did. Filled by write_png_reported.
struct PngWriteReport {
  int error_number = 0;           // errno of the failing system call, 0 if none
  char reason[160] = {0};         // libpng's or the codec's reason when errno says nothing
  unsigned long long bytes = 0;   // bytes handed to the file
  bool created = false;           // the file was opened for writing (so a failure leaves it partial)
  // Test hook: above this many bytes every write fails with ENOSPC (-1: off).
  long long fail_after_bytes = -1;
};

// Sample type of the planar buffer: bytes and floats give an 8-bit PNG (as
// write_png_u8 / write_png_f32), uint16_t a 16-bit one.
enum class PngSamples { u8, u16, f32 };

// Writes the planar buffer (nc planes of ny rows of nx samples of the given
// type) like write_png_u8 / write_png_f32, but with
// libpng's messages kept out of standard error, and with the file flushed,
// synced to disk (fsync) and closed, each step checked. Returns 0, or -1
// with *report saying why. A failed write leaves its partial file: the
// caller decides whether to remove it. path must not be "-".
int write_png_reported(const char *path, const void *data, std::size_t nx, std::size_t ny,
                       unsigned char nc, PngSamples samples, PngWriteReport *report);

}  // namespace patchclass
