// The kernel's threading exports: guest threads (creation, end, suspension, priority, placement,
// stacks, process type, delays and the clock), TLS slots, spin locks, the IRQL and critical
// regions, APCs and DPCs; the stubs and the unit's registration. The synchronisation objects and
// waits are in xboxkrnl_threading_sync.cc, the read-write locks and interlocked lists in
// xboxkrnl_threading_locks.cc.
//
// Every export runs on the host thread of the guest thread that called it and reaches its state
// through that thread's ThreadState: the guest context (whose r13 is the caller's X_KPCR and whose
// first field the kernel state) and the calling XThread. A guest thread pointer (an X_KTHREAD
// address) names its thread only through the runtime magic and handle in the block's dispatcher
// header, and only when that handle names a thread whose own block it is: the handle of a thread
// whose last handle reference went may name another object later. A handle ExCreateThread gives
// the guest stays the thread's, ended or not, until the guest closes it. Nothing here runs a DPC
// routine.

#include "kernel/xboxkrnl/xboxkrnl_threading.h"

#include <cstring>
#include <string>

#include "core/clock.h"
#include "core/logging.h"
#include "core/threading.h"
#include "kernel/export_unit.h"
#include "kernel/xboxkrnl/xboxkrnl_threading_internal.h"
#include "qov/ppc/critical_region.h"
#include "system/guest_apc.h"
#include "system/guest_list.h"
#include "system/guest_range.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/thread_state.h"
#include "system/user_module.h"
#include "system/xthread.h"
#include "system/xtypes.h"

namespace qov::kernel::xboxkrnl {

using system::CallingKernelState;
using system::KernelState;
using system::object_ref;
using system::XObject;
using system::XThread;
using threading::CallerContext;

namespace {

memory::Memory* GuestMemory() {
  return CallingKernelState()->memory();
}

// The thread whose X_KTHREAD is at `kthread`, retained; null for 0, an unreadable block, a block
// without the runtime magic, a handle that names nothing or another type, and a thread whose own
// block is elsewhere.
object_ref<XThread> ThreadFromPointer(uint32_t kthread) {
  if (!kthread || !runtime::IsGuestRangeReadable(kthread, 16))
    return nullptr;
  KernelState* kernel = CallingKernelState();
  const uint8_t* header = kernel->memory()->GuestToHost(kthread);
  uint32_t magic;
  std::memcpy(&magic, header + 8, 4);
  if (magic != XObject::kGuestHeaderMagic)
    return nullptr;
  object_ref<XThread> thread = kernel->object_table()->LookupObject<XThread>(LoadBE32(header + 12));
  if (!thread || thread->guest_object() != kthread)
    return nullptr;
  return thread;
}

// The thread a handle names (0xFFFFFFFE: the caller), retained; null for anything else.
object_ref<XThread> ThreadFromHandle(uint32_t handle) {
  return CallingKernelState()->object_table()->LookupObject<XThread>(handle);
}

uint8_t* KThreadBytes(const XThread* thread) {
  return thread->memory()->GuestToHost(thread->guest_object());
}

bool IsTerminating(const XThread* thread) {
  return thread->guest_object() &&
         __atomic_load_n(KThreadBytes(thread) + XThread::kTerminatedOffset, __ATOMIC_ACQUIRE) != 0;
}

uint32_t ReadBack(const ppc_pu32_t& cell) {
  return cell ? cell->get() : 0;
}

}  // namespace

// ---- Internal entry points -------------------------------------------------------------------

uint8_t qovKeKfAcquireSpinLock(PPCContext* context, uint32_t* lock, bool change_irql) {
  return system::AcquireGuestSpinLock(context->kernel_state->memory(), lock, context->r13.u32,
                                      change_irql);
}

void qovKeKfReleaseSpinLock(PPCContext* context, uint32_t* lock, uint8_t previous_irql,
                            bool change_irql) {
  system::ReleaseGuestSpinLock(context->kernel_state->memory(), lock, context->r13.u32,
                               previous_irql, change_irql);
}

void qovKeInitializeApc(void* apc, uint32_t thread, uint32_t kernel_routine,
                        uint32_t rundown_routine, uint32_t normal_routine, uint32_t processor_mode,
                        uint32_t normal_context) {
  memory::Memory* mem = GuestMemory();
  system::InitializeApc(mem, mem->GuestAddressFromHost(apc), thread, kernel_routine,
                        rundown_routine, normal_routine, processor_mode, normal_context);
}

bool qovKeInsertQueueApc(void* apc, uint32_t arg1, uint32_t arg2, uint32_t /*priority_increment*/,
                         PPCContext* context) {
  memory::Memory* mem = context->kernel_state->memory();
  return system::InsertQueueApc(mem, mem->GuestAddressFromHost(apc), arg1, arg2, context->r13.u32);
}

// ---- Guest threads ---------------------------------------------------------------------------

uint32_t ExCreateThread_entry(ppc_pu32_t handle_out, ppc_u32_t stack_size, ppc_pu32_t thread_id_out,
                              ppc_u32_t xapi_thread_startup, ppc_u32_t start_address,
                              ppc_u32_t start_context, ppc_u32_t creation_flags) {
  QOV_LOG_TRACE(kLogKrnl,
                "[ExCreateThread] stack={:#x} xapi_startup={:#x} start={:#x} context={:#x} "
                "flags={:#x}",
                uint32_t{stack_size}, uint32_t{xapi_thread_startup}, uint32_t{start_address},
                uint32_t{start_context}, uint32_t{creation_flags});
  KernelState* kernel = CallingKernelState();
  uint32_t process;
  if (creation_flags & XThread::kCreateSystemThread) {
    QOV_LOG_WARN(kLogKrnl, "[ExCreateThread] Guest is creating a system thread!");
    process = kernel->GetSystemProcess();
  } else {
    process = kernel->GetTitleProcess();
  }

  uint32_t size = stack_size;
  if (size == 0) {
    object_ref<system::UserModule> module = kernel->GetExecutableModule();
    size = module ? module->stack_size() : kernel->title_image().default_stack_size;
  }
  // In 32 bits, as the guest computes it: a size near 4 GiB wraps to the minimum.
  size = (size + 0xFFFu) & ~0xFFFu;
  if (size < XThread::kMinimumStackSize)
    size = XThread::kMinimumStackSize;

  object_ref<XThread> thread(new XThread(kernel, size, xapi_thread_startup, start_address,
                                         start_context, creation_flags, true, false, process));
  // The handle given to the guest is the guest's until it closes it: it holds a reference of its
  // own, taken before the thread can run (and end), and the thread drops only its own at its end,
  // so a wait or a close after the end still names the thread and never the next new object.
  const bool guest_gets_handle =
      handle_out && !(creation_flags & XThread::kCreateReturnThreadBlock);
  if (guest_gets_handle)
    thread->RetainHandle();
  const X_STATUS status = thread->Create();
  if (status >= 0x40000000u) {
    QOV_LOG_ERROR(kLogKrnl, "Thread creation failed: {:08X}", status);
    // Neither reference reached the guest: nothing else could close the handle.
    if (guest_gets_handle)
      thread->ReleaseHandle();
    thread->ReleaseHandle();
    return status;
  }
  if (handle_out) {
    *handle_out = (creation_flags & XThread::kCreateReturnThreadBlock) ? thread->guest_object()
                                                                       : thread->handle();
  }
  if (thread_id_out)
    *thread_id_out = thread->thread_id();
  QOV_LOG_TRACE(kLogKrnl, "[ExCreateThread] -> {:#x} handle={:#x} tid={}", status,
                ReadBack(handle_out), ReadBack(thread_id_out));
  return X_STATUS_SUCCESS;
}
QOV_EXPORT(ExCreateThread);

void ExTerminateThread_entry(ppc_u32_t exit_status) {
  XThread* thread = XThread::GetCurrentThread();
  if (!thread) {
    QOV_LOG_ERROR(kLogKrnl, "[ExTerminateThread] called on a thread that runs no guest thread");
    return;
  }
  thread->Exit(static_cast<int>(uint32_t{exit_status}));
}
QOV_EXPORT_NORETURN(ExTerminateThread);

namespace {

enum class SuspendStep { kResume, kSuspend };

// NtResumeThread and NtSuspendThread: the thread a handle names steps its suspend count; the
// previous count (0 when no thread) goes to the cell. A thread that has begun to end is not
// suspended, and nothing is written for it.
X_STATUS StepThreadByHandle(const char* name, SuspendStep step, uint32_t handle,
                            ppc_pu32_t suspend_count_out) {
  object_ref<XThread> thread = ThreadFromHandle(handle);
  X_STATUS status;
  uint32_t previous = 0;
  if (!thread) {
    QOV_LOG_WARN(kLogKrnl, "[{}] handle={:08X} NOT FOUND", name, handle);
    status = X_STATUS_INVALID_HANDLE;
  } else {
    if (step == SuspendStep::kSuspend && IsTerminating(thread.get()))
      return X_STATUS_THREAD_IS_TERMINATING;
    QOV_LOG_TRACE(kLogKrnl, "[{}] handle={:08X} thread={}", name, handle, thread->thread_name());
    // A suspend of the caller itself (0xFFFFFFFE) returns once another thread resumed it.
    status = step == SuspendStep::kResume ? thread->Resume(&previous) : thread->Suspend(&previous);
  }
  if (suspend_count_out)
    *suspend_count_out = previous;
  QOV_LOG_TRACE(kLogKrnl, "[{}] -> {:#x} suspend_count={}", name, status, previous);
  return status;
}

}  // namespace

uint32_t NtResumeThread_entry(ppc_u32_t handle, ppc_pu32_t suspend_count_out) {
  return StepThreadByHandle("NtResumeThread", SuspendStep::kResume, handle, suspend_count_out);
}
QOV_EXPORT(NtResumeThread);

uint32_t KeResumeThread_entry(ppc_ptr_t kthread) {
  object_ref<XThread> thread = ThreadFromPointer(kthread.guest_address());
  X_STATUS status;
  if (!thread) {
    QOV_LOG_WARN(kLogKrnl, "[KeResumeThread] ptr={:08X} NOT FOUND", kthread.guest_address());
    status = X_STATUS_INVALID_HANDLE;
  } else {
    QOV_LOG_TRACE(kLogKrnl, "[KeResumeThread] ptr={:08X} thread={}", kthread.guest_address(),
                  thread->thread_name());
    status = thread->Resume();
  }
  QOV_LOG_TRACE(kLogKrnl, "[KeResumeThread] -> {:#x}", status);
  return status;
}
QOV_EXPORT(KeResumeThread);

uint32_t NtSuspendThread_entry(ppc_u32_t handle, ppc_pu32_t suspend_count_out) {
  return StepThreadByHandle("NtSuspendThread", SuspendStep::kSuspend, handle, suspend_count_out);
}
QOV_EXPORT(NtSuspendThread);

uint32_t KeSuspendThread_entry(ppc_ptr_t kthread) {
  object_ref<XThread> thread = ThreadFromPointer(kthread.guest_address());
  if (!thread)
    return 0;
  const uint8_t previous = thread->suspend_count();
  thread->Suspend();
  return previous;
}
QOV_EXPORT(KeSuspendThread);

void KeSetCurrentStackPointers_entry(ppc_u32_t stack_pointer, ppc_ptr_t kthread,
                                     ppc_u32_t stack_word, ppc_u32_t stack_base,
                                     ppc_u32_t stack_limit) {
  if (!kthread) {
    QOV_LOG_WARN(kLogKrnl, "[KeSetCurrentStackPointers] no thread block given; nothing changed");
    return;
  }
  auto* kt = static_cast<uint8_t*>(kthread.get());
  StoreBE32(kt + XThread::kStackWordOffset, stack_word);
  StoreBE32(kt + XThread::kStackBaseOffset, stack_base);
  StoreBE32(kt + XThread::kStackLimitOffset, stack_limit);
  PPCContext* ctx = CallerContext();
  uint8_t* pcr = ctx->kernel_state->memory()->GuestToHost(ctx->r13.u32);
  StoreBE32(pcr + XThread::kPcrStackBaseOffset, stack_base);
  StoreBE32(pcr + XThread::kPcrStackLimitOffset, stack_limit);
  ctx->r1.u64 = uint32_t{stack_pointer};
}
QOV_EXPORT(KeSetCurrentStackPointers);

uint32_t KeSetAffinityThread_entry(ppc_ptr_t kthread, ppc_u32_t affinity,
                                   ppc_pu32_t previous_affinity_out) {
  QOV_LOG_TRACE(kLogKrnl, "[KeSetAffinityThread] thread={:#x} affinity={:#x}",
                kthread.guest_address(), uint32_t{affinity});
  if (affinity == 0)
    return X_STATUS_INVALID_PARAMETER;
  object_ref<XThread> thread = ThreadFromPointer(kthread.guest_address());
  if (!thread) {
    QOV_LOG_DEBUG(kLogKrnl, "[KeSetAffinityThread] invalid thread handle ptr={:#x}",
                  kthread.guest_address());
    return X_STATUS_INVALID_HANDLE;
  }
  if (previous_affinity_out)
    *previous_affinity_out = 1u << thread->active_cpu();
  thread->SetAffinity(affinity);
  QOV_LOG_TRACE(kLogKrnl, "[KeSetAffinityThread] -> 0x0");
  return X_STATUS_SUCCESS;
}
QOV_EXPORT(KeSetAffinityThread);

uint32_t KeQueryBasePriorityThread_entry(ppc_ptr_t kthread) {
  QOV_LOG_TRACE(kLogKrnl, "[KeQueryBasePriorityThread] thread={:#x}", kthread.guest_address());
  object_ref<XThread> thread = ThreadFromPointer(kthread.guest_address());
  const int32_t priority = thread ? thread->QueryPriority() : 0;
  QOV_LOG_TRACE(kLogKrnl, "[KeQueryBasePriorityThread] -> {}", priority);
  return static_cast<uint32_t>(priority);
}
QOV_EXPORT(KeQueryBasePriorityThread);

uint32_t KeSetBasePriorityThread_entry(ppc_ptr_t kthread, ppc_s32_t increment) {
  QOV_LOG_TRACE(kLogKrnl, "[KeSetBasePriorityThread] thread={:#x} increment={}",
                kthread.guest_address(), int32_t{increment});
  object_ref<XThread> thread = ThreadFromPointer(kthread.guest_address());
  int32_t previous = 0;
  if (thread) {
    previous = thread->QueryPriority();
    thread->SetPriority(increment);
  }
  QOV_LOG_TRACE(kLogKrnl, "[KeSetBasePriorityThread] -> prev_priority={}", previous);
  return static_cast<uint32_t>(previous);
}
QOV_EXPORT(KeSetBasePriorityThread);

uint32_t KeSetDisableBoostThread_entry(ppc_ptr_t kthread, ppc_u8_t disable) {
  if (!kthread) {
    QOV_LOG_WARN(kLogKrnl, "[KeSetDisableBoostThread] no thread block given; nothing changed");
    return 0;
  }
  auto* byte = static_cast<uint8_t*>(kthread.get()) + XThread::kBoostDisabledOffset;
  return __atomic_exchange_n(byte, uint8_t{disable}, __ATOMIC_ACQ_REL);
}
QOV_EXPORT(KeSetDisableBoostThread);

uint32_t KeGetCurrentProcessType_entry() {
  PPCContext* ctx = CallerContext();
  memory::Memory* mem = ctx->kernel_state->memory();
  const uint8_t* pcr = mem->GuestToHost(ctx->r13.u32);
  if (LoadBE32(pcr + XThread::kPcrProcessTypeSwitchOffset) != 0)
    return pcr[XThread::kPcrProcessTypeOffset];
  const uint32_t kthread = LoadBE32(pcr + XThread::kPcrThreadOffset);
  return mem->GuestToHost(kthread)[XThread::kCurrentProcessTypeOffset];
}
QOV_EXPORT(KeGetCurrentProcessType);

void KeSetCurrentProcessType_entry(ppc_u8_t type) {
  PPCContext* ctx = CallerContext();
  ctx->kernel_state->SetProcessType(type);
  uint8_t* pcr = ctx->kernel_state->memory()->GuestToHost(ctx->r13.u32);
  if (LoadBE32(pcr + XThread::kPcrProcessTypeSwitchOffset) != 0)
    pcr[XThread::kPcrProcessTypeOffset] = type;
}
QOV_EXPORT(KeSetCurrentProcessType);

uint32_t KeQueryPerformanceFrequency_entry() {
  return static_cast<uint32_t>(Clock::GuestTickFrequency());
}
QOV_EXPORT(KeQueryPerformanceFrequency);

uint32_t KeDelayExecutionThread_entry(ppc_u32_t processor_mode, ppc_u32_t alertable,
                                      ppc_pu64_t interval) {
  int64_t ticks = 0;
  if (interval) {
    ticks = static_cast<int64_t>(interval->get());
  } else {
    QOV_LOG_WARN(kLogKrnl, "[KeDelayExecutionThread] no interval given; delaying for 0");
  }
  XThread* thread = XThread::GetCurrentThread();
  if (!thread) {
    thread::Yield();
    return X_STATUS_SUCCESS;
  }
  // An alertable delay delivers the pending user APCs first (and then ends with 0xC0 at once).
  const X_STATUS status = thread->Delay(processor_mode, alertable, ticks);
  if (alertable && status == X_STATUS_USER_APC)
    thread->DeliverAPCs();
  return status;
}
QOV_EXPORT(KeDelayExecutionThread);

uint32_t NtYieldExecution_entry() {
  thread::Yield();
  return X_STATUS_SUCCESS;
}
QOV_EXPORT(NtYieldExecution);

void KeQuerySystemTime_entry(ppc_pu64_t time_out) {
  if (time_out)
    *time_out = static_cast<uint64_t>(Clock::QueryGuestSystemTime());
}
QOV_EXPORT(KeQuerySystemTime);

// ---- TLS slots -------------------------------------------------------------------------------

uint32_t KeTlsAlloc_entry() {
  PPCContext* ctx = CallerContext();
  const uint32_t slot = CallingKernelState()->AllocateTLS(ctx);
  if (slot != 0xFFFFFFFFu) {
    if (XThread* thread = XThread::GetCurrentThread())
      thread->SetTlsValue(slot, 0);
  }
  QOV_LOG_TRACE(kLogKrnl, "[KeTlsAlloc] -> slot={}", slot);
  return slot;
}
QOV_EXPORT(KeTlsAlloc);

uint32_t KeTlsFree_entry(ppc_u32_t slot) {
  QOV_LOG_TRACE(kLogKrnl, "[KeTlsFree] slot={}", uint32_t{slot});
  if (slot == 0xFFFFFFFFu) {
    QOV_LOG_TRACE(kLogKrnl, "[KeTlsFree] -> 0 (invalid)");
    return 0;
  }
  CallingKernelState()->FreeTLS(CallerContext(), slot);
  QOV_LOG_TRACE(kLogKrnl, "[KeTlsFree] -> 1");
  return 1;
}
QOV_EXPORT(KeTlsFree);

uint32_t KeTlsGetValue_entry(ppc_u32_t slot) {
  uint32_t value = 0;
  XThread* thread = XThread::GetCurrentThread();
  if (!thread || !thread->GetTlsValue(slot, &value))
    return 0;
  return value;
}
QOV_EXPORT(KeTlsGetValue);

uint32_t KeTlsSetValue_entry(ppc_u32_t slot, ppc_u32_t value) {
  QOV_LOG_TRACE(kLogKrnl, "[KeTlsSetValue] slot={} value={:#x}", uint32_t{slot}, uint32_t{value});
  XThread* thread = XThread::GetCurrentThread();
  if (thread && thread->SetTlsValue(slot, value)) {
    QOV_LOG_TRACE(kLogKrnl, "[KeTlsSetValue] -> 1");
    return 1;
  }
  QOV_LOG_TRACE(kLogKrnl, "[KeTlsSetValue] -> 0");
  return 0;
}
QOV_EXPORT(KeTlsSetValue);

// ---- Spin locks, IRQL and critical regions ----------------------------------------------------

namespace {
// The calling thread's IRQL byte, or null when its context has no control region.
uint8_t* CallerIrqlByte(const runtime::ThreadState* state) {
  const uint32_t pcr = state->context()->r13.u32;
  return pcr ? state->memory()->GuestToHost(pcr) + XThread::kPcrIrqlOffset : nullptr;
}
}  // namespace

// The pair is the hottest of the unit's exports: the caller's thread state gives the owner value
// and the IRQL byte directly, and the lock operations are inline, in the trampolines too.
[[gnu::always_inline]] inline uint32_t KfAcquireSpinLock_entry(ppc_pu32_t lock) {
  if (!lock) [[unlikely]] {
    threading::LogNoRecord("KfAcquireSpinLock", "spin lock");
    return 0;
  }
  auto* word = reinterpret_cast<uint32_t*>(lock.get());
  const runtime::ThreadState* state = runtime::ThreadState::Get();
  uint8_t* irql = state ? CallerIrqlByte(state) : nullptr;
  if (!irql) [[unlikely]]
    return qovKeKfAcquireSpinLock(CallerContext(), word, true);
  return system::AcquireGuestSpinLockAt(word, irql, __builtin_bswap32(state->context()->r13.u32));
}
QOV_EXPORT(KfAcquireSpinLock);

[[gnu::always_inline]] inline void KfReleaseSpinLock_entry(ppc_pu32_t lock,
                                                           ppc_u8_t previous_irql) {
  if (!lock) [[unlikely]] {
    threading::LogNoRecord("KfReleaseSpinLock", "spin lock");
    return;
  }
  auto* word = reinterpret_cast<uint32_t*>(lock.get());
  const runtime::ThreadState* state = runtime::ThreadState::Get();
  uint8_t* irql = state ? CallerIrqlByte(state) : nullptr;
  if (!irql) [[unlikely]] {
    qovKeKfReleaseSpinLock(CallerContext(), word, previous_irql, true);
    return;
  }
  system::ReleaseGuestSpinLockAt(word, irql, previous_irql);
}
QOV_EXPORT(KfReleaseSpinLock);

void KeAcquireSpinLockAtRaisedIrql_entry(ppc_pu32_t lock) {
  if (!lock) [[unlikely]] {
    threading::LogNoRecord("KeAcquireSpinLockAtRaisedIrql", "spin lock");
    return;
  }
  qovKeKfAcquireSpinLock(CallerContext(), reinterpret_cast<uint32_t*>(lock.get()), false);
}
QOV_EXPORT(KeAcquireSpinLockAtRaisedIrql);

uint32_t KeTryToAcquireSpinLockAtRaisedIrql_entry(ppc_pu32_t lock) {
  if (!lock) [[unlikely]] {
    threading::LogNoRecord("KeTryToAcquireSpinLockAtRaisedIrql", "spin lock");
    return 0;
  }
  PPCContext* ctx = CallerContext();
  return system::TryAcquireGuestSpinLock(ctx->kernel_state->memory(), lock.get(), ctx->r13.u32) ? 1
                                                                                                : 0;
}
QOV_EXPORT(KeTryToAcquireSpinLockAtRaisedIrql);

void KeReleaseSpinLockFromRaisedIrql_entry(ppc_pu32_t lock) {
  if (!lock) [[unlikely]] {
    threading::LogNoRecord("KeReleaseSpinLockFromRaisedIrql", "spin lock");
    return;
  }
  qovKeKfReleaseSpinLock(CallerContext(), reinterpret_cast<uint32_t*>(lock.get()), 0, false);
}
QOV_EXPORT(KeReleaseSpinLockFromRaisedIrql);

void KeEnterCriticalRegion_entry() {
  if (XThread* thread = XThread::GetCurrentThread())
    thread->EnterCriticalRegion();
}
QOV_EXPORT(KeEnterCriticalRegion);

void KeLeaveCriticalRegion_entry() {
  if (XThread* thread = XThread::GetCurrentThread())
    thread->LeaveCriticalRegion();
}
QOV_EXPORT(KeLeaveCriticalRegion);

namespace {

// Stores `irql` as the caller's IRQL and answers the previous one.
uint8_t ExchangeCallerIrql(uint8_t irql) {
  PPCContext* ctx = CallerContext();
  memory::Memory* mem = ctx->kernel_state->memory();
  const uint8_t previous = system::GetGuestIrql(mem, ctx->r13.u32);
  system::SetGuestIrql(mem, ctx->r13.u32, irql);
  return previous;
}

}  // namespace

uint32_t KeRaiseIrqlToDpcLevel_entry() {
  return ExchangeCallerIrql(system::kDispatchLevel);
}
QOV_EXPORT(KeRaiseIrqlToDpcLevel);

void KfLowerIrql_entry(ppc_u8_t irql) {
  ExchangeCallerIrql(irql);
}
QOV_EXPORT(KfLowerIrql);

// ---- APCs and DPCs ---------------------------------------------------------------------------

void NtQueueApcThread_entry(ppc_u32_t handle, ppc_u32_t apc_routine, ppc_u32_t routine_context,
                            ppc_u32_t arg1, ppc_u32_t arg2) {
  object_ref<XThread> thread = ThreadFromHandle(handle);
  if (!thread) {
    QOV_LOG_ERROR(kLogKrnl, "NtQueueApcThread: Incorrect thread handle! Might cause crash");
    return;
  }
  if (!apc_routine) {
    QOV_LOG_ERROR(kLogKrnl, "NtQueueApcThread: Incorrect apc routine! Might cause crash");
    return;
  }
  // Links the record, then wakes the target's alertable wait, which delivers it and answers 0xC0.
  thread->EnqueueApc(apc_routine, routine_context, arg1, arg2);
}
QOV_EXPORT(NtQueueApcThread);

void KeInitializeApc_entry(ppc_ptr_t apc, ppc_u32_t thread, ppc_u32_t kernel_routine,
                           ppc_u32_t rundown_routine, ppc_u32_t normal_routine,
                           ppc_u32_t processor_mode, ppc_u32_t normal_context) {
  if (!apc) [[unlikely]] {
    QOV_LOG_ERROR(kLogKrnl, "[KeInitializeApc] no APC record given; nothing done");
    return;
  }
  qovKeInitializeApc(apc.get(), thread, kernel_routine, rundown_routine, normal_routine,
                     processor_mode, normal_context);
}
QOV_EXPORT(KeInitializeApc);

uint32_t KeInsertQueueApc_entry(ppc_ptr_t apc, ppc_u32_t arg1, ppc_u32_t arg2,
                                ppc_u32_t priority_increment) {
  if (!apc) [[unlikely]] {
    QOV_LOG_ERROR(kLogKrnl, "[KeInsertQueueApc] no APC record given; nothing queued");
    return 0;
  }
  return qovKeInsertQueueApc(apc.get(), arg1, arg2, priority_increment, CallerContext()) ? 1 : 0;
}
QOV_EXPORT(KeInsertQueueApc);

uint32_t KeRemoveQueueApc_entry(ppc_ptr_t apc) {
  if (!apc) [[unlikely]] {
    QOV_LOG_ERROR(kLogKrnl, "[KeRemoveQueueApc] no APC record given; nothing removed");
    return 0;
  }
  PPCContext* ctx = CallerContext();
  return system::RemoveQueueApc(ctx->kernel_state->memory(), apc.guest_address(), ctx->r13.u32) ? 1
                                                                                                : 0;
}
QOV_EXPORT(KeRemoveQueueApc);

uint32_t KiApcNormalRoutineNop_entry() {
  return 0;
}
QOV_EXPORT(KiApcNormalRoutineNop);

namespace {

// XDPC (28 bytes, big-endian): +0 type 19 (16 bits), +2 and +3 zero, +4 the DPC queue's list
// entry, +12 routine, +16 context, +20 argument 1, +24 argument 2.
constexpr uint32_t kDpcTypeWord = 0x00130000;
constexpr uint32_t kDpcListEntryOffset = 4;
constexpr uint32_t kDpcRoutineOffset = 12;
constexpr uint32_t kDpcContextOffset = 16;
constexpr uint32_t kDpcArg1Offset = 20;
constexpr uint32_t kDpcArg2Offset = 24;

}  // namespace

void KeInitializeDpc_entry(ppc_ptr_t dpc, ppc_u32_t routine, ppc_u32_t context) {
  if (!dpc) [[unlikely]] {
    QOV_LOG_ERROR(kLogKrnl, "[KeInitializeDpc] no DPC record given; nothing done");
    return;
  }
  auto* p = static_cast<uint8_t*>(dpc.get());
  StoreBE32(p, kDpcTypeWord);
  StoreBE32(p + kDpcRoutineOffset, routine);
  StoreBE32(p + kDpcContextOffset, context);
}
QOV_EXPORT(KeInitializeDpc);

uint32_t KeInsertQueueDpc_entry(ppc_ptr_t dpc, ppc_u32_t arg1, ppc_u32_t arg2) {
  if (!dpc) [[unlikely]] {
    QOV_LOG_ERROR(kLogKrnl, "[KeInsertQueueDpc] no DPC record given; nothing queued");
    return 0;
  }
  const uint32_t entry = dpc.guest_address() + kDpcListEntryOffset;
  auto region = GlobalCriticalRegion::Acquire();
  system::util::GuestList& queue = CallingKernelState()->dpc_list();
  if (queue.IsQueued(entry))
    return 0;
  auto* p = static_cast<uint8_t*>(dpc.get());
  StoreBE32(p + kDpcArg1Offset, arg1);
  StoreBE32(p + kDpcArg2Offset, arg2);
  queue.Insert(entry);
  return 1;
}
QOV_EXPORT(KeInsertQueueDpc);

uint32_t KeRemoveQueueDpc_entry(ppc_ptr_t dpc) {
  if (!dpc) [[unlikely]] {
    QOV_LOG_ERROR(kLogKrnl, "[KeRemoveQueueDpc] no DPC record given; nothing removed");
    return 0;
  }
  const uint32_t entry = dpc.guest_address() + kDpcListEntryOffset;
  auto region = GlobalCriticalRegion::Acquire();
  system::util::GuestList& queue = CallingKernelState()->dpc_list();
  if (!queue.IsQueued(entry))
    return 0;
  queue.Remove(entry);
  return 1;
}
QOV_EXPORT(KeRemoveQueueDpc);

uint32_t KfRaiseIrql_entry(ppc_u8_t irql) {
  return ExchangeCallerIrql(irql);
}
QOV_EXPORT(KfRaiseIrql);

// ---- Stubs -------------------------------------------------------------------------------------

// Device queues, kernel queues and the rest that the title never relies on: each logs its call
// and changes nothing. (The mutant exports among them in the list are in
// xboxkrnl_threading_sync.cc.)
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, KeInsertByKeyDeviceQueue);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, KeInsertDeviceQueue);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, KeInsertHeadQueue);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, KeInsertQueue);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, KeRemoveByKeyDeviceQueue);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, KeRemoveDeviceQueue);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, KeRemoveEntryDeviceQueue);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, KeRemoveQueue);
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, KeSetEventBoostPriority);
// Not the same export as KiApcNormalRoutineNop above.
QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, KiApcNormalRoutineNop_);

// The plain stubs' place in the export list, where one implemented export (`I`, defined in
// xboxkrnl_threading_sync.cc) sits among them.
// clang-format off
#define QOV_THREADING_PLAIN_STUBS(X, I) \
  X(KeAlertResumeThread) \
  X(KeAlertThread) \
  X(KeBoostPriorityThread) \
  X(KeCancelTimer) \
  X(KeConnectInterrupt) \
  X(KeContextFromKframes) \
  X(KeContextToKframes) \
  X(KeDisconnectInterrupt) \
  X(KeFlushCacheRange) \
  X(KeFlushCurrentEntireTb) \
  X(KeFlushEntireTb) \
  X(KeFlushMultipleTb) \
  X(KeFlushUserModeCurrentTb) \
  X(KeFlushUserModeTb) \
  X(KeInitializeDeviceQueue) \
  X(KeInitializeInterrupt) \
  I(KeInitializeMutant) \
  X(KeInitializeQueue) \
  X(KeIpiGenericCall) \
  X(KeQueryBackgroundProcessors) \
  X(KeQueryInterruptTime) \
  X(KeRegisterDriverNotification) \
  X(KeRestoreFloatingPointState) \
  X(KeRestoreVectorUnitState) \
  X(KeRetireDpcList) \
  X(KeRundownQueue) \
  X(KeSaveFloatingPointState) \
  X(KeSaveVectorUnitState) \
  X(KeSetBackgroundProcessors) \
  X(KeSetPriorityClassThread) \
  X(KeSetPriorityThread) \
  X(KeSetTimer) \
  X(KeSetTimerEx) \
  X(KeStallExecutionProcessor) \
  X(KeSweepDcacheRange) \
  X(KeSweepIcacheRange) \
  X(KeTestAlertThread)
// clang-format on

// The plain stubs, from the list above (their records carry this line).
#define QOV_THREADING_STUB(name) QOV_STUB(name);
#define QOV_THREADING_NOT_A_STUB(name)
QOV_THREADING_PLAIN_STUBS(QOV_THREADING_STUB, QOV_THREADING_NOT_A_STUB)
#undef QOV_THREADING_NOT_A_STUB
#undef QOV_THREADING_STUB

QOV_THREADING_SYNC_EXPORTS(QOV_THREADING_DECLARE_EXPORT)
QOV_THREADING_DECLARE_EXPORT(KeInitializeMutant)
QOV_THREADING_DECLARE_EXPORT(KeReleaseMutant)
QOV_THREADING_LOCK_EXPORTS(QOV_THREADING_DECLARE_EXPORT)

#define QOV_THREADING_IMPORT(name) QOV_IMPORT(name),

// The unit's registrations, in the order of the kernel's threading export list.
QOV_EXPORT_UNIT(
    xboxkrnl_threading, "xboxkrnl.exe",
    // Device queues and other qualified stubs (the mutant release among them is implemented).
    QOV_IMPORT(KeInsertByKeyDeviceQueue), QOV_IMPORT(KeInsertDeviceQueue),
    QOV_IMPORT(KeInsertHeadQueue), QOV_IMPORT(KeInsertQueue), QOV_IMPORT(KeReleaseMutant),
    QOV_IMPORT(KeRemoveByKeyDeviceQueue), QOV_IMPORT(KeRemoveDeviceQueue),
    QOV_IMPORT(KeRemoveEntryDeviceQueue), QOV_IMPORT(KeRemoveQueue),
    QOV_IMPORT(KeSetEventBoostPriority), QOV_IMPORT(KiApcNormalRoutineNop_),
    // Guest threads.
    QOV_IMPORT(ExCreateThread), QOV_IMPORT(ExTerminateThread), QOV_IMPORT(NtResumeThread),
    QOV_IMPORT(KeResumeThread), QOV_IMPORT(NtSuspendThread), QOV_IMPORT(KeSuspendThread),
    QOV_IMPORT(KeSetCurrentStackPointers), QOV_IMPORT(KeSetAffinityThread),
    QOV_IMPORT(KeQueryBasePriorityThread), QOV_IMPORT(KeSetBasePriorityThread),
    QOV_IMPORT(KeSetDisableBoostThread), QOV_IMPORT(KeGetCurrentProcessType),
    QOV_IMPORT(KeSetCurrentProcessType), QOV_IMPORT(KeQueryPerformanceFrequency),
    QOV_IMPORT(KeDelayExecutionThread), QOV_IMPORT(NtYieldExecution), QOV_IMPORT(KeQuerySystemTime),
    // TLS slots.
    QOV_IMPORT(KeTlsAlloc), QOV_IMPORT(KeTlsFree), QOV_IMPORT(KeTlsGetValue),
    QOV_IMPORT(KeTlsSetValue),
    // Events, semaphores, mutants, timers and waits.
    QOV_THREADING_SYNC_EXPORTS(QOV_THREADING_IMPORT)
    // Spin locks, IRQL and critical regions.
    QOV_IMPORT(KfAcquireSpinLock),
    QOV_IMPORT(KfReleaseSpinLock), QOV_IMPORT(KeAcquireSpinLockAtRaisedIrql),
    QOV_IMPORT(KeTryToAcquireSpinLockAtRaisedIrql), QOV_IMPORT(KeReleaseSpinLockFromRaisedIrql),
    QOV_IMPORT(KeEnterCriticalRegion), QOV_IMPORT(KeLeaveCriticalRegion),
    QOV_IMPORT(KeRaiseIrqlToDpcLevel), QOV_IMPORT(KfLowerIrql),
    // APCs and DPCs.
    QOV_IMPORT(NtQueueApcThread), QOV_IMPORT(KeInitializeApc), QOV_IMPORT(KeInsertQueueApc),
    QOV_IMPORT(KeRemoveQueueApc), QOV_IMPORT(KiApcNormalRoutineNop), QOV_IMPORT(KeInitializeDpc),
    QOV_IMPORT(KeInsertQueueDpc), QOV_IMPORT(KeRemoveQueueDpc),
    // Read-write locks and interlocked lists.
    QOV_THREADING_LOCK_EXPORTS(QOV_THREADING_IMPORT)
    // Plain stubs.
    QOV_THREADING_PLAIN_STUBS(QOV_THREADING_IMPORT, QOV_THREADING_IMPORT)
    // The IRQL raise, last in the list.
    QOV_IMPORT(KfRaiseIrql));

#undef QOV_THREADING_IMPORT

}  // namespace qov::kernel::xboxkrnl
