// race_canary.cpp: a deliberate data race in an OpenMP loop (every thread
// adds to one shared counter without synchronisation). The race check runs
// it first and insists that ThreadSanitizer reports it, so a clean result
// for the library means the checker was able to see races at all.
#include <omp.h>

#include <cstdio>

int main() {
  omp_set_num_threads(4);
  long shared_sum = 0;
#pragma omp parallel for schedule(static)
  for (int i = 0; i < 100000; ++i) shared_sum += i;  // the race
  std::printf("race_canary: sum %ld\n", shared_sum);
  return 0;
}
