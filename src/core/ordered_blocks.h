// ordered_blocks.h: runs numbered blocks of work on the OpenMP team and
// hands their results to the calling thread in block order.
//
// work(b, slot, scratch) computes block b into a result slot on any thread of
// the team (scratch is that thread's own, default-constructed once per
// thread). merge(b, slot) runs on the calling thread only, for b = 0, 1, 2, ...
// in this order, as soon as block b and every block before it are done. So
// sums formed in merge have an order that depends on the block numbering
// alone (never on the thread count or timing), text written in merge comes
// out in block order, and at most `window` results exist at once: a block is
// started only when its slot (b mod window) has been merged.
//
// The calling thread is thread 0 of the team: it works on blocks too and
// merges between them. An exception in work or merge is kept and rethrown
// on the calling thread after the join; remaining blocks are then skipped.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/parallel_errors.h"
#include "core/team.h"

namespace patchclass {

// Result slots kept per thread of the team: enough that the other threads
// rarely wait while the calling thread is busy with a block of its own.
constexpr int kSlotsPerThread = 4;

inline int ordered_window(int blocks) {
  return std::max(1, std::min(blocks, kSlotsPerThread * std::max(1, omp_get_max_threads())));
}

template <class Scratch, class Slot, class Work, class Merge>
void run_blocks_in_order(int blocks, std::vector<Slot> &slots, Work &&work, Merge &&merge) {
  if (blocks <= 0) return;
  const int window = static_cast<int>(slots.size());
  std::unique_ptr<std::atomic<int>[]> ready(new std::atomic<int>[window]);
  for (int w = 0; w < window; ++w) ready[w].store(-1, std::memory_order_relaxed);
  std::atomic<int> next{0};    // next block to claim
  std::atomic<int> merged{0};  // blocks merged so far
  FirstError errors;

  // Calling thread only: merges every block that is done, in order.
  auto drain = [&] {
    for (;;) {
      const int m = merged.load(std::memory_order_relaxed);
      if (m >= blocks || errors.failed()) return;
      if (ready[m % window].load(std::memory_order_acquire) != m) return;
      guarded(errors, [&] { merge(m, slots[m % window]); });
      merged.store(m + 1, std::memory_order_release);
    }
  };

#pragma omp parallel num_threads(default_team())
  {
    const bool caller = omp_get_thread_num() == 0;
    std::unique_ptr<Scratch> scratch;
    for (;;) {
      if (caller) drain();
      const int b = next.fetch_add(1, std::memory_order_relaxed);
      if (b >= blocks) break;
      // Slot b mod window is free once block b - window has been merged.
      while (b >= merged.load(std::memory_order_acquire) + window && !errors.failed()) {
        if (caller)
          drain();
        else
          std::this_thread::yield();
      }
      if (errors.failed()) break;
      guarded(errors, [&] {
        if (!scratch) scratch.reset(new Scratch());
        work(b, slots[b % window], *scratch);
      });
      ready[b % window].store(b, std::memory_order_release);
    }
    if (caller) {
      while (merged.load(std::memory_order_relaxed) < blocks && !errors.failed()) {
        drain();
        if (merged.load(std::memory_order_relaxed) < blocks) std::this_thread::yield();
      }
    }
  }
  errors.rethrow_if_any();
}

}  // namespace patchclass
