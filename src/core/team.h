// team.h: how many OpenMP threads a loop over a number of items should use.
#pragma once

#include <omp.h>

#include <algorithm>

namespace patchclass {

// The team of every parallel region of the library: OpenMP's own count
// (omp_get_max_threads()). Also notes that this process has run a team, so
// that a child it forks runs its regions on one thread (fork_safety.cpp).
int default_team();

// One thread per `per_thread` items, at least one, at most the default team.
// Small pictures run on few threads, where a full team would cost more in
// start-up and waiting than it saves.
inline int team_for(long long items, long long per_thread) {
  const long long want = std::max<long long>(1, items / per_thread);
  return static_cast<int>(std::min<long long>(want, default_team()));
}

}  // namespace patchclass
