#pragma once

// A one-shot wait object for the synchronous UI call: Signal wakes every waiter, and a Wait that
// starts after Signal returns at once. Usable on the stack: Signal holds the lock while it
// notifies, so the waiter cannot return and free the fence under a notification in progress.

#include <condition_variable>
#include <mutex>

namespace qov::ui::detail {

class OneShotFence {
 public:
  void Signal() {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return signalled_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

}  // namespace qov::ui::detail
