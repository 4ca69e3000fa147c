// blas_pool.cpp: ends OpenBLAS's thread pool at the start of the program.
//
// When libopenblas is loaded it starts one thread per core, and each spins
// for about 0.1 s before it goes to sleep. The library runs every matrix
// product on the thread that calls it (its passes are parallel over patch
// rows instead), so here the pool never works and only takes cores from the
// passes: on 15 cores a 256 x 256 denoise took 0.23 s as a whole process with
// the pool and 0.15 s without. The pool is ended the way OpenBLAS ends it
// before a fork. The functions are looked up at run time, so a build or a
// BLAS without them just keeps its pool.
#include "blas_pool.h"

#include <dlfcn.h>

#include <cstdlib>

namespace patchcli {

void end_blas_pool() {
  // A thread count the user chose is theirs to keep.
  if (std::getenv("OPENBLAS_NUM_THREADS") != nullptr || std::getenv("GOTO_NUM_THREADS") != nullptr)
    return;
  using GetInt = int (*)();
  using SetThreads = void (*)(int);
  const auto parallel = reinterpret_cast<GetInt>(dlsym(RTLD_DEFAULT, "openblas_get_parallel"));
  const auto get = reinterpret_cast<GetInt>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
  const auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
  const auto shutdown = reinterpret_cast<GetInt>(dlsym(RTLD_DEFAULT, "blas_thread_shutdown_"));
  if (parallel == nullptr || get == nullptr || set == nullptr || shutdown == nullptr) return;
  // Only the pthreads build has a pool; in the OpenMP build the count is
  // OpenMP's own, which setting it to one would give the whole program.
  if (parallel() != 1 || get() <= 1) return;
  // One thread first, so that nothing starts the pool again; then its
  // threads are told to end and joined.
  set(1);
  shutdown();
}

}  // namespace patchcli
