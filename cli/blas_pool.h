// blas_pool.h: ends OpenBLAS's thread pool, which this program never uses.
#pragma once

namespace patchcli {

// When OpenBLAS started a pool of threads as it was loaded and the user set
// no BLAS thread count (OPENBLAS_NUM_THREADS, GOTO_NUM_THREADS), sets the
// BLAS to one thread and ends the pool. Call first thing in main.
void end_blas_pool();

}  // namespace patchcli
