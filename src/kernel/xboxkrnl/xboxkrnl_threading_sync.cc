// The threading unit's synchronisation exports: events, semaphores, mutants and timers (on guest
// dispatcher headers or by handle), named objects, and the waits on them.
//
// A guest dispatcher header names its kernel object through the runtime magic and handle that
// binding writes into it (XObject::ObjectFromGuestHeader); handles name objects through the
// object table. Every lookup retains the object, and every export drops what it retained before
// it returns (KeSetEvent on a bound header instead uses the event inside a lock-free look-up
// scope, which keeps it from being freed); no lock is held while a thread waits. The freeze logger
// sees what is signalled and waited on; BRENMOOR_EVT_TRACE=1 also writes it to the "core" log as
// "[evt]" lines.

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/freeze_logger.h"
#include "core/logging.h"
#include "core/string_util.h"
#include "kernel/export_unit.h"
#include "kernel/xboxkrnl/xboxkrnl_threading.h"
#include "kernel/xboxkrnl/xboxkrnl_threading_internal.h"
#include "qov/ppc/critical_region.h"
#include "system/memory.h"
#include "system/object_table.h"
#include "system/xevent.h"
#include "system/xthread.h"
#include "system/xtimer.h"
#include "system/xtypes.h"

namespace qov::kernel::xboxkrnl {

using system::CallingKernelState;
using system::KernelState;
using system::object_ref;
using system::XEvent;
using system::XMutant;
using system::XObject;
using system::XSemaphore;
using system::XThread;
using system::XTimer;
using threading::CallerLr;
namespace freeze = diagnostics::freeze_logger;

namespace {

// The event trace: on only when BRENMOOR_EVT_TRACE is exactly "1", read once on first use.
bool EventTraceOn() {
  static const bool on = [] {
    const char* value = std::getenv("BRENMOOR_EVT_TRACE");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return on;
}

uint16_t TypeCode(const XObject* object) {
  return static_cast<uint16_t>(object->type());
}

// A guest timeout (be64 at the glue's pointer) as the waits take it: a host copy, or null.
struct Timeout {
  explicit Timeout(const ppc_pu64_t& cell) {
    if (cell) {
      value = static_cast<int64_t>(cell->get());
      pointer = &value;
    }
  }
  int64_t value = 0;
  const int64_t* pointer = nullptr;
  int64_t ForTrace() const { return pointer ? value : -1; }
};

// After an alertable wait that an APC ended, the caller's queued user APCs run here.
void DeliverAfterAlert(X_STATUS status, uint32_t alertable) {
  if (status == X_STATUS_USER_APC && alertable) {
    if (XThread* thread = XThread::GetCurrentThread())
      thread->DeliverAPCs();
  }
}

object_ref<XEvent> EventFromHeader(void* header) {
  return XObject::ObjectFromGuestHeaderAs<XEvent>(CallingKernelState(), header);
}

}  // namespace

// ---- Named objects -----------------------------------------------------------------------------

template <typename T>
object_ref<T> LookupNamedObject(KernelState* kernel_state, uint32_t object_attributes) {
  const XObject::GuestName name = XObject::ReadGuestName(kernel_state->memory(), object_attributes);
  using Status = XObject::GuestName::Status;
  if (name.status == Status::kNone)
    return nullptr;
  if (name.status == Status::kUnreadable) {
    QOV_LOG_WARN(kLogCore,
                 "[named-object] name is not readable guest memory: attrs=0x{:08X} "
                 "name_ptr=0x{:08X} len={}",
                 object_attributes, name.name_ptr, name.length);
    return nullptr;
  }
  if (!string::Utf8IsValid(name.bytes)) {
    if (spdlog::logger* logger = GetLogger(kLogCore);
        logger && logger->should_log(spdlog::level::warn)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const size_t shown = name.bytes.size() < 64 ? name.bytes.size() : 64;
      std::string hex(shown * 2, '0');
      for (size_t i = 0; i < shown; ++i) {
        const auto byte = static_cast<uint8_t>(name.bytes[i]);
        hex[2 * i] = kHex[byte >> 4];
        hex[2 * i + 1] = kHex[byte & 15];
      }
      QOV_LOG_WARN(kLogCore,
                   "[named-object] name is not UTF-8: attrs=0x{:08X} name_ptr=0x{:08X} len={} "
                   "bytes={}",
                   object_attributes, name.name_ptr, name.length, hex);
    }
  }
  system::util::ObjectTable* table = kernel_state->object_table();
  X_HANDLE handle = 0;
  if (XFailed(table->GetObjectByName(name.bytes, &handle)))
    return nullptr;
  object_ref<XObject> object = table->LookupObject(handle);
  // The table added a handle reference for the name look-up; the caller gets the object only.
  table->ReleaseHandle(handle);
  if (!object || object->type() != T::kObjectType)
    return nullptr;
  return object_ref<T>(static_cast<T*>(object.release()));
}

template object_ref<XEvent> LookupNamedObject<XEvent>(KernelState*, uint32_t);
template object_ref<XSemaphore> LookupNamedObject<XSemaphore>(KernelState*, uint32_t);
template object_ref<XMutant> LookupNamedObject<XMutant>(KernelState*, uint32_t);
template object_ref<XTimer> LookupNamedObject<XTimer>(KernelState*, uint32_t);

namespace {

// The create exports' common path. A name that an object of T's type already has hands out that
// object's handle with one more reference (0x40000000); otherwise `make` builds the object (its
// creator reference adopted here; null answers `make_failure` after storing 0 at the out cell),
// the attributes name it and its handle goes to the out cell.
template <typename T, typename Make>
X_STATUS CreateObject(ppc_pu32_t handle_out, uint32_t object_attributes, Make make,
                      object_ref<T>* created = nullptr) {
  KernelState* kernel = CallingKernelState();
  if (object_ref<T> existing = LookupNamedObject<T>(kernel, object_attributes)) {
    if (handle_out) {
      existing->RetainHandle();
      *handle_out = existing->handle();
    }
    return X_STATUS_OBJECT_NAME_EXISTS;
  }
  object_ref<T> object = make(kernel);
  if (!object) {
    if (handle_out)
      *handle_out = 0;
    return X_STATUS_INVALID_PARAMETER;
  }
  if (object_attributes)
    object->SetAttributesFromGuest(object_attributes);
  if (handle_out)
    *handle_out = object->handle();
  if (created)
    *created = std::move(object);
  return X_STATUS_SUCCESS;
}

}  // namespace

// ---- Events ------------------------------------------------------------------------------------

void threading::InitializeEventHeader(uint8_t* header, uint32_t type, uint32_t initial_state) {
  KernelState* kernel = CallingKernelState();
  // Under the region throughout, so that a look-up racing with the initialisation cannot bind an
  // object of its own between the release and the new binding (which would stay registered).
  auto region = GlobalCriticalRegion::Acquire();
  XObject::ReleaseBindingOf(kernel, header);
  // Word by word: another thread may be reading the old binding without a lock meanwhile.
  const uint32_t words[4] = {static_cast<uint32_t>(type & 0xFF), __builtin_bswap32(initial_state),
                             0, 0};
  for (int i = 0; i < 4; ++i) {
    auto* word = reinterpret_cast<uint32_t*>(header + 4 * i);
    if (reinterpret_cast<uintptr_t>(header) & 3) [[unlikely]]
      std::memcpy(word, &words[i], 4);
    else
      __atomic_store_n(word, words[i], __ATOMIC_RELAXED);
  }
  XObject::ObjectFromGuestHeader(kernel, header, static_cast<int32_t>(type));
}

void KeInitializeEvent_entry(ppc_ptr_t event, ppc_u32_t type, ppc_u32_t initial_state) {
  if (!event) [[unlikely]] {
    threading::LogNoRecord("KeInitializeEvent", "record");
    return;
  }
  threading::InitializeEventHeader(static_cast<uint8_t*>(event.get()), type, initial_state);
}
QOV_EXPORT(KeInitializeEvent);

uint32_t qovKeSetEvent(void* header, uint32_t priority_increment, uint32_t wait) {
  KernelState* kernel = CallingKernelState();
  {
    // A header bound before, the common case: set without a lock or a reference (the scope keeps
    // the event from being freed meanwhile), so threads setting one event do not contend.
    XObject::BindingReadScope scope;
    if (scope.entered()) {
      XObject* bound = XObject::PeekBoundObject(kernel, header);
      if (bound && bound->type() == XObject::Type::kEvent) {
        return static_cast<uint32_t>(
            static_cast<XEvent*>(bound)->Set(priority_increment, wait != 0));
      }
    }
  }
  object_ref<XEvent> event = XObject::ObjectFromGuestHeaderAs<XEvent>(kernel, header);
  return event ? static_cast<uint32_t>(event->Set(priority_increment, wait != 0)) : 0;
}

uint32_t KeSetEvent_entry(ppc_ptr_t event, ppc_u32_t priority_increment, ppc_u32_t wait) {
  if (!event) [[unlikely]] {
    threading::LogNoRecord("KeSetEvent", "record");
    return 0;
  }
  return qovKeSetEvent(event.get(), priority_increment, wait);
}
QOV_EXPORT(KeSetEvent);

uint32_t KePulseEvent_entry(ppc_ptr_t event, ppc_u32_t priority_increment, ppc_u32_t wait) {
  if (!event) [[unlikely]] {
    threading::LogNoRecord("KePulseEvent", "record");
    return 0;
  }
  object_ref<XEvent> object = EventFromHeader(event.get());
  return object ? static_cast<uint32_t>(object->Pulse(priority_increment, wait != 0)) : 0;
}
QOV_EXPORT(KePulseEvent);

uint32_t KeResetEvent_entry(ppc_ptr_t event) {
  if (!event) [[unlikely]] {
    threading::LogNoRecord("KeResetEvent", "record");
    return 0;
  }
  object_ref<XEvent> object = EventFromHeader(event.get());
  return object ? static_cast<uint32_t>(object->Reset()) : 0;
}
QOV_EXPORT(KeResetEvent);

uint32_t NtCreateEvent_entry(ppc_pu32_t handle_out, ppc_u32_t object_attributes,
                             ppc_u32_t event_type, ppc_u32_t initial_state) {
  object_ref<XEvent> event;
  const X_STATUS status = CreateObject<XEvent>(
      handle_out, object_attributes,
      [&](KernelState* kernel) {
        object_ref<XEvent> event(new XEvent(kernel));
        event->Initialize(event_type == 0, initial_state != 0);
        return event;
      },
      &event);
  if (status != X_STATUS_SUCCESS)
    return status;
  const X_HANDLE handle = event->handle();
  freeze::RecordSyncEvent(freeze::kSyncCreateEvent, handle, TypeCode(event.get()),
                          event->name().c_str());
  if (EventTraceOn()) {
    QOV_LOG_INFO(kLogCore, "[evt] create handle=0x{:08X} name={} type={} initial={}", handle,
                 event->name(), uint32_t{event_type}, uint32_t{initial_state});
  }
  return X_STATUS_SUCCESS;
}
QOV_EXPORT(NtCreateEvent);

X_STATUS qovNtSetEvent(uint32_t handle, uint8_t* previous_state) {
  object_ref<XEvent> event = CallingKernelState()->object_table()->LookupObject<XEvent>(handle);
  if (!event)
    return X_STATUS_INVALID_HANDLE;
  if (EventTraceOn())
    QOV_LOG_INFO(kLogCore, "[evt] set handle=0x{:08X} name={}", handle, event->name());
  const int32_t previous = event->Set(0, false);
  // Recorded once done: the ring tells what happened, in the order it happened.
  freeze::RecordSyncEvent(freeze::kSyncSetEvent, handle, TypeCode(event.get()),
                          event->name().c_str());
  if (previous_state)
    StoreBE32(previous_state, static_cast<uint32_t>(previous));
  return X_STATUS_SUCCESS;
}

uint32_t NtSetEvent_entry(ppc_u32_t handle, ppc_pu32_t previous_state) {
  return qovNtSetEvent(handle, reinterpret_cast<uint8_t*>(previous_state.get()));
}
QOV_EXPORT(NtSetEvent);

uint32_t NtPulseEvent_entry(ppc_u32_t handle, ppc_pu32_t previous_state) {
  object_ref<XEvent> event = CallingKernelState()->object_table()->LookupObject<XEvent>(handle);
  if (!event)
    return X_STATUS_INVALID_HANDLE;
  const int32_t previous = event->Pulse(0, false);
  freeze::RecordSyncEvent(freeze::kSyncPulseEvent, handle, TypeCode(event.get()),
                          event->name().c_str());
  if (previous_state)
    *previous_state = static_cast<uint32_t>(previous);
  return X_STATUS_SUCCESS;
}
QOV_EXPORT(NtPulseEvent);

X_STATUS qovNtClearEvent(uint32_t handle) {
  object_ref<XEvent> event = CallingKernelState()->object_table()->LookupObject<XEvent>(handle);
  if (!event)
    return X_STATUS_INVALID_HANDLE;
  if (EventTraceOn())
    QOV_LOG_INFO(kLogCore, "[evt] clear handle=0x{:08X} name={}", handle, event->name());
  event->Reset();
  freeze::RecordSyncEvent(freeze::kSyncClearEvent, handle, TypeCode(event.get()),
                          event->name().c_str());
  return X_STATUS_SUCCESS;
}

uint32_t NtClearEvent_entry(ppc_u32_t handle) {
  return qovNtClearEvent(handle);
}
QOV_EXPORT(NtClearEvent);

// ---- Semaphores --------------------------------------------------------------------------------

void threading::InitializeSemaphoreHeader(uint8_t* header, int32_t count, int32_t limit) {
  KernelState* kernel = CallingKernelState();
  // A semaphore bound from this very header before (a record on a stack, say, initialised again
  // by the next call at that depth) goes: the new one starts at the count and limit given. Under
  // the region throughout, as for events.
  auto region = GlobalCriticalRegion::Acquire();
  XObject::ReleaseBindingOf(kernel, header);
  header[0] = 5;
  StoreBE32(header + 4, static_cast<uint32_t>(count));
  StoreBE32(header + 16, static_cast<uint32_t>(limit));
  XObject::ObjectFromGuestHeader(kernel, header, 5);
}

void KeInitializeSemaphore_entry(ppc_ptr_t semaphore, ppc_s32_t count, ppc_s32_t limit) {
  if (!semaphore) [[unlikely]] {
    threading::LogNoRecord("KeInitializeSemaphore", "record");
    return;
  }
  threading::InitializeSemaphoreHeader(static_cast<uint8_t*>(semaphore.get()), count, limit);
}
QOV_EXPORT(KeInitializeSemaphore);

uint32_t qovKeReleaseSemaphore(void* header, uint32_t /*priority_increment*/, int32_t adjustment,
                               uint32_t /*wait*/) {
  object_ref<XSemaphore> semaphore =
      XObject::ObjectFromGuestHeaderAs<XSemaphore>(CallingKernelState(), header);
  if (!semaphore)
    return 0;
  int32_t previous = 0;
  semaphore->ReleaseSemaphore(adjustment, &previous);
  return static_cast<uint32_t>(previous);
}

uint32_t KeReleaseSemaphore_entry(ppc_ptr_t semaphore, ppc_u32_t priority_increment,
                                  ppc_s32_t adjustment, ppc_u32_t wait) {
  if (!semaphore) [[unlikely]] {
    threading::LogNoRecord("KeReleaseSemaphore", "record");
    return 0;
  }
  return qovKeReleaseSemaphore(semaphore.get(), priority_increment, adjustment, wait);
}
QOV_EXPORT(KeReleaseSemaphore);

uint32_t NtCreateSemaphore_entry(ppc_pu32_t handle_out, ppc_u32_t object_attributes,
                                 ppc_s32_t initial_count, ppc_s32_t maximum_count) {
  return CreateObject<XSemaphore>(handle_out, object_attributes, [&](KernelState* kernel) {
    object_ref<XSemaphore> semaphore(new XSemaphore(kernel));
    if (!semaphore->Initialize(initial_count, maximum_count)) {
      semaphore->ReleaseHandle();
      return object_ref<XSemaphore>();
    }
    return semaphore;
  });
}
QOV_EXPORT(NtCreateSemaphore);

uint32_t NtReleaseSemaphore_entry(ppc_u32_t handle, ppc_s32_t release_count,
                                  ppc_pu32_t previous_count) {
  int32_t previous = 0;
  X_STATUS status = X_STATUS_INVALID_HANDLE;
  if (object_ref<XSemaphore> semaphore =
          CallingKernelState()->object_table()->LookupObject<XSemaphore>(handle)) {
    status = semaphore->ReleaseSemaphore(release_count, &previous)
                 ? X_STATUS_SUCCESS
                 : X_STATUS_SEMAPHORE_LIMIT_EXCEEDED;
    // Only a release that happened is one: a refused one (past the limit) is not recorded.
    if (status == X_STATUS_SUCCESS) {
      freeze::RecordSyncEvent(freeze::kSyncReleaseSemaphore, handle, TypeCode(semaphore.get()),
                              semaphore->name().c_str());
    } else {
      previous = 0;
    }
  }
  if (previous_count)
    *previous_count = static_cast<uint32_t>(previous);
  return status;
}
QOV_EXPORT(NtReleaseSemaphore);

// ---- Mutants -----------------------------------------------------------------------------------

uint32_t NtCreateMutant_entry(ppc_pu32_t handle_out, ppc_u32_t object_attributes,
                              ppc_u32_t initial_owner) {
  return CreateObject<XMutant>(handle_out, object_attributes, [&](KernelState* kernel) {
    object_ref<XMutant> mutant(new XMutant(kernel));
    mutant->Initialize(initial_owner != 0);
    return mutant;
  });
}
QOV_EXPORT(NtCreateMutant);

// X_KMUTANT: the dispatcher header (type 2, signal state 1 when free, 0 when owned), +16 the
// owner's list entry, +24 the owning X_KTHREAD, +28 the abandoned byte. The header binds a real
// mutant: it excludes, nests for its owner, is released by its owner only and is abandoned when
// its owner ends holding it.
constexpr uint32_t kMutantOwnerOffset = 24;
constexpr uint32_t kMutantAbandonedOffset = 28;

void KeInitializeMutant_entry(ppc_ptr_t mutant, ppc_u32_t initial_owner) {
  if (!mutant) [[unlikely]] {
    threading::LogNoRecord("KeInitializeMutant", "record");
    return;
  }
  KernelState* kernel = CallingKernelState();
  auto* bytes = static_cast<uint8_t*>(mutant.get());
  XThread* caller = XThread::GetCurrentThread();
  const bool owned = initial_owner != 0 && caller != nullptr;
  object_ref<XObject> object;
  {
    auto region = GlobalCriticalRegion::Acquire();
    XObject::ReleaseBindingOf(kernel, bytes);
    bytes[0] = 2;
    StoreBE32(bytes + 4, owned ? 0 : 1);
    StoreBE32(bytes + kMutantOwnerOffset, owned ? caller->guest_object() : 0);
    bytes[kMutantAbandonedOffset] = 0;
    object = XObject::ObjectFromGuestHeader(kernel, bytes, 2);
  }
  if (object && owned) {
    // Bound free; the caller takes it at once, as its owner.
    const int64_t poll = 0;
    object->Wait(0, 0, false, &poll);
  }
}
QOV_EXPORT(KeInitializeMutant);

uint32_t KeReleaseMutant_entry(ppc_ptr_t mutant, ppc_u32_t /*increment*/, ppc_u32_t abandoned,
                               ppc_u32_t wait) {
  if (!mutant) [[unlikely]] {
    threading::LogNoRecord("KeReleaseMutant", "record");
    return 0;
  }
  object_ref<XMutant> object =
      XObject::ObjectFromGuestHeaderAs<XMutant>(CallingKernelState(), mutant.get());
  if (!object)
    return 0;
  if (XFailed(object->ReleaseMutant(0, abandoned != 0, wait != 0))) {
    QOV_LOG_WARN(kLogKrnl, "[KeReleaseMutant] mutant {:08X} is not the caller's; nothing released",
                 mutant.guest_address());
  }
  return 0;
}
QOV_EXPORT(KeReleaseMutant);

uint32_t NtReleaseMutant_entry(ppc_u32_t handle) {
  object_ref<XMutant> mutant = CallingKernelState()->object_table()->LookupObject<XMutant>(handle);
  if (!mutant)
    return X_STATUS_INVALID_HANDLE;
  return mutant->ReleaseMutant(0, false, false);
}
QOV_EXPORT(NtReleaseMutant);

// ---- Timers ------------------------------------------------------------------------------------

uint32_t NtCreateTimer_entry(ppc_pu32_t handle_out, ppc_u32_t object_attributes,
                             ppc_u32_t timer_type) {
  return CreateObject<XTimer>(handle_out, object_attributes, [&](KernelState* kernel) {
    object_ref<XTimer> timer(new XTimer(kernel));
    timer->Initialize(timer_type);
    return timer;
  });
}
QOV_EXPORT(NtCreateTimer);

uint32_t NtSetTimerEx_entry(ppc_u32_t handle, ppc_pu64_t due_time, ppc_u32_t routine,
                            ppc_u32_t /*mode*/, ppc_u32_t routine_arg, ppc_u32_t resume,
                            ppc_u32_t period_ms) {
  // Without a due time there is nothing to arm.
  if (!due_time)
    return X_STATUS_INVALID_PARAMETER;
  const auto due = static_cast<int64_t>(due_time->get());
  object_ref<XTimer> timer = CallingKernelState()->object_table()->LookupObject<XTimer>(handle);
  if (!timer)
    return X_STATUS_INVALID_HANDLE;
  return timer->SetTimer(due, period_ms, routine, routine_arg, resume != 0);
}
QOV_EXPORT(NtSetTimerEx);

uint32_t NtCancelTimer_entry(ppc_u32_t handle, ppc_pu32_t current_state) {
  X_STATUS status = X_STATUS_INVALID_HANDLE;
  if (object_ref<XTimer> timer = CallingKernelState()->object_table()->LookupObject<XTimer>(handle))
    status = timer->Cancel();
  if (current_state)
    *current_state = 0;
  return status;
}
QOV_EXPORT(NtCancelTimer);

void KeInitializeTimerEx_entry(ppc_ptr_t timer, ppc_u32_t type, ppc_u32_t byte2) {
  if (!timer) [[unlikely]] {
    threading::LogNoRecord("KeInitializeTimerEx", "record");
    return;
  }
  auto* bytes = static_cast<uint8_t*>(timer.get());
  bytes[2] = static_cast<uint8_t>(uint32_t{byte2});
  bytes[3] = 0;
  bytes[0] = static_cast<uint8_t>(uint32_t{type} + 8);
  StoreBE32(bytes + 4, 0);
  // An empty wait list: both links point at the list head.
  StoreBE32(bytes + 8, timer.guest_address() + 8);
  StoreBE32(bytes + 12, timer.guest_address() + 8);
  StoreBE32(bytes + 16, 0);
  StoreBE32(bytes + 20, 0);
  StoreBE32(bytes + 36, 0);
}
QOV_EXPORT(KeInitializeTimerEx);

// ---- Waits -------------------------------------------------------------------------------------

X_STATUS qovKeWaitForSingleObject(void* header, uint32_t wait_reason, uint32_t processor_mode,
                                  uint32_t alertable, const int64_t* timeout) {
  object_ref<XObject> object = XObject::ObjectFromGuestHeader(CallingKernelState(), header);
  if (!object)
    return X_STATUS_ABANDONED_WAIT_0;
  const X_HANDLE handle = object->handle();
  freeze::RecordWaitBegin(handle, TypeCode(object.get()), object->name().c_str(), CallerLr());
  const X_STATUS status = object->Wait(wait_reason, processor_mode, alertable != 0, timeout);
  freeze::RecordWaitEnd(handle);
  DeliverAfterAlert(status, alertable);
  return status;
}

uint32_t KeWaitForSingleObject_entry(ppc_ptr_t object, ppc_u32_t wait_reason,
                                     ppc_u32_t processor_mode, ppc_u32_t alertable,
                                     ppc_pu64_t timeout) {
  if (!object) [[unlikely]] {
    threading::LogNoRecord("KeWaitForSingleObject", "record");
    return X_STATUS_ABANDONED_WAIT_0;
  }
  const Timeout t(timeout);
  return qovKeWaitForSingleObject(object.get(), wait_reason, processor_mode, alertable, t.pointer);
}
QOV_EXPORT(KeWaitForSingleObject);

uint32_t NtWaitForSingleObjectEx_entry(ppc_u32_t handle, ppc_u32_t wait_mode, ppc_u32_t alertable,
                                       ppc_pu64_t timeout) {
  object_ref<XObject> object = CallingKernelState()->object_table()->LookupObject(handle);
  if (!object)
    return X_STATUS_INVALID_HANDLE;
  const Timeout t(timeout);
  freeze::RecordWaitBegin(handle, TypeCode(object.get()), object->name().c_str(), CallerLr());
  const bool trace = EventTraceOn();
  if (trace) {
    QOV_LOG_INFO(kLogCore, "[evt] wait-begin handle=0x{:08X} name={} timeout={}", uint32_t{handle},
                 object->name(), t.ForTrace());
  }
  const X_STATUS status = object->Wait(3, wait_mode, alertable != 0, t.pointer);
  freeze::RecordWaitEnd(handle);
  if (trace) {
    QOV_LOG_INFO(kLogCore, "[evt] wait-end handle=0x{:08X} name={} result=0x{:08X}",
                 uint32_t{handle}, object->name(), status);
  }
  DeliverAfterAlert(status, alertable);
  return status;
}
QOV_EXPORT(NtWaitForSingleObjectEx);

namespace {

// The most objects one host wait takes.
constexpr uint32_t kMaximumWaitObjects = 64;

// The objects of a multi-wait, retained in argument order and released on every return path.
struct WaitSet {
  std::array<object_ref<XObject>, kMaximumWaitObjects> refs;
  std::array<XObject*, kMaximumWaitObjects> objects{};
  uint32_t count = 0;
};

// Gathers, waits and answers: `find(i)` yields element i's object. A count the host wait cannot
// take fails as the host wait does, before any element is read.
template <typename Find>
X_STATUS WaitForMultiple(uint32_t count, uint32_t wait_type, uint32_t wait_reason,
                         uint32_t processor_mode, uint32_t alertable, const int64_t* timeout,
                         Find find) {
  if (count == 0 || count > kMaximumWaitObjects)
    return wait_type == 0 ? X_STATUS_ABANDONED_WAIT_0 : X_STATUS_UNSUCCESSFUL;
  WaitSet set;
  for (uint32_t i = 0; i < count; ++i) {
    set.refs[i] = find(i);
    if (!set.refs[i])
      return X_STATUS_INVALID_PARAMETER;
    set.objects[i] = set.refs[i].get();
    // A wait-all naming one object twice is refused, as the console's kernel family refuses it:
    // the host wait would take an auto-reset event once and answer "abandoned" at once.
    if (wait_type == 0) {
      for (uint32_t j = 0; j < i; ++j) {
        if (set.objects[j] == set.objects[i])
          return X_STATUS_INVALID_PARAMETER;
      }
    }
  }
  XObject* first = set.objects[0];
  const X_HANDLE handle = first->handle();
  freeze::RecordWaitBegin(handle, TypeCode(first), first->name().c_str(), CallerLr());
  const X_STATUS status = XObject::WaitMultiple(count, set.objects.data(), wait_type, wait_reason,
                                                processor_mode, alertable != 0, timeout);
  freeze::RecordWaitEnd(handle);
  DeliverAfterAlert(status, alertable);
  return status;
}

}  // namespace

X_STATUS qovNtWaitForMultipleObjectsEx(uint32_t count, const uint8_t* handles, uint32_t wait_type,
                                       uint32_t wait_mode, uint32_t alertable,
                                       const int64_t* timeout) {
  if (!handles && count)
    return X_STATUS_INVALID_PARAMETER;
  system::util::ObjectTable* table = CallingKernelState()->object_table();
  return WaitForMultiple(count, wait_type, 6, wait_mode, alertable, timeout, [&](uint32_t i) {
    return table->LookupObject(LoadBE32(handles + 4 * i));
  });
}

uint32_t NtWaitForMultipleObjectsEx_entry(ppc_u32_t count, ppc_pu32_t handles, ppc_u32_t wait_type,
                                          ppc_u32_t wait_mode, ppc_u32_t alertable,
                                          ppc_pu64_t timeout) {
  const Timeout t(timeout);
  return qovNtWaitForMultipleObjectsEx(count, reinterpret_cast<const uint8_t*>(handles.get()),
                                       wait_type, wait_mode, alertable, t.pointer);
}
QOV_EXPORT(NtWaitForMultipleObjectsEx);

uint32_t KeWaitForMultipleObjects_entry(ppc_u32_t count, ppc_pu32_t objects, ppc_u32_t wait_type,
                                        ppc_u32_t wait_reason, ppc_u32_t processor_mode,
                                        ppc_u32_t alertable, ppc_pu64_t timeout) {
  if (!objects && count)
    return X_STATUS_INVALID_PARAMETER;
  const Timeout t(timeout);
  KernelState* kernel = CallingKernelState();
  memory::Memory* mem = kernel->memory();
  const auto* array = reinterpret_cast<const uint8_t*>(objects.get());
  return WaitForMultiple(count, wait_type, wait_reason, processor_mode, alertable, t.pointer,
                         [&](uint32_t i) -> object_ref<XObject> {
                           const uint32_t header = LoadBE32(array + 4 * i);
                           if (!header)
                             return nullptr;
                           return XObject::ObjectFromGuestHeader(kernel, mem->GuestToHost(header));
                         });
}
QOV_EXPORT(KeWaitForMultipleObjects);

uint32_t NtSignalAndWaitForSingleObjectEx_entry(ppc_u32_t signal_handle, ppc_u32_t wait_handle,
                                                ppc_u32_t alertable, ppc_u32_t /*unused*/,
                                                ppc_pu64_t timeout) {
  system::util::ObjectTable* table = CallingKernelState()->object_table();
  object_ref<XObject> signal_object = table->LookupObject(signal_handle);
  object_ref<XObject> wait_object = table->LookupObject(wait_handle);
  if (!signal_object || !wait_object)
    return X_STATUS_INVALID_HANDLE;
  const Timeout t(timeout);
  freeze::RecordSyncEvent(freeze::kSyncSetEvent, signal_handle, TypeCode(signal_object.get()),
                          signal_object->name().c_str());
  freeze::RecordWaitBegin(wait_handle, TypeCode(wait_object.get()), wait_object->name().c_str(),
                          CallerLr());
  const X_STATUS status = XObject::SignalAndWait(signal_object.get(), wait_object.get(), 3, 1,
                                                 alertable != 0, t.pointer);
  freeze::RecordWaitEnd(wait_handle);
  DeliverAfterAlert(status, alertable);
  return status;
}
QOV_EXPORT(NtSignalAndWaitForSingleObjectEx);

}  // namespace qov::kernel::xboxkrnl
