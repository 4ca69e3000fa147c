// png16_write.h: a 16-bit gray PNG writer beside the codec (whose writers
// produce 8-bit samples only), for results of 16-bit pictures.
#pragma once

#include <string>

namespace patchclass {

// Writes height x width gray values (row-major, 0..255 scale) as a 16-bit
// gray PNG: sample = round(v * 257), clamped to 0 .. 65535, so 8-bit levels
// map to their exact 16-bit equivalents. Either the whole file is written,
// flushed and synced, or the file is removed. Returns "" on success, else a
// one-line message "could not write PATH: REASON".
std::string write_png16_gray(const std::string &path, const double *pixels, int height,
                             int width);

}  // namespace patchclass
