#pragma once

// Helpers for tests of threads and timers: no timing is asserted under the sanitizers, and waits
// for a condition poll with a generous limit instead of sleeping a fixed time.

#include <chrono>
#include <thread>

namespace qov::testing {

#if defined(QOV_SANITIZER_THREAD) || defined(QOV_SANITIZER_ADDRESS)
inline constexpr bool kTimingChecks = false;
#else
inline constexpr bool kTimingChecks = true;
#endif

// Polls `done` every millisecond until it holds or about 10 s have passed; its last answer.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace qov::testing
