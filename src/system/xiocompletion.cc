/*
 * Pairs a mutex-guarded deque with a semaphore that counts its entries: queueing releases one
 * count, and waiting takes one before it touches the deque.
 */
#include "system/xiocompletion.h"

#include <limits>

#include "core/logging.h"
#include "core/threading.h"

namespace qov::system {

XIOCompletion::XIOCompletion(KernelState* kernel_state)
    : XObject(kernel_state, kObjectType),
      semaphore_(thread::Semaphore::Create(0, std::numeric_limits<int32_t>::max())) {}

XIOCompletion::~XIOCompletion() = default;

bool XIOCompletion::QueueNotification(const Notification& notification) {
  // The entry and its count go in together, so a waiter woken by the semaphore always finds one.
  std::lock_guard lock(mutex_);
  // Released before the push, so a refused count leaves the queue unchanged.
  if (!semaphore_ || !semaphore_->Release(1, nullptr)) {
    QOV_LOG_WARN(kLogKrnl, "XIOCompletion: queue full, entry for key {:08X} dropped",
                 notification.key);
    return false;
  }
  queue_.push_back(notification);
  return true;
}

bool XIOCompletion::WaitForNotification(uint64_t timeout_ms, Notification* out_notification) {
  if (!semaphore_ ||
      thread::Wait(semaphore_.get(), false, timeout_ms) != thread::WaitResult::kSuccess) {
    return false;
  }
  // Locked only after the wait: a waiter holding the mutex would block the QueueNotification call
  // that should wake it. The count taken guarantees front() has an entry.
  std::lock_guard lock(mutex_);
  *out_notification = queue_.front();
  queue_.pop_front();
  return true;
}

size_t XIOCompletion::pending_count() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace qov::system
