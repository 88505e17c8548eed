#pragma once

// The UI thread's application context: the one object that knows which thread is the UI thread,
// lets any thread hand work to it, and ends the UI thread's message loop. The owner creates it on
// the process main thread before any window exists and destroys it last.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qov::ui {

class WindowedAppContext {
 public:
  using Function = std::function<void()>;

  WindowedAppContext(const WindowedAppContext&) = delete;
  WindowedAppContext& operator=(const WindowedAppContext&) = delete;
  // Runs the final batch: every function still queued runs once, also functions queued by that
  // batch; nothing is accepted afterwards. A derived context calls StopWakeUps() first in its own
  // destructor so that no waker reaches its WakeUIThread once its part is gone.
  virtual ~WindowedAppContext();

  // Shows an error message box; returns whether a box was shown. The base shows nothing.
  virtual bool ShowErrorMessageBox(const char* title, const char* message) { return false; }
  enum class MessageBoxIcon { kError, kInformation };
  // The same with the icon chosen; the base shows an error box through ShowErrorMessageBox and no
  // other.
  virtual bool ShowMessageBox(const char* title, const char* message, MessageBoxIcon icon) {
    return icon == MessageBoxIcon::kError && ShowErrorMessageBox(title, message);
  }

  std::thread::id ui_thread_id() const { return ui_thread_id_; }
  bool IsInUIThread() const { return std::this_thread::get_id() == ui_thread_id_; }
  bool quit_requested() const { return quit_requested_; }

  // Any thread. On the UI thread the function runs at once (also after the final batch) and the
  // result is true; elsewhere it is queued as by CallInUIThreadDeferred.
  bool CallInUIThread(Function function);
  // Any thread. Queues the function (never runs it inside the call) and wakes the UI thread.
  // False, with the function destroyed unrun, from another thread once the final batch has
  // started, and from any thread once it has ended.
  bool CallInUIThreadDeferred(Function function);
  // Any thread. Runs the function on the UI thread and returns after it has completed; false,
  // without waiting and without running it, when CallInUIThreadDeferred would refuse it. The UI
  // thread must never wait for a thread that may be inside this call.
  bool CallInUIThreadSynchronous(Function function);

  // UI thread only. Runs every queued function in order, one at a time with the queue unlocked;
  // functions queued meanwhile run in the same batch. A final batch takes no more functions from
  // other threads once it starts (so threads that keep queuing cannot keep it running), still
  // runs those that its own functions queue on the UI thread, and then stops accepting.
  void ExecutePendingFunctionsFromUIThread(bool is_final = false);
  // UI thread only. Runs the final batch and, the first time only, ends the message loop.
  void QuitFromUIThread();

  // UI thread only. The application's close path, for a quit request that no window took (no
  // window is open, or the loop cannot go on): it ends the application in order and the loop
  // with it. Without one, such a request only ends the loop (QuitFromUIThread).
  void SetUnhandledQuitHandler(Function handler) { unhandled_quit_handler_ = std::move(handler); }
  // UI thread only. Hands a quit request to the handler above (or ends the loop).
  void HandleUnhandledQuit();

 protected:
  // Records the calling thread as the UI thread.
  WindowedAppContext();

  // Makes the UI thread run ExecutePendingFunctionsFromUIThread(false) soon. Called outside the
  // queue lock; an implementation that retries must give up once wake_ups_stopped() is true.
  virtual void WakeUIThread() = 0;
  // Makes the message loop end.
  virtual void QuitMessageLoop() = 0;

  // UI thread. From now on queuing wakes nobody; waits until every wake-up already in flight has
  // returned. Idempotent.
  void StopWakeUps();
  bool wake_ups_stopped() const { return destroying_.load(std::memory_order_acquire); }

 private:
  const std::thread::id ui_thread_id_;
  bool quit_requested_ = false;
  std::atomic<bool> destroying_{false};

  Function unhandled_quit_handler_;

  std::mutex pending_mutex_;  // guards pending_, final_batch_, accepting_ and wakers_in_flight_
  std::deque<Function> pending_;
  // Set when a final batch starts: from then on only the UI thread may queue.
  bool final_batch_ = false;
  bool accepting_ = true;
  uint32_t wakers_in_flight_ = 0;
  std::condition_variable wakers_done_;
};

}  // namespace qov::ui
