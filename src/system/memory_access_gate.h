#pragma once

// A gate around work that may touch guest memory after its owner has stopped waiting for it: a
// worker thread that did not end within its shutdown bound and was abandoned. The worker enters
// the gate around each stretch of guest accesses and leaves it after; the memory closes every
// gate as it goes (Memory::~Memory), waits a bounded time for those inside and, when one is still
// inside, leaves guest memory mapped until the last of them has left (it hands the mapping to the
// gate, which lets it go then) rather than unmapping it under the worker.
//
// Thread-safe; Enter and Leave cost one uncontended mutex each.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace qov::memory {

class MemoryAccessGate {
 public:
  // True when the caller may touch guest memory until its Leave; false once the gate is closed
  // (the caller must not touch guest memory again, and does not call Leave).
  bool Enter() {
    std::lock_guard lock(mutex_);
    if (closed_)
      return false;
    ++inside_;
    return true;
  }
  void Leave() {
    std::shared_ptr<void> released;
    {
      std::lock_guard lock(mutex_);
      if (--inside_ == 0) {
        left_.notify_all();
        released = std::move(keep_);
      }
    }
    // The last one out of a closed gate lets the mapping go, outside the lock.
  }
  // Refuses every later Enter, then waits until `deadline` for those inside to leave. True when
  // nobody is inside any more.
  bool Close(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    return left_.wait_until(lock, deadline, [this] { return inside_ == 0; });
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Keeps `mapping` alive until nobody is inside any more (at once when nobody is).
  void KeepUntilEmpty(std::shared_ptr<void> mapping) {
    std::lock_guard lock(mutex_);
    if (inside_ != 0)
      keep_ = std::move(mapping);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable left_;
  uint32_t inside_ = 0;
  bool closed_ = false;
  std::shared_ptr<void> keep_;
};

}  // namespace qov::memory
