#pragma once

// The threading unit's internal entry points: the spin-lock and APC operations that other units
// call with a guest context of their choosing. They forward to the one implementation in
// system/guest_apc.h, taking the lock owner value and the IRQL byte from the given context's r13
// (its X_KPCR), which need not be the calling thread's own: a host thread without a guest context
// passes the target thread's.

#include <cstdint>

#include "qov/ppc/context.h"
#include "system/xobject.h"
#include "system/xtypes.h"

namespace qov::system {
class KernelState;
}

namespace qov::kernel::xboxkrnl {

// ---- Events, semaphores and waits, for the units that signal and wait on the guest's objects --

// KeSetEvent behind the glue: sets the event bound to the dispatcher header at `header` (host
// pointer; bound on first use), answering 1, or 0 when the header binds no event.
uint32_t qovKeSetEvent(void* header, uint32_t priority_increment, uint32_t wait);
// NtSetEvent / NtClearEvent behind the glue: 0, or 0xC0000008 when the handle names no event.
// The previous state (always 1) is stored big-endian at `previous_state` when it is not null.
X_STATUS qovNtSetEvent(uint32_t handle, uint8_t* previous_state);
X_STATUS qovNtClearEvent(uint32_t handle);
// KeReleaseSemaphore behind the glue: the previous count, or 0 when the header binds no
// semaphore. The increment and wait flag are not used.
uint32_t qovKeReleaseSemaphore(void* header, uint32_t priority_increment, int32_t adjustment,
                               uint32_t wait);
// KeWaitForSingleObject behind the glue: `timeout` in 100-ns units (negative relative) or null
// for no limit. 0x80 when the header binds no object.
X_STATUS qovKeWaitForSingleObject(void* header, uint32_t wait_reason, uint32_t processor_mode,
                                  uint32_t alertable, const int64_t* timeout);
// NtWaitForMultipleObjectsEx behind the glue: `handles` points at `count` big-endian handles in
// guest memory; wait type 0 waits for all, any other for any. 0xC000000D when a handle names
// nothing or a wait-all names one object twice; a count of 0 or above 64 fails as the host wait
// does (0xC0000001 any, 0x80 all).
X_STATUS qovNtWaitForMultipleObjectsEx(uint32_t count, const uint8_t* handles, uint32_t wait_type,
                                       uint32_t wait_mode, uint32_t alertable,
                                       const int64_t* timeout);

// The object of type T (XEvent, XSemaphore, XMutant or XTimer) that the name in the guest
// X_OBJECT_ATTRIBUTES at `object_attributes` names, retained; empty for no name, a name held by
// another type or by nothing, and a name that is not readable guest memory (with a warning).
// Never writes guest memory, never creates anything.
template <typename T>
system::object_ref<T> LookupNamedObject(system::KernelState* kernel_state,
                                        uint32_t object_attributes);

// Takes the lock word at `lock` (host pointer into guest memory) for the context's control
// region, spinning with a yield after each failed attempt. With `change_irql` the IRQL is raised
// to 2 first and the previous one answered; without, the IRQL is untouched and 0 answered.
uint8_t qovKeKfAcquireSpinLock(PPCContext* context, uint32_t* lock, bool change_irql);
// Frees the lock; with `change_irql`, a previous IRQL below 2 becomes the context's IRQL again.
void qovKeKfReleaseSpinLock(PPCContext* context, uint32_t* lock, uint8_t previous_irql,
                            bool change_irql);

// KeInitializeApc behind the glue: fills the 40-byte XAPC at `apc` (host pointer).
void qovKeInitializeApc(void* apc, uint32_t thread, uint32_t kernel_routine,
                        uint32_t rundown_routine, uint32_t normal_routine, uint32_t processor_mode,
                        uint32_t normal_context);
// KeInsertQueueApc behind the glue, the thread's APC lock taken with `context`'s owner value and
// IRQL: true when queued. The priority increment is not used. Queueing wakes nothing.
bool qovKeInsertQueueApc(void* apc, uint32_t arg1, uint32_t arg2, uint32_t priority_increment,
                         PPCContext* context);

}  // namespace qov::kernel::xboxkrnl
