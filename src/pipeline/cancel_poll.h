// cancel_poll.h: the caller's cancel callback (patchclass_options.cancel),
// asked from the points where a call reports its progress, at most every
// 10 ms. A request to stop becomes the exception Cancelled, which the
// parallel passes carry to the calling thread like any other failure (the
// other threads skip their remaining rows), and the entry point's exception
// boundary turns into its failure result.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "patchclass.h"

namespace patchclass {

struct Cancelled : std::runtime_error {
  explicit Cancelled(const std::string &who) : std::runtime_error(who + ": cancelled by the caller") {}
};

// Asked only on the calling thread (progress is reported there), so it keeps
// its clock without atomics.
class CancelPoll {
 public:
  CancelPoll(patchclass_cancel_fn fn, void *user, std::string who)
      : fn_(fn), user_(user), who_(std::move(who)) {}

  bool active() const { return fn_ != nullptr; }

  // Asks the callback unless it was asked less than 10 ms ago; throws
  // Cancelled when it answers nonzero.
  void check() {
    if (fn_ == nullptr) return;
    const Clock::time_point now = Clock::now();
    if (asked_ && now - last_ < kInterval) return;
    asked_ = true;
    last_ = now;
    if (fn_(user_) != 0) throw Cancelled(who_);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{10};
  patchclass_cancel_fn fn_;
  void *user_;
  std::string who_;
  bool asked_ = false;
  Clock::time_point last_{};
};

}  // namespace patchclass
