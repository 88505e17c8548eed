#pragma once

// The XMA context exports: a title allocates, programs, starts, stops, inspects and releases
// decoder contexts. A context is a 64-byte record in the decoder's array in guest physical memory
// (audio/xma_context.h has its fields); the exports change its fields under the context's lock,
// so the "XMA Decoder" thread's own updates of the record are never lost, and start, stop or
// reset it by writing the decoder's context-bitmap registers as a guest store into the window at
// 0x7FEA0000 would.
//
// Every export first checks its context: an address that lies in a physical view, inside the
// array, on a record's start and names an allocated context. Any other address (and every
// address while audio is disabled) is refused with 0x80000000 (0xC000000D from
// XMAReleaseContext), no record touched and no register written.

#include <cstdint>

namespace qov::kernel::xboxkrnl {

// The refusal of a context export.
inline constexpr uint32_t kXmaFailure = 0x80000000;
// Byte offsets of the first register of each context-bitmap group (32 contexts per register).
inline constexpr uint32_t kXmaKickRegisters = 0x1940;
inline constexpr uint32_t kXmaLockRegisters = 0x1A40;
inline constexpr uint32_t kXmaClearRegisters = 0x1A80;

}  // namespace qov::kernel::xboxkrnl
