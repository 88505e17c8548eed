// The guest critical region's lock on Linux: a futex word (0 free, 1 owned, 2 owned with
// waiters) in the classic three-state form.

#include <pthread.h>

#include "core/threading_internal.h"
#include "qov/ppc/critical_region.h"

namespace qov {

namespace {

// A forked child's one thread is the forking thread under a new id.
[[maybe_unused]] const int kForkHandler = [] {
  pthread_atfork(nullptr, nullptr, [] { RegionMutex::ForgetThreadIdAfterFork(); });
  return 0;
}();

}  // namespace

void RegionMutex::LockContended() noexcept {
  // Suspension is allowed while the thread only waits: the deferral opened by `lock` closes for
  // the wait and opens again before each attempt.
  uint32_t state = state_.exchange(2, std::memory_order_acquire);
  while (state != 0) {
    thread::EndDeferSuspension();
    thread::internal::FutexWait(&state_, 2, thread::internal::kNoDeadline);
    thread::BeginDeferSuspension();
    state = state_.exchange(2, std::memory_order_acquire);
  }
}

void RegionMutex::WakeOne() noexcept {
  thread::internal::FutexWake(&state_, 1);
}

int32_t RegionMutex::QueryThreadId() noexcept {
  return int32_t(thread::internal::CurrentTid());
}

}  // namespace qov
