#pragma once

// The game's untile routine, replaced: before the translation reads the source surface, the GPU's
// writes to it (a resolve) are made visible in guest memory, so that the routine does not untile
// stale bytes.

#include <cstdint>

#include "qov/ppc/context.h"

namespace qov::game {

// Sources larger than this are not read back.
inline constexpr uint64_t kUntileReadbackLimit = 0x4000000;  // 64 MiB
inline constexpr int64_t kUntileReadbackTimeoutMs = 2000;

// The read-back step: r6 = source, r7 = width, r8 = height, r10 = texel pitch (low 32 bits).
// Bytes = width and height each raised to a multiple of 32, times the texel pitch (64-bit). A
// zero source, zero bytes, more than 64 MiB or a product beyond 64 bits ask nothing; so does a
// thread without a way to a running command processor (thread state, context, kernel state,
// runtime, graphics system, command processor). Logs the first 16 read-backs of the process.
void MakeUntileSourceVisible(const PPCContext& ctx);

}  // namespace qov::game

// The host function bound to the untile routine's guest address (cmake/generated.cmake): the
// read-back (unless TOLVANE_UNTILE_COHERENCY begins with "0"; read once per process), then always
// the routine's translation with the registers as they came.
extern "C" void UntileCoherencyOverride(PPCContext& ctx, uint8_t* base);
