// fork_safety.cpp: the OpenMP team of a process forked after the library ran.
//
// GCC's OpenMP runtime keeps the threads of its first team for later
// parallel regions. A child made by fork() inherits that pool but not its
// threads, and its first region with more than one thread waits for them
// forever: a Python host that called the library and then started
// multiprocessing workers with the fork method hung there. So once this
// library has run a parallel region, a forked child is given one OpenMP
// thread (omp_set_num_threads(1) in the child, before it returns from fork):
// every region of the library sizes its team from omp_get_max_threads(), so
// in the child they run on the calling thread and finish.
#include <omp.h>
#include <pthread.h>

#include <atomic>

#include "core/team.h"

namespace patchclass {

namespace {

std::atomic<bool> team_started{false};

void in_forked_child() {
  if (team_started.load(std::memory_order_relaxed)) omp_set_num_threads(1);
}

// Registered when the library is loaded.
const int fork_handler_registered = pthread_atfork(nullptr, nullptr, in_forked_child);

}  // namespace

int default_team() {
  (void)fork_handler_registered;
  team_started.store(true, std::memory_order_relaxed);
  return omp_get_max_threads();
}

}  // namespace patchclass
