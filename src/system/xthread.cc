#include "system/xthread.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "core/clock.h"
#include "core/cvar.h"
#include "core/fiber.h"
#include "core/freeze_logger.h"
#include "core/logging.h"
#include "core/threading.h"
#include "qov/ppc/critical_region.h"
#include "system/function_dispatcher.h"
#include "system/guest_apc.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/thread_state.h"

QOV_DEFINE_BOOL(ignore_thread_affinities, true, "Ignores game-specified thread affinities",
                "Kernel");
QOV_DEFINE_BOOL(ignore_thread_priorities, true, "Ignores game-specified thread priorities",
                "Kernel");

namespace qov::system {

namespace {

std::atomic<uint32_t> g_next_thread_id{1};
std::atomic<uint32_t> g_next_cpu{0};
constexpr uint32_t kGuestProcessorCount = 6;

uint32_t NextRoundRobinCpu() {
  return g_next_cpu.fetch_add(1) % kGuestProcessorCount;
}

// Whether the process's own CPU set (as the host gave it to the process, read once: guest
// threads pinned later do not shrink it) holds processor `cpu`.
bool ProcessMayRunOn(uint32_t cpu) {
  static const cpu_set_t allowed = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(getpid(), sizeof(set), &set) != 0) {
      for (int i = 0; i < CPU_SETSIZE; ++i)
        CPU_SET(i, &set);
    }
    return set;
  }();
  return cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed);
}

// Reads one big-endian guest word, or answers false for a page that is not mapped readable. The
// walker runs in a signal handler on the walked thread, which may hold any heap's lock, so it
// asks no heap: the read itself cannot fault.
bool ReadGuestWord(memory::Memory* mem, uint32_t address, uint32_t* value) {
  uint8_t bytes[4];
  if (!diagnostics::freeze_logger::ReadMemoryNoFault(bytes, mem->GuestToHost(address), 4))
    return false;
  *value = LoadBE32(bytes);
  return true;
}

}  // namespace

uint32_t WalkGuestStack(const PPCContext* context, uint32_t* words, uint32_t capacity) {
  if (!context || !words || capacity == 0 || !context->kernel_state)
    return 0;
  memory::Memory* mem = context->kernel_state->memory();
  uint32_t count = 0;
  words[count++] = context->lr.u32;
  auto in_stack_range = [](uint32_t a) {
    return a >= XThread::kStackLow && a <= XThread::kStackHigh;
  };
  constexpr uint32_t kMaxFrames = 32;
  constexpr uint32_t kMaxFrameSize = 1024 * 1024;
  uint32_t sp = context->r1.u32;
  for (uint32_t frame = 0; frame < kMaxFrames && count < capacity; ++frame) {
    uint32_t next = 0;
    if (!in_stack_range(sp) || !ReadGuestWord(mem, sp, &next))
      break;
    if (!in_stack_range(next) || next <= sp || next - sp > kMaxFrameSize)
      break;
    uint32_t return_address = 0;
    if (!ReadGuestWord(mem, next - 8, &return_address))
      break;
    if (return_address)
      words[count++] = return_address;
    sp = next;
  }
  // The registers compiled code keeps its object pointers in, and the first words of r29's object.
  constexpr uint32_t kRegisterBlockWords = 9;
  if (capacity - count >= kRegisterBlockWords) {
    const uint32_t r29 = context->r29.u32;
    words[count++] = 0xD3D00000;
    words[count++] = r29;
    words[count++] = context->r30.u32;
    words[count++] = context->r31.u32;
    for (uint32_t i = 0; i < 5; ++i) {
      const uint32_t address = r29 + i * 4;
      uint32_t word = 0;
      if (r29 == 0 || !ReadGuestWord(mem, address, &word))
        word = 0;
      words[count++] = word;
    }
  }
  return count;
}

XThread::XThread(KernelState* kernel_state, uint32_t stack_size, uint32_t xapi_thread_startup,
                 uint32_t start_address, uint32_t start_context, uint32_t creation_flags,
                 bool guest_thread, bool main_thread, uint32_t process)
    : XObject(kernel_state, kObjectType),
      stack_size_(std::max(stack_size, kMinimumStackSize)),
      xapi_thread_startup_(xapi_thread_startup),
      start_address_(start_address),
      start_context_(start_context),
      creation_flags_(creation_flags),
      guest_thread_(guest_thread),
      main_thread_(main_thread),
      process_(process ? process : kernel_state->GetTitleProcess()) {
  thread_id_ = g_next_thread_id.fetch_add(1);
  kernel_state->RegisterThread(this);
}

XThread::~XThread() {
  // The last reference goes either after the host thread ended or at the very end of the host
  // thread itself, so nothing below is still in use.
  owned_thread_.reset();
  thread_ = nullptr;
  if (thread_state_) {
    runtime::ThreadState::Unbind(thread_state_);
    delete thread_state_;
    thread_state_ = nullptr;
  }
  FreeGuestRecords();
  // Last: while the thread is in the map, the kernel state's teardown waits for it (see
  // KernelState::WaitForDyingThreads), so the guest memory above was still there.
  kernel_state_->UnregisterThread(this);
}

uint64_t XThread::SteadyMillis() {
  return Clock::QueryHostTickCount() * 1000 / Clock::QueryHostTickFrequency();
}

uint32_t XThread::GetCurrentThreadHandle() {
  XThread* current = GetCurrentThread();
  return current ? current->handle() : 0;
}

uint32_t XThread::GetCurrentThreadId() {
  XThread* current = GetCurrentThread();
  return current ? current->thread_id() : 0;
}

bool XThread::IsInThread(XThread* other) {
  return other && GetCurrentThread() == other;
}

uint32_t XThread::LockOwnerPcr() const {
  XThread* caller = GetCurrentThread();
  return caller && caller->pcr_ptr() ? caller->pcr_ptr() : pcr_address_;
}

uint8_t* XThread::kthread_host() const {
  return guest_object() ? memory()->GuestToHost(guest_object()) : nullptr;
}
uint8_t* XThread::pcr_host() const {
  return pcr_address_ ? memory()->GuestToHost(pcr_address_) : nullptr;
}

X_STATUS XThread::AllocateGuestRecords() {
  memory::Memory* mem = memory();
  memory::BaseHeap* heap = mem->HeapForAddress(kStackLow);
  const uint64_t page = heap->page_size();

  // Sizes first, in 64 bits (a stack size near 4 GiB or a TLS slot count from an image header
  // must not wrap), so that a size that cannot be had allocates nothing.
  const uint64_t size = (uint64_t{stack_size_} + page - 1) / page * page;
  const uint64_t total = size + 2 * page;
  if (total > uint64_t{kStackHigh} - kStackLow + 1) {
    QOV_LOG_ERROR(kLogKrnl, "Unable to allocate thread stack ({:08X} bytes)", total);
    return X_STATUS_NO_MEMORY;
  }
  const TitleImageInfo& image = kernel_state_->title_image();
  // The title's slot bitmap frees the header's count rounded up to a multiple of 4, so the slot
  // area holds that many: every slot KeTlsAlloc hands out is one the thread has (translated code
  // indexes the area directly).
  uint64_t slot_count = (uint64_t{image.tls_slot_count} + 3) & ~uint64_t{3};
  uint32_t data_size = image.tls_data_size;
  if (slot_count == 0) {
    slot_count = kDefaultTlsSlotCount;
    data_size = 0;
  }
  const uint64_t tls_total = slot_count * 4 + data_size;
  if (tls_total > 0xFFFFFFFFu) {
    QOV_LOG_ERROR(kLogKrnl, "Unable to allocate thread local storage block ({:X} bytes)",
                  tls_total);
    return X_STATUS_NO_MEMORY;
  }

  uint32_t kthread = mem->SystemHeapAlloc(kKThreadSize);
  if (!kthread) {
    QOV_LOG_ERROR(kLogKrnl, "Unable to allocate thread object");
    return X_STATUS_NO_MEMORY;
  }
  set_guest_object(kthread, true);

  // Stack: whole pages between two guard pages, allocated without access (host pages included)
  // and never made accessible, so that an overflow faults: a guard page whose allocation allowed
  // the access would be taken for one whose protection went stale, and repaired.
  uint32_t address = 0;
  if (!heap->AllocRange(kStackLow, kStackHigh, uint32_t(total), uint32_t(page),
                        memory::kGuestAllocReserve | memory::kGuestAllocCommit, 0, false,
                        &address)) {
    QOV_LOG_ERROR(kLogKrnl, "Unable to allocate thread stack ({:08X} bytes)", total);
    return X_STATUS_NO_MEMORY;
  }
  stack_alloc_base_ = address;
  stack_alloc_size_ = uint32_t(total);
  stack_limit_ = address + uint32_t(page);
  stack_base_ = stack_limit_ + uint32_t(size);
  if (!heap->AllocFixed(stack_limit_, uint32_t(size), uint32_t(page), memory::kGuestAllocCommit,
                        memory::kGuestProtectRead | memory::kGuestProtectWrite)) {
    QOV_LOG_ERROR(kLogKrnl, "Unable to allocate thread stack ({:08X} bytes)", total);
    FreeGuestRecords();
    return X_STATUS_NO_MEMORY;
  }
  mem->Fill(stack_limit_, uint32_t(size), kStackFill);

  // TLS block: the slot area, then the data area that starts as a copy of the image's raw data.
  tls_slot_count_ = static_cast<uint32_t>(slot_count);
  tls_block_address_ = mem->SystemHeapAlloc(uint32_t(tls_total));
  if (!tls_block_address_) {
    QOV_LOG_ERROR(kLogKrnl, "Unable to allocate thread local storage block ({:X} bytes)",
                  tls_total);
    FreeGuestRecords();
    return X_STATUS_NO_MEMORY;
  }
  tls_slots_address_ = tls_block_address_;
  tls_slots_host_ = mem->GuestToHost(tls_slots_address_);
  if (data_size && image.tls_raw_data_address) {
    mem->Copy(tls_block_address_ + tls_slot_count_ * 4, image.tls_raw_data_address,
              std::min(image.tls_raw_data_size, data_size));
  }

  pcr_address_ = mem->SystemHeapAlloc(kPcrSize);
  if (!pcr_address_) {
    QOV_LOG_ERROR(kLogKrnl, "Unable to allocate thread control region");
    FreeGuestRecords();
    return X_STATUS_NO_MEMORY;
  }
  return X_STATUS_SUCCESS;
}

void XThread::FreeGuestRecords() {
  memory::Memory* mem = memory();
  if (!mem)
    return;
  if (pcr_address_)
    mem->SystemHeapFree(pcr_address_);
  if (tls_block_address_)
    mem->SystemHeapFree(tls_block_address_);
  if (stack_alloc_base_)
    mem->HeapForAddress(stack_alloc_base_)->Release(stack_alloc_base_);
  pcr_address_ = tls_block_address_ = tls_slots_address_ = stack_alloc_base_ = 0;
  tls_slots_host_ = nullptr;
  tls_slot_count_ = 0;
}

void XThread::InitializeGuestRecords() {
  memory::Memory* mem = memory();
  uint8_t* kt = kthread_host();
  uint8_t* pcr = pcr_host();
  const uint8_t process_type = mem->GuestToHost(process_)[KernelState::kProcessTypeOffset];

  kt[0] = 6;  // dispatcher header type: thread
  StoreBE32(kt + kStackBaseOffset, stack_base_);
  StoreBE32(kt + kStackLimitOffset, stack_limit_);
  StoreBE32(kt + kTlsAddressOffset, tls_slots_address_);
  kt[kPriorityOffset] = 0;
  kt[kProcessTypeOffset] = process_type;
  kt[kCurrentProcessTypeOffset] = process_type;
  InitializeGuestListHead(mem, guest_object() + kKernelApcListOffset);
  InitializeGuestListHead(mem, guest_object() + kUserApcListOffset);
  StoreBE32(kt + kProcessOffset, process_);
  kt[kApcAcceptedOffset] = 1;
  StoreBE32(kt + kApcLockOffset, 0);
  int32_t zero = 0;
  std::memcpy(kt + kApcDisableOffset, &zero, 4);
  kt[kSuspendCountOffset] = (creation_flags_ & kCreateSuspended) ? 1 : 0;
  kt[kTerminatedOffset] = 0;
  StoreBE32(kt + kStackWordOffset, stack_base_);
  StoreBE32(kt + kCreationFlagsOffset, creation_flags_);

  StoreBE32(pcr + kPcrTlsOffset, tls_block_address_ + tls_slot_count_ * 4);
  pcr[kPcrProcessTypeOffset] = process_type;
  pcr[kPcrIrqlOffset] = 0;
  StoreBE32(pcr + kPcrStackBaseOffset, stack_base_);
  StoreBE32(pcr + kPcrStackLimitOffset, stack_limit_);
  StoreBE32(pcr + kPcrThreadOffset, guest_object());
  StoreBE32(pcr + kPcrProcessTypeSwitchOffset, 0);
  // Thread pointers from the guest find the object through the block's header.
  SetNativePointer(kt, guest_object());
}

X_STATUS XThread::PrepareGuestContext(const char* what) {
  if (!process_ || !kernel_state_->process_info_block_address()) {
    // The title has ended: its process block is gone.
    QOV_LOG_ERROR(kLogKrnl, "Unable to {} a thread: the title process has ended", what);
    return X_STATUS_UNSUCCESSFUL;
  }
  if (X_STATUS status = AllocateGuestRecords(); XFailed(status))
    return status;
  if (thread_state_) {
    runtime::ThreadState::Unbind(thread_state_);
    delete thread_state_;
  }
  thread_state_ = new runtime::ThreadState(thread_id_, stack_base_, pcr_address_, memory());
  thread_state_->context()->kernel_state = kernel_state_;
  InitializeGuestRecords();
  return X_STATUS_SUCCESS;
}

X_STATUS XThread::Create() {
  if (thread_)
    return X_STATUS_UNSUCCESSFUL;
  if (X_STATUS status = PrepareGuestContext("create"); XFailed(status))
    return status;

  thread::Thread::CreationParameters params;
  params.stack_size = kHostStackSize;
  params.create_suspended = true;
  {
    std::lock_guard lock(thread_lock_);
    params.name = thread_name_;
  }
  // The host thread keeps the object alive until it ends.
  std::unique_ptr<thread::Thread> created = thread::Thread::Create(
      std::move(params), [self = retain_object(this)]() { self->RunOnHostThread(); });
  {
    // The title's end reads these fields of every thread in the map under the region, while
    // a thread may be creating another.
    auto region = GlobalCriticalRegion::Acquire();
    owned_thread_ = std::move(created);
    thread_ = owned_thread_.get();
  }
  if (!thread_) {
    QOV_LOG_ERROR(kLogKrnl, "Unable to create host thread for guest thread {:08X}", handle());
    return X_STATUS_NO_MEMORY;
  }
  {
    std::lock_guard lock(thread_lock_);
    if (thread_name_.empty()) {
      thread_->SetName(fmt::format("XThread{:04X}", thread_->ThreadId()));
    }
  }
  // Applied whatever ignore_thread_priorities says; 0x20 wins over 0x40.
  if (creation_flags_ & kCreatePriorityAboveNormal)
    thread_->SetPriority(1);
  else if (creation_flags_ & kCreatePriorityNormal)
    thread_->SetPriority(0);
  const uint8_t cpu_mask = static_cast<uint8_t>(creation_flags_ >> 24);
  SetActiveCpu(cpu_mask ? static_cast<uint8_t>(31 - __builtin_clz(cpu_mask))
                        : static_cast<uint8_t>(NextRoundRobinCpu()));
  if (!(creation_flags_ & kCreateSuspended))
    thread_->Resume();
  return X_STATUS_SUCCESS;
}

X_STATUS XThread::AdoptCurrentThread() {
  if (thread_ || GetCurrentThread())
    return X_STATUS_UNSUCCESSFUL;
  if (X_STATUS status = PrepareGuestContext("adopt"); XFailed(status))
    return status;
  thread_ = thread::Thread::GetCurrentThread();
  start_state_.store(kStarted);
  current_thread_ = this;
  runtime::ThreadState::Bind(thread_state_);
  running_.store(true);
  return X_STATUS_SUCCESS;
}

void XThread::ReleaseAdoptedThread() {
  if (!IsInThread())
    return;
  FinishExit(0);
  ReleaseMainFiber();
  ReleaseGuestRegionHeld();
  running_.store(false);
  runtime::ThreadState::Unbind(thread_state_);
  current_thread_ = nullptr;
}

void XThread::RunOnHostThread() {
  int expected = kNotStarted;
  if (!start_state_.compare_exchange_strong(expected, kStarted))
    return;  // ended before it ever ran: the exit steps have run already
  current_thread_ = this;
  runtime::ThreadState::Bind(thread_state_);
  running_.store(true);
  {
    std::string name = thread_name();
    diagnostics::freeze_logger::RegisterThread(thread_id_, name.empty() ? "XThread" : name);
    diagnostics::freeze_logger::SetCurrentThreadGuestContext(thread_state_->context());
    static std::once_flag walker_once;
    std::call_once(walker_once,
                   [] { diagnostics::freeze_logger::SetGuestStackWalker(&WalkGuestStack); });
  }
  auto leave = [this] {
    thread::DeferTermination defer;
    ReleaseMainFiber();
    diagnostics::freeze_logger::UnregisterThread();
    ReleaseGuestRegionHeld();
    running_.store(false);
    runtime::ThreadState::Unbind(thread_state_);
    current_thread_ = nullptr;
  };
  try {
    Execute();
    FinishExit(0);
  } catch (const thread::ThreadExit& exit) {
    FinishExit(exit.exit_code);
    leave();
    throw;
  }
  leave();
}

void XThread::ReleaseMainFiber() {
  if (!main_fiber_)
    return;
  // Any guest fiber record still naming it goes first, so no switch can reach the freed object.
  kernel_state_->RemoveFibersOf(main_fiber_);
  // A fiber made from the thread turns the calling thread (this one) back into a plain thread.
  delete main_fiber_;
  main_fiber_ = nullptr;
}

void XThread::Execute() {
  PPCContext& ctx = *thread_state_->context();
  runtime::EnterGuestFpMode(ctx);
  // APCs queued while the thread waited to start (created suspended, say) run first.
  DeliverAPCs();
  uint32_t address;
  if (xapi_thread_startup_) {
    address = xapi_thread_startup_;
    ctx.r3.u64 = start_address_;
    ctx.r4.u64 = start_context_;
  } else {
    address = start_address_;
    ctx.r3.u64 = start_context_;
  }
  int exit_code = 0;
  PPCFunc* function = kernel_state_->function_dispatcher()->LookupFunction(address);
  if (!function) {
    QOV_LOG_ERROR(kLogSys, "XThread::Execute - No function registered at {:08X}", address);
  } else {
    function(ctx, memory()->virtual_membase());
    // A plain start routine's r3 is the exit code; an XAPI start-up routine's r3 is not one.
    if (!xapi_thread_startup_)
      exit_code = static_cast<int>(ctx.r3.u32);
  }
  Exit(exit_code);
}

void XThread::Exit(int exit_code) {
  if (!IsInThread()) {
    // Only the thread itself can end this way; from another thread it would end the caller.
    QOV_LOG_ERROR(kLogKrnl, "XThread::Exit of thread {:08X} called from another thread; refused",
                  handle());
    return;
  }
  FinishExit(exit_code);
  // Unwinds to the thread's entry (or to whoever made an adopted thread a guest thread).
  throw thread::ThreadExit{exit_code};
}

void XThread::FinishExit(int exit_code) {
  if (exited_.exchange(true))
    return;
  // These steps wait on spin locks and the region; a pending termination must not cut them short.
  thread::DeferTermination defer;
  if (uint8_t* kt = kthread_host()) {
    // Under the APC lock, which an insert holds while it checks the flag: no record is queued
    // after the rundown.
    memory::Memory* mem = memory();
    const uint32_t lock = guest_object() + kApcLockOffset;
    const uint32_t caller_pcr = LockOwnerPcr();
    const uint8_t irql = AcquireGuestSpinLock(mem, lock, caller_pcr);
    __atomic_store_n(kt + kTerminatedOffset, uint8_t{1}, __ATOMIC_RELEASE);
    ReleaseGuestSpinLock(mem, lock, caller_pcr, irql);
    RundownAPCs();
    StoreBE32(kt + kExitStatusOffset, static_cast<uint32_t>(exit_code));
  }
  running_.store(false);
  // Only the thread's own reference: the object stays signalled behind any handle reference the
  // guest still holds, and that handle keeps naming it until the guest closes it.
  if (!handle_released_.exchange(true))
    ReleaseHandle();
}

// A thread that ends while inside guest critical sections (translated code takes the region's
// mutex directly, so no destructor releases it) would block every other thread for good. By the
// time this runs every host-side scope of the thread has unwound, so any ownership left is the
// guest's own.
void XThread::ReleaseGuestRegionHeld() {
  RegionMutex& region = GlobalCriticalRegion::Mutex();
  uint32_t released = 0;
  while (region.HeldByCurrentThread()) {
    GlobalCriticalRegion::GuestDepth.fetch_sub(1, std::memory_order_seq_cst);
    region.unlock();
    ++released;
  }
  if (released) {
    QOV_LOG_WARN(kLogKrnl, "Thread {:08X} ended inside {} guest critical section(s); released",
                 handle(), released);
  }
}

X_STATUS XThread::Terminate(int exit_code) {
  if (IsInThread())
    Exit(exit_code);
  // The exit status is stored by the exit steps alone (here for a thread that never ran, on the
  // thread itself otherwise): a thread that already ended keeps its own.
  int expected = kNotStarted;
  if (thread_ && owned_thread_ && start_state_.compare_exchange_strong(expected, kEndedEarly)) {
    // Never ran (created suspended): it will not run now, so its exit steps run here.
    FinishExit(exit_code);
  }
  if (thread_)
    thread_->Terminate(exit_code);
  if (!handle_released_.exchange(true))
    ReleaseHandle();
  return X_STATUS_SUCCESS;
}

namespace {
// Steps the X_KTHREAD suspend count by `delta` unless it stands at `limit` (so it never wraps);
// answers whether it moved, and the count before in `previous`.
bool StepSuspendCount(uint8_t* count, int delta, uint8_t limit, uint8_t* previous) {
  uint8_t current = __atomic_load_n(count, __ATOMIC_ACQUIRE);
  do {
    if (current == limit) {
      *previous = current;
      return false;
    }
  } while (!__atomic_compare_exchange_n(count, &current, uint8_t(current + delta), false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  *previous = current;
  return true;
}

// Takes back a step the host refused, so the guest count keeps matching the host's. Relative, not
// a store of the old value: another suspender may have stepped the count meanwhile.
void UndoSuspendStep(uint8_t* count, int delta) {
  __atomic_fetch_sub(count, uint8_t(delta), __ATOMIC_ACQ_REL);
}
}  // namespace

X_STATUS XThread::Resume(uint32_t* out_previous_suspend_count) {
  uint8_t* kt = kthread_host();
  if (!kt || !thread_)
    return X_STATUS_UNSUCCESSFUL;
  uint8_t previous = 0;
  // One resume too many: the count stays at 0 instead of wrapping to 255.
  const bool moved = StepSuspendCount(kt + kSuspendCountOffset, -1, 0, &previous);
  if (out_previous_suspend_count)
    *out_previous_suspend_count = previous;
  if (!moved)
    return X_STATUS_SUCCESS;
  if (thread_->Resume())
    return X_STATUS_SUCCESS;
  UndoSuspendStep(kt + kSuspendCountOffset, -1);
  return X_STATUS_UNSUCCESSFUL;
}

X_STATUS XThread::Suspend(uint32_t* out_previous_suspend_count) {
  uint8_t* kt = kthread_host();
  if (!kt || !thread_)
    return X_STATUS_UNSUCCESSFUL;
  uint8_t previous = 0;
  const bool moved = StepSuspendCount(kt + kSuspendCountOffset, +1, 0xFF, &previous);
  if (out_previous_suspend_count)
    *out_previous_suspend_count = previous;
  if (!moved)
    return X_STATUS_SUCCESS;
  if (thread_->Suspend())
    return X_STATUS_SUCCESS;
  UndoSuspendStep(kt + kSuspendCountOffset, +1);
  return X_STATUS_UNSUCCESSFUL;
}

uint8_t XThread::suspend_count() const {
  uint8_t* kt = kthread_host();
  return kt ? __atomic_load_n(kt + kSuspendCountOffset, __ATOMIC_ACQUIRE) : 0;
}

X_STATUS XThread::Delay(uint32_t processor_mode, uint32_t alertable, int64_t interval) {
  // A zero or positive (absolute) interval only yields. A relative one is taken as the waits take
  // it: its magnitude unsigned (INT64_MIN has no positive counterpart), saturated at 2^32 ms.
  const uint64_t ms =
      interval < 0 ? RelativeMillis(0 - static_cast<uint64_t>(interval)) : uint64_t{0};
  if (alertable) {
    auto sleep = [](uint64_t timeout_ms) {
      return std::pair{
          thread::AlertableSleep(int64_t(timeout_ms) * 1000) == thread::SleepResult::kAlerted
              ? thread::WaitResult::kUserCallback
              : thread::WaitResult::kTimeout,
          size_t{0}};
    };
    return GuestWait(true, ms, sleep).first == thread::WaitResult::kUserCallback ? X_STATUS_USER_APC
                                                                                 : X_STATUS_SUCCESS;
  }
  if (ms) {
    thread::Sleep(static_cast<int64_t>(ms) * 1000);
  } else if (priority_ < 0) {
    thread::Sleep(100);
  } else {
    thread::Yield();
  }
  return X_STATUS_SUCCESS;
}

void XThread::SetName(const std::string& name) {
  std::lock_guard lock(thread_lock_);
  thread_name_ = fmt::format("{} ({:08X})", name, handle());
  if (thread_)
    thread_->SetName(thread_name_);
}

std::string XThread::thread_name() const {
  std::lock_guard lock(thread_lock_);
  return thread_name_;
}

uint32_t XThread::exit_code() const {
  uint8_t* kt = kthread_host();
  return kt ? LoadBE32(kt + kExitStatusOffset) : 0;
}

bool XThread::SetTlsValue(uint32_t slot, uint32_t value) {
  if (slot >= tls_slot_count_ || !tls_slots_host_)
    return false;
  StoreBE32(tls_slots_host_ + uint64_t{slot} * 4, value);
  return true;
}

uint32_t XThread::last_error() {
  uint8_t* kt = kthread_host();
  return kt ? LoadBE32(kt + kLastErrorOffset) : 0;
}

void XThread::set_last_error(uint32_t error) {
  if (uint8_t* kt = kthread_host())
    StoreBE32(kt + kLastErrorOffset, error);
}

void XThread::SetAffinity(uint32_t affinity) {
  const uint8_t low = static_cast<uint8_t>(affinity);
  SetActiveCpu(low ? static_cast<uint8_t>(31 - __builtin_clz(low))
                   : static_cast<uint8_t>(NextRoundRobinCpu()));
}

void XThread::SetActiveCpu(uint8_t cpu_index) {
  if (uint8_t* kt = kthread_host())
    kt[kProcessorOffset] = cpu_index;
  if (uint8_t* pcr = pcr_host())
    pcr[kPcrProcessorOffset] = cpu_index;
  if (std::thread::hardware_concurrency() < kGuestProcessorCount) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      QOV_LOG_WARN(kLogKrnl, "Too few processor cores - scheduling will be wonky");
    }
    return;
  }
  if (cvars::ignore_thread_affinities || !thread_)
    return;
  // The host refuses a processor outside the process's CPU set without a word: say so, and keep
  // the thread where it may run.
  if (!ProcessMayRunOn(cpu_index)) {
    QOV_LOG_WARN(kLogKrnl,
                 "Thread {:08X}: processor {} is outside the process's CPU set; host affinity kept",
                 handle(), cpu_index);
    return;
  }
  thread_->SetAffinityMask(uint64_t{1} << cpu_index);
}

uint8_t XThread::active_cpu() const {
  if (guest_thread_) {
    if (uint8_t* kt = kthread_host())
      return kt[kProcessorOffset];
  }
  if (uint8_t* pcr = pcr_host())
    return pcr[kPcrProcessorOffset];
  return 0;
}

int32_t XThread::QueryPriority() {
  return thread_ ? thread_->Priority() : 0;
}

void XThread::SetPriority(int32_t increment) {
  priority_ = increment;
  if (uint8_t* kt = kthread_host())
    kt[kPriorityOffset] = uint8_t(std::clamp(increment, 0, 31));
  if (cvars::ignore_thread_priorities || !thread_)
    return;
  int32_t level = 0;
  if (increment > 34) {
    level = 2;
  } else if (increment >= 18) {
    level = 1;
  } else if (increment < -34) {
    level = -2;
  } else if (increment <= -18) {
    level = -1;
  }
  thread_->SetPriority(level);
}

void XThread::EnterCriticalRegion() {
  if (uint8_t* kt = kthread_host()) {
    __atomic_fetch_sub(reinterpret_cast<int32_t*>(kt + kApcDisableOffset), 1, __ATOMIC_ACQ_REL);
  }
}

void XThread::LeaveCriticalRegion() {
  if (uint8_t* kt = kthread_host()) {
    __atomic_fetch_add(reinterpret_cast<int32_t*>(kt + kApcDisableOffset), 1, __ATOMIC_ACQ_REL);
  }
}

bool XThread::EnqueueApc(uint32_t normal_routine, uint32_t normal_context, uint32_t arg1,
                         uint32_t arg2, bool notify) {
  memory::Memory* mem = memory();
  if (!guest_object())
    return false;
  uint32_t apc_address = mem->SystemHeapAlloc(apc::kRecordSize);
  if (!apc_address) {
    QOV_LOG_ERROR(kLogKrnl, "EnqueueApc: no memory for the APC record");
    return false;
  }
  InitializeApc(mem, apc_address, guest_object(), kRuntimeApcMarker, 0, normal_routine, 1,
                normal_context);
  const uint32_t caller_pcr = LockOwnerPcr();
  if (!InsertQueueApc(mem, apc_address, arg1, arg2, caller_pcr)) {
    mem->SystemHeapFree(apc_address);
    return false;
  }
  if (notify && !NotifyApcQueued()) {
    // The host thread has ended, so its exit steps have run: the record was queued before their
    // rundown, which freed it (or its delivery did). It is not ours to take back; the block may
    // already hold another thread's record.
    return false;
  }
  return true;
}

bool XThread::NotifyApcQueued() {
  // The callback runs on the host thread's next alertable wait, which may come after this object
  // is gone: an adopted host thread outlives its guest thread (an alertable wait that delivered
  // the APCs before waiting leaves the wake pending) and may belong to another one by then. So it
  // delivers for whichever guest thread the host thread runs when it comes.
  return thread_ && thread_->QueueUserCallback([] {
    if (XThread* current = GetCurrentThread())
      current->DeliverAPCs();
  });
}

bool XThread::PopUserApc(PoppedApc* out) {
  memory::Memory* mem = memory();
  const uint32_t lock = guest_object() + kApcLockOffset;
  const uint32_t head = guest_object() + kUserApcListOffset;
  const uint8_t irql = AcquireGuestSpinLock(mem, lock, pcr_address_);
  bool popped = !GuestListIsEmpty(mem, head);
  if (popped) {
    // Read under the lock: once it is released the record may be queued again with new
    // arguments.
    const uint32_t entry = LoadBE32(mem->GuestToHost(head));
    const uint32_t apc_address = entry - apc::kListEntryOffset;
    uint8_t* apc = mem->GuestToHost(apc_address);
    RemoveGuestListEntry(mem, entry);
    out->address = apc_address;
    out->kernel_routine = LoadBE32(apc + apc::kKernelRoutineOffset);
    out->rundown_routine = LoadBE32(apc + apc::kRundownRoutineOffset);
    out->normal_routine = LoadBE32(apc + apc::kNormalRoutineOffset);
    out->normal_context = LoadBE32(apc + apc::kNormalContextOffset);
    out->arg1 = LoadBE32(apc + apc::kArg1Offset);
    out->arg2 = LoadBE32(apc + apc::kArg2Offset);
    apc[apc::kEnqueuedOffset] = 0;
  }
  ReleaseGuestSpinLock(mem, lock, pcr_address_, irql);
  return popped;
}

bool XThread::ApcDeliveryDisabled() const {
  uint8_t* kt = kthread_host();
  return kt &&
         __atomic_load_n(reinterpret_cast<int32_t*>(kt + kApcDisableOffset), __ATOMIC_ACQUIRE) != 0;
}

bool XThread::HasPendingUserApcs() const {
  if (!guest_object())
    return false;
  memory::Memory* mem = memory();
  const uint32_t lock = guest_object() + kApcLockOffset;
  const uint32_t caller_pcr = LockOwnerPcr();
  const uint8_t irql = AcquireGuestSpinLock(mem, lock, caller_pcr);
  const bool pending = !GuestListIsEmpty(mem, guest_object() + kUserApcListOffset);
  ReleaseGuestSpinLock(mem, lock, caller_pcr, irql);
  return pending;
}

bool XThread::DeliverPendingApcs() {
  if (!HasPendingUserApcs() || ApcDeliveryDisabled())
    return false;
  const uint64_t before = apcs_delivered();
  DeliverAPCs();
  return apcs_delivered() != before;
}

void XThread::DeliverAPCs() {
  memory::Memory* mem = memory();
  if (!kthread_host())
    return;
  auto* dispatcher = kernel_state_->function_dispatcher();
  PoppedApc record;
  while (!ApcDeliveryDisabled() && PopUserApc(&record)) {
    apcs_delivered_.fetch_add(1, std::memory_order_relaxed);
    uint32_t normal_routine = record.normal_routine;
    uint32_t normal_context = record.normal_context;
    uint32_t arg1 = record.arg1;
    uint32_t arg2 = record.arg2;
    PPCContext& ctx = *thread_state_->context();
    if (record.kernel_routine == kRuntimeApcMarker) {
      mem->SystemHeapFree(record.address);
    } else if (!dispatcher->LookupFunction(record.kernel_routine)) {
      QOV_LOG_ERROR(kLogKrnl, "DeliverAPCs: kernel_routine {:08X} not found",
                    record.kernel_routine);
    } else {
      // The kernel routine gets pointers to copies it may change: four words just below the
      // caller's stack pointer, above the frame the call makes.
      const uint64_t saved_r1 = ctx.r1.u64;
      const uint32_t scratch = (ctx.r1.u32 - 16) & ~0xFu;
      uint8_t* words = mem->GuestToHost(scratch);
      StoreBE32(words + 0, normal_routine);
      StoreBE32(words + 4, normal_context);
      StoreBE32(words + 8, arg1);
      StoreBE32(words + 12, arg2);
      ctx.r1.u64 = scratch - 16;
      const uint64_t args[] = {record.address, scratch, scratch + 4u, scratch + 8u, scratch + 12u};
      dispatcher->ExecuteWithArgs(thread_state_, record.kernel_routine, args, 5);
      ctx.r1.u64 = saved_r1;
      normal_routine = LoadBE32(words + 0);
      normal_context = LoadBE32(words + 4);
      arg1 = LoadBE32(words + 8);
      arg2 = LoadBE32(words + 12);
    }
    if (normal_routine) {
      if (!dispatcher->LookupFunction(normal_routine)) {
        QOV_LOG_ERROR(kLogKrnl, "DeliverAPCs: normal_routine {:08X} not found", normal_routine);
      } else {
        const uint64_t args[] = {normal_context, arg1, arg2};
        dispatcher->ExecuteWithArgs(thread_state_, normal_routine, args, 3);
      }
    }
  }
}

void XThread::RundownAPCs() {
  memory::Memory* mem = memory();
  if (!kthread_host())
    return;
  PoppedApc record;
  while (PopUserApc(&record)) {
    if (record.kernel_routine == kRuntimeApcMarker) {
      mem->SystemHeapFree(record.address);
    } else if (record.rundown_routine) {
      const uint64_t args[] = {record.address};
      kernel_state_->function_dispatcher()->ExecuteWithArgs(thread_state_, record.rundown_routine,
                                                            args, 1);
    }
  }
}

thread::WaitHandle* XThread::GetWaitHandle() {
  return thread_;
}

XHostThread::XHostThread(KernelState* kernel_state, uint32_t stack_size, uint32_t creation_flags,
                         std::function<int()> host_fn)
    : XThread(kernel_state, stack_size, 0, 0, 0, creation_flags, false),
      host_fn_(std::move(host_fn)) {}

void XHostThread::Execute() {
  runtime::EnterGuestFpMode(*thread_state_->context());
  int exit_code = host_fn_();
  Exit(exit_code);
}

}  // namespace qov::system
