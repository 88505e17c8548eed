// Host threads and wait objects on Linux.
//
// Design: a small dispatcher in the manner of a kernel's, not one POSIX stand-in per call.
//
// - Every waitable object is a `DispatcherObject`: a signal state (an event's flag, a semaphore's
//   count, a mutant's owner and recursion, a thread's "ended" flag) and a FIFO list of wait
//   blocks. All signal states and wait lists are guarded by one process-wide dispatcher mutex,
//   held only for a few list operations at a time and never across a system call that blocks.
//   One lock makes wait-all, SignalAndWait and Pulse atomic without lock ordering.
// - Every thread that waits owns one waiter: up to 64 wait blocks (one per object) inside its
//   `ThreadRecord` and a 32-bit futex word. A waiter queues its blocks, drops the lock and sleeps
//   on its own futex word with an absolute CLOCK_MONOTONIC deadline. Whoever satisfies the wait
//   (a signaller, a user callback queued to an alertable waiter, a termination request) decides
//   the outcome under the lock, unlinks the blocks, stores the word and wakes that one thread
//   after unlocking. The woken thread reads its outcome without taking the lock again.
// - Futex waits return early on EINTR (the suspend signal, below) and are simply repeated with the
//   same absolute deadline, so no interruption loses a wake-up or stretches a time-out.
// - User callbacks (APCs) queue on the target's record; they run on the target, outside the lock,
//   only inside an alertable wait or sleep, which then ends with `kUserCallback`.
// - Waitable timers are dispatcher objects armed on one internal timer thread that signals them
//   at their due time and queues their callback as a user callback to the thread that armed them.
// - Suspension: a real-time signal whose handler parks the thread on a futex until its suspend
//   count returns to zero; `Suspend` returns once the target acknowledged that it is parked. A
//   thread inside one of the layer's short internal critical sections records the request and
//   parks when it leaves the section, so the dispatcher lock is never held by a parked thread.
// - Termination is cooperative: a request is noted on the record, wakes the target's wait (and
//   releases it when suspended), and the target throws `ThreadExit` from its next wait, sleep,
//   yield or `TestForTermination`, which unwinds to the thread entry.

#include "core/threading.h"

#include "core/exception_handler.h"

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

#include "core/logging.h"

namespace qov::thread {

namespace {

constexpr size_t kMaxWaitObjects = 64;
constexpr int64_t kNoDeadline = INT64_MAX;

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t SystemTime100ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // 100-ns units since 1601-01-01.
  return (int64_t(ts.tv_sec) + 11'644'473'600LL) * 10'000'000 + ts.tv_nsec / 100;
}

int64_t SaturatingDeadline(int64_t now, int64_t delta_ns) {
  if (delta_ns <= 0) return now;
  if (delta_ns >= kNoDeadline - now) return kNoDeadline;
  return now + delta_ns;
}

int64_t DeadlineForTimeoutMs(uint64_t timeout_ms) {
  // Any 64-bit time-out at or above the infinite marker waits without limit.
  if (timeout_ms >= kInfiniteTimeout) return kNoDeadline;
  return MonotonicNs() + int64_t(timeout_ms) * 1'000'000;
}

// Sleeps while *word == expected, up to the absolute deadline. Returns false once the deadline has
// passed; true on a wake-up, a changed word or an interruption (callers re-check their state).
bool FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t deadline_ns) {
  timespec ts;
  timespec* tsp = nullptr;
  if (deadline_ns != kNoDeadline) {
    ts.tv_sec = deadline_ns / 1'000'000'000;
    ts.tv_nsec = deadline_ns % 1'000'000'000;
    tsp = &ts;
  }
  long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word),
                   FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected, tsp, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
  if (r == -1 && errno == ETIMEDOUT) return false;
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

void FutexWake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count,
          nullptr, nullptr, 0);
}

pid_t CurrentTid() { return pid_t(syscall(SYS_gettid)); }

// ---------------------------------------------------------------------------------------------
// Critical sections: while one is open on a thread, the suspend signal only records itself.

thread_local std::atomic<int> t_critical_depth{0};
thread_local std::atomic<int> t_suspend_pending{0};

struct ThreadRecord;
thread_local ThreadRecord* t_record = nullptr;

void ParkSelf(ThreadRecord* record);

class CriticalScope {
 public:
  CriticalScope() {
    t_critical_depth.fetch_add(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~CriticalScope() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (t_critical_depth.fetch_sub(1, std::memory_order_relaxed) == 1 &&
        t_suspend_pending.exchange(0, std::memory_order_relaxed) != 0 && t_record != nullptr) {
      ParkSelf(t_record);
    }
  }
  CriticalScope(const CriticalScope&) = delete;
  CriticalScope& operator=(const CriticalScope&) = delete;
};

std::mutex& DispatcherMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

class DispatcherLock {
 public:
  DispatcherLock() : lock_(DispatcherMutex()) {}
  void unlock() { lock_.unlock(); }

 private:
  CriticalScope critical_;  // opened before the lock is taken, closed after it is released
  std::unique_lock<std::mutex> lock_;
};

// ---------------------------------------------------------------------------------------------
// Dispatcher objects and waiters.

enum class ObjectKind : uint8_t {
  kManualEvent,
  kAutoEvent,
  kSemaphore,
  kMutant,
  kManualTimer,
  kSyncTimer,
  kThread,
};

struct WaitBlock {
  struct DispatcherObject* object = nullptr;
  ThreadRecord* thread = nullptr;
  WaitBlock* prev = nullptr;
  WaitBlock* next = nullptr;
  uint32_t index = 0;
};

struct DispatcherObject {
  explicit DispatcherObject(ObjectKind k) : kind(k) {}
  ~DispatcherObject();

  ObjectKind kind;
  int32_t signal_state = 0;  // flag (events, timers, threads) or count (semaphores)
  int32_t maximum = 0;       // semaphores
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

struct ThreadRecord {
  ThreadRecord() : object(ObjectKind::kThread) {}

  void Ref() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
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
  std::deque<std::function<void()>> callbacks;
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

  // Suspension.
  std::atomic<uint32_t> suspend_count{0};
  std::atomic<uint32_t> parked{0};
  std::atomic<uint32_t> park_events{0};
  std::atomic<bool> terminating{false};  // mirrors terminate_requested for the park loop
};

// The threads whose waits a signal completes; woken after the dispatcher lock is released. A
// woken thread may wait again (and be completed by someone else) before the wake-up call, so the
// list is the caller's own, not linked through the records.
class WakeList {
 public:
  ~WakeList() { Flush(); }
  void Add(ThreadRecord* record) {
    record->Ref();
    if (count_ < kInline) {
      inline_[count_++] = record;
    } else {
      overflow_.push_back(record);
    }
  }
  void Flush() {
    for (size_t i = 0; i < count_; ++i) Wake(inline_[i]);
    for (ThreadRecord* record : overflow_) Wake(record);
    count_ = 0;
    overflow_.clear();
  }

 private:
  static void Wake(ThreadRecord* record) {
    FutexWake(&record->wake_word, 1);
    record->Unref();
  }
  static constexpr size_t kInline = 8;
  ThreadRecord* inline_[kInline];
  size_t count_ = 0;
  std::vector<ThreadRecord*> overflow_;
};

void UnlinkBlocksLocked(ThreadRecord* waiter) {
  for (uint32_t i = 0; i < waiter->block_count; ++i) {
    WaitBlock& block = waiter->blocks[i];
    DispatcherObject* object = block.object;
    if (block.prev) block.prev->next = block.next; else object->head = block.next;
    if (block.next) block.next->prev = block.prev; else object->tail = block.prev;
    block.prev = block.next = nullptr;
  }
  waiter->block_count = 0;
}

void CompleteWaitLocked(ThreadRecord* waiter, WaitState state, WaitResult result, size_t index,
                        WakeList& wakes) {
  UnlinkBlocksLocked(waiter);
  waiter->wait_state = state;
  waiter->result = result;
  waiter->result_index = index;
  waiter->wake_word.store(1, std::memory_order_release);
  wakes.Add(waiter);
}

bool IsSignaledForLocked(const DispatcherObject* object, const ThreadRecord* thread) {
  if (object->kind == ObjectKind::kMutant) {
    return object->owner == nullptr || object->owner == thread;
  }
  return object->signal_state > 0;
}

void LinkOwnedLocked(DispatcherObject* mutant, ThreadRecord* owner) {
  mutant->owner = owner;
  mutant->owned_prev = nullptr;
  mutant->owned_next = owner->owned_mutants;
  if (owner->owned_mutants) owner->owned_mutants->owned_prev = mutant;
  owner->owned_mutants = mutant;
}

void UnlinkOwnedLocked(DispatcherObject* mutant) {
  ThreadRecord* owner = mutant->owner;
  if (mutant->owned_prev) mutant->owned_prev->owned_next = mutant->owned_next;
  else owner->owned_mutants = mutant->owned_next;
  if (mutant->owned_next) mutant->owned_next->owned_prev = mutant->owned_prev;
  mutant->owned_prev = mutant->owned_next = nullptr;
  mutant->owner = nullptr;
}

// Takes what a satisfied wait consumes. Returns true when the object was an abandoned mutant.
bool AcquireLocked(DispatcherObject* object, ThreadRecord* thread) {
  switch (object->kind) {
    case ObjectKind::kAutoEvent:
    case ObjectKind::kSyncTimer:
      object->signal_state = 0;
      return false;
    case ObjectKind::kSemaphore:
      --object->signal_state;
      return false;
    case ObjectKind::kMutant: {
      if (object->owner == nullptr) LinkOwnedLocked(object, thread);
      ++object->recursion;
      bool abandoned = object->abandoned;
      object->abandoned = false;
      return abandoned;
    }
    default:
      return false;
  }
}

bool AllSignaledLocked(ThreadRecord* waiter) {
  for (uint32_t i = 0; i < waiter->block_count; ++i) {
    if (!IsSignaledForLocked(waiter->blocks[i].object, waiter)) return false;
  }
  return true;
}

// Satisfies a wait-all over the waiter's queued objects (all signalled). Returns the result and
// the index of the first abandoned mutant.
std::pair<WaitResult, size_t> AcquireAllLocked(DispatcherObject* const* objects, size_t count,
                                               ThreadRecord* thread) {
  std::pair<WaitResult, size_t> outcome{WaitResult::kSuccess, 0};
  for (size_t i = 0; i < count; ++i) {
    if (AcquireLocked(objects[i], thread) && outcome.first == WaitResult::kSuccess) {
      outcome = {WaitResult::kAbandoned, i};
    }
  }
  return outcome;
}

// Hands a newly signalled object to its waiters in FIFO order while it stays signalled.
void SatisfyWaitersLocked(DispatcherObject* object, WakeList& wakes) {
  bool progressed = true;
  while (progressed) {
    progressed = false;
    for (WaitBlock* block = object->head; block != nullptr; block = block->next) {
      ThreadRecord* waiter = block->thread;
      if (!IsSignaledForLocked(object, waiter)) return;
      if (!waiter->wait_all) {
        bool abandoned = AcquireLocked(object, waiter);
        CompleteWaitLocked(waiter, WaitState::kSatisfied,
                           abandoned ? WaitResult::kAbandoned : WaitResult::kSuccess,
                           block->index, wakes);
        progressed = true;
        break;  // the list changed: start again from its head
      }
      if (AllSignaledLocked(waiter)) {
        DispatcherObject* objects[kMaxWaitObjects];
        for (uint32_t i = 0; i < waiter->block_count; ++i) objects[i] = waiter->blocks[i].object;
        auto [result, index] = AcquireAllLocked(objects, waiter->block_count, waiter);
        CompleteWaitLocked(waiter, WaitState::kSatisfied, result,
                           result == WaitResult::kAbandoned ? index : 0, wakes);
        progressed = true;
        break;
      }
    }
  }
}

DispatcherObject::~DispatcherObject() {
  // An object deleted while threads wait on it fails their waits instead of leaving them with a
  // dangling block.
  WakeList wakes;
  DispatcherLock lock;
  while (head != nullptr) {
    CompleteWaitLocked(head->thread, WaitState::kFailed, WaitResult::kFailed, 0, wakes);
  }
  if (kind == ObjectKind::kMutant && owner != nullptr) UnlinkOwnedLocked(this);
  lock.unlock();
}

void QueueCallbackLocked(ThreadRecord* target, std::function<void()> callback, WakeList& wakes) {
  target->callbacks.push_back(std::move(callback));
  if (target->wait_state == WaitState::kWaiting && target->alertable) {
    CompleteWaitLocked(target, WaitState::kAlerted, WaitResult::kUserCallback, 0, wakes);
  }
}

// Runs every queued user callback of the calling thread. Returns whether any ran.
bool RunUserCallbacks(ThreadRecord* self) {
  bool ran = false;
  for (;;) {
    std::function<void()> callback;
    {
      DispatcherLock lock;
      if (self->callbacks.empty()) break;
      callback = std::move(self->callbacks.front());
      self->callbacks.pop_front();
    }
    ran = true;
    callback();
  }
  return ran;
}

// Ends the thread's life in the dispatcher: signals its object, abandons its mutants, drops the
// callbacks it will never run.
void FinishThread(ThreadRecord* record, int32_t exit_code) {
  std::deque<std::function<void()>> dropped;
  {
    // First, so that nobody who saw the object signalled still reaches the host thread.
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record->host_mutex);
    record->host_alive = false;
  }
  {
    WakeList wakes;
    DispatcherLock lock;
    if (record->ended) return;
    record->ended = true;
    record->exit_code = exit_code;
    record->object.signal_state = 1;
    SatisfyWaitersLocked(&record->object, wakes);
    while (DispatcherObject* mutant = record->owned_mutants) {
      UnlinkOwnedLocked(mutant);
      mutant->recursion = 0;
      mutant->abandoned = true;
      SatisfyWaitersLocked(mutant, wakes);
    }
    dropped.swap(record->callbacks);
    lock.unlock();
  }
  record->park_events.fetch_add(1);
  FutexWake(&record->park_events, INT_MAX);
}

bool TerminationDue(ThreadRecord* self) {
  return self->terminate_requested && self->created_here &&
         self->defer_termination.load(std::memory_order_relaxed) == 0;
}

[[noreturn]] void ThrowThreadExit(ThreadRecord* self) {
  int32_t code;
  {
    DispatcherLock lock;
    code = self->terminate_code;
  }
  throw ThreadExit{code};
}

ThreadRecord* CurrentRecord();

// The one wait of the layer. `signal` (may be null) is signalled in the same lock hold.
std::pair<WaitResult, size_t> DoWait(DispatcherObject* const* objects, size_t count,
                                     bool wait_all, bool alertable, int64_t deadline,
                                     DispatcherObject* signal = nullptr,
                                     bool (*signal_fn)(DispatcherObject*, ThreadRecord*,
                                                       WakeList&) = nullptr) {
  ThreadRecord* self = CurrentRecord();
  for (;;) {
    bool run_callbacks = false;
    {
      WakeList wakes;
      DispatcherLock lock;
      if (signal != nullptr) {
        if (!signal_fn(signal, self, wakes)) return {WaitResult::kFailed, 0};
        signal = nullptr;  // signalled once, also when the wait restarts
      }
      if (TerminationDue(self)) {
        lock.unlock();
        wakes.Flush();
        ThrowThreadExit(self);
      }
      if (count > 0) {
        if (!wait_all) {
          for (size_t i = 0; i < count; ++i) {
            if (IsSignaledForLocked(objects[i], self)) {
              bool abandoned = AcquireLocked(objects[i], self);
              return {abandoned ? WaitResult::kAbandoned : WaitResult::kSuccess, i};
            }
          }
        } else {
          bool all = true;
          for (size_t i = 0; i < count && all; ++i) all = IsSignaledForLocked(objects[i], self);
          if (all) {
            auto outcome = AcquireAllLocked(objects, count, self);
            if (outcome.first != WaitResult::kAbandoned) outcome.second = 0;
            return outcome;
          }
        }
      }
      if (alertable && !self->callbacks.empty()) {
        run_callbacks = true;
      } else if (deadline != kNoDeadline && deadline <= MonotonicNs()) {
        return {WaitResult::kTimeout, 0};
      } else {
        for (size_t i = 0; i < count; ++i) {
          WaitBlock& block = self->blocks[i];
          block.object = objects[i];
          block.thread = self;
          block.index = uint32_t(i);
          block.next = nullptr;
          block.prev = objects[i]->tail;
          if (objects[i]->tail) objects[i]->tail->next = &block; else objects[i]->head = &block;
          objects[i]->tail = &block;
        }
        self->block_count = uint32_t(count);
        self->wait_all = wait_all;
        self->alertable = alertable;
        self->wait_state = WaitState::kWaiting;
        self->wake_word.store(0, std::memory_order_relaxed);
      }
    }
    if (run_callbacks) {
      RunUserCallbacks(self);
      return {WaitResult::kUserCallback, 0};
    }

    bool timed_out = false;
    while (self->wake_word.load(std::memory_order_acquire) == 0) {
      if (!FutexWait(&self->wake_word, 0, deadline)) {
        timed_out = true;
        break;
      }
    }
    WaitState state;
    {
      DispatcherLock lock;
      state = self->wait_state;
      if (state == WaitState::kWaiting) {
        // Not completed by anyone: the deadline passed.
        UnlinkBlocksLocked(self);
        self->wait_state = WaitState::kIdle;
        if (timed_out) return {WaitResult::kTimeout, 0};
        continue;
      }
      self->wait_state = WaitState::kIdle;
    }
    switch (state) {
      case WaitState::kSatisfied:
      case WaitState::kFailed:
        return {self->result, self->result_index};
      case WaitState::kAlerted:
        RunUserCallbacks(self);
        return {WaitResult::kUserCallback, 0};
      case WaitState::kTerminating:
        if (TerminationDue(self)) ThrowThreadExit(self);
        continue;  // deferred: wait on with the same deadline
      default:
        continue;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Suspension.

// A real-time signal nothing else in the process uses (glibc keeps the ones below SIGRTMIN). Real-
// time signals queue, so a suspend is never merged with another one in flight.
int SuspendSignal() { return SIGRTMIN + 2; }

void ParkSelf(ThreadRecord* record) {
  // Async-signal-safe: atomics and futex calls only.
  int saved_errno = errno;
  for (;;) {
    record->parked.store(1);
    record->park_events.fetch_add(1);
    FutexWake(&record->park_events, INT_MAX);
    uint32_t count;
    while ((count = record->suspend_count.load()) > 0 && !record->terminating.load()) {
      FutexWait(&record->suspend_count, count, kNoDeadline);
    }
    record->parked.store(0);
    // A suspend that raced with the resume keeps the thread parked.
    if (record->suspend_count.load() == 0 || record->terminating.load()) break;
  }
  errno = saved_errno;
}

void SuspendSignalHandler(int) {
  ThreadRecord* record = t_record;
  if (record == nullptr) return;
  if (t_critical_depth.load(std::memory_order_relaxed) > 0) {
    t_suspend_pending.store(1, std::memory_order_relaxed);
    return;
  }
  ParkSelf(record);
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

// ---------------------------------------------------------------------------------------------
// Host thread attributes.

std::string HostThreadName(const std::string& name) {
  // The host keeps 15 bytes; cut at a character boundary.
  if (name.size() <= 15) return name;
  size_t cut = 15;
  while (cut > 0 && (uint8_t(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

int NiceForPriority(int32_t level) {
  if (level <= -15) return 19;
  if (level >= 15) return -20;
  return std::clamp(-level * 5, -20, 19);
}

uint64_t MaskFromCpuSet(const cpu_set_t& set) {
  uint64_t mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu) {
    if (CPU_ISSET(cpu, &set)) mask |= uint64_t(1) << cpu;
  }
  return mask;
}

cpu_set_t CpuSetFromMask(uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < 64; ++cpu) {
    if (mask & (uint64_t(1) << cpu)) CPU_SET(cpu, &set);
  }
  return set;
}

void ApplyNameLocked(ThreadRecord* record) {
  std::string host_name = HostThreadName(record->name);
  int err = pthread_setname_np(record->handle, host_name.c_str());
  if (err != 0) {
    QOV_LOG_DEBUG(kLogCore, "pthread_setname_np(\"{}\") failed: {}", host_name, err);
  }
}

void ApplyPriorityLocked(ThreadRecord* record) {
  if (setpriority(PRIO_PROCESS, id_t(record->tid), NiceForPriority(record->priority)) != 0) {
    QOV_LOG_DEBUG(kLogCore, "Thread {} priority {} not applied by the host: errno {}",
                  record->tid, record->priority, errno);
  }
}

// ---------------------------------------------------------------------------------------------
// Timers.

struct TimerCore {
  explicit TimerCore(ObjectKind kind) : object(kind) {}

  std::mutex mutex;  // guards callback; arming holds it around the dispatcher part
  Timer::Callback callback;
  DispatcherObject object;
  // Guarded by the dispatcher lock:
  bool armed = false;
  int64_t due = 0;
  int64_t period_ns = 0;
  uint64_t generation = 0;  // changes at every arm and cancel
  bool has_callback = false;
  ThreadRecord* arming_thread = nullptr;  // referenced while set
};

struct TimerThreadState {
  std::vector<std::shared_ptr<TimerCore>> armed;  // guarded by the dispatcher lock
  std::atomic<uint32_t> changes{0};
  bool started = false;
};

TimerThreadState& TimerState() {
  static auto* state = new TimerThreadState();
  return *state;
}

void RunTimerCallback(const std::weak_ptr<TimerCore>& weak, uint64_t generation) {
  std::shared_ptr<TimerCore> core = weak.lock();
  if (!core) return;
  Timer::Callback copy;
  {
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(core->mutex);
    {
      DispatcherLock dispatcher;
      if (core->generation != generation) return;  // cancelled or re-armed since it was queued
    }
    copy = core->callback;
  }
  if (copy) copy();
}

void ExpireTimerLocked(const std::shared_ptr<TimerCore>& core, WakeList& wakes) {
  core->object.signal_state = 1;
  SatisfyWaitersLocked(&core->object, wakes);
  if (core->has_callback && core->arming_thread != nullptr && !core->arming_thread->ended) {
    std::weak_ptr<TimerCore> weak = core;
    uint64_t generation = core->generation;
    QueueCallbackLocked(core->arming_thread,
                        [weak, generation] { RunTimerCallback(weak, generation); }, wakes);
  }
}

constexpr int kMaxCatchUpExpiries = 100;

void TimerThreadMain() {
  pthread_setname_np(pthread_self(), "qov timers");
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  TimerThreadState& state = TimerState();
  for (;;) {
    uint32_t seen = state.changes.load(std::memory_order_acquire);
    int64_t next_due = kNoDeadline;
    std::vector<std::shared_ptr<TimerCore>> released;
    {
      WakeList wakes;
      DispatcherLock lock;
      int64_t now = MonotonicNs();
      for (size_t i = 0; i < state.armed.size();) {
        const std::shared_ptr<TimerCore>& core = state.armed[i];
        if (core->due <= now) {
          // A late timer thread delivers the expiries it missed (each queues its callback), up
          // to a bound after which, say after a long stop, it skips ahead keeping the phase.
          int expiries = 0;
          do {
            ExpireTimerLocked(core, wakes);
            if (core->period_ns == 0) break;
            core->due += core->period_ns;
          } while (core->due <= now && ++expiries < kMaxCatchUpExpiries);
          if (core->period_ns > 0) {
            if (core->due <= now) {
              core->due += ((now - core->due) / core->period_ns + 1) * core->period_ns;
            }
          } else {
            core->armed = false;
            released.push_back(std::move(state.armed[i]));
            state.armed[i] = std::move(state.armed.back());
            state.armed.pop_back();
            continue;
          }
        }
        next_due = std::min(next_due, core->due);
        ++i;
      }
      lock.unlock();
    }
    released.clear();
    FutexWait(&state.changes, seen, next_due);
  }
}

void NotifyTimerThreadLocked() {
  TimerThreadState& state = TimerState();
  if (!state.started) {
    state.started = true;
    pthread_t handle;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int err = pthread_create(
        &handle, &attr,
        [](void*) -> void* {
          TimerThreadMain();
          return nullptr;
        },
        nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
      QOV_LOG_CRITICAL(kLogCore, "Creating the timer thread failed: {}", err);
      state.started = false;
    }
  }
  state.changes.fetch_add(1, std::memory_order_release);
  FutexWake(&state.changes, 1);
}

// ---------------------------------------------------------------------------------------------
// Object implementations.

class PosixEvent final : public Event {
 public:
  explicit PosixEvent(bool manual, bool initial)
      : object_(manual ? ObjectKind::kManualEvent : ObjectKind::kAutoEvent) {
    object_.signal_state = initial ? 1 : 0;
  }
  void* NativeHandle() const override { return const_cast<DispatcherObject*>(&object_); }
  void Set() override {
    WakeList wakes;
    DispatcherLock lock;
    object_.signal_state = 1;
    SatisfyWaitersLocked(&object_, wakes);
    lock.unlock();
  }
  void Reset() override {
    DispatcherLock lock;
    object_.signal_state = 0;
  }
  void Pulse() override {
    WakeList wakes;
    DispatcherLock lock;
    object_.signal_state = 1;
    SatisfyWaitersLocked(&object_, wakes);
    object_.signal_state = 0;
    lock.unlock();
  }

 private:
  DispatcherObject object_;
};

bool ReleaseSemaphoreLocked(DispatcherObject* object, int32_t count, int32_t* previous,
                            WakeList& wakes) {
  if (count <= 0 || object->signal_state > object->maximum - count) return false;
  if (previous) *previous = object->signal_state;
  object->signal_state += count;
  SatisfyWaitersLocked(object, wakes);
  return true;
}

class PosixSemaphore final : public Semaphore {
 public:
  PosixSemaphore(int32_t initial, int32_t maximum) : object_(ObjectKind::kSemaphore) {
    object_.signal_state = initial;
    object_.maximum = maximum;
  }
  void* NativeHandle() const override { return const_cast<DispatcherObject*>(&object_); }
  bool Release(int32_t release_count, int32_t* out_previous_count) override {
    WakeList wakes;
    DispatcherLock lock;
    bool ok = ReleaseSemaphoreLocked(&object_, release_count, out_previous_count, wakes);
    lock.unlock();
    return ok;
  }

 private:
  DispatcherObject object_;
};

bool ReleaseMutantLocked(DispatcherObject* object, ThreadRecord* self, WakeList& wakes) {
  if (object->owner != self) return false;
  if (--object->recursion == 0) {
    UnlinkOwnedLocked(object);
    SatisfyWaitersLocked(object, wakes);
  }
  return true;
}

class PosixMutant final : public Mutant {
 public:
  explicit PosixMutant(bool initial_owner) : object_(ObjectKind::kMutant) {
    if (initial_owner) {
      ThreadRecord* self = CurrentRecord();
      DispatcherLock lock;
      LinkOwnedLocked(&object_, self);
      object_.recursion = 1;
    }
  }
  void* NativeHandle() const override { return const_cast<DispatcherObject*>(&object_); }
  bool Release() override {
    ThreadRecord* self = CurrentRecord();
    WakeList wakes;
    DispatcherLock lock;
    bool ok = ReleaseMutantLocked(&object_, self, wakes);
    lock.unlock();
    return ok;
  }

 private:
  DispatcherObject object_;
};

class PosixTimer final : public Timer {
 public:
  explicit PosixTimer(bool manual)
      : core_(std::make_shared<TimerCore>(manual ? ObjectKind::kManualTimer
                                                 : ObjectKind::kSyncTimer)) {}
  ~PosixTimer() override {
    Cancel();
    ThreadRecord* arming_thread;
    {
      DispatcherLock lock;
      arming_thread = std::exchange(core_->arming_thread, nullptr);
    }
    // Outside the lock: dropping the last reference deletes the record, which locks.
    if (arming_thread != nullptr) arming_thread->Unref();
  }
  void* NativeHandle() const override { return &core_->object; }

  bool ArmOnceAfter(int64_t duration_100ns, Callback callback) override {
    return Arm(RelativeDue(duration_100ns), 0, std::move(callback));
  }
  bool ArmOnceAtSteadyTime(int64_t steady_ns, Callback callback) override {
    return Arm(steady_ns, 0, std::move(callback));
  }
  bool ArmOnceAtSystemTime(int64_t system_time, Callback callback) override {
    return Arm(SystemDue(system_time), 0, std::move(callback));
  }
  bool ArmRepeatingAfter(int64_t duration_100ns, int32_t period_ms, Callback callback) override {
    return Arm(RelativeDue(duration_100ns), period_ms, std::move(callback));
  }
  bool ArmRepeatingAtSteadyTime(int64_t steady_ns, int32_t period_ms,
                                Callback callback) override {
    return Arm(steady_ns, period_ms, std::move(callback));
  }
  bool ArmRepeatingAtSystemTime(int64_t system_time, int32_t period_ms,
                                Callback callback) override {
    return Arm(SystemDue(system_time), period_ms, std::move(callback));
  }

  bool Cancel() override {
    Callback old;
    CriticalScope critical;
    std::lock_guard<std::mutex> guard(core_->mutex);
    old = std::move(core_->callback);
    core_->callback = nullptr;
    {
      DispatcherLock lock;
      ++core_->generation;
      core_->has_callback = false;
      Disarm();
    }
    return true;
  }

 private:
  static int64_t RelativeDue(int64_t duration_100ns) {
    int64_t now = MonotonicNs();
    if (duration_100ns > (kNoDeadline - now) / 100) return kNoDeadline;
    return now + std::max<int64_t>(duration_100ns, 0) * 100;
  }
  static int64_t SystemDue(int64_t system_time) {
    // A negative due time is relative, as the host convention has it.
    if (system_time < 0) return RelativeDue(-system_time);
    return RelativeDue(system_time - SystemTime100ns());
  }

  void Disarm() {
    if (!core_->armed) return;
    core_->armed = false;
    auto& armed = TimerState().armed;
    auto it = std::find(armed.begin(), armed.end(), core_);
    if (it != armed.end()) {
      *it = std::move(armed.back());
      armed.pop_back();
    }
  }

  bool Arm(int64_t due, int32_t period_ms, Callback callback) {
    if (period_ms < 0) return false;
    ThreadRecord* self = CurrentRecord();
    ThreadRecord* previous_thread = nullptr;
    Callback old;
    CriticalScope critical;
    std::lock_guard<std::mutex> guard(core_->mutex);
    old = std::move(core_->callback);
    core_->callback = std::move(callback);
    {
      DispatcherLock lock;
      ++core_->generation;
      core_->has_callback = bool(core_->callback);
      if (core_->arming_thread != self) {
        previous_thread = core_->arming_thread;
        self->Ref();
        core_->arming_thread = self;
      }
      core_->object.signal_state = 0;
      core_->due = due;
      core_->period_ns = int64_t(period_ms) * 1'000'000;
      if (!core_->armed) {
        core_->armed = true;
        TimerState().armed.push_back(core_);
      }
      NotifyTimerThreadLocked();
    }
    if (previous_thread != nullptr) previous_thread->Unref();
    return true;
  }

  std::shared_ptr<TimerCore> core_;
};

class PosixThread final : public Thread {
 public:
  explicit PosixThread(ThreadRecord* record) : record_(record) { record_->Ref(); }
  ~PosixThread() override { record_->Unref(); }

  void* NativeHandle() const override { return &record_->object; }
  ThreadRecord* record() const { return record_; }

  uint32_t ThreadId() const override { return uint32_t(record_->tid); }

  void SetName(std::string name) override {
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record_->host_mutex);
    record_->name = std::move(name);
    if (record_->host_alive) ApplyNameLocked(record_);
  }
  std::string name() const override {
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record_->host_mutex);
    return record_->name;
  }

  int32_t Priority() override {
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record_->host_mutex);
    return record_->priority;
  }
  void SetPriority(int32_t level) override {
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record_->host_mutex);
    record_->priority = level;
    if (record_->host_alive) ApplyPriorityLocked(record_);
  }

  uint64_t AffinityMask() override {
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record_->host_mutex);
    if (!record_->host_alive) return 0;
    cpu_set_t set;
    if (pthread_getaffinity_np(record_->handle, sizeof(set), &set) != 0) return 0;
    return MaskFromCpuSet(set);
  }
  uint64_t SetAffinityMask(uint64_t mask) override {
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record_->host_mutex);
    if (!record_->host_alive || mask == 0) return 0;
    cpu_set_t old_set;
    if (pthread_getaffinity_np(record_->handle, sizeof(old_set), &old_set) != 0) return 0;
    cpu_set_t set = CpuSetFromMask(mask);
    if (pthread_setaffinity_np(record_->handle, sizeof(set), &set) != 0) return 0;
    return MaskFromCpuSet(old_set);
  }

  bool QueueUserCallback(std::function<void()> callback) override {
    WakeList wakes;
    DispatcherLock lock;
    if (record_->ended) return false;
    QueueCallbackLocked(record_, std::move(callback), wakes);
    lock.unlock();
    return true;
  }

  bool Resume(uint32_t* out_previous_count) override {
    if (out_previous_count) *out_previous_count = 0;
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record_->host_mutex);
    if (!record_->host_alive) return false;
    uint32_t previous = record_->suspend_count.load();
    if (previous > 0 && record_->suspend_count.fetch_sub(1) == 1) {
      FutexWake(&record_->suspend_count, INT_MAX);
    }
    if (out_previous_count) *out_previous_count = previous;
    return true;
  }

  bool Suspend(uint32_t* out_previous_count) override {
    if (out_previous_count) *out_previous_count = 0;
    bool self = record_ == t_record;
    uint32_t previous;
    {
      CriticalScope critical;
      std::lock_guard<std::mutex> lock(record_->host_mutex);
      if (!record_->host_alive) return false;
      previous = record_->suspend_count.fetch_add(1);
      if (previous == 0 && !self) {
        InstallSuspendHandler();
        if (syscall(SYS_tgkill, getpid(), record_->tid, SuspendSignal()) != 0) {
          record_->suspend_count.fetch_sub(1);
          return false;
        }
      }
    }
    if (out_previous_count) *out_previous_count = previous;
    if (self) {
      ParkSelf(record_);
    } else if (previous == 0) {
      // Returns once the target is parked (or when a concurrent resume, its end or a termination
      // request made the question moot).
      for (;;) {
        uint32_t events = record_->park_events.load();
        if (record_->parked.load() != 0 || record_->suspend_count.load() == 0 ||
            record_->terminating.load() || !Alive()) {
          break;
        }
        if (!FutexWait(&record_->park_events, events, MonotonicNs() + 10'000'000)) {
#if defined(QOV_SANITIZER_THREAD)
          // ThreadSanitizer holds a signal back until the target passes one of its interceptors;
          // a target that went to sleep in a raw futex call with the signal held back never
          // does. Sending it again interrupts that sleep (a spare signal finds the count at 0,
          // or the thread already parked, and does nothing).
          syscall(SYS_tgkill, getpid(), record_->tid, SuspendSignal());
#endif
        }
      }
    }
    return true;
  }

  bool Terminate(int32_t exit_code) override {
    if (record_ == t_record) Exit(exit_code);
    if (!record_->created_here) {
      QOV_LOG_WARN(kLogCore, "Thread {} was not created by the thread layer and cannot be ended",
                   record_->tid);
      return false;
    }
    {
      WakeList wakes;
      DispatcherLock lock;
      if (record_->ended) return true;
      if (!record_->terminate_requested) {
        record_->terminate_requested = true;
        record_->terminate_code = exit_code;
      }
      record_->terminating.store(true);
      if (record_->wait_state == WaitState::kWaiting) {
        CompleteWaitLocked(record_, WaitState::kTerminating, WaitResult::kFailed, 0, wakes);
      }
      lock.unlock();
    }
    // A parked thread is released so that it can reach its end.
    FutexWake(&record_->suspend_count, INT_MAX);
    return true;
  }

  std::optional<int32_t> ExitCode() const override {
    DispatcherLock lock;
    if (!record_->ended) return std::nullopt;
    return record_->exit_code;
  }

 private:
  bool Alive() {
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record_->host_mutex);
    return record_->host_alive;
  }

  ThreadRecord* record_;
};

// ---------------------------------------------------------------------------------------------
// Per-thread state.

struct ThreadLocalRecord {
  ThreadLocalState state;
  std::unique_ptr<PosixThread> current;
  ~ThreadLocalRecord() {
    if (current) {
      // A thread not created here ends: its mutants are abandoned and its object signalled.
      FinishThread(current->record(), 0);
      t_record = nullptr;
      current.reset();
    }
  }
};

thread_local ThreadLocalRecord t_local;

ThreadRecord* CurrentRecord() {
  if (t_record != nullptr) return t_record;
  Thread::GetCurrentThread();
  return t_record;
}

struct StartData {
  ThreadRecord* record;
  Thread::CreationParameters params;
  std::function<void()> start;
  std::atomic<uint32_t> started{0};
};

// A full memory fence. ThreadSanitizer does not model stand-alone fences, so its builds use a
// sequentially consistent read-modify-write of a private word, which it does.
inline void FullFence() {
#ifdef QOV_SANITIZER_THREAD
  static std::atomic<uint32_t> fence_word{0};
  fence_word.fetch_add(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

void* ThreadEntry(void* arg) {
  auto* data = static_cast<StartData*>(arg);
  ThreadRecord* record = data->record;
  record->Ref();
  t_record = record;
  t_local.current = std::make_unique<PosixThread>(record);
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  // Faults of this thread (device-register accesses and write watches of guest code, stack
  // overflows) are handled on an alternate signal stack of its own.
  ExceptionHandler::PrepareThread();
  {
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record->host_mutex);
    record->handle = pthread_self();
    record->tid = CurrentTid();
    if (!record->name.empty()) ApplyNameLocked(record);
    if (record->priority != 0) ApplyPriorityLocked(record);
    if (data->params.affinity_mask != 0) {
      cpu_set_t set = CpuSetFromMask(data->params.affinity_mask);
      pthread_setaffinity_np(record->handle, sizeof(set), &set);
    }
  }
  std::function<void()> start = std::move(data->start);
  data->started.store(1, std::memory_order_release);
  FutexWake(&data->started, 1);  // `data` belongs to the creator from here on

  if (record->suspend_count.load() > 0) ParkSelf(record);
  int32_t exit_code = 0;
  try {
    TestForTermination();
    start();
    start = nullptr;
  } catch (const ThreadExit& exit) {
    exit_code = exit.exit_code;
  } catch (const std::exception& e) {
    QOV_LOG_CRITICAL(kLogCore, "Thread {} \"{}\" ended by an uncaught exception: {}", record->tid,
                     t_local.current->name(), e.what());
    throw;
  }
  start = nullptr;
  FinishThread(record, exit_code);
  t_local.current.reset();
  t_record = nullptr;
  record->Unref();
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public interface.

DeferTermination::DeferTermination() {
  CurrentRecord()->defer_termination.fetch_add(1, std::memory_order_relaxed);
}
DeferTermination::~DeferTermination() {
  CurrentRecord()->defer_termination.fetch_sub(1, std::memory_order_relaxed);
}

void Thread::SetName(std::string name) { name_ = std::move(name); }

std::unique_ptr<Event> Event::CreateManualResetEvent(bool initial_state) {
  return std::make_unique<PosixEvent>(true, initial_state);
}
std::unique_ptr<Event> Event::CreateAutoResetEvent(bool initial_state) {
  return std::make_unique<PosixEvent>(false, initial_state);
}

std::unique_ptr<Semaphore> Semaphore::Create(int32_t initial_count, int32_t maximum_count) {
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
    QOV_LOG_ERROR(kLogCore, "Win32 Error 0x{:08X} in {}(...)", uint32_t(EINVAL),
                  "static qov::thread::Semaphore::Create");
    return nullptr;
  }
  return std::make_unique<PosixSemaphore>(initial_count, maximum_count);
}

std::unique_ptr<Mutant> Mutant::Create(bool initial_owner) {
  return std::make_unique<PosixMutant>(initial_owner);
}

std::unique_ptr<Timer> Timer::CreateManualResetTimer() { return std::make_unique<PosixTimer>(true); }
std::unique_ptr<Timer> Timer::CreateSynchronizationTimer() {
  return std::make_unique<PosixTimer>(false);
}

std::unique_ptr<Thread> Thread::Create(CreationParameters params, std::function<void()> start) {
  if (!start) {
    QOV_LOG_ERROR(kLogCore, "Win32 Error 0x{:08X} in {}(...)", uint32_t(EINVAL),
                  "static qov::thread::Thread::Create");
    return nullptr;
  }
  InstallSuspendHandler();
  auto* record = new ThreadRecord();
  record->created_here = true;
  record->priority = params.initial_priority;
  record->name = params.name;
  record->suspend_count.store(params.create_suspended ? 1 : 0);
  auto thread = std::make_unique<PosixThread>(record);
  record->Unref();  // the object holds it now

  StartData data{record, params, std::move(start)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int err = 0;
  if (params.stack_size != 0) {
    long page = sysconf(_SC_PAGESIZE);
    uint64_t size = std::max<uint64_t>(params.stack_size, PTHREAD_STACK_MIN);
    size = (size + page - 1) / page * page;
    err = pthread_attr_setstacksize(&attr, size);
  }
  pthread_t handle;
  if (err == 0) err = pthread_create(&handle, &attr, ThreadEntry, &data);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    QOV_LOG_ERROR(kLogCore, "Win32 Error 0x{:08X} in {}(...)", uint32_t(err),
                  "static qov::thread::Thread::Create");
    return nullptr;
  }
  while (data.started.load(std::memory_order_acquire) == 0) {
    FutexWait(&data.started, 0, kNoDeadline);
  }
  return thread;
}

Thread* Thread::GetCurrentThread() {
  if (!t_local.current) {
    InstallSuspendHandler();
    auto* record = new ThreadRecord();
    record->handle = pthread_self();
    record->tid = CurrentTid();
    t_record = record;
    t_local.current = std::make_unique<PosixThread>(record);
    record->Unref();
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    char host_name[16] = {};
    if (pthread_getname_np(pthread_self(), host_name, sizeof(host_name)) == 0) {
      record->name = host_name;
    }
  }
  return t_local.current.get();
}

void Thread::Exit(int32_t exit_code) {
  ThreadRecord* self = CurrentRecord();
  if (self->created_here) throw ThreadExit{exit_code};
  FinishThread(self, exit_code);
  pthread_exit(nullptr);
}

namespace {

DispatcherObject* ObjectOf(WaitHandle* handle) {
  return handle ? static_cast<DispatcherObject*>(handle->NativeHandle()) : nullptr;
}

bool SignalForWaitLocked(DispatcherObject* object, ThreadRecord* self, WakeList& wakes) {
  switch (object->kind) {
    case ObjectKind::kManualEvent:
    case ObjectKind::kAutoEvent:
      object->signal_state = 1;
      SatisfyWaitersLocked(object, wakes);
      return true;
    case ObjectKind::kSemaphore:
      return ReleaseSemaphoreLocked(object, 1, nullptr, wakes);
    case ObjectKind::kMutant:
      return ReleaseMutantLocked(object, self, wakes);
    default:
      return false;
  }
}

}  // namespace

WaitResult Wait(WaitHandle* object, bool is_alertable, uint64_t timeout_ms) {
  DispatcherObject* native = ObjectOf(object);
  if (native == nullptr) return WaitResult::kFailed;
  return DoWait(&native, 1, false, is_alertable, DeadlineForTimeoutMs(timeout_ms)).first;
}

WaitResult SignalAndWait(WaitHandle* signal, WaitHandle* wait_on, bool is_alertable,
                         uint64_t timeout_ms) {
  DispatcherObject* to_signal = ObjectOf(signal);
  DispatcherObject* native = ObjectOf(wait_on);
  if (to_signal == nullptr || native == nullptr) return WaitResult::kFailed;
  return DoWait(&native, 1, false, is_alertable, DeadlineForTimeoutMs(timeout_ms), to_signal,
                SignalForWaitLocked)
      .first;
}

std::pair<WaitResult, size_t> WaitMultiple(WaitHandle* const* objects, size_t count,
                                           bool wait_all, bool is_alertable,
                                           uint64_t timeout_ms) {
  if (objects == nullptr || count == 0 || count > kMaxWaitObjects) {
    return {WaitResult::kFailed, 0};
  }
  DispatcherObject* natives[kMaxWaitObjects];
  for (size_t i = 0; i < count; ++i) {
    natives[i] = ObjectOf(objects[i]);
    if (natives[i] == nullptr) return {WaitResult::kFailed, 0};
    if (wait_all) {
      for (size_t j = 0; j < i; ++j) {
        if (natives[j] == natives[i]) return {WaitResult::kFailed, 0};
      }
    }
  }
  return DoWait(natives, count, wait_all, is_alertable, DeadlineForTimeoutMs(timeout_ms));
}

void Sleep(int64_t duration_us) {
  if (duration_us <= 99) {
    Yield();
    return;
  }
  int64_t now = MonotonicNs();
  int64_t delta = duration_us > kNoDeadline / 1000 ? kNoDeadline : duration_us * 1000;
  DoWait(nullptr, 0, false, false, SaturatingDeadline(now, delta));
}

SleepResult AlertableSleep(int64_t duration_us) {
  if (duration_us <= 99) {
    TestForTermination();
    if (RunUserCallbacks(CurrentRecord())) return SleepResult::kAlerted;
    sched_yield();
    FullFence();
    return SleepResult::kCompleted;
  }
  int64_t now = MonotonicNs();
  int64_t delta = duration_us > kNoDeadline / 1000 ? kNoDeadline : duration_us * 1000;
  auto result = DoWait(nullptr, 0, false, true, SaturatingDeadline(now, delta)).first;
  return result == WaitResult::kUserCallback ? SleepResult::kAlerted : SleepResult::kCompleted;
}

void Yield() {
  TestForTermination();
  sched_yield();
  FullFence();
}

void SyncMemory() { FullFence(); }

void TestForTermination() {
  ThreadRecord* self = t_record;
  if (self == nullptr || !self->terminating.load(std::memory_order_relaxed)) return;
  bool due;
  {
    DispatcherLock lock;
    due = TerminationDue(self);
  }
  if (due) ThrowThreadExit(self);
}

uint32_t GetCurrentThreadSystemId() { return uint32_t(CurrentTid()); }

void SetCurrentThreadName(const std::string& name) { Thread::GetCurrentThread()->SetName(name); }

void EnableAllProcessorAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  long count = sysconf(_SC_NPROCESSORS_CONF);
  for (long cpu = 0; cpu < count && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof(set), &set) != 0) {
    QOV_LOG_WARN(kLogCore, "Widening the processor affinity failed: errno {}", errno);
  }
}

ThreadLocalState& GetThreadLocalState() { return t_local.state; }

}  // namespace qov::thread
