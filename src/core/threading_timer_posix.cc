// Host threads on Linux: waitable timers.
//
// Timers are dispatcher objects armed on one internal timer thread that signals them at their due
// time and queues their callback as a user callback to the thread that armed them. Each timer owns
// its one callback record, so a timer has at most one callback pending: expiries missed while the
// arming thread did not wait alertably coalesce into one call, as its signal state does.

#include <sys/prctl.h>

#include <algorithm>

#include "core/logging.h"
#include "core/threading_internal.h"

namespace qov::thread {

namespace internal {
namespace {

struct TimerCore;

// The timer's own callback record, queued on the arming thread at expiry.
struct TimerCallbackRecord final : UserCallback {
  std::shared_ptr<void> PinLocked() override { return core.lock(); }
  void Run() override;

  std::weak_ptr<TimerCore> core;
  uint64_t generation = 0;  // of the arm that queued it
};

struct TimerCore {
  explicit TimerCore(ObjectKind kind) : object(kind) {}

  std::mutex mutex;  // guards callback; arming holds it around the dispatcher part
  Timer::Callback callback;
  DispatcherObject object;
  // Guarded by the dispatcher lock:
  bool armed = false;
  TimerCore* armed_prev = nullptr;  // in the timer thread's list
  TimerCore* armed_next = nullptr;
  int64_t due = 0;
  int64_t period_ns = 0;
  uint64_t generation = 0;  // changes at every arm and cancel
  bool has_callback = false;
  ThreadRecord* arming_thread = nullptr;  // referenced while set
  TimerCallbackRecord expiry;
};

// The armed timers, linked through the timers themselves (a timer leaves the list before it is
// destroyed), so arming allocates nothing under the dispatcher lock.
struct TimerThreadState {
  TimerCore* armed_head = nullptr;  // guarded by the dispatcher lock
  std::atomic<uint32_t> changes{0};
  std::once_flag started;
};

TimerThreadState& TimerState() {
  static auto* state = new TimerThreadState();
  return *state;
}

void LinkArmedLocked(TimerCore* core) {
  TimerThreadState& state = TimerState();
  core->armed = true;
  core->armed_prev = nullptr;
  core->armed_next = state.armed_head;
  if (state.armed_head)
    state.armed_head->armed_prev = core;
  state.armed_head = core;
}

void UnlinkArmedLocked(TimerCore* core) {
  if (!core->armed)
    return;
  TimerThreadState& state = TimerState();
  if (core->armed_prev)
    core->armed_prev->armed_next = core->armed_next;
  else
    state.armed_head = core->armed_next;
  if (core->armed_next)
    core->armed_next->armed_prev = core->armed_prev;
  core->armed_prev = core->armed_next = nullptr;
  core->armed = false;
}

void TimerCallbackRecord::Run() {
  std::shared_ptr<TimerCore> timer = core.lock();
  if (!timer)
    return;
  Timer::Callback copy;
  {
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(timer->mutex);
    {
      DispatcherLock dispatcher;
      if (timer->generation != generation)
        return;  // cancelled or re-armed since it was queued
    }
    copy = timer->callback;
  }
  if (copy)
    copy();
}

void ExpireTimerLocked(TimerCore* core, WakeList& wakes) {
  core->object.signal_state = 1;
  SatisfyWaitersLocked(&core->object, wakes);
  if (core->has_callback && core->arming_thread != nullptr && !core->arming_thread->ended &&
      core->expiry.queued_on == nullptr) {
    core->expiry.generation = core->generation;
    QueueCallbackLocked(core->arming_thread, &core->expiry, wakes);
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
    {
      WakeList wakes;
      DispatcherLock lock;
      int64_t now = MonotonicNs();
      for (TimerCore* core = state.armed_head; core != nullptr;) {
        TimerCore* next = core->armed_next;
        if (core->due <= now) {
          // A late timer thread catches up on the expiries it missed (they release waiters of a
          // synchronization timer one by one), up to a bound after which, say after a long stop,
          // it skips ahead keeping the phase.
          int expiries = 0;
          do {
            ExpireTimerLocked(core, wakes);
            if (core->period_ns == 0)
              break;
            core->due += core->period_ns;
          } while (core->due <= now && ++expiries < kMaxCatchUpExpiries);
          if (core->period_ns > 0) {
            if (core->due <= now) {
              core->due += ((now - core->due) / core->period_ns + 1) * core->period_ns;
            }
          } else {
            UnlinkArmedLocked(core);
            core = next;
            continue;
          }
        }
        next_due = std::min(next_due, core->due);
        core = next;
      }
      lock.unlock();
    }
    FutexWait(&state.changes, seen, next_due);
  }
}

// Starts the timer thread on first use, outside the dispatcher lock.
void StartTimerThread() {
  TimerThreadState& state = TimerState();
  std::call_once(state.started, [] {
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
    if (err != 0)
      QOV_LOG_CRITICAL(kLogCore, "Creating the timer thread failed: {}", err);
  });
}

void NotifyTimerThread() {
  TimerThreadState& state = TimerState();
  state.changes.fetch_add(1, std::memory_order_release);
  FutexWake(&state.changes, 1);
}

class PosixTimer final : public Timer {
 public:
  explicit PosixTimer(bool manual)
      : core_(std::make_shared<TimerCore>(manual ? ObjectKind::kManualTimer
                                                 : ObjectKind::kSyncTimer)) {
    core_->expiry.core = core_;
  }
  ~PosixTimer() override {
    Cancel();
    ThreadRecord* arming_thread;
    {
      DispatcherLock lock;
      arming_thread = std::exchange(core_->arming_thread, nullptr);
    }
    // Outside the lock: dropping the last reference deletes the record, which locks.
    if (arming_thread != nullptr)
      arming_thread->Unref();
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
  bool ArmRepeatingAtSteadyTime(int64_t steady_ns, int32_t period_ms, Callback callback) override {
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
      UnlinkCallbackLocked(&core_->expiry);
      UnlinkArmedLocked(core_.get());
    }
    return true;
  }

 private:
  static int64_t RelativeDue(int64_t duration_100ns) {
    int64_t now = MonotonicNs();
    if (duration_100ns > (kNoDeadline - now) / 100)
      return kNoDeadline;
    return now + std::max<int64_t>(duration_100ns, 0) * 100;
  }
  static int64_t SystemDue(int64_t system_time) {
    // A negative due time is relative, as the host convention has it; its magnitude is taken
    // unsigned so that INT64_MIN does not overflow.
    if (system_time < 0) {
      uint64_t magnitude = 0 - uint64_t(system_time);
      return RelativeDue(magnitude > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(magnitude));
    }
    return RelativeDue(system_time - SystemTime100ns());
  }

  bool Arm(int64_t due, int32_t period_ms, Callback callback) {
    if (period_ms < 0)
      return false;
    StartTimerThread();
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
      UnlinkCallbackLocked(&core_->expiry);  // a callback of the previous arm does not run
      if (core_->arming_thread != self) {
        previous_thread = core_->arming_thread;
        self->Ref();
        core_->arming_thread = self;
      }
      core_->object.signal_state = 0;
      core_->due = due;
      core_->period_ns = int64_t(period_ms) * 1'000'000;
      if (!core_->armed)
        LinkArmedLocked(core_.get());
    }
    NotifyTimerThread();
    if (previous_thread != nullptr)
      previous_thread->Unref();
    return true;
  }

  std::shared_ptr<TimerCore> core_;
};

}  // namespace
}  // namespace internal

std::unique_ptr<Timer> Timer::CreateManualResetTimer() {
  return std::make_unique<internal::PosixTimer>(true);
}
std::unique_ptr<Timer> Timer::CreateSynchronizationTimer() {
  return std::make_unique<internal::PosixTimer>(false);
}

}  // namespace qov::thread
