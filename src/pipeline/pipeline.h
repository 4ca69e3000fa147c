// pipeline.h: classify() with hooks, for the command-line program.
#pragma once

#include <functional>

#include "pipeline/em_engine.h"

namespace patchclass {

// Called on the calling thread after each EM iteration has finished:
// `done` iterations (1-based) out of `total`.
using ProgressCallback = std::function<void(int done, int total)>;

// classify() with optional progress callbacks: after each iteration and,
// within an iteration, after each block of patch rows. Same contract as
// classify(): returns a new[] array of R * C labels, or NULL after one
// "ERROR: " line on standard error (the message is also kept for
// classify_last_error()). No exception leaves this function.
int *classify_with_progress(const double *image, int height, int width, int patch,
                            int iterations, double sigma, const ProgressCallback &progress,
                            const BlockProgress &block_progress = nullptr);

}  // namespace patchclass
