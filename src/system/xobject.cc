#include "system/xobject.h"

#include <cstring>
#include <vector>

#include "core/clock.h"
#include "core/logging.h"
#include "core/threading.h"
#include "qov/ppc/critical_region.h"
#include "system/guest_range.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/xevent.h"
#include "system/xthread.h"

namespace qov::system {

XObject::XObject(KernelState* kernel_state, Type type) : kernel_state_(kernel_state), type_(type) {
  if (kernel_state_)
    kernel_state_->object_table()->AddHandle(this, nullptr);
}

XObject::~XObject() {
  const uint32_t guest_object = guest_object_.load(std::memory_order_relaxed);
  if (allocated_guest_object_ && guest_object && kernel_state_) {
    kernel_state_->memory()->SystemHeapFree(guest_object);
  }
}

// ---- Lock-free header look-ups -----------------------------------------------------------------
//
// A thread announces a look-up in a slot of its own (an odd sequence while inside). An object that
// was ever in the object table may have been found by one, so its last Release waits, before it
// frees the object, for every look-up that was inside at that moment to end (the sequence moves
// on). The table clears an object's index entry before it drops the table's reference, so a
// look-up that begins after that cannot find it.

namespace {

struct alignas(64) ReaderSlot {
  std::atomic<uint64_t> sequence{0};  // odd while its thread is inside a look-up
  std::atomic<bool> taken{false};
};
constexpr size_t kReaderSlotCount = 512;
ReaderSlot g_reader_slots[kReaderSlotCount];
std::atomic<size_t> g_reader_slots_used{0};  // slots below this were ever taken

struct ThreadReader {
  ReaderSlot* slot = nullptr;
  bool tried = false;
  uint32_t depth = 0;
  ~ThreadReader() {
    if (slot)
      slot->taken.store(false, std::memory_order_release);
  }
};
thread_local ThreadReader t_reader;

ReaderSlot* ThreadReaderSlot() {
  if (t_reader.slot || t_reader.tried) [[likely]]
    return t_reader.slot;
  t_reader.tried = true;
  for (size_t i = 0; i < kReaderSlotCount; ++i) {
    bool expected = false;
    if (g_reader_slots[i].taken.compare_exchange_strong(expected, true,
                                                        std::memory_order_acq_rel)) {
      size_t used = g_reader_slots_used.load(std::memory_order_relaxed);
      while (used < i + 1 &&
             !g_reader_slots_used.compare_exchange_weak(used, i + 1, std::memory_order_acq_rel)) {
      }
      t_reader.slot = &g_reader_slots[i];
      break;
    }
  }
  return t_reader.slot;
}

// Every look-up inside at the call (other than the caller's own) has ended on return.
void WaitForBindingReaders() {
  const ReaderSlot* own = t_reader.slot;
  const size_t used = g_reader_slots_used.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    const ReaderSlot& slot = g_reader_slots[i];
    if (&slot == own)
      continue;
    const uint64_t seen = slot.sequence.load(std::memory_order_seq_cst);
    if (!(seen & 1))
      continue;
    while (slot.sequence.load(std::memory_order_acquire) == seen)
      thread::Yield();
  }
}

}  // namespace

XObject::BindingReadScope::BindingReadScope() {
  ReaderSlot* slot = ThreadReaderSlot();
  if (!slot) [[unlikely]]
    return;
  entered_ = true;
  if (t_reader.depth++ == 0) {
    // Seen by a freeing thread before this scope reads the index (both sequentially consistent).
    slot->sequence.store(slot->sequence.load(std::memory_order_relaxed) + 1,
                         std::memory_order_seq_cst);
  }
}

XObject::BindingReadScope::~BindingReadScope() {
  if (entered_ && --t_reader.depth == 0) {
    ReaderSlot* slot = t_reader.slot;
    slot->sequence.store(slot->sequence.load(std::memory_order_relaxed) + 1,
                         std::memory_order_release);
  }
}

void XObject::AddHandleLocked(X_HANDLE handle) {
  published_.store(true, std::memory_order_relaxed);
  handles_.push_back(handle);
  first_handle_.store(handles_[0], std::memory_order_release);
}

void XObject::RemoveHandleLocked(X_HANDLE handle) {
  std::erase(handles_, handle);
  first_handle_.store(handles_.empty() ? 0 : handles_[0], std::memory_order_release);
}

memory::Memory* XObject::memory() const {
  return kernel_state_ ? kernel_state_->memory() : nullptr;
}

void XObject::Retain() {
  pointer_ref_count_.fetch_add(1, std::memory_order_relaxed);
}

bool XObject::TryRetain() {
  int32_t count = pointer_ref_count_.load(std::memory_order_relaxed);
  while (count > 0) {
    if (pointer_ref_count_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void XObject::Release() {
  if (pointer_ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (published_.load(std::memory_order_relaxed))
      WaitForBindingReaders();
    delete this;
  }
}

X_STATUS XObject::RetainHandle() {
  X_HANDLE first = handle();
  if (!first || !kernel_state_)
    return X_STATUS_INVALID_HANDLE;
  return kernel_state_->object_table()->RetainHandle(first);
}

bool XObject::ReleaseHandle() {
  X_HANDLE first = handle();
  if (!first || !kernel_state_)
    return false;
  return XSucceeded(kernel_state_->object_table()->ReleaseHandle(first));
}

XObject::GuestName XObject::ReadGuestName(memory::Memory* mem, uint32_t object_attributes) {
  GuestName name;
  if (!object_attributes || !mem)
    return name;
  if (!runtime::IsGuestRangeReadable(mem, object_attributes + 4, 4)) {
    name.status = GuestName::Status::kUnreadable;
    return name;
  }
  name.name_ptr = LoadBE32(mem->GuestToHost(object_attributes) + 4);
  if (!name.name_ptr)
    return name;
  if (!runtime::IsGuestRangeReadable(mem, name.name_ptr, 8)) {
    name.status = GuestName::Status::kUnreadable;
    return name;
  }
  const uint8_t* ansi = mem->GuestToHost(name.name_ptr);
  name.length = LoadBE16(ansi);
  if (!name.length)
    return name;
  const uint32_t buffer = LoadBE32(ansi + 4);
  if (!runtime::IsGuestRangeReadable(mem, buffer, name.length)) {
    name.status = GuestName::Status::kUnreadable;
    return name;
  }
  name.status = GuestName::Status::kReadable;
  name.bytes =
      std::string_view(reinterpret_cast<const char*>(mem->GuestToHost(buffer)), name.length);
  return name;
}

void XObject::SetAttributesFromGuest(uint32_t object_attributes) {
  if (!kernel_state_)
    return;
  const GuestName name = ReadGuestName(memory(), object_attributes);
  if (name.status != GuestName::Status::kReadable)
    return;
  name_.assign(name.bytes);
  kernel_state_->object_table()->AddNameMapping(name_, handle());
}

uint64_t XObject::RelativeMillis(uint64_t ticks) {
  // Saturated, not cut to 32 bits: 2^32 ms and more (INT64_MIN among them) wait without limit
  // instead of polling or waiting for whatever the low bits say.
  const uint64_t ms = ticks / 10000;
  return Clock::ScaleGuestDurationMillis(ms > 0xFFFFFFFFu ? 0xFFFFFFFFu
                                                          : static_cast<uint32_t>(ms));
}

uint64_t XObject::TimeoutMillis(const int64_t* timeout) {
  if (!timeout)
    return thread::kInfiniteTimeout;
  const int64_t t = *timeout;
  if (t < 0) {
    // The magnitude taken unsigned: INT64_MIN has no positive counterpart.
    return RelativeMillis(0 - static_cast<uint64_t>(t));
  }
  // Zero or positive: a guest system time, polled once when it has passed. Rounded up to whole
  // milliseconds so that the wait does not end before that time.
  const int64_t now = Clock::QueryGuestSystemTime();
  if (t <= now)
    return 0;
  return RelativeMillis(static_cast<uint64_t>(t - now) + 9999);
}

X_STATUS XObject::Wait(uint32_t wait_reason, uint32_t processor_mode, bool alertable,
                       const int64_t* timeout) {
  thread::WaitHandle* wait_handle = GetWaitHandle();
  if (!wait_handle)
    return X_STATUS_SUCCESS;
  auto wait = [wait_handle, alertable](uint64_t timeout_ms) {
    return std::pair{thread::Wait(wait_handle, alertable, timeout_ms), size_t{0}};
  };
  return SingleWaitStatus(XThread::GuestWait(alertable, TimeoutMillis(timeout), wait).first, this);
}

X_STATUS XObject::SingleWaitStatus(thread::WaitResult result, XObject* waited) {
  switch (result) {
    case thread::WaitResult::kSuccess:
      waited->WaitCallback();
      return X_STATUS_SUCCESS;
    case thread::WaitResult::kUserCallback:
      return X_STATUS_USER_APC;
    case thread::WaitResult::kTimeout:
      thread::Yield();
      return X_STATUS_TIMEOUT;
    case thread::WaitResult::kAbandoned:
      // An abandoned mutant is acquired all the same: the caller is its owner now.
      waited->WaitCallback();
      return X_STATUS_ABANDONED_WAIT_0;
    default:
      return X_STATUS_ABANDONED_WAIT_0;
  }
}

X_STATUS XObject::WaitMultiple(uint32_t count, XObject** objects, uint32_t wait_type,
                               uint32_t wait_reason, uint32_t processor_mode, bool alertable,
                               const int64_t* timeout) {
  const bool wait_all = wait_type == 0;
  // An object without a host wait handle (a mutant bound from a guest header) counts as
  // signalled, as it does in a single wait: the host wait gets only the objects that have one,
  // and `indices` maps its positions back to the guest's.
  std::vector<thread::WaitHandle*> handles;
  std::vector<uint32_t> indices;
  handles.reserve(count);
  indices.reserve(count);
  uint32_t first_without = count;
  for (uint32_t i = 0; i < count; ++i) {
    thread::WaitHandle* handle = objects[i] ? objects[i]->GetWaitHandle() : nullptr;
    if (!handle && objects[i]) {
      if (first_without == count)
        first_without = i;
      continue;
    }
    handles.push_back(handle);
    indices.push_back(i);
  }
  if (!wait_all && first_without < count) {
    // Answer at once with the lowest signalled index: an object before the first one without a
    // handle may be signalled too.
    size_t before = 0;
    while (before < indices.size() && indices[before] < first_without)
      ++before;
    if (before) {
      auto [polled, index] = thread::WaitMultiple(handles.data(), before, false, false, 0);
      if (polled == thread::WaitResult::kSuccess) {
        objects[indices[index]]->WaitCallback();
        return X_STATUS_SUCCESS + indices[index];
      }
      if (polled == thread::WaitResult::kAbandoned) {
        objects[indices[index]]->WaitCallback();
        return X_STATUS_ABANDONED_WAIT_0 + indices[index];
      }
    }
    objects[first_without]->WaitCallback();
    return X_STATUS_SUCCESS + first_without;
  }
  if (wait_all && count && handles.empty()) {
    for (uint32_t i = 0; i < count; ++i)
      objects[i]->WaitCallback();
    return X_STATUS_SUCCESS;
  }
  const size_t host_count = handles.size();
  auto wait = [&handles, host_count, wait_all, alertable](uint64_t timeout_ms) {
    return thread::WaitMultiple(handles.data(), host_count, wait_all, alertable, timeout_ms);
  };
  auto [result, host_index] = XThread::GuestWait(alertable, TimeoutMillis(timeout), wait);
  const uint32_t index = host_index < indices.size() ? indices[host_index] : 0;
  switch (result) {
    case thread::WaitResult::kSuccess:
    case thread::WaitResult::kAbandoned: {
      // Abandoned: the objects are acquired all the same; one mutant's owner ended holding it.
      const X_STATUS base =
          result == thread::WaitResult::kSuccess ? X_STATUS_SUCCESS : X_STATUS_ABANDONED_WAIT_0;
      if (wait_all) {
        for (uint32_t i = 0; i < count; ++i)
          objects[i]->WaitCallback();
        return base;
      }
      objects[index]->WaitCallback();
      return base + static_cast<X_STATUS>(index);
    }
    case thread::WaitResult::kUserCallback:
      return X_STATUS_USER_APC;
    case thread::WaitResult::kTimeout:
      thread::Yield();
      return X_STATUS_TIMEOUT;
    default:
      return wait_all ? X_STATUS_ABANDONED_WAIT_0 : X_STATUS_UNSUCCESSFUL;
  }
}

X_STATUS XObject::SignalAndWait(XObject* signal_object, XObject* wait_object, uint32_t wait_reason,
                                uint32_t processor_mode, bool alertable, const int64_t* timeout) {
  thread::WaitHandle* signal_handle = signal_object ? signal_object->GetWaitHandle() : nullptr;
  thread::WaitHandle* wait_handle = wait_object ? wait_object->GetWaitHandle() : nullptr;
  if (!signal_handle || !wait_handle)
    return X_STATUS_ABANDONED_WAIT_0;
  // Signalled once: a wait resumed after a wake that delivered no APC only waits. With user APCs
  // ready to run, the signal goes first and the wait polls, so that the APCs run after it.
  bool signalled = false;
  XThread* self = alertable ? XThread::GetCurrentThread() : nullptr;
  if (self && self->HasPendingUserApcs() && !self->ApcDeliveryDisabled()) {
    thread::WaitResult polled = thread::SignalAndWait(signal_handle, wait_handle, false, 0);
    if (polled != thread::WaitResult::kTimeout)
      return SingleWaitStatus(polled, wait_object);
    signalled = true;
  }
  auto wait = [&](uint64_t timeout_ms) {
    if (signalled)
      return std::pair{thread::Wait(wait_handle, alertable, timeout_ms), size_t{0}};
    signalled = true;
    return std::pair{thread::SignalAndWait(signal_handle, wait_handle, alertable, timeout_ms),
                     size_t{0}};
  };
  return SingleWaitStatus(XThread::GuestWait(alertable, TimeoutMillis(timeout), wait).first,
                          wait_object);
}

namespace {

// The kind of object a dispatcher header's type byte stands for (kUndefined: none).
XObject::Type ObjectTypeOfHeader(int32_t header_type) {
  switch (header_type) {
    case 0:  // notification (manual-reset) event
    case 1:  // synchronisation (auto-reset) event
      return XObject::Type::kEvent;
    case 2:
      return XObject::Type::kMutant;
    case 5:
      return XObject::Type::kSemaphore;
    case 6:
      return XObject::Type::kThread;
    default:
      return XObject::Type::kUndefined;
  }
}

// A header word as it lies in memory, read atomically when it is aligned: another thread may be
// initialising the header again while it is read.
uint32_t LoadHeaderWord(const uint8_t* bytes, uint32_t offset) {
  const uint8_t* at = bytes + offset;
  if (reinterpret_cast<uintptr_t>(at) & 3) [[unlikely]] {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
  }
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(at), __ATOMIC_RELAXED);
}

// The object the header's binding names (retained), or null; under the global critical region.
object_ref<XObject> NamedByBindingLocked(KernelState* kernel_state, const uint8_t* bytes) {
  if (LoadHeaderWord(bytes, 8) != XObject::kGuestHeaderMagic)
    return nullptr;
  return kernel_state->object_table()->LookupObject(__builtin_bswap32(LoadHeaderWord(bytes, 12)),
                                                    true);
}

// Whether `object` was bound from this very header by a binding the runtime may drop: a thread's
// block and a record the object made for itself are the object's own.
bool BoundFromHere(const XObject* object, uint32_t guest_address) {
  return object && object->guest_object() == guest_address &&
         object->type() != XObject::Type::kThread && !object->owns_guest_object();
}

}  // namespace

uint8_t* XObject::CreateNative(uint32_t size) {
  memory::Memory* mem = memory();
  uint32_t address = mem->SystemHeapAlloc(size);
  if (!address)
    return nullptr;
  uint8_t* header = mem->GuestToHost(address);
  allocated_guest_object_ = true;
  SetNativePointer(header, address);
  return header;
}

void XObject::SetNativePointer(void* header, uint32_t guest_address) {
  auto* bytes = static_cast<uint8_t*>(header);
  // The object is complete before its binding shows: the guest address first, then the handle,
  // then the magic, each a release store that a lock-free look-up reads with an acquire load.
  guest_object_.store(guest_address, std::memory_order_release);
  if (reinterpret_cast<uintptr_t>(bytes) & 3) [[unlikely]] {
    const uint32_t magic = kGuestHeaderMagic;
    StoreBE32(bytes + 12, handle());
    std::memcpy(bytes + 8, &magic, 4);
    return;
  }
  __atomic_store_n(reinterpret_cast<uint32_t*>(bytes + 12), __builtin_bswap32(handle()),
                   __ATOMIC_RELEASE);
  __atomic_store_n(reinterpret_cast<uint32_t*>(bytes + 8), kGuestHeaderMagic, __ATOMIC_RELEASE);
}

XObject* XObject::PeekBoundObject(KernelState* kernel_state, void* header, int32_t type) {
  auto* bytes = static_cast<uint8_t*>(header);
  // A misaligned header is read the locked way.
  if (reinterpret_cast<uintptr_t>(bytes) & 3) [[unlikely]]
    return nullptr;
  if (__atomic_load_n(reinterpret_cast<const uint32_t*>(bytes + 8), __ATOMIC_ACQUIRE) !=
      kGuestHeaderMagic) {
    return nullptr;
  }
  const X_HANDLE handle = __builtin_bswap32(
      __atomic_load_n(reinterpret_cast<const uint32_t*>(bytes + 12), __ATOMIC_ACQUIRE));
  XObject* object = kernel_state->object_table()->PeekObject(handle);
  if (!object)
    return nullptr;
  if (type < 0)
    type = static_cast<int32_t>(LoadHeaderWord(bytes, 0) & 0xFF);
  const Type wanted = ObjectTypeOfHeader(type);
  if (wanted == Type::kUndefined || object->type() != wanted ||
      object->guest_object() != kernel_state->memory()->GuestAddressFromHost(header)) {
    return nullptr;
  }
  return object;
}

void XObject::ReleaseBindingOf(KernelState* kernel_state, void* header) {
  auto lock = GlobalCriticalRegion::Acquire();
  object_ref<XObject> bound = NamedByBindingLocked(kernel_state, static_cast<uint8_t*>(header));
  if (BoundFromHere(bound.get(), kernel_state->memory()->GuestAddressFromHost(header)))
    bound->ReleaseHandle();
}

object_ref<XObject> XObject::ObjectFromGuestHeader(KernelState* kernel_state, void* header,
                                                   int32_t type) {
  // A header bound before (the common case) is found without the global critical region: the
  // binding is written once, and an object found is retained unless it is already on its way out.
  {
    BindingReadScope scope;
    if (scope.entered()) {
      if (XObject* bound = PeekBoundObject(kernel_state, header, type); bound && bound->TryRetain())
        return object_ref<XObject>(bound);
    }
  }
  auto lock = GlobalCriticalRegion::Acquire();
  auto* bytes = static_cast<uint8_t*>(header);
  if (type < 0)
    type = static_cast<int32_t>(LoadHeaderWord(bytes, 0) & 0xFF);  // the first byte
  const uint32_t guest_address = kernel_state->memory()->GuestAddressFromHost(header);
  const Type wanted = ObjectTypeOfHeader(type);
  if (object_ref<XObject> bound = NamedByBindingLocked(kernel_state, bytes)) {
    // Taken only when it is of the header's kind and bound from this very header: the words may
    // be left over from a record of another kind that this memory held, or copied from another
    // header, and their handle may name an object made since.
    if (wanted != Type::kUndefined && bound->type() == wanted &&
        bound->guest_object() == guest_address) {
      return bound;
    }
    // A binding of this header that no longer fits is unreachable from here on.
    if (BoundFromHere(bound.get(), guest_address))
      bound->ReleaseHandle();
  }
  const uint32_t signal_state = __builtin_bswap32(LoadHeaderWord(bytes, 4));
  object_ref<XObject> object;
  switch (type) {
    case 0:
    case 1: {
      auto* event = new XEvent(kernel_state);
      event->InitializeNative(header, guest_address, type == 0, signal_state != 0);
      object = object_ref<XObject>(event);
      break;
    }
    case 2: {
      auto* mutant = new XMutant(kernel_state);
      mutant->InitializeNative(header, guest_address);
      object = object_ref<XObject>(mutant);
      break;
    }
    case 5: {
      auto* semaphore = new XSemaphore(kernel_state);
      semaphore->InitializeNative(
          header, guest_address, static_cast<int32_t>(signal_state),
          static_cast<int32_t>(__builtin_bswap32(LoadHeaderWord(bytes, 16))));
      object = object_ref<XObject>(semaphore);
      break;
    }
    default:
      // A thread block binds only its own thread; every other kind binds nothing.
      return nullptr;
  }
  return object;
}

}  // namespace qov::system
