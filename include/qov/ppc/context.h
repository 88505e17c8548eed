#pragma once

// The machine-level interface between the translated guest code and the runtime.
//
// Every translated guest function is a host function `PPCFunc(ctx, base)`: `ctx` is the guest
// thread's register record and `base` the host address of guest address 0. Translated code
// touches guest state only through those two and the runtime routines declared here; the layout
// of `PPCContext` is compiled into every translated function and must not change.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qov::system {
class KernelState;
}

// One 64-bit general register slot, host byte order. A 32-bit guest value is the low half.
union PPCRegister {
  uint64_t u64;
  int64_t s64;
  uint32_t u32;
  int32_t s32;
  uint16_t u16;
  uint8_t u8;
};
static_assert(sizeof(PPCRegister) == 8);

// XER, one byte per bit (each 0 or 1).
struct PPCXERRegister {
  uint8_t so;
  uint8_t ov;
  uint8_t ca;
  uint8_t reserved[5];
};
static_assert(sizeof(PPCXERRegister) == 8);

// One condition register field, one byte per bit (each 0 or 1). `so` is a copy of XER.SO at the
// time the field was set.
struct PPCCRRegister {
  uint8_t lt;
  uint8_t gt;
  uint8_t eq;
  uint8_t so;
};
static_assert(sizeof(PPCCRRegister) == 4);

// One floating-point register: IEEE double, host byte order.
union PPCFPRegister {
  double f64;
  uint64_t u64;
};
static_assert(sizeof(PPCFPRegister) == 8);

// One vector register. The slot holds the guest register's 16-byte big-endian image reversed
// byte for byte: slot byte i is guest byte 15 - i, so guest 32-bit element k is host lane 3 - k.
union alignas(16) PPCVRegister {
  uint8_t u8[16];
  uint16_t u16[8];
  uint32_t u32[4];
  uint64_t u64[2];
  float f32[4];
};
static_assert(sizeof(PPCVRegister) == 16);

// The guest register record of one guest thread. The whole record is 2,688 bytes on a 64-byte
// boundary; the fields end at byte 2,656. Created all zero.
struct alignas(64) PPCContext {
  qov::system::KernelState* kernel_state;  // written by the thread's creator; code only copies it
  PPCRegister r3;
  PPCRegister r0;
  PPCRegister r1;  // guest stack pointer
  PPCRegister r2;
  PPCRegister r4;
  PPCRegister r5;
  PPCRegister r6;
  PPCRegister r7;
  PPCRegister r8;
  PPCRegister r9;
  PPCRegister r10;
  PPCRegister r11;
  PPCRegister r12;
  PPCRegister r13;
  PPCRegister r14;
  PPCRegister r15;
  PPCRegister r16;
  PPCRegister r17;
  PPCRegister r18;
  PPCRegister r19;
  PPCRegister r20;
  PPCRegister r21;
  PPCRegister r22;
  PPCRegister r23;
  PPCRegister r24;
  PPCRegister r25;
  PPCRegister r26;
  PPCRegister r27;
  PPCRegister r28;
  PPCRegister r29;
  PPCRegister r30;
  PPCRegister r31;
  PPCRegister lr;
  PPCRegister ctr;
  PPCXERRegister xer;
  uint64_t reserve;  // raw big-endian memory image read by the last load-and-reserve
  uint32_t msr;      // changed only by move-to-MSR (bits 0x8020); never read by move-from-MSR
  PPCCRRegister cr0;
  PPCCRRegister cr1;
  PPCCRRegister cr2;
  PPCCRRegister cr3;
  PPCCRRegister cr4;
  PPCCRRegister cr5;
  PPCCRRegister cr6;
  PPCCRRegister cr7;
  uint32_t fpcr;  // the MXCSR image in force while translated code runs on this thread
  uint64_t reserved0;
  PPCFPRegister f[32];
  uint64_t reserved1;
  PPCVRegister v[128];

  // General register n (0..31) for code that picks a register by number (tests, reports).
  PPCRegister& gpr(unsigned n) {
    return *reinterpret_cast<PPCRegister*>(reinterpret_cast<uint8_t*>(this) + GprOffset(n));
  }
  const PPCRegister& gpr(unsigned n) const { return const_cast<PPCContext*>(this)->gpr(n); }
  static constexpr size_t GprOffset(unsigned n) {
    return n == 3 ? 8 : n < 3 ? 16 + 8 * n : 40 + 8 * (n - 4);
  }
  // Condition register field k (0..7).
  PPCCRRegister& cr(unsigned k) { return (&cr0)[k]; }
};

// Bytes of the record that carry state (what the guest setjmp copies); the rest is padding.
inline constexpr size_t kPPCContextStateSize = 2656;

static_assert(sizeof(PPCContext) == 2688);
static_assert(alignof(PPCContext) == 64);
static_assert(offsetof(PPCContext, kernel_state) == 0);
static_assert(offsetof(PPCContext, r3) == 8);
static_assert(offsetof(PPCContext, r0) == 16);
static_assert(offsetof(PPCContext, r1) == 24);
static_assert(offsetof(PPCContext, r2) == 32);
static_assert(offsetof(PPCContext, r4) == 40);
static_assert(offsetof(PPCContext, r13) == 112);
static_assert(offsetof(PPCContext, r31) == 256);
static_assert(offsetof(PPCContext, lr) == 264);
static_assert(offsetof(PPCContext, ctr) == 272);
static_assert(offsetof(PPCContext, xer) + offsetof(PPCXERRegister, so) == 280);
static_assert(offsetof(PPCContext, xer) + offsetof(PPCXERRegister, ov) == 281);
static_assert(offsetof(PPCContext, xer) + offsetof(PPCXERRegister, ca) == 282);
static_assert(offsetof(PPCContext, reserve) == 288);
static_assert(offsetof(PPCContext, msr) == 296);
static_assert(offsetof(PPCContext, cr0) == 300);
static_assert(offsetof(PPCContext, cr7) == 300 + 4 * 7);
static_assert(offsetof(PPCContext, fpcr) == 332);
static_assert(offsetof(PPCContext, reserved0) == 336);
static_assert(offsetof(PPCContext, f) == 344);
static_assert(offsetof(PPCContext, f) + 8 * 31 == 592);
static_assert(offsetof(PPCContext, reserved1) == 600);
static_assert(offsetof(PPCContext, v) == 608);
static_assert(offsetof(PPCContext, v) + sizeof(PPCVRegister) * 128 == kPPCContextStateSize);
static_assert(PPCContext::GprOffset(0) == 16 && PPCContext::GprOffset(2) == 32 &&
              PPCContext::GprOffset(4) == 40 && PPCContext::GprOffset(31) == 256);

// The host type of every translated function and of every host export that translated code
// calls. Arguments in r3..r10 (beyond eight on the guest stack), integer result in r3.
using PPCFunc = void(PPCContext& ctx, uint8_t* base);

// The guest address rule: host address = base + EA, plus 0x1000 when EA >= 0xE0000000 (that
// window sits 4 KiB higher in host memory). Inline, unchecked, at every access.
inline uint8_t* PPCGuestToHost(uint8_t* base, uint32_t ea) {
  return base + uint64_t{ea} + (ea >= 0xE0000000u ? 0x1000u : 0u);
}

// Big-endian guest loads and stores through the guest address rule.
inline uint8_t PPCLoadU8(uint8_t* base, uint32_t ea) {
  return *PPCGuestToHost(base, ea);
}
inline uint16_t PPCLoadU16(uint8_t* base, uint32_t ea) {
  uint16_t v;
  std::memcpy(&v, PPCGuestToHost(base, ea), 2);
  return __builtin_bswap16(v);
}
inline uint32_t PPCLoadU32(uint8_t* base, uint32_t ea) {
  uint32_t v;
  std::memcpy(&v, PPCGuestToHost(base, ea), 4);
  return __builtin_bswap32(v);
}
inline uint64_t PPCLoadU64(uint8_t* base, uint32_t ea) {
  uint64_t v;
  std::memcpy(&v, PPCGuestToHost(base, ea), 8);
  return __builtin_bswap64(v);
}
inline void PPCStoreU8(uint8_t* base, uint32_t ea, uint8_t v) {
  *PPCGuestToHost(base, ea) = v;
}
inline void PPCStoreU16(uint8_t* base, uint32_t ea, uint16_t v) {
  v = __builtin_bswap16(v);
  std::memcpy(PPCGuestToHost(base, ea), &v, 2);
}
inline void PPCStoreU32(uint8_t* base, uint32_t ea, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(PPCGuestToHost(base, ea), &v, 4);
}
inline void PPCStoreU64(uint8_t* base, uint32_t ea, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(PPCGuestToHost(base, ea), &v, 8);
}

// Called for an indirect call whose target has no host function. Logs the target once; returns
// only when the call may be skipped (target 0, or BRENMOOR_MISSING_FN_CONTINUE is exactly "1"),
// else aborts the process. Changes nothing in the record.
void PPCHandleMissingIndirectFunction(PPCContext& ctx, uint8_t* base, uint32_t target);

// Writes the "(service trap)" line for trap types 20 and 26: the text at guest r3 whose length is
// the low 16 bits of r4, read only when the heap reports the whole range readable.
void PPCReportServiceTrap(PPCContext& ctx, uint8_t* base);

// Reports a guest trap and returns; no trap stops execution.
void PPCReportTrap(uint16_t type);

inline void ppc_trap(PPCContext& ctx, uint8_t* base, uint16_t type) {
  switch (type) {
    case 25:
      return;
    case 20:
    case 26:
      PPCReportServiceTrap(ctx, base);
      return;
    default:
      PPCReportTrap(type);
      return;
  }
}
