// pipeline.h: the one driver of a classification, shared by the C entry point
// and the command-line program.
#pragma once

#include <functional>

namespace patchclass {

// Called on the calling thread after each EM iteration has finished:
// `done` iterations (1-based) out of `total`.
using ProgressCallback = std::function<void(int done, int total)>;

// classify() with an optional progress callback. Same contract as classify():
// returns a new[] array of R * C labels, or NULL after one "ERROR: " line on
// standard error (the message is also kept for classify_last_error()).
// No exception leaves this function. write_files = false skips noisy.png
// and patchmap.png (and their INFO lines), for callers that write their own.
int *classify_with_progress(const double *image, int height, int width, int patch,
                            int iterations, double sigma, const ProgressCallback &progress,
                            bool write_files = true);

}  // namespace patchclass
