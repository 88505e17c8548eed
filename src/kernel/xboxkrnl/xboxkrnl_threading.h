#pragma once

// The threading unit's internal entry points: the spin-lock and APC operations that other units
// call with a guest context of their choosing. They forward to the one implementation in
// system/guest_apc.h, taking the lock owner value and the IRQL byte from the given context's r13
// (its X_KPCR), which need not be the calling thread's own: a host thread without a guest context
// passes the target thread's.

#include <cstdint>

#include "qov/ppc/context.h"

namespace qov::kernel::xboxkrnl {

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
