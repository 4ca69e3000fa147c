// png_chunk_policy.h: which PNG chunks the readers let libpng read, and how
// much it may allocate for one.
//
// The readers use no ancillary chunk. libpng treats an oversized text or
// profile chunk only as a benign error and would still allocate the length
// it declares (a 300-byte file can ask for gigabytes), so these chunks and
// every unknown one are skipped unread, and no single chunk may take more
// than kPngChunkMallocMax.
#pragma once

#include <png.h>

namespace patchclass {

// Largest single ancillary chunk libpng may allocate while reading.
constexpr png_alloc_size_t kPngChunkMallocMax = 8u * 1024u * 1024u;

// Sets the chunk policy above on a read structure.
inline void apply_png_chunk_policy(png_structp png) {
  png_set_chunk_malloc_max(png, kPngChunkMallocMax);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER,
                              (png_const_bytep) "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0eXIf\0", 6);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, NULL, 0);
}

}  // namespace patchclass
