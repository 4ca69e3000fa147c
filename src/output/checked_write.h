// checked_write.h: writers that either leave a complete file or none.
//
// Each writer writes to the path, checks every write, the final flush, the
// sync to disk and the close, and on any failure removes what it wrote and
// returns a one-line message naming the file and the reason (the system's
// errno text, e.g. "could not write noisy.png: No space left on device").
// These sit beside the codec's own writers (io_png.h), which return -1 and
// leave a partial file on failure (libpng's default handlers may print to
// standard error), and imwrite, which ignores a failed write.
//
// Test hook: PATCHCLASS_TEST_FAIL_WRITE=NAME[:BYTES] makes every checked
// write of a file whose hook name is NAME fail with ENOSPC once BYTES bytes
// (default 0) have been written, as a full disk would. The hook name is the
// last path component, unless the caller gives another (a file written under
// a temporary name passes the name of the file it will become). Only tests
// set it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace patchclass {

struct WriteResult {
  bool ok = false;
  std::string message;           // "" when ok, else "could not write PATH: REASON"
  std::string reason;            // REASON alone
  unsigned long long bytes = 0;  // size of the file written when ok
};

// Planar sample buffer (nc planes of ny rows of nx samples, as io_png.h) as
// an 8-bit PNG, or a 16-bit one for uint16_t samples. Float samples are
// rounded and clamped like write_png_f32.
// Pictures the readers could not read back (a side above kMaxImageSide)
// are refused before the file is created.
WriteResult write_png_checked(const std::string &path, const float *planar, std::size_t nx,
                              std::size_t ny, int nc, const std::string &hook_name = "");
WriteResult write_png_checked(const std::string &path, const unsigned char *planar,
                              std::size_t nx, std::size_t ny, int nc,
                              const std::string &hook_name = "");
WriteResult write_png_checked(const std::string &path, const std::uint16_t *planar,
                              std::size_t nx, std::size_t ny, int nc,
                              const std::string &hook_name = "");

// Any bytes (CSV, .npy, JSON ...) as the whole content of path.
WriteResult write_file_checked(const std::string &path, const std::string &content,
                               const std::string &hook_name = "");

}  // namespace patchclass
