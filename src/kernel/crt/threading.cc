// The guest fiber functions (see threading.h).
//
// Every body acts on the calling guest thread's own records: its context, the control region r13
// names and the thread block that region names at +0x100. None takes a lock of its own; the fiber
// map is guarded by the kernel state. A host fiber switch never crosses threads.

#include "kernel/crt/threading.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "core/fiber.h"
#include "core/logging.h"
#include "kernel/export_unit.h"
#include "system/base_heap.h"
#include "system/function_dispatcher.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/thread_state.h"
#include "system/xthread.h"

namespace qov::kernel::crt {

namespace {

using system::FiberInfo;
using system::XThread;

// Saved registers: where they lie in the context and in the record, and how many bytes.
struct SavedBlock {
  size_t context_offset;
  uint32_t record_offset;
  size_t size;
};
constexpr SavedBlock kSavedBlocks[] = {
    {offsetof(PPCContext, r14), kFiberGprOffset, 18 * sizeof(PPCRegister)},
    {offsetof(PPCContext, f) + 14 * sizeof(PPCFPRegister), kFiberFprOffset,
     18 * sizeof(PPCFPRegister)},
    {offsetof(PPCContext, v) + 14 * sizeof(PPCVRegister), kFiberVr14Offset,
     18 * sizeof(PPCVRegister)},
    {offsetof(PPCContext, v) + 64 * sizeof(PPCVRegister), kFiberVr64Offset,
     64 * sizeof(PPCVRegister)},
};
static_assert(offsetof(PPCContext, r31) - offsetof(PPCContext, r14) == 17 * sizeof(PPCRegister));
static_assert(kFiberGprOffset + 18 * 8 == kFiberFprOffset);
static_assert(kFiberFprOffset + 18 * 8 == kFiberVr14Offset);
static_assert(kFiberVr14Offset + 18 * 16 == kFiberVr64Offset);
static_assert(kFiberVr64Offset + 64 * 16 == kFiberSavedEnd);

// The calling guest thread and the records the bodies use.
struct Caller {
  XThread* thread = nullptr;
  system::KernelState* kernel_state = nullptr;
  memory::Memory* memory = nullptr;
  PPCContext* ctx = nullptr;
  uint8_t* base = nullptr;
  uint32_t pcr = 0;
  uint32_t kthread = 0;

  uint32_t Load32(uint32_t address) const { return PPCLoadU32(base, address); }
  void Store32(uint32_t address, uint32_t value) const { PPCStoreU32(base, address, value); }
  uint8_t* Host(uint32_t address) const { return PPCGuestToHost(base, address); }
  uint32_t current_fiber() const { return Load32(kthread + XThread::kFiberOffset); }
  void set_current_fiber(uint32_t fiber) const { Store32(kthread + XThread::kFiberOffset, fiber); }
};

bool GetCaller(Caller* out, const char* what) {
  XThread* thread = XThread::GetCurrentThread();
  runtime::ThreadState* state = thread ? thread->thread_state() : nullptr;
  if (!state || !state->context() || !thread->kernel_state()) {
    QOV_LOG_ERROR(kLogKrnl, "{}: not called on a guest thread", what);
    return false;
  }
  out->thread = thread;
  out->kernel_state = thread->kernel_state();
  out->memory = thread->memory();
  out->ctx = state->context();
  out->base = out->memory->virtual_membase();
  out->pcr = out->ctx->r13.u32;
  out->kthread = out->Load32(out->pcr + XThread::kPcrThreadOffset);
  return true;
}

memory::BaseHeap* StackHeap(memory::Memory* memory) {
  return memory->HeapForAddress(kFiberStackRangeLow);
}

// Takes the entry of `fiber` out of the map; false when there is none.
bool TakeFiberInfo(system::KernelState* kernel_state, uint32_t fiber, FiberInfo* out) {
  auto lock = GlobalCriticalRegion::Acquire();
  FiberInfo* info = kernel_state->LookupFiber(fiber);
  if (!info)
    return false;
  *out = std::move(*info);
  kernel_state->RemoveFiber(fiber);
  return true;
}

// Releases a created fiber taken out of the map: its guest stack, its start information and then
// its host fiber, which ends the guest thread with exit code 1 (and does not return) when it is
// the one running.
void ReleaseCreatedFiber(memory::Memory* memory, FiberInfo& info) {
  if (info.stack_base) {
    if (memory::BaseHeap* heap = StackHeap(memory))
      heap->Release(info.stack_base);
  }
  info.start_info.reset();
  delete info.fiber;
}

// Ends the thread's fiber state for its current fiber `fiber`: the record, its entry and the
// current-fiber word go first. Then the host side: the host fiber made from the thread is deleted
// (the thread is a plain thread again); a created fiber, which is the one running, is deleted
// last, which ends the guest thread with exit code 1 from its own stack and does not return.
void ReleaseCurrentFiber(const Caller& c, uint32_t fiber) {
  FiberInfo info;
  const bool found = TakeFiberInfo(c.kernel_state, fiber, &info);
  c.set_current_fiber(0);
  c.memory->SystemHeapFree(fiber);
  thread::Fiber* main = c.thread->main_fiber();
  if (!found || !info.fiber)
    return;
  if (info.converted_from_thread || info.fiber == main) {
    // Only the thread object's own fiber is deleted here; a record that names it is not enough
    // to free it while another path still can switch to it.
    if (info.fiber == main) {
      c.thread->ReleaseMainFiber();
    }
    return;
  }
  // The running created fiber: nothing refers to its stack block any more once it is gone.
  ReleaseCreatedFiber(c.memory, info);
}

void CopyToRecord(const PPCContext& ctx, uint8_t* record) {
  for (const SavedBlock& block : kSavedBlocks) {
    std::memcpy(record + block.record_offset,
                reinterpret_cast<const uint8_t*>(&ctx) + block.context_offset, block.size);
  }
}

void CopyFromRecord(const uint8_t* record, PPCContext& ctx) {
  for (const SavedBlock& block : kSavedBlocks) {
    std::memcpy(reinterpret_cast<uint8_t*>(&ctx) + block.context_offset,
                record + block.record_offset, block.size);
  }
}

}  // namespace

void FiberEntryPoint(void* parameter) {
  auto* start = static_cast<FiberStartInfo*>(parameter);
  // Read before the start function runs: the entry that owns `start` may be gone when it returns.
  PPCFunc* function = start->start_function;
  const uint32_t guest_fiber = start->guest_fiber;
  {
    XThread* thread = XThread::GetCurrentThread();
    PPCContext& ctx = *thread->thread_state()->context();
    uint8_t* base = thread->memory()->virtual_membase();
    ctx.r3.u64 = PPCLoadU32(base, guest_fiber + kFiberParameterOffset);
    function(ctx, base);
  }
  // The thread object, read again: the start function may have switched away and back.
  if (XThread* thread = XThread::GetCurrentThread()) {
    if (thread::Fiber* main = thread->main_fiber())
      main->SwitchTo();
  }
  QOV_LOG_WARN(kLogKrnl,
               "FiberEntryPoint: fiber function returned with no main fiber - terminating");
  FlushLogs();
  std::fprintf(stderr,
               "FiberEntryPoint: fiber function returned with no main fiber - terminating\n");
  std::fflush(stderr);
  std::_Exit(1);
}

uint32_t ConvertThreadToFiber_entry(ppc_u32_t parameter) {
  Caller c;
  if (!GetCaller(&c, "ConvertThreadToFiber"))
    return 0;
  if (c.current_fiber() != 0) {
    c.thread->set_last_error(kErrorAlreadyFiber);
    return 0;
  }
  const uint32_t fiber = c.memory->SystemHeapAlloc(kFiberRecordSize, kFiberRecordAlignment, 1);
  if (!fiber) {
    c.thread->set_last_error(kErrorNotEnoughMemory);
    return 0;
  }
  // The thread's own stack, described as the thread block holds it now.
  c.Store32(fiber + kFiberParameterOffset, parameter.value());
  c.Store32(fiber + kFiberStackWordOffset, c.Load32(c.kthread + XThread::kStackWordOffset));
  c.Store32(fiber + kFiberStackBaseOffset, c.Load32(c.kthread + XThread::kStackBaseOffset));
  c.Store32(fiber + kFiberStackLimitOffset, c.Load32(c.kthread + XThread::kStackLimitOffset));
  PPCStoreU64(c.base, fiber + kFiberStackPointerOffset, c.ctx->r1.u64);
  c.set_current_fiber(fiber);
  if (!c.thread->main_fiber())
    c.thread->set_main_fiber(thread::Fiber::CreateFromThread().release());
  c.kernel_state->AddFiber(fiber, FiberInfo{c.thread->main_fiber(), 0, true, nullptr});
  QOV_LOG_DEBUG(kLogKrnl, "ConvertThreadToFiber: fiber={:#010x} param={:#010x}", fiber,
                parameter.value());
  return fiber;
}

uint32_t ConvertFiberToThread_entry() {
  Caller c;
  if (!GetCaller(&c, "ConvertFiberToThread"))
    return 0;
  const uint32_t fiber = c.current_fiber();
  if (fiber == 0) {
    c.thread->set_last_error(kErrorAlreadyThread);
    return 0;
  }
  ReleaseCurrentFiber(c, fiber);
  QOV_LOG_DEBUG(kLogKrnl, "ConvertFiberToThread: success");
  return 1;
}

uint32_t CreateFiber_entry(ppc_u32_t stack_size, ppc_u32_t start_address, ppc_u32_t parameter) {
  Caller c;
  if (!GetCaller(&c, "CreateFiber"))
    return 0;
  // Whole pages, at least 16 KiB; 0 takes 64 KiB. Sizes beyond the stack range fail below.
  uint64_t size = stack_size.value() == 0
                      ? kFiberDefaultStackSize
                      : (uint64_t{stack_size.value()} + 0xFFF) & ~uint64_t{0xFFF};
  if (size < kFiberMinimumStackSize)
    size = kFiberMinimumStackSize;

  // The start function first, so a fiber that could only run a missing function is never made.
  PPCFunc* function = c.kernel_state->function_dispatcher()->LookupFunction(start_address.value());
  if (!function) {
    QOV_LOG_WARN(kLogKrnl, "CreateFiber: no function at start address {:#010x}",
                 start_address.value());
    c.thread->set_last_error(kErrorInvalidParameter);
    return 0;
  }

  memory::BaseHeap* heap = StackHeap(c.memory);
  uint32_t stack = 0;
  const uint32_t alignment = (size % 0x10000) == 0 ? 0x10000 : 0x1000;
  if (!heap || size > kFiberStackRangeHigh - kFiberStackRangeLow ||
      !heap->AllocRange(kFiberStackRangeLow, kFiberStackRangeHigh, static_cast<uint32_t>(size),
                        alignment, 3, 3, false, &stack) ||
      stack == 0) {
    c.thread->set_last_error(kErrorNotEnoughMemory);
    return 0;
  }
  const uint32_t top = stack + static_cast<uint32_t>(size);
  std::memset(c.Host(top - kFiberInitialFrameSize), 0, kFiberInitialFrameSize);

  const uint32_t fiber = c.memory->SystemHeapAlloc(kFiberRecordSize, kFiberRecordAlignment, 1);
  if (!fiber) {
    heap->Release(stack);
    c.thread->set_last_error(kErrorNotEnoughMemory);
    return 0;
  }
  c.Store32(fiber + kFiberParameterOffset, parameter.value());
  c.Store32(fiber + kFiberStackWordOffset, top);
  c.Store32(fiber + kFiberStackBaseOffset, top);
  c.Store32(fiber + kFiberStackLimitOffset, stack);
  PPCStoreU64(c.base, fiber + kFiberStackPointerOffset, top - kFiberInitialFrameSize);

  auto start = std::make_shared<FiberStartInfo>(FiberStartInfo{function, fiber, c.kernel_state});
  std::unique_ptr<thread::Fiber> host = thread::Fiber::Create(
      std::max<size_t>(size, kFiberMinimumHostStackSize), &FiberEntryPoint, start.get());
  // Without a host fiber the record is still handed out; a switch to it is refused.
  if (!host)
    start.reset();
  c.kernel_state->AddFiber(fiber, FiberInfo{host.release(), stack, false, std::move(start)});
  QOV_LOG_DEBUG(kLogKrnl, "CreateFiber: fiber={:#010x} start={:#010x} stack={:#x} param={:#010x}",
                fiber, start_address.value(), size, parameter.value());
  return fiber;
}

void DeleteFiber_entry(ppc_u32_t fiber_arg) {
  Caller c;
  if (!GetCaller(&c, "DeleteFiber"))
    return;
  const uint32_t fiber = fiber_arg.value();
  const uint32_t current = c.current_fiber();
  // The running fiber: only a real one (a thread that is no fiber has current fiber 0).
  if (current != 0 && fiber == current) {
    QOV_LOG_DEBUG(kLogKrnl, "DeleteFiber: self-delete fiber={:#010x}", fiber);
    ReleaseCurrentFiber(c, fiber);
    c.thread->Exit(1);
    return;
  }
  QOV_LOG_DEBUG(kLogKrnl, "DeleteFiber: fiber={:#010x}", fiber);
  FiberInfo info;
  if (!TakeFiberInfo(c.kernel_state, fiber, &info)) {
    // Not a fiber (never one, or deleted already): whatever lies there now is not ours to free.
    if (fiber != 0)
      QOV_LOG_WARN(kLogKrnl, "DeleteFiber: {:#010x} is no fiber; nothing freed", fiber);
    return;
  }
  if (!info.converted_from_thread)
    ReleaseCreatedFiber(c.memory, info);
  // A converted thread's record: its host fiber stays with the thread object, which can still
  // return to it (a created fiber whose function returns) and deletes it when the thread ends.
  c.memory->SystemHeapFree(fiber);
}

void SwitchToFiber_entry(ppc_u32_t fiber_arg) {
  Caller c;
  if (!GetCaller(&c, "SwitchToFiber"))
    return;
  const uint32_t target = fiber_arg.value();
  thread::Fiber* host = nullptr;
  std::unique_ptr<thread::Fiber> finished;
  bool current_known = false;
  const uint32_t current = c.current_fiber();
  {
    auto lock = GlobalCriticalRegion::Acquire();
    if (FiberInfo* info = c.kernel_state->LookupFiber(target)) {
      // A created fiber whose thread ended while running it can never be resumed: it loses its
      // host fiber before any guest state is touched, so this and every later switch to it is
      // refused below. The entry keeps the record and the stack for qovcrt_DeleteFiber.
      if (info->fiber && !info->converted_from_thread && !info->fiber->can_resume()) {
        finished.reset(std::exchange(info->fiber, nullptr));
        info->start_info.reset();
      }
      host = info->fiber;
    }
    current_known = current != 0 && c.kernel_state->LookupFiber(current) != nullptr;
  }
  finished.reset();
  // A thread that never made itself a fiber has nothing to come back to.
  if (!host || !c.thread->main_fiber()) {
    QOV_LOG_WARN(kLogKrnl, "SwitchToFiber: no valid fiber for {:#010x}, skipping", target);
    return;
  }
  PPCContext& ctx = *c.ctx;
  // The running fiber's state goes into its record (only a record that is still a fiber's).
  if (current_known) {
    uint8_t* record = c.Host(current);
    CopyToRecord(ctx, record);
    PPCStoreU64(c.base, current + kFiberStackPointerOffset, ctx.r1.u64);
  }
  c.set_current_fiber(target);
  const uint8_t* record = c.Host(target);
  CopyFromRecord(record, ctx);
  ctx.r1.u64 = static_cast<uint32_t>(PPCLoadU64(c.base, target + kFiberStackPointerOffset));
  const uint32_t stack_word = c.Load32(target + kFiberStackWordOffset);
  const uint32_t stack_base = c.Load32(target + kFiberStackBaseOffset);
  const uint32_t stack_limit = c.Load32(target + kFiberStackLimitOffset);
  c.Store32(c.kthread + XThread::kStackWordOffset, stack_word);
  c.Store32(c.kthread + XThread::kStackBaseOffset, stack_base);
  c.Store32(c.pcr + XThread::kPcrStackBaseOffset, stack_base);
  c.Store32(c.kthread + XThread::kStackLimitOffset, stack_limit);
  c.Store32(c.pcr + XThread::kPcrStackLimitOffset, stack_limit);
  // Returns when some fiber switches back to the one that was running.
  host->SwitchTo();
}

#define QOVCRT_FIBER_TRAMPOLINE(name) QOV_TRAMPOLINE(qovcrt_##name, name##_entry, "qovcrt_" #name)
QOVCRT_FIBER_REPLACEMENTS(QOVCRT_FIBER_TRAMPOLINE)
#undef QOVCRT_FIBER_TRAMPOLINE

}  // namespace qov::kernel::crt
