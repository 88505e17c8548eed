#pragma once

// SDL scancodes (physical key positions, independent of the keyboard layout) to the Windows
// virtual-key codes of the US layout.

#include <SDL2/SDL_scancode.h>

#include <cstdint>

namespace qov::ui {

// 0 for a key without a virtual-key code.
uint16_t SdlScancodeToVirtualKey(SDL_Scancode scancode);

}  // namespace qov::ui
