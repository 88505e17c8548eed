#pragma once

// The end of an audio worker whose owner joins it with a bound ("XMA Decoder", "Audio Worker").
//
// A worker that does not end in time is abandoned, and its owner's runtime then goes: the kernel
// state first, guest memory after it. The worker's thread must not run its kernel thread's exit
// steps after that (they read the kernel state and the thread's guest records), so the two sides
// settle once which of them came first: the worker that finishes before it is abandoned ends as
// usual; an abandoned one parks for the rest of the process when its body returns.

#include <atomic>
#include <chrono>
#include <thread>

namespace qov::audio {

class WorkerFate {
 public:
  // The worker, as its body returns: returns when the worker may end; never returns once its
  // owner has abandoned it.
  void EndOrPark() {
    int expected = kRunning;
    if (state_.compare_exchange_strong(expected, kFinished, std::memory_order_acq_rel))
      return;
    // Nothing it could still reach is safe to touch; the process's exit ends it.
    for (;;)
      std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // The owner, after its bounded wait ran out: true when the worker is abandoned now; false when
  // it had just finished (the owner then joins it, without a bound: it is ending).
  bool Abandon() {
    int expected = kRunning;
    return state_.compare_exchange_strong(expected, kAbandoned, std::memory_order_acq_rel);
  }
  bool abandoned() const { return state_.load(std::memory_order_acquire) == kAbandoned; }

 private:
  static constexpr int kRunning = 0;
  static constexpr int kFinished = 1;
  static constexpr int kAbandoned = 2;
  std::atomic<int> state_{kRunning};
};

}  // namespace qov::audio
