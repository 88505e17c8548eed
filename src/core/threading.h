#pragma once

// Host threads and wait objects.
//
// Events, semaphores, mutants, waitable timers and threads all derive from `WaitHandle`, so any of
// them can be waited on alone (`Wait`), while signalling another (`SignalAndWait`) or as a set of
// up to 64 (`WaitMultiple`). Threads created here support what the kernel layer needs of them:
// suspension from any thread (also of itself), user callbacks (APCs) that run only inside
// alertable waits, waitable thread objects with exit codes, and cooperative termination.
//
// Termination contract. `Thread::Terminate` and `Thread::Exit` end a thread by throwing
// `ThreadExit` from the target's next wait, sleep, yield or `TestForTermination` call (a thread
// cannot be killed safely while it may hold a lock). The exception unwinds to the thread's entry,
// running destructors on the way. Every catch-all handler in the project must let it pass:
//
//   try { ... } catch (const qov::thread::ThreadExit&) { throw; } catch (...) { ... }
//
// A swallowed request is not lost: the next wait throws again. Never wait in a `noexcept`
// function (destructors included) on a thread that may be terminated, unless inside a
// `DeferTermination` scope.
//
// Suspension contract. `Suspend` of another thread returns once the target is parked (or has
// ended, started terminating or been resumed to 0 meanwhile); a thread that has begun to end is
// never parked. A thread parked while it holds a host lock (malloc's, a logger's, one of the
// caller's own mutexes) blocks every other thread that needs that lock until it is resumed, as
// on the original platform. The layer's own short internal locks are never held while parked,
// nor is the guest critical region: a suspension that arrives inside one, or inside a
// `DeferSuspension` scope, parks the thread as the outermost scope ends (and the suspender
// returns then).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qov::thread {

class Fiber;

// A time-out of this many milliseconds or more waits without limit.
inline constexpr uint64_t kInfiniteTimeout = 0xFFFFFFFF;

enum class WaitResult : int {
  kSuccess = 0,
  kUserCallback = 1,
  kTimeout = 2,
  kAbandoned = 3,
  kFailed = 4,
};

enum class SleepResult : int {
  kCompleted = 0,
  kAlerted = 1,
};

// Thrown at a termination point of a thread that was asked to end; caught only by the entry of
// a thread made by `Thread::Create`.
struct ThreadExit {
  int32_t exit_code;
};

// Defers termination on the calling thread while it lives (for cleanup code that must wait).
class DeferTermination {
 public:
  DeferTermination();
  ~DeferTermination();
  DeferTermination(const DeferTermination&) = delete;
  DeferTermination& operator=(const DeferTermination&) = delete;
};

// Holds suspension off on the calling thread: a suspension arriving inside parks the thread as the
// outermost scope ends. Nestable and async-signal-safe; the Begin/End pair is for locks that
// open and close the deferral in different calls (the guest critical region's).
void BeginDeferSuspension() noexcept;
void EndDeferSuspension() noexcept;
class DeferSuspension {
 public:
  DeferSuspension() { BeginDeferSuspension(); }
  ~DeferSuspension() { EndDeferSuspension(); }
  DeferSuspension(const DeferSuspension&) = delete;
  DeferSuspension& operator=(const DeferSuspension&) = delete;
};

class WaitHandle {
 public:
  virtual ~WaitHandle() = default;
  // The host object behind the handle: the layer's own dispatcher object.
  virtual void* NativeHandle() const = 0;
};

class Event : public WaitHandle {
 public:
  static std::unique_ptr<Event> CreateManualResetEvent(bool initial_state);
  static std::unique_ptr<Event> CreateAutoResetEvent(bool initial_state);

  virtual void Set() = 0;
  virtual void Reset() = 0;
  // Releases the threads waiting now (all of them, or one for an auto-reset event) and leaves the
  // event non-signalled.
  virtual void Pulse() = 0;
};

class Semaphore : public WaitHandle {
 public:
  // Null (after logging) unless 0 <= initial_count <= maximum_count and maximum_count > 0.
  static std::unique_ptr<Semaphore> Create(int32_t initial_count, int32_t maximum_count);

  // Adds `release_count` (> 0); false, with the count unchanged, when that would pass the maximum.
  virtual bool Release(int32_t release_count, int32_t* out_previous_count) = 0;
};

class Mutant : public WaitHandle {
 public:
  static std::unique_ptr<Mutant> Create(bool initial_owner);

  // False when the calling thread does not own it. A recursive owner releases once per acquire.
  virtual bool Release() = 0;
};

class Timer : public WaitHandle {
 public:
  // A manual-reset timer stays signalled after expiry until armed again; a synchronization timer
  // releases one waiter per expiry.
  static std::unique_ptr<Timer> CreateManualResetTimer();
  static std::unique_ptr<Timer> CreateSynchronizationTimer();

  // Durations and system times are in 100-ns units (system time since 1601-01-01), steady times
  // in nanoseconds of CLOCK_MONOTONIC, periods in milliseconds. The callback replaces the stored
  // one (empty: a plain signalling timer); it runs as a user callback on the thread that armed
  // the timer, only while that thread waits alertably. Arming again replaces due time, period and
  // callback. False when the arguments are refused (negative period). At most one callback of a
  // timer is pending: expiries missed while the arming thread does not wait alertably coalesce.
  using Callback = std::function<void()>;
  virtual bool ArmOnceAfter(int64_t duration_100ns, Callback callback = {}) = 0;
  virtual bool ArmOnceAtSteadyTime(int64_t steady_ns, Callback callback = {}) = 0;
  virtual bool ArmOnceAtSystemTime(int64_t system_time, Callback callback = {}) = 0;
  virtual bool ArmRepeatingAfter(int64_t duration_100ns, int32_t period_ms,
                                 Callback callback = {}) = 0;
  virtual bool ArmRepeatingAtSteadyTime(int64_t steady_ns, int32_t period_ms,
                                        Callback callback = {}) = 0;
  virtual bool ArmRepeatingAtSystemTime(int64_t system_time, int32_t period_ms,
                                        Callback callback = {}) = 0;
  // Disarms the timer and forgets its callback; a callback already queued does nothing.
  virtual bool Cancel() = 0;
};

class Thread : public WaitHandle {
 public:
  struct CreationParameters {
    uint64_t stack_size = 0;  // bytes; 0 takes the host's default
    bool create_suspended = false;
    int32_t initial_priority = 0;  // a priority level as `SetPriority` takes it
    uint64_t affinity_mask = 0;    // 0 keeps the creator's
    std::string name;              // empty: unnamed
  };

  // Starts `start` on a new host thread (parked until `Resume` when created suspended). The
  // object is signalled when the thread ends. Null after logging when the host refuses.
  static std::unique_ptr<Thread> Create(CreationParameters params, std::function<void()> start);
  // The calling thread's own object (made on first use for threads not created here).
  static Thread* GetCurrentThread();
  // Ends the calling thread with `exit_code` (see the termination contract above). A thread not
  // created by `Create` ends through pthread_exit.
  [[noreturn]] static void Exit(int32_t exit_code);

  virtual uint32_t ThreadId() const = 0;
  // Names the host thread (its first 15 bytes, the host's limit) and keeps the full name.
  virtual void SetName(std::string name);
  virtual std::string name() const { return name_; }
  // Priority levels as the kernel passes them (-2 to 2, -15 idle, 15 time-critical); the host
  // maps them to a nice value where it is allowed to. Below-normal levels are applied only where
  // the process can restore normal priority afterwards (with CAP_SYS_NICE or an RLIMIT_NICE of 20
  // or more). `Priority` answers the level last set, whatever the host applied.
  virtual int32_t Priority() = 0;
  virtual void SetPriority(int32_t level) = 0;
  // Bit n is processor n; 0 on failure.
  virtual uint64_t AffinityMask() = 0;
  virtual uint64_t SetAffinityMask(uint64_t mask) = 0;
  // Queues `callback` to run on the thread inside its next alertable wait, which then ends with
  // `kUserCallback`. False (the callback dropped) when the thread has ended.
  virtual bool QueueUserCallback(std::function<void()> callback) = 0;
  void QueueUserApc(std::function<void()> callback) { QueueUserCallback(std::move(callback)); }
  // Suspends nest: a thread suspended n times runs again after n resumes. The previous count goes
  // to `out_previous_count` when given. `Suspend` is false, the count unchanged, when the thread
  // has ended or begun to end, or when the host would not deliver the suspension; `Resume` is
  // false only when the count is 0 and the thread has ended.
  virtual bool Resume(uint32_t* out_previous_count = nullptr) = 0;
  virtual bool Suspend(uint32_t* out_previous_count = nullptr) = 0;
  // Asks the thread to end with `exit_code` at its next termination point (a suspended thread is
  // released for it). On the calling thread itself it acts as `Exit`.
  virtual bool Terminate(int32_t exit_code) = 0;
  // The exit code once the thread has ended.
  virtual std::optional<int32_t> ExitCode() const = 0;

 protected:
  std::string name_;
};

// `timeout_ms` >= kInfiniteTimeout waits without limit; 0 polls.
WaitResult Wait(WaitHandle* object, bool is_alertable, uint64_t timeout_ms = kInfiniteTimeout);
// Signals `signal` (sets an event, releases a semaphore by one or a mutant) and starts waiting on
// `wait_on` as one step. `kFailed` when `signal` cannot be signalled.
WaitResult SignalAndWait(WaitHandle* signal, WaitHandle* wait_on, bool is_alertable,
                         uint64_t timeout_ms = kInfiniteTimeout);
// Waits for one (any) or all of `count` objects. The index names the object that satisfied a
// wait-any, or the abandoned mutant; it is 0 otherwise. An empty set, more than 64 objects, a
// null entry or one object listed twice for wait-all give `kFailed`.
std::pair<WaitResult, size_t> WaitMultiple(WaitHandle* const* objects, size_t count,
                                           bool wait_all, bool is_alertable,
                                           uint64_t timeout_ms = kInfiniteTimeout);

// 99 us or less (zero and negative too) only yields. Termination points.
void Sleep(int64_t duration_us);
SleepResult AlertableSleep(int64_t duration_us);
// Gives up the time slice, then a full memory fence. A termination point.
void Yield();
void SyncMemory();
// Throws `ThreadExit` when the calling thread was asked to end (for kernel calls).
void TestForTermination();

uint32_t GetCurrentThreadSystemId();
void SetCurrentThreadName(const std::string& name);
// Copies the calling thread's name as last given through this layer (SetName, SetCurrentThreadName
// or the creation parameters; at most 63 bytes, then NUL) into `out` and answers its length: 0
// when the thread has no such name. Async-signal-safe (no allocation, no lock), for crash reports:
// the host keeps only 15 bytes of a name, and the full one lives in a string a signal handler
// cannot copy.
size_t CopyCurrentThreadName(char* out, size_t capacity);
// Lets the calling thread (and the threads it creates later) run on every processor.
void EnableAllProcessorAffinity();

// A one-shot wait object: `Signal` releases every waiter, and a `Wait` that starts after the
// signal returns at once. The last waiter to leave resets it. Usable on the stack.
class Fence {
 public:
  void Signal() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.fetch_or(kSignaledBit);
    cond_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    state_.fetch_add(1);
    cond_.wait(lock, [this] { return (state_.load() & kSignaledBit) != 0; });
    if (state_.load() == (kSignaledBit | 1)) {
      state_.store(0);
    } else {
      state_.fetch_sub(1);
    }
  }

 private:
  static constexpr uint32_t kSignaledBit = 0x80000000u;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::atomic<uint32_t> state_{0};
};

// Per host thread, made on first use.
struct ThreadLocalState {
  Fiber* current_fiber = nullptr;
};
ThreadLocalState& GetThreadLocalState();

}  // namespace qov::thread
