/*
 * Each class pairs a host wait object, which does the actual signalling and blocking, with a guest
 * header that is either created here or already present in guest memory. One of the two
 * initializers has to run first: until then GetWaitHandle answers null, and the event calls use
 * the host event without a check. The mutant also records its owner and depth, raised in
 * WaitCallback and lowered in ReleaseMutant.
 */
#include "system/xevent.h"

#include <cstring>

#include "core/threading.h"
#include "system/kernel_state.h"
#include "system/xthread.h"

namespace qov::system {

// Guest dispatcher headers made for host-created objects: +0 type byte, +4 signal state.
constexpr uint32_t kNativeHeaderSize = 16;
constexpr uint32_t kSemaphoreHeaderSize = 20;  // +16 maximum count

XEvent::XEvent(KernelState* kernel_state) : XObject(kernel_state, kObjectType) {}
XEvent::~XEvent() = default;

void XEvent::Initialize(bool manual_reset, bool initial_state) {
  manual_reset_ = manual_reset;
  event_ = manual_reset ? thread::Event::CreateManualResetEvent(initial_state)
                        : thread::Event::CreateAutoResetEvent(initial_state);
  // The host event is made first and does not depend on the header; without a header only these
  // writes are skipped.
  if (uint8_t* header = CreateNative(kNativeHeaderSize)) {
    header[0] = manual_reset ? 0 : 1;
    StoreBE32(header + 4, initial_state ? 1 : 0);
  }
}

void XEvent::InitializeNative(void* header, uint32_t guest_address, bool manual_reset,
                              bool initial_state) {
  manual_reset_ = manual_reset;
  event_ = manual_reset ? thread::Event::CreateManualResetEvent(initial_state)
                        : thread::Event::CreateAutoResetEvent(initial_state);
  // The header's fields are not read here: the kind and state come from the caller's arguments.
  SetNativePointer(header, guest_address);
}

int32_t XEvent::Set(uint32_t, bool) {
  event_->Set();
  return 1;
}
int32_t XEvent::Pulse(uint32_t, bool) {
  event_->Pulse();
  return 1;
}
int32_t XEvent::Reset() {
  event_->Reset();
  return 1;
}

thread::WaitHandle* XEvent::GetWaitHandle() {
  return event_.get();
}

XSemaphore::XSemaphore(KernelState* kernel_state) : XObject(kernel_state, kObjectType) {}
XSemaphore::~XSemaphore() = default;

bool XSemaphore::Initialize(int32_t initial_count, int32_t maximum_count) {
  semaphore_ = thread::Semaphore::Create(initial_count, maximum_count);
  if (uint8_t* header = CreateNative(kSemaphoreHeaderSize)) {
    header[0] = 5;
    StoreBE32(header + 4, static_cast<uint32_t>(initial_count));
    StoreBE32(header + 16, static_cast<uint32_t>(maximum_count));
  }
  // Success reports the host semaphore alone, whether or not the guest header could be made.
  return semaphore_ != nullptr;
}

bool XSemaphore::InitializeNative(void* header, uint32_t guest_address, int32_t initial_count,
                                  int32_t maximum_count) {
  semaphore_ = thread::Semaphore::Create(initial_count, maximum_count);
  SetNativePointer(header, guest_address);
  return semaphore_ != nullptr;
}

bool XSemaphore::ReleaseSemaphore(int32_t release_count, int32_t* out_previous_count) {
  if (!semaphore_)
    return false;
  return semaphore_->Release(release_count, out_previous_count);
}

thread::WaitHandle* XSemaphore::GetWaitHandle() {
  return semaphore_.get();
}

XMutant::XMutant(KernelState* kernel_state) : XObject(kernel_state, kObjectType) {}
XMutant::~XMutant() = default;

void XMutant::Initialize(bool initial_owner) {
  mutant_ = thread::Mutant::Create(initial_owner);
  // Creating the mutex owned involves no wait, so the acquisition is recorded by hand; otherwise
  // the first release would not see its caller as owner.
  if (initial_owner)
    WaitCallback();
}

void XMutant::InitializeNative(void* header, uint32_t guest_address) {
  mutant_ = thread::Mutant::Create(false);
  SetNativePointer(header, guest_address);
}

X_STATUS XMutant::ReleaseMutant(uint32_t, bool, bool) {
  // The owner's own bookkeeping goes first: once the host mutant is released another thread may
  // take it and record itself. Only the owner changes the depth, so it needs no lock.
  const uint32_t self = XThread::GetCurrentThreadId();
  // Id 0 means no owner, so a caller without a guest thread id must not match it.
  const bool owner = self != 0 && owner_id_.load() == self;
  // fetch_sub answers the old depth: a mutant held twice gives 2 and keeps its owner, and the
  // second release gives 1 and clears it.
  if (owner && owner_depth_.fetch_sub(1, std::memory_order_relaxed) == 1)
    owner_id_.store(0);
  if (!mutant_ || mutant_->Release())
    return X_STATUS_SUCCESS;
  if (owner) {
    // The host refused: the caller still holds every level it held.
    if (owner_depth_.fetch_add(1, std::memory_order_relaxed) == 0)
      owner_id_.store(self);
  }
  return X_STATUS_MUTANT_NOT_OWNED;
}

void XMutant::WaitCallback() {
  const uint32_t self = XThread::GetCurrentThreadId();
  // Taking it again on the same thread only deepens the hold, so it needs as many releases as
  // acquisitions.
  if (self != 0 && owner_id_.load() == self) {
    owner_depth_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A new owner: the previous one released it fully, or ended holding it (abandoned).
  owner_depth_.store(1, std::memory_order_relaxed);
  // Overwriting both values discards what an ended owner left behind: an old depth of 3 becomes 1
  // under the new id.
  owner_id_.store(self);
}

object_ref<XThread> XMutant::owning_thread() const {
  const uint32_t id = owner_id_.load();
  if (id == 0)
    return nullptr;
  object_ref<XThread> owner = kernel_state_->GetThreadByID(id);
  // The recorded id can outlast its thread, since ending a thread does not clear it here. The
  // lookup and the running check turn such a leftover into null.
  if (!owner || !owner->is_running())
    return nullptr;
  return owner;
}

thread::WaitHandle* XMutant::GetWaitHandle() {
  return mutant_.get();
}

}  // namespace qov::system
