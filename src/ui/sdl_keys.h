#pragma once

// SDL scancodes (physical key positions, independent of the keyboard layout) to the Windows
// virtual-key codes of the US layout.

#include <SDL2/SDL_scancode.h>

#include <cstdint>

namespace qov::ui {

// 0 for a key without a virtual-key code.
uint16_t SdlScancodeToVirtualKey(SDL_Scancode scancode);

// The modifier flags that a key or character event carries, read from SDL's modifier state.
// Right Alt is AltGr on the layouts that have one: X11 reports it as Right Alt (or as the mode
// switch) without Ctrl, where the system's own form of the event reports AltGr as Ctrl+Alt, so it
// counts as both. Only Left Alt without Ctrl makes a system key combination.
struct SdlKeyModifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool super = false;
  bool system = false;  // Left Alt held without Ctrl (and without AltGr)
};
SdlKeyModifiers ReadSdlKeyModifiers(uint16_t sdl_mods);

// True when a key event stays with the system and reaches no listener: Alt itself, F10, a key
// without a virtual-key code, and any key of a system combination.
bool IsSdlSystemKey(uint16_t virtual_key, const SdlKeyModifiers& modifiers);

}  // namespace qov::ui
