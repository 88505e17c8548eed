#pragma once

// What the threading unit's source files share: the calling guest thread's context and link
// register (its kernel state comes from system::CallingKernelState, as in every unit), the host
// functions that one file defines and the unit's registration lists.

#include "core/logging.h"
#include "qov/ppc/context.h"
#include "system/kernel_state.h"
#include "system/thread_state.h"

namespace qov::kernel::xboxkrnl::threading {

// The calling guest thread's context (exports run only on threads that have one).
inline PPCContext* CallerContext() {
  runtime::ThreadState* state = runtime::ThreadState::Get();
  return state ? state->context() : nullptr;
}

// The caller's guest link register (0 on a thread without a guest context).
inline uint32_t CallerLr() {
  PPCContext* ctx = CallerContext();
  return ctx ? ctx->lr.u32 : 0;
}

// An export given a null record pointer: refused with an error instead of touching guest
// address 0. `what` names the record ("spin lock").
[[gnu::cold, gnu::noinline]] inline void LogNoRecord(const char* export_name, const char* what) {
  QOV_LOG_ERROR(kLogKrnl, "[{}] no {} given; nothing done", export_name, what);
}

// KeInitializeEvent behind the glue: clears the 16-byte header at `header` (host pointer), stores
// the type and initial state and binds a new event. An object bound from this very header before
// loses its handle first.
void InitializeEventHeader(uint8_t* header, uint32_t type, uint32_t initial_state);
// KeInitializeSemaphore behind the glue: stores the type, count and limit (+0, +4, +16) and binds
// a new semaphore; one bound from this very header before loses its handle first, so the count
// and limit are the ones given.
void InitializeSemaphoreHeader(uint8_t* header, int32_t count, int32_t limit);

}  // namespace qov::kernel::xboxkrnl::threading

// The events, semaphores, mutants, timers, waits, read-write locks and interlocked lists, defined
// in xboxkrnl_threading_sync.cc and xboxkrnl_threading_locks.cc, registered with the rest of the
// unit in xboxkrnl_threading.cc.
// clang-format off
#define QOV_THREADING_SYNC_EXPORTS(X) \
  X(KeInitializeEvent) \
  X(KeSetEvent) \
  X(KePulseEvent) \
  X(KeResetEvent) \
  X(NtCreateEvent) \
  X(NtSetEvent) \
  X(NtPulseEvent) \
  X(NtClearEvent) \
  X(KeInitializeSemaphore) \
  X(KeReleaseSemaphore) \
  X(NtCreateSemaphore) \
  X(NtReleaseSemaphore) \
  X(NtCreateMutant) \
  X(NtReleaseMutant) \
  X(NtCreateTimer) \
  X(NtSetTimerEx) \
  X(NtCancelTimer) \
  X(KeInitializeTimerEx) \
  X(KeWaitForSingleObject) \
  X(NtWaitForSingleObjectEx) \
  X(KeWaitForMultipleObjects) \
  X(NtWaitForMultipleObjectsEx) \
  X(NtSignalAndWaitForSingleObjectEx)

#define QOV_THREADING_LOCK_EXPORTS(X) \
  X(ExInitializeReadWriteLock) \
  X(ExAcquireReadWriteLockExclusive) \
  X(ExTryToAcquireReadWriteLockExclusive) \
  X(ExAcquireReadWriteLockShared) \
  X(ExTryToAcquireReadWriteLockShared) \
  X(ExReleaseReadWriteLock) \
  X(InterlockedPushEntrySList) \
  X(InterlockedPopEntrySList) \
  X(InterlockedFlushSList)
// clang-format on

#define QOV_THREADING_DECLARE_EXPORT(name) extern "C" void __imp__##name(PPCContext&, uint8_t*);
