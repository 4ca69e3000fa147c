// team.h: how many OpenMP threads a loop over a number of items should use.
#pragma once

#include <omp.h>

#include <algorithm>

namespace patchclass {

// One thread per `per_thread` items, at least one, at most the default team.
// Small pictures run on few threads, where a full team would cost more in
// start-up and waiting than it saves.
inline int team_for(long long items, long long per_thread) {
  const long long want = std::max<long long>(1, items / per_thread);
  return static_cast<int>(std::min<long long>(want, omp_get_max_threads()));
}

}  // namespace patchclass
