#pragma once

// The game's presentation-interval setter, replaced: requests of two vertical blanks and more (30
// frames a second) become one (60) unless the user keeps 30.

#include <cstdint>

#include "qov/ppc/context.h"

namespace qov::game {

// True when TOLVANE_KEEP_30 is exactly "1", or else when BRENMOOR_KEEP_30 is exactly "1". Read
// once per process, at the first call.
bool IsKeep30Requested();

}  // namespace qov::game

// The host function bound to the setter's guest address (cmake/generated.cmake): r3 = the game's
// presentation object, r4 = the requested interval. Writes the chosen interval, big-endian, to
// r3 + 0x36B0 (where the game's getter reads it) and logs the request once per change of the
// requested value. Registers stay as they were.
extern "C" void PresentIntervalOverride(PPCContext& ctx, uint8_t* base);
