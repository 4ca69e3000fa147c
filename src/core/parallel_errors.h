// parallel_errors.h: capture of exceptions inside OpenMP parallel regions.
// An exception may never leave a region (that would end the process), so the
// first one is kept and rethrown on the calling thread after the join.
#pragma once

#include <atomic>
#include <exception>
#include <new>

namespace patchclass {

// Keeps the first exception thrown by any thread of a parallel region, so
// that it can be rethrown on the calling thread after the join. An exception
// may never leave an OpenMP region (that would end the process).
class FirstError {
 public:
  // Call from a catch block.
  void capture() noexcept {
    if (!claimed_.exchange(true)) error_ = std::current_exception();
    failed_.store(true, std::memory_order_release);
  }
  // Lets the other threads skip their remaining work once one has failed.
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
  // Call on the calling thread after the join.
  void rethrow_if_any() const {
    if (!failed()) return;
    if (error_) std::rethrow_exception(error_);
    throw std::bad_alloc();
  }

 private:
  std::atomic<bool> claimed_{false};
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
};

// Runs body() and records any exception in errors instead of letting it
// leave the parallel region. Skips the body once some thread has failed.
template <class Body>
inline void guarded(FirstError &errors, Body &&body) noexcept {
  if (errors.failed()) return;
  try {
    body();
  } catch (...) {
    errors.capture();
  }
}

}  // namespace patchclass
