#include "ui/windowed_app_context.h"

#include <utility>

#include "core/threading.h"

namespace qov::ui {

WindowedAppContext::WindowedAppContext() : ui_thread_id_(std::this_thread::get_id()) {}

WindowedAppContext::~WindowedAppContext() {
  StopWakeUps();
  quit_requested_ = true;
  ExecutePendingFunctionsFromUIThread(true);
  std::deque<Function>().swap(pending_);
}

void WindowedAppContext::StopWakeUps() {
  std::unique_lock lock(pending_mutex_);
  destroying_.store(true, std::memory_order_release);
  wakers_done_.wait(lock, [this] { return wakers_in_flight_ == 0; });
}

bool WindowedAppContext::CallInUIThread(Function function) {
  if (IsInUIThread()) {
    function();
    return true;
  }
  return CallInUIThreadDeferred(std::move(function));
}

bool WindowedAppContext::CallInUIThreadDeferred(Function function) {
  bool wake = false;
  {
    std::unique_lock lock(pending_mutex_);
    if (!accepting_ || (final_batch_ && !IsInUIThread())) {
      lock.unlock();
      // Destroyed here, outside the lock: its captures may queue or lock in their destructors.
      Function refused = std::move(function);
      return false;
    }
    pending_.push_back(std::move(function));
    // The waker is counted while the lock is held, so a destructor that has set destroying_
    // either sees it in flight and waits, or the waker sees destroying_ and never starts.
    if (!destroying_.load(std::memory_order_relaxed)) {
      ++wakers_in_flight_;
      wake = true;
    }
  }
  if (wake) {
    // The wake-up happens unlocked so that a waker that retries never blocks the UI batch.
    WakeUIThread();
    std::lock_guard lock(pending_mutex_);
    // Notified under the lock: the destructor cannot free the condition variable before the
    // notification has completed.
    if (--wakers_in_flight_ == 0) {
      wakers_done_.notify_all();
    }
  }
  return true;
}

bool WindowedAppContext::CallInUIThreadSynchronous(Function function) {
  if (IsInUIThread()) {
    function();
    return true;
  }
  thread::Fence fence;
  bool queued = CallInUIThreadDeferred([&function, &fence] {
    function();
    fence.Signal();
  });
  if (queued) {
    fence.Wait();
  }
  return queued;
}

void WindowedAppContext::ExecutePendingFunctionsFromUIThread(bool is_final) {
  std::unique_lock lock(pending_mutex_);
  if (is_final) {
    final_batch_ = true;
  }
  while (!pending_.empty()) {
    Function function = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    function();
    // Destroy the function's captures before relocking: they may queue further work.
    function = nullptr;
    lock.lock();
  }
  if (is_final) {
    accepting_ = false;
  }
}

void WindowedAppContext::HandleUnhandledQuit() {
  if (unhandled_quit_handler_) {
    // A copy: the handler may replace or clear itself.
    Function handler = unhandled_quit_handler_;
    handler();
  }
  QuitFromUIThread();
}

void WindowedAppContext::QuitFromUIThread() {
  bool was_requested = quit_requested_;
  quit_requested_ = true;
  ExecutePendingFunctionsFromUIThread(true);
  if (!was_requested) {
    QuitMessageLoop();
  }
}

}  // namespace qov::ui
