#pragma once

// An I/O completion port: a kernel object (type 4) holding a queue of completion entries. File
// objects bound to the port post one entry per completed transfer; waiters take them in order,
// counted by a host semaphore. The port itself is no wait object (a kernel wait on it succeeds at
// once, as on every object without a host wait handle): entries are taken only through
// WaitForNotification, so the count and the queue always agree.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "system/xobject.h"

namespace qov::thread {
class Semaphore;
}

namespace qov::system {

class XIOCompletion : public XObject {
 public:
  static constexpr Type kObjectType = Type::kIOCompletion;

  // One completed transfer as the port reports it.
  struct Notification {
    uint32_t key = 0;          // the key the file was bound with
    uint32_t apc_context = 0;  // the transfer's APC context
    X_STATUS status = 0;
    uint32_t bytes_transferred = 0;
  };

  explicit XIOCompletion(KernelState* kernel_state);
  ~XIOCompletion() override;

  // Appends an entry and counts it on the semaphore. False (logged, the entry dropped) when the
  // queue already holds the most entries a semaphore can count.
  bool QueueNotification(const Notification& notification);
  // Takes the oldest entry, waiting up to `timeout_ms` for one (thread::kInfiniteTimeout: no
  // limit). False when none came in time or the wait was ended otherwise.
  bool WaitForNotification(uint64_t timeout_ms, Notification* out_notification);
  // Entries queued and not yet taken.
  size_t pending_count() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Notification> queue_;
  std::unique_ptr<thread::Semaphore> semaphore_;
};

}  // namespace qov::system
