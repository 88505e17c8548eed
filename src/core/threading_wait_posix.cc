// Host threads on Linux: the dispatcher (wait objects, waits, user callbacks).
//
// - Every waitable object is a `DispatcherObject`: a signal state (an event's flag, a semaphore's
//   count, a mutant's owner and recursion, a thread's "ended" flag) and a FIFO list of wait
//   blocks. All signal states and wait lists are guarded by one process-wide dispatcher mutex,
//   held only for a few list operations at a time, never across a system call that blocks and
//   never around an allocation.
//   One lock makes wait-all, SignalAndWait and Pulse atomic without lock ordering.
// - Every thread that waits owns one waiter: up to 64 wait blocks (one per object) inside its
//   `ThreadRecord` and a 32-bit futex word. A waiter queues its blocks, drops the lock and sleeps
//   on its own futex word with an absolute CLOCK_MONOTONIC deadline. Whoever satisfies the wait
//   (a signaller, a user callback queued to an alertable waiter, a termination request) decides
//   the outcome under the lock, unlinks the blocks, stores the word and wakes that one thread
//   after unlocking. The woken thread reads its outcome without taking the lock again.
// - Futex waits return early on EINTR (the suspend signal) and are simply repeated with the same
//   absolute deadline, so no interruption loses a wake-up or stretches a time-out.
// - User callbacks (APCs) queue on the target's record; they run on the target, outside the lock,
//   only inside an alertable wait or sleep, which then ends with `kUserCallback`.

#include <errno.h>
#include <sched.h>

#include <algorithm>
#include <climits>

#include "core/logging.h"
#include "core/threading_internal.h"

namespace qov::thread {

namespace internal {

constinit thread_local bool t_holds_dispatcher_lock = false;

std::mutex& DispatcherMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

void UnlinkBlocksLocked(ThreadRecord* waiter) {
  for (uint32_t i = 0; i < waiter->block_count; ++i) {
    WaitBlock& block = waiter->blocks[i];
    DispatcherObject* object = block.object;
    if (block.prev)
      block.prev->next = block.next;
    else
      object->head = block.next;
    if (block.next)
      block.next->prev = block.prev;
    else
      object->tail = block.prev;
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
  if (owner->owned_mutants)
    owner->owned_mutants->owned_prev = mutant;
  owner->owned_mutants = mutant;
}

void UnlinkOwnedLocked(DispatcherObject* mutant) {
  ThreadRecord* owner = mutant->owner;
  if (mutant->owned_prev)
    mutant->owned_prev->owned_next = mutant->owned_next;
  else
    owner->owned_mutants = mutant->owned_next;
  if (mutant->owned_next)
    mutant->owned_next->owned_prev = mutant->owned_prev;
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
      if (object->owner == nullptr)
        LinkOwnedLocked(object, thread);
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
    if (!IsSignaledForLocked(waiter->blocks[i].object, waiter))
      return false;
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
      if (!IsSignaledForLocked(object, waiter))
        return;
      if (!waiter->wait_all) {
        bool abandoned = AcquireLocked(object, waiter);
        CompleteWaitLocked(waiter, WaitState::kSatisfied,
                           abandoned ? WaitResult::kAbandoned : WaitResult::kSuccess, block->index,
                           wakes);
        progressed = true;
        break;  // the list changed: start again from its head
      }
      if (AllSignaledLocked(waiter)) {
        DispatcherObject* objects[kMaxWaitObjects];
        for (uint32_t i = 0; i < waiter->block_count; ++i)
          objects[i] = waiter->blocks[i].object;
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
  if (kind == ObjectKind::kMutant && owner != nullptr)
    UnlinkOwnedLocked(this);
  lock.unlock();
}

void QueueCallbackLocked(ThreadRecord* target, UserCallback* callback, WakeList& wakes) {
  callback->queued_on = target;
  callback->next = nullptr;
  callback->prev = target->callbacks_tail;
  if (target->callbacks_tail)
    target->callbacks_tail->next = callback;
  else
    target->callbacks_head = callback;
  target->callbacks_tail = callback;
  if (target->wait_state == WaitState::kWaiting && target->alertable) {
    CompleteWaitLocked(target, WaitState::kAlerted, WaitResult::kUserCallback, 0, wakes);
  }
}

void UnlinkCallbackLocked(UserCallback* callback) {
  ThreadRecord* target = callback->queued_on;
  if (target == nullptr)
    return;
  if (callback->prev)
    callback->prev->next = callback->next;
  else
    target->callbacks_head = callback->next;
  if (callback->next)
    callback->next->prev = callback->prev;
  else
    target->callbacks_tail = callback->prev;
  callback->prev = callback->next = nullptr;
  callback->queued_on = nullptr;
}

namespace {

// Takes the first callback off the thread's queue, with the pin that keeps it alive (see
// UserCallback) in `*pin`, which must be empty: the caller drops it outside the lock, after
// `Done`. Null when nothing is queued.
UserCallback* TakeCallback(ThreadRecord* record, std::shared_ptr<void>* pin) {
  DispatcherLock lock;
  UserCallback* callback = record->callbacks_head;
  if (callback != nullptr) {
    UnlinkCallbackLocked(callback);
    *pin = callback->PinLocked();
  }
  return callback;
}

// Runs every queued user callback of the calling thread. Returns whether any ran.
bool RunUserCallbacks(ThreadRecord* self) {
  bool ran = false;
  for (;;) {
    std::shared_ptr<void> pin;
    UserCallback* callback = TakeCallback(self, &pin);
    if (callback == nullptr)
      break;
    ran = true;
    callback->Run();
    callback->Done();
  }
  return ran;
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

}  // namespace

void FinishThread(ThreadRecord* record, int32_t exit_code) {
  // From here on the thread never parks: a suspension reaching it now is refused, not left to
  // park a thread that would never be resumed.
  record->ending.store(true);
  record->park_events.fetch_add(1);
  FutexWake(&record->park_events, INT_MAX);
  {
    // First, so that nobody who saw the object signalled still reaches the host thread.
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record->host_mutex);
    record->host_alive = false;
  }
  {
    WakeList wakes;
    DispatcherLock lock;
    if (record->ended)
      return;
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
    lock.unlock();
  }
  // Nothing is queued to an ended thread, so the queue only drains. One callback at a time, each
  // pinned under the lock as it leaves: a callback embedded in its owner (a timer's expiry) may
  // otherwise be freed with that owner while an earlier one is finished, here on this thread.
  for (;;) {
    std::shared_ptr<void> pin;
    UserCallback* callback = TakeCallback(record, &pin);
    if (callback == nullptr)
      break;
    callback->Done();
  }
  record->park_events.fetch_add(1);
  FutexWake(&record->park_events, INT_MAX);
}

size_t WaiterCountForTesting(WaitHandle* object) {
  auto* native = static_cast<DispatcherObject*>(object->NativeHandle());
  DispatcherLock lock;
  size_t count = 0;
  for (WaitBlock* block = native->head; block != nullptr; block = block->next)
    ++count;
  return count;
}

namespace {

int64_t SaturatingDeadline(int64_t now, int64_t delta_ns) {
  if (delta_ns <= 0)
    return now;
  if (delta_ns >= kNoDeadline - now)
    return kNoDeadline;
  return now + delta_ns;
}

int64_t DeadlineForTimeoutMs(uint64_t timeout_ms) {
  // Any 64-bit time-out at or above the infinite marker waits without limit.
  if (timeout_ms >= kInfiniteTimeout)
    return kNoDeadline;
  return MonotonicNs() + int64_t(timeout_ms) * 1'000'000;
}

// The one wait of the layer. `signal` (may be null) is signalled in the same lock hold.
std::pair<WaitResult, size_t> DoWait(DispatcherObject* const* objects, size_t count, bool wait_all,
                                     bool alertable, int64_t deadline,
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
        if (!signal_fn(signal, self, wakes))
          return {WaitResult::kFailed, 0};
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
          for (size_t i = 0; i < count && all; ++i)
            all = IsSignaledForLocked(objects[i], self);
          if (all) {
            auto outcome = AcquireAllLocked(objects, count, self);
            if (outcome.first != WaitResult::kAbandoned)
              outcome.second = 0;
            return outcome;
          }
        }
      }
      if (alertable && self->callbacks_head != nullptr) {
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
          if (objects[i]->tail)
            objects[i]->tail->next = &block;
          else
            objects[i]->head = &block;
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
      ParkIfSuspended(self);
    }
    WaitState state;
    {
      DispatcherLock lock;
      state = self->wait_state;
      if (state == WaitState::kWaiting) {
        // Not completed by anyone: the deadline passed.
        UnlinkBlocksLocked(self);
        self->wait_state = WaitState::kIdle;
        if (timed_out)
          return {WaitResult::kTimeout, 0};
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
        if (TerminationDue(self))
          ThrowThreadExit(self);
        continue;  // deferred: wait on with the same deadline
      default:
        continue;
    }
  }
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
    // Setting a set event changes nothing: every waiter its state could satisfy was satisfied
    // when it became set, or when the waiter came. So the dispatcher lock, which every thread
    // that sets, waits or resets shares, is left alone, and nothing is written to the event's
    // shared line. The fence makes the caller's writes visible before it goes on, as the lock
    // would have.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (object_.signal_state.load(std::memory_order_relaxed) == 1)
      return;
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
  if (count <= 0 || object->signal_state > object->maximum - count)
    return false;
  if (previous)
    *previous = object->signal_state;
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
  if (object->owner != self)
    return false;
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
}  // namespace internal

using namespace internal;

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

WaitResult Wait(WaitHandle* object, bool is_alertable, uint64_t timeout_ms) {
  DispatcherObject* native = ObjectOf(object);
  if (native == nullptr)
    return WaitResult::kFailed;
  return DoWait(&native, 1, false, is_alertable, DeadlineForTimeoutMs(timeout_ms)).first;
}

WaitResult SignalAndWait(WaitHandle* signal, WaitHandle* wait_on, bool is_alertable,
                         uint64_t timeout_ms) {
  DispatcherObject* to_signal = ObjectOf(signal);
  DispatcherObject* native = ObjectOf(wait_on);
  if (to_signal == nullptr || native == nullptr)
    return WaitResult::kFailed;
  return DoWait(&native, 1, false, is_alertable, DeadlineForTimeoutMs(timeout_ms), to_signal,
                SignalForWaitLocked)
      .first;
}

std::pair<WaitResult, size_t> WaitMultiple(WaitHandle* const* objects, size_t count, bool wait_all,
                                           bool is_alertable, uint64_t timeout_ms) {
  if (objects == nullptr || count == 0 || count > kMaxWaitObjects) {
    return {WaitResult::kFailed, 0};
  }
  DispatcherObject* natives[kMaxWaitObjects];
  for (size_t i = 0; i < count; ++i) {
    natives[i] = ObjectOf(objects[i]);
    if (natives[i] == nullptr)
      return {WaitResult::kFailed, 0};
    if (wait_all) {
      for (size_t j = 0; j < i; ++j) {
        if (natives[j] == natives[i])
          return {WaitResult::kFailed, 0};
      }
    }
  }
  return DoWait(natives, count, wait_all, is_alertable, DeadlineForTimeoutMs(timeout_ms));
}

// A full memory fence. ThreadSanitizer does not model stand-alone fences, so its builds use a
// sequentially consistent read-modify-write of a private word, which it does.
static inline void FullFence() {
#ifdef QOV_SANITIZER_THREAD
  static std::atomic<uint32_t> fence_word{0};
  fence_word.fetch_add(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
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
    if (RunUserCallbacks(CurrentRecord()))
      return SleepResult::kAlerted;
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

void SyncMemory() {
  FullFence();
}

void TestForTermination() {
  ThreadRecord* self = t_record;
  if (self == nullptr || !self->terminating.load(std::memory_order_relaxed))
    return;
  bool due;
  {
    DispatcherLock lock;
    due = TerminationDue(self);
  }
  if (due)
    ThrowThreadExit(self);
}

uint32_t GetCurrentThreadSystemId() {
  return uint32_t(CurrentTid());
}

}  // namespace qov::thread
