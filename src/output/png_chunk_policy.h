// png_chunk_policy.h: which PNG chunks the readers let libpng read.
//
// The readers use no ancillary chunk. libpng treats an oversized text or
// profile chunk only as a benign error and would still allocate the length
// it declares (a 300-byte file can ask for gigabytes), so these chunks and
// every unknown one are skipped unread.
#pragma once

#include <png.h>

namespace patchclass {

inline void skip_unused_png_chunks(png_structp png) {
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER,
                              (png_const_bytep) "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0eXIf\0", 6);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, NULL, 0);
}

}  // namespace patchclass
