// em_engine.cpp: the EM driver (see em_engine.h).
#include "pipeline/em_engine.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <vector>

#include "core/gemm.h"
#include "core/ordered_blocks.h"
#include "mixture/em_pass.h"
#include "mixture/ppca_update.h"

namespace patchclass {

namespace {

using model::kD;
using model::kK;

// The result of one block (patch row) until the calling thread merges it.
struct BlockSlot {
  // Filled by the worker that runs the block, which resets both fields first, so a slot can be
  // used again for a later block.
  em::RawSums sums;
  std::string text;  // its messages, in patch order
};

// Called from the merge step only, so messages reach the sink whole and in block order, whichever
// thread wrote them. A callback sink without a function drops the text.
void deliver(const DiagnosticsSink *sink, const std::string &text) {
  if (sink == nullptr || text.empty()) return;
  switch (sink->to) {
    case DiagnosticsSink::To::standard_error:
      std::cerr << text;
      std::cerr.flush();
      break;
    case DiagnosticsSink::To::callback:
      if (sink->write) sink->write(text);
      break;
    case DiagnosticsSink::To::counts_only:
      break;
  }
}

}  // namespace

// Workers evaluate one patch row per block into a slot, and the merge step adds the slots up in
// block order. A null stats skips the sums for the mixture update. With options.rows set, labels
// and responsibilities are written for the listed rows only, at their full-grid positions.
void expectation_pass(const ImageView &image, const Mixture &mixture, double sigma,
                      const PassOptions &options, int *labels, Statistics *stats,
                      EngineCounts *counts) {
  const int R = image.rows(), C = image.cols();
  // Blocks index the row list, not the picture: with rows 0..31 and 96..127 there are 64 blocks,
  // and block 32 is patch row 96.
  const int blocks = options.rows != nullptr ? static_cast<int>(options.rows->size()) : R;
  const bool with_stats = stats != nullptr;
  const bool want_text =
      options.diagnostics != nullptr && options.diagnostics->to != DiagnosticsSink::To::counts_only;

  BlasOneThread one_thread;  // every product on its own calling thread
  const em::PassBasis basis = em::prepare_pass(mixture, sigma);

  em::RawSums total;
  total.reset(with_stats);
  std::vector<BlockSlot> slots(static_cast<size_t>(ordered_window(std::max(blocks, 1))));
  run_blocks_in_order<em::PassScratch>(
      std::max(blocks, 0), slots,
      [&](int b, BlockSlot &slot, em::PassScratch &s) {
        const int i = options.rows != nullptr ? (*options.rows)[b] : b;
        slot.sums.reset(with_stats);
        slot.text.clear();
        // Takes the labels of one chunk when the caller wants none; each chunk overwrites it.
        int scratch_labels[em::kChunk];
        for (int c0 = 0; c0 < C; c0 += em::kChunk) {
          const int L = std::min(em::kChunk, C - c0);
          em::gather_chunk(image.pixels, image.stride, i, c0, L, s);
          // Offset by patch row i, not block b; the cast keeps i * C from overflowing int on large
          // pictures.
          int *chunk_labels =
              labels != nullptr ? labels + static_cast<std::ptrdiff_t>(i) * C + c0 : scratch_labels;
          em::evaluate_chunk(basis, mixture, L, i, c0, s, chunk_labels,
                             want_text ? &slot.text : nullptr, slot.sums);
          if (options.responsibilities != nullptr) {
            double *out = options.responsibilities + (static_cast<std::ptrdiff_t>(i) * C + c0) * kK;
            std::memcpy(out, s.gamma.data(), sizeof(double) * kK * L);  // K x L, column-major
          }
          if (options.visitor != nullptr && *options.visitor) {
            // Kept at full chunk width so that a shorter last chunk does not force a reallocation.
            // The transpose makes each patch kD contiguous doubles, the layout that view.patches
            // promises.
            if (s.X.cols() != em::kChunk) s.X.resize(kD, em::kChunk);
            s.X.leftCols(L) = s.XaT.topRows(L).leftCols(kD).transpose();
            // The view points into this thread's scratch and the pass's local basis, so a visitor
            // must use or copy the data before it returns.
            ChunkView view;
            view.block = b;
            view.row = i;
            view.col0 = c0;
            view.L = L;
            view.patches = s.X.data();
            view.responsibilities = s.gamma.data();
            view.mixture = &mixture;
            view.sigma = sigma;
            view.basis = &basis;
            view.projections = s.ProjT.data();
            view.projection_stride = s.ProjT.outerStride();
            view.fell_back = s.fell_back;
            (*options.visitor)(view);
          }
          if (with_stats) {
            em::accumulate_chunk(basis, L, s, slot.sums);
          } else if (options.count_rejected) {
            bool use[em::kChunk];
            slot.sums.counts.rejected += em::usable_patches(basis, L, s, use);
          }
        }
      },
      [&](int b, BlockSlot &slot) {
        total.add(slot.sums, with_stats);  // in block order: a fixed order of additions
        deliver(options.diagnostics, slot.text);
        if (options.progress) options.progress(options.iteration, b + 1, blocks);
      });

  if (stats != nullptr) *stats = em::finish(total, basis, mixture);
  // Added to the caller's counts, not assigned, so run_em accumulates over its passes.
  if (counts != nullptr) {
    *counts += total.counts;
  }
}

// The last iteration only evaluates: 5 iterations make 4 updates, and the mixture left behind is
// the one that produced the labels and the visitor's data.
EngineCounts run_em(const ImageView &image, Mixture &mixture, const EngineOptions &options,
                    int *labels) {
  EngineCounts counts;
  for (int it = 0; it < options.iterations; ++it) {
    const bool last = it == options.iterations - 1;
    const std::vector<int> *rows = last ? nullptr : options.fit_rows;
    if (options.print_info) {
      std::cout << "INFO: calculating model responsibilities";
      if (rows != nullptr)
        std::cout << " (" << rows->size() << " of " << image.rows() << " patch rows)";
      std::cout << "..." << std::endl;
    }
    PassOptions pass;
    pass.iteration = it;
    pass.progress = options.progress;
    pass.diagnostics = &options.diagnostics;
    pass.rows = rows;
    if (last) {
      pass.visitor = &options.final_visitor;
      pass.responsibilities = options.responsibilities;
      // The other counts keep running over all iterations.
      counts.fallback_count = 0;  // reported for the pass that gives the labels
    }
    if (last) {
      expectation_pass(image, mixture, options.sigma, pass, labels, nullptr, &counts);
    } else {
      Statistics stats;
      expectation_pass(image, mixture, options.sigma, pass, labels, &stats, &counts);
      if (options.print_info) std::cout << "INFO: updating the mixture ..." << std::endl;
      // Changes the mixture in place; the next expectation_pass prepares a new basis from it.
      em::maximise(mixture, stats, options.sigma);
    }
    if (options.iteration_done) options.iteration_done(it + 1, options.iterations);
  }
  return counts;
}

}  // namespace patchclass
