#pragma once

// The guest C runtime's fiber functions on host fibers (threading.cc).
//
// A guest fiber is a 2,640-byte record in the system range of guest memory (X_FIBER below) paired
// with a host fiber (core/fiber.h); the kernel state maps the record's address to its FiberInfo.
// A switch saves the non-volatile guest registers and the stack pointer of the running fiber into
// its record, loads the target's, points the thread block's and the control region's stack words
// at the target's stack and then switches the host thread to the target's host fiber, where the
// target's own host call chain (its translated code) resumes.
//
// Ownership: a thread that converts itself keeps the host fiber made from it in its thread object
// (XThread::main_fiber), which alone deletes it: qovcrt_ConvertFiberToThread on that fiber, or the
// thread's end. A created fiber's host fiber belongs to its map entry and goes with
// qovcrt_DeleteFiber. Deleting the running fiber ends the guest thread with exit code 1 through
// its normal exit, after the guest side (record, map entry, current-fiber word) is released; the
// host layer resumes the thread's own stack to run that exit, so nothing runs on a freed stack.
//
// These are replacements a translation may bind to the guest's own fiber routines; no import name
// registers them. Their trampolines trace under their own names ("qovcrt_CreateFiber", ...).

#include <cstdint>

#include "qov/ppc/context.h"
#include "system/ppc_value.h"

namespace qov::system {
class KernelState;
}

namespace qov::kernel::crt {

// The guest fiber record. Words are big-endian; the saved registers lie as in the context record
// (host order), so a switch copies them without conversion.
inline constexpr uint32_t kFiberRecordSize = 2640;
inline constexpr uint32_t kFiberRecordAlignment = 32;
inline constexpr uint32_t kFiberParameterOffset = 0;
inline constexpr uint32_t kFiberStackWordOffset = 4;  // for the thread block's +0xD0
inline constexpr uint32_t kFiberStackBaseOffset = 8;  // high end: thread block +0x5C, region +0x70
inline constexpr uint32_t kFiberStackLimitOffset = 12;  // low end: thread block +0x60, region +0x74
inline constexpr uint32_t kFiberStackPointerOffset = 48;  // r1, 64-bit
inline constexpr uint32_t kFiberGprOffset = 56;           // r14-r31
inline constexpr uint32_t kFiberFprOffset = 200;          // f14-f31
inline constexpr uint32_t kFiberVr14Offset = 344;         // v14-v31
inline constexpr uint32_t kFiberVr64Offset = 632;         // v64-v127
inline constexpr uint32_t kFiberSavedEnd = 1656;

// Guest stacks of created fibers: 0 asks for 64 KiB, anything else is whole 4 KiB pages and at
// least 16 KiB, taken in this range of the stack heap. Their host fibers get at least 256 KiB.
inline constexpr uint32_t kFiberDefaultStackSize = 0x10000;
inline constexpr uint32_t kFiberMinimumStackSize = 0x4000;
inline constexpr uint32_t kFiberStackRangeLow = 0x70000000;
inline constexpr uint32_t kFiberStackRangeHigh = 0x7F000000;
inline constexpr uint32_t kFiberMinimumHostStackSize = 0x40000;
// Zeroed below a new stack's top; the first stack pointer is the top minus this.
inline constexpr uint32_t kFiberInitialFrameSize = 80;

// Last-error values.
inline constexpr uint32_t kErrorAlreadyFiber = 1280;
inline constexpr uint32_t kErrorAlreadyThread = 1281;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidParameter = 87;

// What a created fiber's host fiber starts with; owned by the fiber's map entry.
struct FiberStartInfo {
  PPCFunc* start_function = nullptr;
  uint32_t guest_fiber = 0;
  system::KernelState* kernel_state = nullptr;
};

// The first code of a created fiber's host fiber: r3 = the record's parameter, then the start
// function; when it returns, the host thread goes to the thread's main host fiber (no guest
// registers change). Without one, or should control come back, the process ends.
void FiberEntryPoint(void* start_info);

// Fiber record address, or 0 (last error 1280: already a fiber; 8: no record).
uint32_t ConvertThreadToFiber_entry(ppc_u32_t parameter);
// 1, or 0 with last error 1281 when the thread is not a fiber.
uint32_t ConvertFiberToThread_entry();
// Fiber record address, or 0 (last error 87: no host function at the start address; 8: no stack
// or record).
uint32_t CreateFiber_entry(ppc_u32_t stack_size, ppc_u32_t start_address, ppc_u32_t parameter);
void DeleteFiber_entry(ppc_u32_t fiber);
void SwitchToFiber_entry(ppc_u32_t fiber);

#define QOVCRT_FIBER_REPLACEMENTS(X) \
  X(ConvertThreadToFiber) X(ConvertFiberToThread) X(CreateFiber) X(DeleteFiber) X(SwitchToFiber)
#define QOVCRT_FIBER_DECLARE(name) extern "C" void qovcrt_##name(PPCContext& ctx, uint8_t* base);
QOVCRT_FIBER_REPLACEMENTS(QOVCRT_FIBER_DECLARE)
#undef QOVCRT_FIBER_DECLARE

}  // namespace qov::kernel::crt
