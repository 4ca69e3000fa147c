// em_engine.h: the one EM driver. Everything that classifies an image - the
// classify() entry point, the side-effect-free C interface, the command-line
// program, the Python binding, tests, benchmarks and fuzz drivers - runs its
// iterations through run_em, and a tile of a distributed fit through one
// expectation_pass.
//
// An iteration is ONE pass over the patch positions of the image: patches
// are gathered straight from the image a chunk at a time (no patch grid, no
// responsibility grid), and each chunk gives its densities,
// responsibilities, labels and its share of the statistics of the next
// maximisation step (core/statistics.h). The passes run in blocks of one
// patch row; the blocks' sums are added in row order, so labels, mixture and
// messages are bit-identical for any thread count. N iterations are N passes
// and N - 1 maximisation steps; the last pass gathers no statistics.
//
// Thread rules. run_em and expectation_pass are called on one thread (the
// calling thread) and use the OpenMP team internally. The progress callback
// and the diagnostics sink are called on the calling thread only. The chunk
// visitor is called on the team's worker threads (the calling thread is one
// of them), concurrently for different blocks: each block of patch rows is
// visited by exactly one thread, its chunks in column order, and blocks are
// numbered in row order, so a visitor that keeps one partial result per
// block and adds the partials in block order gets the same result for any
// thread count. The visitor must not call into the engine and may only write
// state of its own block or its own thread; an exception it throws stops the
// pass and is rethrown on the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/mixture.h"
#include "core/statistics.h"

namespace em {
struct PassBasis;
}

namespace patchclass {

// A row-major gray image: pixel (r, c) at pixels[r * stride + c]. Its patch
// positions are rows() x cols() (the 7 x 7 windows, step 1).
struct ImageView {
  const double *pixels = nullptr;
  int height = 0, width = 0;
  std::ptrdiff_t stride = 0;

  static ImageView row_major(const double *pixels, int height, int width) {
    ImageView v;
    v.pixels = pixels;
    v.height = height;
    v.width = width;
    v.stride = width;
    return v;
  }

  int rows() const { return height - model::kPatchSide + 1; }
  int cols() const { return width - model::kPatchSide + 1; }
};

// Where the density and sum messages go: written as today on standard
// error, handed to a callback (whole blocks of lines, in patch order), or
// only counted. They are always counted.
struct DiagnosticsSink {
  enum class To { standard_error, callback, counts_only };
  To to = To::counts_only;
  std::function<void(const std::string &text)> write;  // for To::callback
};

// Called on the calling thread after each block of patch rows of a pass:
// iteration (0-based), rows done and rows in all of that pass.
using BlockProgress = std::function<void(int iteration, int rows_done, int rows_total)>;

// One chunk of the final pass: L patches of patch row `row`, columns col0 ..
// col0 + L - 1, inside block `block`.
struct ChunkView {
  int block = 0, row = 0, col0 = 0, L = 0;
  const double *patches = nullptr;           // D x L, column-major: patch m at patches + m * D
  const double *responsibilities = nullptr;  // K x L, column-major
  const Mixture *mixture = nullptr;          // the mixture of the final pass
  double sigma = 0.0;
  // The pass's factored covariances (em_pass.h) and the chunk's projections
  // onto them: p_k of patch m in row m of the L x N_all column-major block
  // at projections, leading dimension projection_stride.
  const em::PassBasis *basis = nullptr;
  const double *projections = nullptr;
  std::ptrdiff_t projection_stride = 0;
  const bool *fell_back = nullptr;  // L: no component explained patch m (it took the last one)
};
using ChunkVisitor = std::function<void(const ChunkView &chunk)>;

struct EngineOptions {
  int iterations = 1;
  double sigma = 0.0;
  bool print_info = false;         // the INFO lines of each iteration on stdout
  BlockProgress progress;          // may be empty
  std::function<void(int done, int total)> iteration_done;  // after each iteration; may be empty
  DiagnosticsSink diagnostics;
  ChunkVisitor final_visitor;      // may be empty: sees every chunk of the last pass
  double *responsibilities = nullptr;  // R * C * K, patch (i, j) at (i C + j) K; or null
  // The patch rows that the passes before the last visit, in this order
  // (null: every row); the last pass always visits every row.
  const std::vector<int> *fit_rows = nullptr;
};

// Counts of numeric trouble of a run: fallbacks of the last pass (the one
// that gives the labels), messages of all passes, rejections of all passes
// with statistics.
using EngineCounts = TroubleCounts;

struct PassOptions {
  int iteration = 0;
  BlockProgress progress;
  const DiagnosticsSink *diagnostics = nullptr;  // null: counts only
  const ChunkVisitor *visitor = nullptr;
  double *responsibilities = nullptr;
  // The patch rows to visit, in this order (null: every row, top to bottom);
  // progress then counts the rows of this list.
  const std::vector<int> *rows = nullptr;
  // Without statistics: still count the patches a statistics pass would
  // reject (TroubleCounts::rejected), for a caller that reports them.
  bool count_rejected = false;
};

// One expectation pass of `mixture` (model shape) over every patch position
// of image (at least 7 x 7): labels (R * C, row-major) if not null, and the
// statistics for a maximisation step if stats is not null (overwritten). The
// counts of trouble are in *stats when given and added to *counts when given.
void expectation_pass(const ImageView &image, const Mixture &mixture, double sigma,
                      const PassOptions &options, int *labels, Statistics *stats,
                      EngineCounts *counts);

// options.iterations passes with a maximisation step after each but the
// last; mixture is updated in place and ends as the mixture the labels
// (R * C, row-major) were computed with. Prints "INFO: calculating model
// responsibilities..." per pass (with fit_rows, "INFO: calculating model
// responsibilities (N of M patch rows)..." for the passes before the last)
// and "INFO: updating the mixture ..." per maximisation step when
// options.print_info.
EngineCounts run_em(const ImageView &image, Mixture &mixture, const EngineOptions &options,
                    int *labels);

}  // namespace patchclass
