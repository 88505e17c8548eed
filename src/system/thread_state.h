#pragma once

// The host-side record of one guest thread and the thread-local binding through which every host
// function reached from guest code finds the record of the thread it runs on.

#include <cstdint>

#include "qov/ppc/context.h"

namespace qov::memory {
class Memory;
}

namespace qov::runtime {

class alignas(64) ThreadState {
 public:
  // thread_id 0xFFFFFFFF stands for "none given": the creating host thread's id with bit 31 set
  // is used instead. The context starts all zero except r1 = stack_pointer and r13 = pcr_address
  // (the processor control region); the creator then stores the kernel state pointer.
  ThreadState(uint32_t thread_id, uint32_t stack_pointer, uint32_t pcr_address,
              memory::Memory* memory);
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  memory::Memory* memory() const { return memory_; }
  uint32_t pcr_address() const { return pcr_address_; }
  uint32_t thread_id() const { return thread_id_; }
  PPCContext* context() const { return context_ptr_; }

  // Makes state the calling host thread's current state (before any guest code runs on it).
  static void Bind(ThreadState* state) { current_ = state; }
  // Clears the calling host thread's binding if it is state; otherwise does nothing.
  static void Unbind(ThreadState* state) {
    if (current_ == state) {
      current_ = nullptr;
    }
  }
  // The calling host thread's current state, or null. One thread-local read, no lock.
  static ThreadState* Get() { return current_; }

 private:
  static inline thread_local ThreadState* current_ = nullptr;

  memory::Memory* memory_;
  uint32_t pcr_address_;
  uint32_t thread_id_;
  PPCContext context_;
  PPCContext* context_ptr_;
};

// The calling host thread's guest memory, or null on a thread that runs no guest code.
inline memory::Memory* CallerMemory() {
  const ThreadState* state = ThreadState::Get();
  return state ? state->memory() : nullptr;
}

// The kernel state that the calling host thread's guest context holds (the context's first
// field), or null on a thread that runs no guest code or whose creator stored none. One
// thread-local read, no lock.
inline system::KernelState* CallerKernelState() {
  const ThreadState* state = ThreadState::Get();
  const PPCContext* ctx = state ? state->context() : nullptr;
  return ctx ? ctx->kernel_state : nullptr;
}

// The floating-point set-up every thread needs before translated code first runs on it: reads the
// host MXCSR, ORs 0x1F80 (every floating-point exception masked), stores the result as the
// context's FP control image and loads it into MXCSR. Returns the value loaded.
uint32_t EnterGuestFpMode(PPCContext& ctx);

}  // namespace qov::runtime
