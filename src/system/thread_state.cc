/*
 * Prepares a guest thread's register context and the host floating-point control word it runs
 * with.
 */
#include "system/thread_state.h"

#include <unistd.h>
#include <xmmintrin.h>

#include <cstring>

namespace qov::runtime {

ThreadState::ThreadState(uint32_t thread_id, uint32_t stack_pointer, uint32_t pcr_address,
                         memory::Memory* memory)
    : memory_(memory), pcr_address_(pcr_address), thread_id_(thread_id) {
  if (thread_id_ == 0xFFFFFFFFu) {
    // Thread id 0x1234, for example, becomes 0x80001234.
    thread_id_ = static_cast<uint32_t>(gettid()) | 0x80000000u;
  }
  context_ptr_ = &context_;
  std::memset(&context_, 0, sizeof(context_));
  context_.r1.u64 = stack_pointer;
  context_.r13.u64 = pcr_address;
}

uint32_t EnterGuestFpMode(PPCContext& ctx) {
  // OR only sets mask bits, so the host's rounding and flush modes carry over into the guest's
  // control image.
  const uint32_t mxcsr = _mm_getcsr() | 0x1F80u;
  ctx.fpcr = mxcsr;
  _mm_setcsr(mxcsr);
  return mxcsr;
}

}  // namespace qov::runtime
