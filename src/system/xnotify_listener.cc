/*
 * Queues the notifications a listener accepts and keeps a manual-reset event in step with the
 * queue. Initialize has to run first: until then the mask is zero and every id is rejected.
 * Queueing and both ways of dequeuing change the queue and event together under the global
 * critical region.
 */
#include "system/xnotify_listener.h"

#include <algorithm>

#include "core/threading.h"
#include "qov/ppc/critical_region.h"
#include "system/kernel_state.h"

namespace qov::system {

XNotifyListener::XNotifyListener(KernelState* kernel_state) : XObject(kernel_state, kObjectType) {}

XNotifyListener::~XNotifyListener() = default;

void XNotifyListener::Initialize(uint64_t mask, uint32_t max_version) {
  wait_handle_ = thread::Event::CreateManualResetEvent(false);
  mask_ = mask;
  max_version_ = max_version;
  // Comes last because registering may queue start-up pairs at once, which need the event, mask
  // and version limit in place.
  kernel_state_->RegisterNotifyListener(this);
}

void XNotifyListener::EnqueueNotification(uint32_t id, uint32_t data) {
  // Id 0x02010003 has area 1 and version 1, so it needs mask bit 1 and a maximum version of at
  // least 1.
  if (!Accepts(id))
    return;
  auto lock = GlobalCriticalRegion::Acquire();
  notifications_.emplace_back(id, data);
  // Set under the region, so that a dequeue's reset never overtakes this pair's set.
  if (wait_handle_)
    wait_handle_->Set();
}

bool XNotifyListener::DequeueNotification(uint32_t* out_id, uint32_t* out_data) {
  auto lock = GlobalCriticalRegion::Acquire();
  if (notifications_.empty())
    return false;
  *out_id = notifications_.front().first;
  *out_data = notifications_.front().second;
  notifications_.pop_front();
  if (notifications_.empty() && wait_handle_)
    wait_handle_->Reset();
  return true;
}

bool XNotifyListener::DequeueNotificationById(uint32_t id, uint32_t* out_data) {
  auto lock = GlobalCriticalRegion::Acquire();
  const auto same_id = [id](const std::pair<uint32_t, uint32_t>& pair) { return pair.first == id; };
  auto it = std::find_if(notifications_.begin(), notifications_.end(), same_id);
  if (it == notifications_.end()) {
    if (wait_handle_)
      wait_handle_->Reset();
    return false;
  }
  *out_data = it->second;
  it = notifications_.erase(it);
  // Searching from the erased position is enough: the first search found no earlier pair with this
  // id.
  if (std::find_if(it, notifications_.end(), same_id) == notifications_.end() && wait_handle_)
    wait_handle_->Reset();
  return true;
}

size_t XNotifyListener::pending_count() const {
  auto lock = GlobalCriticalRegion::Acquire();
  return notifications_.size();
}

thread::WaitHandle* XNotifyListener::GetWaitHandle() {
  // Null before Initialize; XObject::Wait then succeeds at once.
  return wait_handle_.get();
}

}  // namespace qov::system
