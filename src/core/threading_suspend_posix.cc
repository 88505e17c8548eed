// Host threads on Linux: suspension.
//
// A suspended thread parks itself: a real-time signal whose handler waits on a futex until the
// thread's suspend count returns to 0. The suspender raises the count, makes sure one signal is on
// its way (never more than one per thread: the handler clears the flag that the sender sets, so a
// suspend/resume loop cannot fill the process's signal queue) and returns once the target
// reports that it is parked.
//
// A thread inside a critical scope (the layer's short internal locks, `DeferSuspension`, the guest
// critical region) only records the request and parks as its outermost scope closes. A thread
// that has begun to end never parks. When the host refuses the signal (its queue of pending
// signals full), the sender backs off and retries, and meanwhile wakes the target's wait futex: a
// thread asleep in one of the layer's waits parks itself when it finds its count above 0. Giving
// up takes the count back and releases the target, so no wake-up is lost either way.

#include <errno.h>
#include <signal.h>

#include <climits>
#include <cstring>

#include "core/logging.h"
#include "core/threading_internal.h"

namespace qov::thread {

namespace internal {

constinit thread_local std::atomic<int> t_critical_depth{0};
constinit thread_local std::atomic<int> t_suspend_pending{0};
constinit thread_local ThreadRecord* t_record = nullptr;

namespace {

// How long a suspender keeps retrying a signal the host refuses before it gives up.
constexpr int64_t kRefusedSignalBudgetNs = 500'000'000;

// A real-time signal nothing else in the process uses (glibc keeps the ones below SIGRTMIN).
int SuspendSignal() {
  return SIGRTMIN + 2;
}

void SuspendSignalHandler(int) {
  ThreadRecord* record = t_record;
  if (record == nullptr)
    return;
  // Cleared first: a suspension counted after this point sends a signal of its own, and one
  // counted before it is seen by the park below.
  record->signal_in_flight.store(false);
  if (t_critical_depth.load(std::memory_order_relaxed) > 0) {
    t_suspend_pending.store(1, std::memory_order_relaxed);
    return;
  }
  ParkSelf(record);
}

enum class SendResult { kSent, kRefused, kGone };

// Makes sure a suspend signal is on its way to the record's thread. `force` sends one even when
// one is in flight (ThreadSanitizer holds signals back, see below).
SendResult SendSuspendSignal(ThreadRecord* record, bool force) {
  if (record->signal_in_flight.exchange(true) && !force)
    return SendResult::kSent;
  CriticalScope critical;
  std::lock_guard<std::mutex> lock(record->host_mutex);
  if (!record->host_alive) {
    record->signal_in_flight.store(false);
    return SendResult::kGone;
  }
  if (syscall(SYS_tgkill, getpid(), record->tid, SuspendSignal()) == 0)
    return SendResult::kSent;
  int err = errno;
  record->signal_in_flight.store(false);
  return err == EAGAIN ? SendResult::kRefused : SendResult::kGone;
}

// Takes one suspension back (when the count is still above 0) and releases the thread at 0.
void TakeBackSuspension(ThreadRecord* record) {
  uint32_t count = record->suspend_count.load();
  while (count > 0 && !record->suspend_count.compare_exchange_weak(count, count - 1)) {
  }
  if (count == 1)
    FutexWake(&record->suspend_count, INT_MAX);
}

// After the caller's suspension was counted: true once the thread is parked (or terminating, or
// resumed to 0 meanwhile); false, with the suspension taken back, when it cannot be.
bool AwaitParked(ThreadRecord* record) {
  int64_t refused_since = 0;
  int64_t backoff_ns = 1'000'000;
  for (;;) {
    uint32_t events = record->park_events.load();
    // `parked` read after the count was raised: the thread is inside its park loop and sees the
    // raised count before it could leave, so it stays parked.
    if (record->parked.load() != 0 || record->suspend_count.load() == 0 ||
        record->terminating.load()) {
      return true;
    }
    if (record->ending.load()) {
      TakeBackSuspension(record);
      return false;
    }
    SendResult sent = SendSuspendSignal(record, false);
    if (sent == SendResult::kGone) {
      TakeBackSuspension(record);
      return false;
    }
    int64_t now = MonotonicNs();
    if (sent == SendResult::kRefused) {
      // The other path: a thread asleep in one of the layer's waits parks itself once woken.
      FutexWake(&record->wake_word, 1);
      if (refused_since == 0)
        refused_since = now;
      if (now - refused_since > kRefusedSignalBudgetNs) {
        QOV_LOG_WARN(kLogCore, "Thread {} not suspended: the host refused the suspend signal",
                     record->tid);
        TakeBackSuspension(record);
        return false;
      }
      FutexWait(&record->park_events, events, now + backoff_ns);
      backoff_ns = std::min<int64_t>(backoff_ns * 2, 16'000'000);
      continue;
    }
    if (!FutexWait(&record->park_events, events, now + 10'000'000)) {
#if defined(QOV_SANITIZER_THREAD)
      // ThreadSanitizer holds a signal back until the target passes one of its interceptors; a
      // target that went to sleep in a raw futex call with the signal held back never does.
      // Sending it again interrupts that sleep (a spare signal finds the count at 0, or the
      // thread already parked, and does nothing).
      SendSuspendSignal(record, true);
#endif
    }
  }
}

}  // namespace

// Only the owning thread changes its depth, and a signal handler that runs between the load and
// the store of either word leaves them as it found them (it reads the depth, and sets the pending
// word only while the depth is above 0), so plain loads and stores serve where a locked
// read-modify-write would cost several times as much on every guest lock.
void EnterCriticalScope() noexcept {
  t_critical_depth.store(t_critical_depth.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void LeaveCriticalScope() noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int depth = t_critical_depth.load(std::memory_order_relaxed) - 1;
  t_critical_depth.store(depth, std::memory_order_relaxed);
  if (depth != 0)
    return;
  // A suspension that arrives from here on parks the thread in its handler; one that arrived
  // while the depth was above 0 left the pending word set.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (t_suspend_pending.load(std::memory_order_relaxed) != 0) {
    t_suspend_pending.store(0, std::memory_order_relaxed);
    if (t_record != nullptr)
      ParkSelf(t_record);
  }
}

void ParkIfSuspended(ThreadRecord* self) {
  if (self->suspend_count.load() == 0 || self->terminating.load())
    return;
  if (t_critical_depth.load(std::memory_order_relaxed) > 0) {
    t_suspend_pending.store(1, std::memory_order_relaxed);
    return;
  }
  ParkSelf(self);
}

void ParkSelf(ThreadRecord* record) {
  // Async-signal-safe: atomics and futex calls only.
  int saved_errno = errno;
  for (;;) {
    if (record->ending.load() || record->terminating.load())
      break;
    uint32_t count = record->suspend_count.load();
    if (count == 0)
      break;
    record->parked.store(1);
    record->park_events.fetch_add(1);
    FutexWake(&record->park_events, INT_MAX);
    while ((count = record->suspend_count.load()) > 0 && !record->terminating.load()) {
      FutexWait(&record->suspend_count, count, kNoDeadline);
    }
    record->parked.store(0);
    // The loop looks again: a suspend that raced with the resume keeps the thread parked.
  }
  errno = saved_errno;
}

void InstallSuspendHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SuspendSignalHandler;
#if defined(QOV_SANITIZER_THREAD)
    // Interrupted futex waits must come back to user space for the sanitizer to run the handler.
    action.sa_flags = 0;
#else
    action.sa_flags = SA_RESTART;
#endif
    sigemptyset(&action.sa_mask);
    if (sigaction(SuspendSignal(), &action, nullptr) != 0) {
      QOV_LOG_ERROR(kLogCore, "Installing the thread suspend signal handler failed: errno {}",
                    errno);
    }
  });
}

bool SuspendRecord(ThreadRecord* record, uint32_t* out_previous_count) {
  if (out_previous_count)
    *out_previous_count = 0;
  bool self = record == t_record;
  uint32_t previous;
  {
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record->host_mutex);
    if (!record->host_alive || record->ending.load())
      return false;
    previous = record->suspend_count.fetch_add(1);
  }
  if (self) {
    if (out_previous_count)
      *out_previous_count = previous;
    if (t_critical_depth.load(std::memory_order_relaxed) > 0) {
      t_suspend_pending.store(1, std::memory_order_relaxed);
    } else {
      ParkSelf(record);
    }
    return true;
  }
  InstallSuspendHandler();
  if (!AwaitParked(record))
    return false;
  if (out_previous_count)
    *out_previous_count = previous;
  return true;
}

bool ResumeRecord(ThreadRecord* record, uint32_t* out_previous_count) {
  if (out_previous_count)
    *out_previous_count = 0;
  // Works as long as the record exists, so that a suspension counted just before the thread
  // ended can still be taken back.
  uint32_t previous = record->suspend_count.load();
  while (previous > 0 && !record->suspend_count.compare_exchange_weak(previous, previous - 1)) {
  }
  if (previous == 0) {
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record->host_mutex);
    if (!record->host_alive)
      return false;
  } else if (previous == 1) {
    FutexWake(&record->suspend_count, INT_MAX);
  }
  if (out_previous_count)
    *out_previous_count = previous;
  return true;
}

}  // namespace internal

void BeginDeferSuspension() noexcept {
  internal::EnterCriticalScope();
}
void EndDeferSuspension() noexcept {
  internal::LeaveCriticalScope();
}

}  // namespace qov::thread
