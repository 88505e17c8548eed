#pragma once

// Guest threads: a kernel thread object, its guest records (X_KTHREAD, stack, TLS block, X_KPCR)
// and the host thread that runs translated code for it.
//
// Life of a thread: the constructor makes the object (one creator reference, one handle) and
// enters it in the kernel state's thread map; `Create` builds the guest records and the host
// thread (suspended with creation flag 0x1); the host thread holds its own reference until it
// ends, so the object, its state, stack and host resources outlive the host thread. Ending is
// cooperative: `Terminate` from another thread, like `KernelState::TerminateTitle`, makes the
// target end at its next wait, sleep, delay or kernel call, where the same exit steps as `Exit`
// run on the target itself.
//
// X_KTHREAD fields kept here: +0 dispatcher header (type 6, bound to the object: the runtime magic
// at +8 and the thread's handle at +12, so a guest thread pointer finds its object), +92 stack
// base (high end), +96 stack limit, +104 TLS slot area, +112 priority, +114/+115 process type
// copies, +116 kernel-mode APC list, +124 user-mode APC list, +132 owning X_KPROCESS, +139 APCs
// accepted (1 from creation on), +140 APC spin lock, +176 kernel-APC-disable count (host order),
// +187 boost-disabled byte, +188 suspend count, +190 terminated flag, +191 processor, +208 stack
// base at creation, +320 exit status, +352 last error, +356 current fiber, +364 creation flags.
// X_KPCR (728 bytes): +0 TLS data address, +12 process type override, +24 current IRQL, +112 stack
// base, +116 stack limit, +256 X_KTHREAD, +268 processor, +336 always 0.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/threading.h"
#include "qov/ppc/context.h"
#include "system/xobject.h"

namespace qov::runtime {
class ThreadState;
}
namespace qov::thread {
class Thread;
class Fiber;
class WaitHandle;
}  // namespace qov::thread

namespace qov::system {

class XThread : public XObject {
 public:
  static constexpr Type kObjectType = Type::kThread;

  static constexpr uint32_t kCreateSuspended = 0x1;
  static constexpr uint32_t kMinimumStackSize = 16 * 1024;
  static constexpr uint32_t kKThreadSize = 0x400;
  static constexpr uint32_t kPcrSize = 728;
  static constexpr uint64_t kHostStackSize = 16 * 1024 * 1024;
  static constexpr uint8_t kStackFill = 0xBE;
  static constexpr uint32_t kStackLow = 0x70000000;
  static constexpr uint32_t kStackHigh = 0x7EFFFFFF;
  static constexpr uint32_t kDefaultTlsSlotCount = 1024;
  // Kernel routine of an APC record the runtime queued itself: no kernel routine to run, and the
  // record goes back to the system heap once delivered.
  static constexpr uint32_t kRuntimeApcMarker = 0xF00DFF00;

  // X_KTHREAD offsets.
  static constexpr uint32_t kStackBaseOffset = 92;
  static constexpr uint32_t kStackLimitOffset = 96;
  static constexpr uint32_t kTlsAddressOffset = 104;
  static constexpr uint32_t kPriorityOffset = 112;
  // The process type, copied twice at creation; KeGetCurrentProcessType reads the second copy.
  static constexpr uint32_t kProcessTypeOffset = 114;
  static constexpr uint32_t kCurrentProcessTypeOffset = 115;
  static constexpr uint32_t kKernelApcListOffset = 116;
  static constexpr uint32_t kUserApcListOffset = 124;
  static constexpr uint32_t kProcessOffset = 132;
  static constexpr uint32_t kApcAcceptedOffset = 139;
  static constexpr uint32_t kApcLockOffset = 140;
  static constexpr uint32_t kApcDisableOffset = 176;
  static constexpr uint32_t kBoostDisabledOffset = 187;
  static constexpr uint32_t kSuspendCountOffset = 188;
  static constexpr uint32_t kTerminatedOffset = 190;
  static constexpr uint32_t kProcessorOffset = 191;
  static constexpr uint32_t kStackWordOffset = 208;
  static constexpr uint32_t kExitStatusOffset = 320;
  static constexpr uint32_t kLastErrorOffset = 352;
  static constexpr uint32_t kFiberOffset = 356;
  static constexpr uint32_t kCreationFlagsOffset = 364;
  // X_KPCR offsets.
  static constexpr uint32_t kPcrTlsOffset = 0;
  static constexpr uint32_t kPcrProcessTypeOffset = 12;
  static constexpr uint32_t kPcrIrqlOffset = 24;
  static constexpr uint32_t kPcrStackBaseOffset = 112;
  static constexpr uint32_t kPcrStackLimitOffset = 116;
  static constexpr uint32_t kPcrThreadOffset = 256;
  static constexpr uint32_t kPcrProcessorOffset = 268;
  static constexpr uint32_t kPcrProcessTypeSwitchOffset = 336;

  // Creation flags.
  static constexpr uint32_t kCreateSystemThread = 0x2;
  static constexpr uint32_t kCreatePriorityAboveNormal = 0x20;
  static constexpr uint32_t kCreatePriorityNormal = 0x40;
  static constexpr uint32_t kCreateReturnThreadBlock = 0x80;

  // `process` is the guest address of the owning X_KPROCESS (0: the title process).
  XThread(KernelState* kernel_state, uint32_t stack_size, uint32_t xapi_thread_startup,
          uint32_t start_address, uint32_t start_context, uint32_t creation_flags,
          bool guest_thread, bool main_thread = false, uint32_t process = 0);
  ~XThread() override;

  // The guest thread of the calling host thread, or null. One thread-local read.
  static XThread* GetCurrentThread() { return current_thread_; }
  static uint32_t GetCurrentThreadHandle();
  static uint32_t GetCurrentThreadId();
  static bool IsInThread(XThread* other);
  bool IsInThread() const { return GetCurrentThread() == this; }

  // Builds the guest records and the host thread; starts it unless created suspended. 0, or
  // 0xC0000017 when an allocation or the host thread fails.
  X_STATUS Create();
  // Makes the calling host thread, one that Create did not make, this object's host thread: builds
  // the guest records, binds a guest context and makes the object the calling thread's current
  // guest thread (so kernel code it calls finds "the calling thread"). For hosts that run kernel
  // code on a thread of their own, such as the test harness. 0, or the status of the failed step.
  X_STATUS AdoptCurrentThread();
  // On the adopted thread: runs the exit steps (unless Exit ran them) and unbinds the guest
  // context; the host thread goes on as a plain host thread.
  void ReleaseAdoptedThread();
  // Ends the calling thread, which must be this one, with `exit_code`: runs the exit steps and
  // throws thread::ThreadExit, which unwinds to the thread's entry (or to the code that adopted
  // the host thread). Called on another thread's object it is refused with an error line and
  // returns.
  void Exit(int exit_code);
  // Ends this thread: at once when it is the caller, else at its next termination point. The
  // thread drops its own reference on its handle (once, here or at its exit steps); a reference
  // the guest took on it (ExCreateThread's) stays until the guest closes the handle.
  X_STATUS Terminate(int exit_code);

  // Suspend counts. Resume on a count of 0 leaves it at 0, reports 0 and resumes nothing; Suspend
  // on a count of 255 leaves it there and suspends nothing. When the host thread cannot be
  // suspended or resumed, the answer is 0xC0000001 and the guest count is stepped back.
  X_STATUS Resume(uint32_t* out_previous_suspend_count = nullptr);
  X_STATUS Suspend(uint32_t* out_previous_suspend_count = nullptr);
  uint8_t suspend_count() const;

  // Sleeps: interval in 100-ns units, negative relative. Alertable: 0xC0 when an APC ended it.
  X_STATUS Delay(uint32_t processor_mode, uint32_t alertable, int64_t interval);

  // "{name} ({handle:08X})", also given to the host thread.
  void SetName(const std::string& name);
  std::string thread_name() const;

  uint32_t thread_id() const { return thread_id_; }
  // The requested stack size (at least 16 KiB); the stack itself is whole pages of its heap.
  uint32_t stack_size() const { return stack_size_; }
  uint32_t pcr_ptr() const { return pcr_address_; }
  uint32_t process() const { return process_; }
  uint32_t stack_base() const { return stack_base_; }
  uint32_t stack_limit() const { return stack_limit_; }
  uint32_t tls_ptr() const { return tls_slots_address_; }
  uint32_t tls_slot_count() const { return tls_slot_count_; }
  bool is_guest_thread() const { return guest_thread_; }
  bool main_thread() const { return main_thread_; }
  uint32_t start_address() const { return start_address_; }
  bool is_running() const { return running_.load(); }
  // Runs on a host thread it did not make (AdoptCurrentThread): nothing can end it but its owner.
  bool adopted() const { return thread_ != nullptr && !owned_thread_; }
  uint32_t creation_flags() const { return creation_flags_; }
  runtime::ThreadState* thread_state() const { return thread_state_; }
  thread::Thread* thread() const { return thread_; }
  // The host fiber made from this thread when it became a fiber thread, or null. The thread
  // object owns it: ReleaseMainFiber deletes it (on this thread), at the latest when the thread
  // ends, on its own host thread.
  thread::Fiber* main_fiber() const { return main_fiber_; }
  void set_main_fiber(thread::Fiber* fiber) { main_fiber_ = fiber; }
  // Deletes the main host fiber (if any) and forgets the fiber records that name it, which turns
  // the calling thread, this one, back into a plain thread.
  void ReleaseMainFiber();
  // The exit code stored at X_KTHREAD +320.
  uint32_t exit_code() const;

  // Slot `slot` of the thread's slot area (big-endian); false, touching nothing, for a slot
  // beyond the thread's count. Reading takes no lock (the hot path of KeTlsGetValue).
  bool GetTlsValue(uint32_t slot, uint32_t* out_value) const {
    if (slot >= tls_slot_count_ || !tls_slots_host_)
      return false;
    *out_value = LoadBE32(tls_slots_host_ + uint64_t{slot} * 4);
    return true;
  }
  bool SetTlsValue(uint32_t slot, uint32_t value);
  uint32_t last_error();
  void set_last_error(uint32_t error);

  // The processor from the highest set bit of the mask's low byte, else the next of the
  // process-wide round robin over the 6 guest processors; then SetActiveCpu.
  void SetAffinity(uint32_t affinity);
  // Records the processor (0-7) at X_KTHREAD +191 and X_KPCR +268 and, unless
  // `ignore_thread_affinities` is set or the host has fewer than 6 processors, pins the host
  // thread to that processor. A processor the process may not run on (its own CPU set, which the
  // host can make smaller than the machine) keeps the host affinity, with a warning.
  void SetActiveCpu(uint8_t cpu_index);
  uint8_t active_cpu() const;
  int32_t QueryPriority();
  void SetPriority(int32_t increment);
  int32_t priority() const { return priority_; }

  // Kernel-APC-disable count (only whether it is 0 matters).
  void EnterCriticalRegion();
  void LeaveCriticalRegion();

  // Queues a user-mode APC record made by the runtime (kernel routine = kRuntimeApcMarker) and,
  // with `notify`, once the record is linked, wakes the thread's alertable wait, where it runs.
  // The lock is taken with the calling guest thread's control region, or with the target's own
  // when the caller is a host thread without one. False when no record could be queued, or when
  // the thread ended before the wake (its exit steps then own the record and free it).
  bool EnqueueApc(uint32_t normal_routine, uint32_t normal_context, uint32_t arg1, uint32_t arg2,
                  bool notify = true);
  // Wakes an alertable wait of the thread to run its queued APCs. A guest KeInsertQueueApc does
  // not call it (queueing wakes nothing); the runtime's own queueing does. False when the host
  // thread has ended. Virtual so that a test can end the thread between a queueing and its wake.
  virtual bool NotifyApcQueued();
  // Runs the queued user-mode APCs on the calling thread (which must be this one) while delivery
  // is enabled (the kernel-APC-disable count at 0).
  void DeliverAPCs();
  // Empties the user-mode APC list without running normal routines (at exit).
  void RundownAPCs();
  bool ApcDeliveryDisabled() const;
  bool HasPendingUserApcs() const;
  // Delivers the pending user APCs when delivery is enabled; true when any ran.
  bool DeliverPendingApcs();
  // User APCs delivered on this thread so far.
  uint64_t apcs_delivered() const { return apcs_delivered_.load(std::memory_order_relaxed); }

  // The alertable side of a guest wait, shared by Delay and the object waits. `wait(timeout_ms)`
  // waits once and answers as thread::WaitMultiple does. An alertable wait on a guest thread
  // first delivers the thread's pending user APCs (when delivery is enabled) and then answers
  // kUserCallback without waiting: an alertable KeDelayExecutionThread or wait with an APC already
  // queued answers 0xC0 at once instead of sleeping or waiting, as the console's kernel family
  // does. A wake that delivered no APC (their delivery held back) waits on for the rest of the
  // time-out.
  template <typename WaitFn>
  static std::pair<thread::WaitResult, size_t> GuestWait(bool alertable, uint64_t timeout_ms,
                                                         WaitFn wait);

  thread::WaitHandle* GetWaitHandle() override;

 protected:
  // The body the host thread runs once its state is bound: the user APCs queued before the thread
  // started, the guest start routine, then Exit.
  virtual void Execute();

  // Runs on the new host thread.
  void RunOnHostThread();
  // The exit steps shared by Exit and a cooperative end (idempotent).
  void FinishExit(int exit_code);
  struct PoppedApc {
    uint32_t address, kernel_routine, rundown_routine, normal_routine, normal_context, arg1, arg2;
  };
  // Takes the first user-mode APC off the list and reads it, all under the APC lock.
  bool PopUserApc(PoppedApc* out);
  static uint64_t SteadyMillis();
  void ReleaseGuestRegionHeld();
  // The guest records and a guest context for the thread; `what` names the caller's step in the
  // error line when the title has ended.
  X_STATUS PrepareGuestContext(const char* what);
  X_STATUS AllocateGuestRecords();
  void FreeGuestRecords();
  void InitializeGuestRecords();
  uint8_t* kthread_host() const;
  // The control region whose owner value and IRQL a lock taken on this thread's records uses: the
  // calling guest thread's, or this thread's own for a host thread without one.
  uint32_t LockOwnerPcr() const;
  uint8_t* pcr_host() const;

  uint32_t thread_id_ = 0;
  uint32_t stack_size_;
  uint32_t xapi_thread_startup_;
  uint32_t start_address_;
  uint32_t start_context_;
  uint32_t creation_flags_;
  bool guest_thread_;
  bool main_thread_;
  uint32_t process_;

  uint32_t stack_alloc_base_ = 0;
  uint32_t stack_alloc_size_ = 0;
  uint32_t stack_base_ = 0;
  uint32_t stack_limit_ = 0;
  uint32_t tls_block_address_ = 0;
  uint32_t tls_slots_address_ = 0;
  uint32_t tls_slot_count_ = 0;
  uint8_t* tls_slots_host_ = nullptr;  // the slot area's host address
  uint32_t pcr_address_ = 0;
  int32_t priority_ = 0;

  runtime::ThreadState* thread_state_ = nullptr;
  std::unique_ptr<thread::Thread> owned_thread_;  // made by Create
  thread::Thread* thread_ = nullptr;              // owned_thread_, or an adopted host thread
  // Whether the host thread began to run the guest thread, or it was ended before it could.
  enum : int { kNotStarted, kStarted, kEndedEarly };
  std::atomic<int> start_state_{kNotStarted};
  std::atomic<uint64_t> apcs_delivered_{0};
  thread::Fiber* main_fiber_ = nullptr;
  std::atomic<bool> running_{false};
  std::atomic<bool> exited_{false};
  std::atomic<bool> handle_released_{false};
  mutable std::mutex thread_lock_;  // name
  std::string thread_name_;

  static inline thread_local XThread* current_thread_ = nullptr;
};

// The freeze logger's guest stack walker: the context's LR, then the non-zero return addresses
// saved along the back chain from r1 (each next frame above the last by at most 1 MiB, all within
// 0x70000000-0x7EFFFFFF, at most 32 frames), then, with 9 words of room left, 0xD3D00000, r29,
// r30, r31 and the five words at r29 (0 where unreadable). Never writes past `capacity`.
uint32_t WalkGuestStack(const PPCContext* context, uint32_t* words, uint32_t capacity);

template <typename WaitFn>
std::pair<thread::WaitResult, size_t> XThread::GuestWait(bool alertable, uint64_t timeout_ms,
                                                         WaitFn wait) {
  XThread* self = alertable ? GetCurrentThread() : nullptr;
  if (self == nullptr)
    return wait(timeout_ms);
  if (self->DeliverPendingApcs())
    return {thread::WaitResult::kUserCallback, 0};
  const uint64_t start = SteadyMillis();
  uint64_t remaining = timeout_ms;
  for (;;) {
    const uint64_t delivered = self->apcs_delivered();
    auto result = wait(remaining);
    if (result.first != thread::WaitResult::kUserCallback || self->apcs_delivered() != delivered)
      return result;
    if (timeout_ms < thread::kInfiniteTimeout) {
      const uint64_t elapsed = SteadyMillis() - start;
      if (elapsed >= timeout_ms)
        return {thread::WaitResult::kTimeout, 0};
      remaining = timeout_ms - elapsed;
    }
  }
}

// A kernel thread object whose body is a host function, with a guest context of its own so that
// it can call guest code (interrupts, callbacks, APCs). The runtime's workers pass a guest stack
// of 0x20000 bytes; the host stack is 16 MiB like every guest thread's.
class XHostThread : public XThread {
 public:
  XHostThread(KernelState* kernel_state, uint32_t stack_size, uint32_t creation_flags,
              std::function<int()> host_fn);

 protected:
  void Execute() override;

 private:
  std::function<int()> host_fn_;
};

}  // namespace qov::system
