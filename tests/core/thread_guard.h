#pragma once

// Ends a test's helper threads when the test's scope ends, also when a failed ASSERT left it
// early: a helper that writes the test's stack locals must not outlive its frame.

#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/threading.h"

namespace qov::testing {

class StopThreadsOnExit {
 public:
  // `stop` tells the helpers to finish (sets their flags, signals their events); the threads are
  // then resumed fully, asked to terminate and waited for.
  StopThreadsOnExit(std::function<void()> stop, std::initializer_list<thread::Thread*> threads)
      : stop_(std::move(stop)), threads_(threads) {}
  ~StopThreadsOnExit() {
    if (stop_)
      stop_();
    for (thread::Thread* t : threads_) {
      if (t == nullptr)
        continue;
      uint32_t previous = 0;
      while (t->Resume(&previous) && previous > 1) {
      }
      t->Terminate(0);
      thread::Wait(t, false);
    }
  }
  StopThreadsOnExit(const StopThreadsOnExit&) = delete;
  StopThreadsOnExit& operator=(const StopThreadsOnExit&) = delete;

 private:
  std::function<void()> stop_;
  std::vector<thread::Thread*> threads_;
};

}  // namespace qov::testing
