// unit_progress.h: progress of a parallel loop over units of work, told in
// rows from the calling thread.
#pragma once

#include <omp.h>

#include <atomic>
#include <functional>

namespace patchclass {

// Counts the units of a loop as its threads finish them; when thread 0 (the
// calling thread, where a host's callbacks must run) finishes one, report
// is told the rows that the units finished so far stand for, rows *
// finished / units: rising, and `rows` once every unit is done. An
// exception from report ends the loop's unit (the loops run it under
// guarded). report may be empty.
struct UnitProgress {
  std::function<void(int rows_done)> report;
  int rows = 0;
  std::atomic<int> finished{0};

  void unit_done(int units) {
    const int f = finished.fetch_add(1, std::memory_order_relaxed) + 1;
    if (report && omp_get_thread_num() == 0)
      report(static_cast<int>(static_cast<long long>(f) * rows / units));
  }
};

}  // namespace patchclass
