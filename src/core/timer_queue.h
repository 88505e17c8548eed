#pragma once

// The timer queue: one host thread that calls registered callbacks at their due times, once or
// periodically.
//
// Registration takes no lock: a registering thread claims a sequence number, puts its item into a
// fixed ring of 512 slots and publishes the sequence; the timer thread takes published items out of
// the ring into its own list of pending items, sorted by due time. A registration that finds the
// ring full waits until the timer thread has taken the item that held its slot.
//
// Times are nanoseconds of the host's monotonic clock (CLOCK_MONOTONIC, see `SteadyNow`).
//
// Callbacks run on the timer thread, one at a time and in due order; a long callback delays all the
// others. Items due at the same time run in this order: those already pending, then the items the
// timer thread took out of the ring in one batch, the most recently registered first. A periodic
// item that fell behind is called once per pass of the timer thread until it has caught up (no
// periods are skipped, except that a registration more than one period in the past is moved to
// one period ago).
//
// The process-wide queue is started by a static initialiser and stopped at process exit; tests make
// queues of their own. Stopping a queue never calls an item that was not yet due.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace qov::thread {

class TimerQueue;

// A move-only callable taking the registration's user data.
class TimerCallback {
 public:
  TimerCallback() = default;
  template <typename F, typename = std::enable_if_t<
                            !std::is_same_v<std::decay_t<F>, TimerCallback> &&
                            std::is_invocable_v<std::decay_t<F>&, void*>>>
  TimerCallback(F&& f)  // NOLINT(google-explicit-constructor)
      : holder_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(f))) {}
  TimerCallback(TimerCallback&&) noexcept = default;
  TimerCallback& operator=(TimerCallback&&) noexcept = default;

  explicit operator bool() const { return holder_ != nullptr; }
  void operator()(void* userdata) { holder_->Call(userdata); }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual void Call(void* userdata) = 0;
  };
  template <typename F>
  struct Holder final : HolderBase {
    template <typename G>
    explicit Holder(G&& g) : f(std::forward<G>(g)) {}
    void Call(void* userdata) override { f(userdata); }
    F f;
  };
  std::unique_ptr<HolderBase> holder_;
};

// One registration. The queue holds a strong reference while the item waits in the ring or in the
// pending list; the registering code receives a weak one, which expires after a one-shot item's
// call or once a disarmed item has been dropped.
class TimerQueueWaitItem {
 public:
  enum class State : uint8_t {
    kArmed = 0,
    kRunning = 1,          // the callback is being called
    kCancelRequested = 2,  // disarmed while its callback runs
    kDisarmed = 3,         // final
  };

  TimerQueueWaitItem(TimerCallback callback, void* userdata, TimerQueue* parent_queue, int64_t due,
                     int64_t period)
      : callback(std::move(callback)),
        userdata(userdata),
        parent_queue(parent_queue),
        due(due),
        period(period) {}

  // Makes sure the callback will not be called again. From any thread but the queue's timer thread
  // it returns only when the callback is not running (it waits for a call in progress, so the
  // caller must not hold anything that callback needs). From inside the item's own callback it
  // returns at once. Either way a call in progress is the last one.
  void Disarm();

  TimerCallback callback;
  void* userdata;
  TimerQueue* parent_queue;
  int64_t due;     // monotonic nanoseconds of the next call
  int64_t period;  // nanoseconds; 0 for a single call
  std::atomic<State> state{State::kArmed};
};

class TimerQueue {
 public:
  static constexpr int64_t kRingSize = 512;

  // Starts the timer thread.
  TimerQueue();
  // Stops the timer thread and releases every item without calling it.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // The process-wide queue.
  static TimerQueue& Default();

  // Monotonic clock in nanoseconds, the time base of `due`.
  static int64_t SteadyNow();

  // Registers `callback` to be called with `userdata` at `due` and then every `period` nanoseconds
  // (`period` 0: once). A due time in the past is moved to now (one call at once) or, for a periodic
  // item, to at most one period ago. Waits only when 512 registrations are not yet taken by the
  // timer thread. `callback` must not be empty; a negative period is refused with a logged error
  // and an empty reference.
  std::weak_ptr<TimerQueueWaitItem> QueueRecurring(TimerCallback callback, void* userdata,
                                                   int64_t due, int64_t period);
  std::weak_ptr<TimerQueueWaitItem> QueueOnce(TimerCallback callback, void* userdata, int64_t due) {
    return QueueRecurring(std::move(callback), userdata, due, 0);
  }

  // Host thread id (gettid) of the timer thread.
  uint32_t timer_thread_id() const { return timer_thread_id_.load(std::memory_order_acquire); }
  bool IsTimerThread() const;

 private:
  struct Impl;

  void Run();
  void Enqueue(std::shared_ptr<TimerQueueWaitItem> item);

  std::unique_ptr<Impl> impl_;
  std::atomic<uint32_t> timer_thread_id_{0};
  std::thread thread_;
};

// Registrations with the process-wide queue.
std::weak_ptr<TimerQueueWaitItem> QueueTimerRecurring(TimerCallback callback, void* userdata,
                                                      int64_t due, int64_t period);
std::weak_ptr<TimerQueueWaitItem> QueueTimerOnce(TimerCallback callback, void* userdata,
                                                 int64_t due);

}  // namespace qov::thread
