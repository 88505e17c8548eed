#pragma once

// The records the host-thread layer's units share (waits, suspension, timers, thread objects),
// and the few Linux primitives the layer, the timer queue and the clock all build on.
//
// Layer-private: nothing outside src/core includes it, except tests that inspect the dispatcher
// (waiter counts, whether a thread holds its lock).

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include <pthread.h>
#include <signal.h>

#include "core/threading.h"

namespace qov::thread::internal {

// ---------------------------------------------------------------------------------------------
// Host primitives.

inline constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

// Seconds from 1601-01-01 (the system time epoch) to 1970-01-01.
inline constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600LL;

inline int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// 100-ns units since 1601-01-01.
inline int64_t SystemTime100ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t(ts.tv_sec) + kSecondsFrom1601To1970) * 10'000'000 + ts.tv_nsec / 100;
}

// Not cached: a forked child's thread has an id of its own.
inline pid_t CurrentTid() {
  return pid_t(::syscall(SYS_gettid));
}

// Sleeps while *word == expected, up to the absolute CLOCK_MONOTONIC deadline (so a wait that is
// interrupted and restarted does not drift). Returns false once the deadline has passed; true on a
// wake-up, a changed word or an interruption (callers re-check their state).
inline bool FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t deadline_ns) {
  timespec ts;
  timespec* tsp = nullptr;
  if (deadline_ns != kNoDeadline) {
    ts.tv_sec = time_t(deadline_ns / 1'000'000'000);
    ts.tv_nsec = long(deadline_ns % 1'000'000'000);
    tsp = &ts;
  }
  long r = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word),
                     FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected, tsp, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
  if (r == -1 && errno == ETIMEDOUT)
    return false;
#if defined(QOV_SANITIZER_THREAD)
  // ThreadSanitizer runs a signal handler only on the way out of a function it intercepts; a raw
  // system call is not one, so give it one after an interruption.
  if (r == -1 && errno == EINTR) {
    sigset_t current;
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
  }
#endif
  return true;
}

// Async-signal-safe; never blocks.
inline void FutexWake(std::atomic<uint32_t>* word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count,
            nullptr, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------
// Suspension deferral: while the depth is above 0 on a thread, the suspend signal only records
// itself, and the thread parks as the outermost scope closes.

struct ThreadRecord;

extern constinit thread_local std::atomic<int> t_critical_depth;
extern constinit thread_local std::atomic<int> t_suspend_pending;
extern constinit thread_local ThreadRecord* t_record;
// Set while the thread holds the dispatcher lock (tests check what happens under it).
extern constinit thread_local bool t_holds_dispatcher_lock;

// Parks the calling thread while its suspend count is above 0 (async-signal-safe).
void ParkSelf(ThreadRecord* record);

// Opens and closes a critical scope on the calling thread (async-signal-safe). Out of line, in
// the unit that owns the thread-local state.
void EnterCriticalScope() noexcept;
void LeaveCriticalScope() noexcept;
// Parks the calling thread, or records the park for the end of its critical scope, when its
// suspend count is above 0 (a suspension that reached it without a signal).
void ParkIfSuspended(ThreadRecord* self);

class CriticalScope {
 public:
  CriticalScope() { EnterCriticalScope(); }
  ~CriticalScope() { LeaveCriticalScope(); }
  CriticalScope(const CriticalScope&) = delete;
  CriticalScope& operator=(const CriticalScope&) = delete;
};

// The one process-wide lock of the dispatcher. Nothing allocates or frees memory while holding it:
// a thread parked inside malloc would otherwise block every waiter behind a signaller.
std::mutex& DispatcherMutex();

class DispatcherLock {
 public:
  DispatcherLock() : lock_(DispatcherMutex()) { t_holds_dispatcher_lock = true; }
  ~DispatcherLock() { t_holds_dispatcher_lock = false; }
  void unlock() {
    t_holds_dispatcher_lock = false;
    lock_.unlock();
  }

 private:
  CriticalScope critical_;  // opened before the lock is taken, closed after it is released
  std::unique_lock<std::mutex> lock_;
};

// ---------------------------------------------------------------------------------------------
// Dispatcher objects and waiters.

inline constexpr size_t kMaxWaitObjects = 64;

enum class ObjectKind : uint8_t {
  kManualEvent,
  kAutoEvent,
  kSemaphore,
  kMutant,
  kManualTimer,
  kSyncTimer,
  kThread,
};

struct DispatcherObject;

struct WaitBlock {
  DispatcherObject* object = nullptr;
  ThreadRecord* thread = nullptr;
  WaitBlock* prev = nullptr;
  WaitBlock* next = nullptr;
  uint32_t index = 0;
};

struct DispatcherObject {
  explicit DispatcherObject(ObjectKind k) : kind(k) {}
  ~DispatcherObject();

  ObjectKind kind;
  // Flag (events, timers, threads) or count (semaphores). Changed under the dispatcher lock; an
  // atomic so that an event's set can see without the lock that it is set already.
  std::atomic<int32_t> signal_state{0};
  int32_t maximum = 0;            // semaphores
  ThreadRecord* owner = nullptr;  // mutants
  uint32_t recursion = 0;
  bool abandoned = false;
  DispatcherObject* owned_prev = nullptr;  // in the owner's list of mutants
  DispatcherObject* owned_next = nullptr;
  WaitBlock* head = nullptr;
  WaitBlock* tail = nullptr;
};

enum class WaitState : uint8_t {
  kIdle,
  kWaiting,
  kSatisfied,
  kAlerted,
  kTerminating,
  kFailed,
};

// A user callback queued on a thread. The list links are guarded by the dispatcher lock; the
// record itself is allocated (or embedded in its owner) before the lock is taken, so queueing
// allocates nothing under it.
//
// Ownership: a heap record (FunctionCallback) belongs to the queue while it is linked and frees
// itself in `Done`. An embedded record belongs to its owner, which unlinks it under the lock
// before it goes; whoever takes a record off a queue to use it outside the lock (running it, or
// finishing it as its thread ends) must hold its `PinLocked` reference, taken under the lock,
// until `Done` has returned.
struct UserCallback {
  virtual ~UserCallback() = default;
  // Under the dispatcher lock, as the callback leaves the list to run: a reference that keeps
  // what `Run` needs alive; the caller drops it outside the lock.
  virtual std::shared_ptr<void> PinLocked() { return nullptr; }
  // On the target thread, outside the lock.
  virtual void Run() = 0;
  // Outside the lock, after `Run` or instead of it when the thread ends first.
  virtual void Done() {}

  UserCallback* prev = nullptr;
  UserCallback* next = nullptr;
  ThreadRecord* queued_on = nullptr;  // null while not queued
};

struct FunctionCallback final : UserCallback {
  explicit FunctionCallback(std::function<void()> f) : function(std::move(f)) {}
  void Run() override { function(); }
  void Done() override { delete this; }
  std::function<void()> function;
};

struct ThreadRecord {
  ThreadRecord() : object(ObjectKind::kThread) {}

  void Ref() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }

  std::atomic<int> refs{1};
  DispatcherObject object;  // signalled once the thread has ended

  // Waiter: the fields below are guarded by the dispatcher lock, except the futex word.
  std::atomic<uint32_t> wake_word{0};
  WaitBlock blocks[kMaxWaitObjects];
  uint32_t block_count = 0;
  bool wait_all = false;
  bool alertable = false;
  WaitState wait_state = WaitState::kIdle;
  WaitResult result = WaitResult::kFailed;
  size_t result_index = 0;
  UserCallback* callbacks_head = nullptr;
  UserCallback* callbacks_tail = nullptr;
  DispatcherObject* owned_mutants = nullptr;
  bool ended = false;
  int32_t exit_code = 0;
  bool terminate_requested = false;
  int32_t terminate_code = 0;
  std::atomic<int> defer_termination{0};

  // Host identity. Host calls aimed at the thread hold host_mutex and check host_alive, so the
  // thread cannot finish (and its tid be reused) under them.
  std::mutex host_mutex;
  bool host_alive = true;
  bool created_here = false;
  pthread_t handle{};
  pid_t tid = 0;
  int32_t priority = 0;
  std::string name;
  // A fixed copy of the name given through this layer (its first 63 bytes, NUL-ended), which a
  // crash handler can read without allocating or locking; empty while no name was given.
  static constexpr size_t kNameCopySize = 64;
  std::atomic<char> name_copy[kNameCopySize] = {};

  // Suspension.
  std::atomic<uint32_t> suspend_count{0};
  std::atomic<uint32_t> parked{0};            // 1 while the thread sits in its park loop
  std::atomic<uint32_t> park_events{0};       // moves at every park and when the thread ends
  std::atomic<bool> signal_in_flight{false};  // a suspend signal sent and not yet handled
  std::atomic<bool> ending{false};            // the thread has begun to end: it never parks again
  std::atomic<bool> terminating{false};       // mirrors terminate_requested for the park loop
};

// The threads whose waits a signal completes; woken after the dispatcher lock is released. A
// woken thread may wait again (and be completed by someone else) before the wake-up call, so the
// list is the caller's own, not linked through the records. Beyond its inline room a waiter is
// woken at once, under the lock (a futex wake never blocks, and a waiter cannot leave its wait
// while the lock is held), so that the list never allocates.
class WakeList {
 public:
  ~WakeList() { Flush(); }
  void Add(ThreadRecord* record) {
    if (count_ < kInline) {
      record->Ref();
      inline_[count_++] = record;
    } else {
      FutexWake(&record->wake_word, 1);
    }
  }
  void Flush() {
    for (size_t i = 0; i < count_; ++i) {
      FutexWake(&inline_[i]->wake_word, 1);
      inline_[i]->Unref();
    }
    count_ = 0;
  }

 private:
  static constexpr size_t kInline = 16;
  ThreadRecord* inline_[kInline];
  size_t count_ = 0;
};

// The calling thread's record (made on first use for threads not created by the layer).
ThreadRecord* CurrentRecord();

void CompleteWaitLocked(ThreadRecord* waiter, WaitState state, WaitResult result, size_t index,
                        WakeList& wakes);
void SatisfyWaitersLocked(DispatcherObject* object, WakeList& wakes);
// Links `callback` at the end of the target's queue and ends an alertable wait of the target.
void QueueCallbackLocked(ThreadRecord* target, UserCallback* callback, WakeList& wakes);
// Takes a queued callback off its thread's queue (no-op when it is not queued).
void UnlinkCallbackLocked(UserCallback* callback);
// Ends the thread's life in the dispatcher: signals its object, abandons its mutants, drops the
// callbacks it will never run. Runs once per record.
void FinishThread(ThreadRecord* record, int32_t exit_code);

// Suspension (threading_suspend_posix.cc).
void InstallSuspendHandler();
// Suspends another thread: true once it is parked (or ended, terminating or resumed to 0 meanwhile
// with the suspension counted); false with the count unchanged when it has begun to end or the
// suspension could not be delivered.
bool SuspendRecord(ThreadRecord* record, uint32_t* out_previous_count);
bool ResumeRecord(ThreadRecord* record, uint32_t* out_previous_count);

// Host thread attributes (threading_posix.cc).
void ApplyNameLocked(ThreadRecord* record);
void ApplyPriorityLocked(ThreadRecord* record);

// Test-only queries.
size_t WaiterCountForTesting(WaitHandle* object);
inline bool HoldsDispatcherLockForTesting() {
  return t_holds_dispatcher_lock;
}

}  // namespace qov::thread::internal
