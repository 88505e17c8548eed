#pragma once

// The game's start-of-cloth handshake, replaced: the end event is cleared before the start event
// is set, so that a cloth thread woken by the start event cannot finish and set the end event
// before the handshake clears it (a lost end, and a waiter that never wakes).

#include <cstdint>

#include "qov/ppc/context.h"

namespace qov::game {

// The game's data and code the handshake uses.
inline constexpr uint32_t kClothObjectPointer = 0x83763088;  // the cloth object's address, or 0
inline constexpr uint32_t kClothFlagOffset = 0x64;           // set to 1 before the handshake
inline constexpr uint32_t kClothStartEventOffset = 0x68;     // start event's handle (0: none)
inline constexpr uint32_t kClothEndEventOffset = 0x6C;       // end event's handle
inline constexpr uint32_t kClothClearEventFunction = 0x82C929E0;  // NtClearEvent(r3)
inline constexpr uint32_t kClothSetEventFunction = 0x822622E0;    // NtSetEvent(r3)
// The return addresses of those calls inside the game's own routine, which the called
// translations keep seeing.
inline constexpr uint32_t kClothClearReturn = 0x8251E710;
inline constexpr uint32_t kClothSetReturn = 0x8251E708;

}  // namespace qov::game

// The host function bound to the handshake's guest address (cmake/generated.cmake). No register
// arguments: it works on the game's cloth object. A null object or a zero start event does
// nothing, as the game's routine.
extern "C" void ClothHandshakeOverride(PPCContext& ctx, uint8_t* base);
