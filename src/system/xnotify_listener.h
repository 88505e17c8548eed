#pragma once

// Notification listeners: kernel objects (type 7) through which a title learns of system events.
// A notification is a pair (32-bit id, 32-bit parameter). The id holds an area in bits 25-30 (the
// number of the mask bit a listener must have set), a version in bits 16-24 (not above the
// listener's maximum version) and an index in bits 0-15. The kernel state offers every broadcast
// to every listener; a listener keeps the pairs it accepts in arrival order until the title takes
// them. The listener's handle is waitable: its manual-reset event is set whenever a pair is queued.

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "system/xobject.h"

namespace qov::thread {
class Event;
}

namespace qov::system {

class XNotifyListener final : public XObject {
 public:
  static constexpr Type kObjectType = Type::kNotifyListener;

  // A listener with its first handle, accepting nothing until Initialize.
  explicit XNotifyListener(KernelState* kernel_state);
  ~XNotifyListener() override;

  // Creates the event (not set), keeps the area mask and maximum version and registers the
  // listener with the kernel state, which keeps it for the rest of the title and may queue the
  // start-up notifications into it. Called once.
  void Initialize(uint64_t mask, uint32_t max_version);

  // Whether a notification with this id passes the mask and version test.
  bool Accepts(uint32_t id) const {
    return ((mask_ >> ((id >> 25) & 0x3F)) & 1) != 0 && ((id >> 16) & 0x1FF) <= max_version_;
  }
  // Appends the pair and sets the event when the id passes the test; else does nothing. Under
  // the global critical region.
  void EnqueueNotification(uint32_t id, uint32_t data);
  // The oldest pair, removed. False on an empty queue (the event is left as it is); the event is
  // reset when the queue becomes empty. Under the global critical region.
  bool DequeueNotification(uint32_t* out_id, uint32_t* out_data);
  // The oldest pair with exactly this id, removed. False, with the event reset, when none is
  // queued. The event is reset unless another pair with the same id remains: pairs with other
  // ids do not keep it set. Under the global critical region.
  bool DequeueNotificationById(uint32_t id, uint32_t* out_data);

  uint64_t mask() const { return mask_; }
  uint32_t max_version() const { return max_version_; }
  // Pairs queued now.
  size_t pending_count() const;

  thread::WaitHandle* GetWaitHandle() override;

 private:
  std::unique_ptr<thread::Event> wait_handle_;
  uint64_t mask_ = 0;
  uint32_t max_version_ = 0;
  std::deque<std::pair<uint32_t, uint32_t>> notifications_;  // under the global critical region
};

}  // namespace qov::system
