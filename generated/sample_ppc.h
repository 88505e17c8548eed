#pragma once

// Helpers that the sample title's translated functions use, so each function stays a short run of
// guest instructions. A real translation inlines its own forms of these; the two guards here
// (leave without enter, unaligned indirect target) exist only in the sample.

#include <atomic>
#include <cstdint>

#include "core/logging.h"
#include "qov/ppc/context.h"
#include "qov/ppc/critical_region.h"
#include "qov/ppc/guest_setjmp.h"
#include "sample_config.h"

// PPC_FUNC(name) defines a translated function, PPC_EXTERN_FUNC(name) declares one; the name is
// "sub_" and the guest address in eight upper-case hexadecimal digits. Both give way to a
// definition made before this header: a library bound to the game layer force-includes the
// bindings header of cmake/generated.cmake first, whose forms give every function C linkage and,
// for each bound guest address, define and declare the translation as name##_translated while the
// name itself becomes a macro for the game layer's host function (so the direct calls and the
// function row of that address reach the game layer).
#ifndef PPC_FUNC
#define PPC_FUNC(name) void name(PPCContext& ctx, uint8_t* base)
#endif
#ifndef PPC_EXTERN_FUNC
#define PPC_EXTERN_FUNC(name) extern PPC_FUNC(name)
#endif
// An emulated system function, called directly by its import name ("__imp__" + export name).
#define PPC_EXTERN_IMPORT(name) extern "C" void name(PPCContext& ctx, uint8_t* base)

namespace sample {

// bctr / bctrl: an indirect call or jump through the function table in guest memory. The entry
// is one aligned 8-byte load from the table (no 0x1000 adjustment: the table lies below
// 0xE0000000). A target that is not word-aligned would straddle two entries; it goes to the
// missing-function handler like a target without a function.
inline void CallIndirect(PPCContext& ctx, uint8_t* base, uint32_t target) {
  if ((target & 3) == 0 && target - kCodeBase < kIndirectRange) [[likely]] {
    const auto* entry = reinterpret_cast<const uint64_t*>(
        base + kFunctionTable + 2 * static_cast<uint64_t>(target - kCodeBase));
    if (uint64_t func = __atomic_load_n(entry, __ATOMIC_RELAXED); func != 0) [[likely]] {
      reinterpret_cast<PPCFunc*>(func)(ctx, base);
      return;
    }
  }
  PPCHandleMissingIndirectFunction(ctx, base, target);
}

// cmpw, cmplw, cmpd, cmpld and their immediate forms: all four bits of the field, compared as T
// (signed for cmpw/cmpd, unsigned for the logical forms), SO copied from XER.
template <typename T>
inline void Compare(PPCCRRegister& field, T a, T b, const PPCXERRegister& xer) {
  field.lt = a < b;
  field.gt = a > b;
  field.eq = a == b;
  field.so = xer.so;
}

// The frame set-up and tear-down of a non-leaf guest function:
//   mflr r12; stw r12,-8(r1); stwu r1,-size(r1)   and   addi r1,r1,size; lwz r12,-8(r1); mtlr r12
inline void PushFrame(PPCContext& ctx, uint8_t* base, int32_t size) {
  ctx.r12.u64 = ctx.lr.u64;
  PPCStoreU32(base, ctx.r1.u32 - 8, ctx.r12.u32);
  const uint32_t ea = ctx.r1.u32 - static_cast<uint32_t>(size);
  PPCStoreU32(base, ea, ctx.r1.u32);
  ctx.r1.u64 = ea;
}
inline void PopFrame(PPCContext& ctx, uint8_t* base, int32_t size) {
  ctx.r1.s64 = ctx.r1.s64 + size;
  ctx.r12.u64 = PPCLoadU32(base, ctx.r1.u32 - 8);
  ctx.lr.u64 = ctx.r12.u64;
}

// lwarx / stwcx.: the reservation pair of a word shared with other processors. The reservation
// is the word loaded; the conditional store succeeds when the word still holds it (a compare and
// exchange on the host word, so concurrent updates and polls are atomic accesses).
inline uint32_t PPCLoadReserved32(uint8_t* base, uint32_t ea) {
  return __builtin_bswap32(
      std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(PPCGuestToHost(base, ea)))
          .load(std::memory_order_acquire));
}
inline bool PPCStoreConditional32(uint8_t* base, uint32_t ea, uint32_t reserved, uint32_t value) {
  uint32_t expected = __builtin_bswap32(reserved);
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(PPCGuestToHost(base, ea)))
      .compare_exchange_strong(expected, __builtin_bswap32(value), std::memory_order_acq_rel);
}

// Depth of this thread's own guest critical sections, kept only to catch a leave without an
// enter; the region's depth proper stays process-wide (GlobalCriticalRegion::GuestDepth).
inline thread_local int32_t t_critical_depth = 0;

inline void MergeMsr(PPCContext& ctx, uint64_t source) {
  ctx.msr = (ctx.msr & ~0x8020u) | (static_cast<uint32_t>(source) & 0x8020u);
}

// mtmsrd r13: enter the guest critical region. The lock's and the add's locked instructions are
// the full fences the region needs on x86-64; the signal fences keep the compiler from moving
// guest accesses across them.
inline void EnterCritical(PPCContext& ctx, uint64_t r13) {
  MergeMsr(ctx, r13);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  qov::GlobalCriticalRegion::Mutex().lock();
  qov::GlobalCriticalRegion::GuestDepth.fetch_add(1, std::memory_order_seq_cst);
  ++t_critical_depth;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// mtmsrd rS (any rS but r13): leave the guest critical region. A leave on a thread that is not
// inside one is logged and ignored instead of unlocking a mutex the thread does not own.
inline void LeaveCritical(PPCContext& ctx, uint64_t rs) {
  MergeMsr(ctx, rs);
  if (t_critical_depth <= 0) [[unlikely]] {
    QOV_LOG_WARN(qov::kLogCpu,
                 "Guest critical region left without being entered (lr=0x{:08X}); ignored",
                 ctx.lr.u32);
    return;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  --t_critical_depth;
  qov::GlobalCriticalRegion::GuestDepth.fetch_sub(1, std::memory_order_seq_cst);
  qov::GlobalCriticalRegion::Mutex().unlock();
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// mfmsr rD: 0x8000 (interrupts enabled) outside every critical section, 0 inside one. Takes the
// region to read the depth, so it waits while another thread is inside.
inline uint64_t ReadMsr() {
  auto lock = qov::GlobalCriticalRegion::Acquire();
  return qov::GlobalCriticalRegion::GuestDepth.load(std::memory_order_seq_cst) == 0 ? 0x8000 : 0;
}

}  // namespace sample
