/*
 * Translates SDL keyboard input in two independent steps: a scancode becomes a virtual key through
 * a table built on first use, and SDL's modifier bits become a set of flags. The system-key test
 * then combines both results, so a caller needs the key and the modifiers first.
 */
#include "ui/sdl_keys.h"

#include <SDL2/SDL_keycode.h>

#include <array>

#include "ui/virtual_key.h"

namespace qov::ui {

namespace {

// Slots that nothing fills stay 0, which the lookup hands out as "no virtual key". The loops rely
// on consecutive codes on both the SDL and the virtual-key side.
std::array<uint16_t, SDL_NUM_SCANCODES> BuildScancodeTable() {
  std::array<uint16_t, SDL_NUM_SCANCODES> table{};
  for (int i = 0; i < 26; ++i) {
    table[SDL_SCANCODE_A + i] = static_cast<uint16_t>(vk::kA + i);
  }
  // SDL orders the digit row 1..9, 0.
  for (int i = 0; i < 9; ++i) {
    table[SDL_SCANCODE_1 + i] = static_cast<uint16_t>(vk::k0 + 1 + i);
  }
  table[SDL_SCANCODE_0] = vk::k0;
  for (int i = 0; i < 12; ++i) {
    table[SDL_SCANCODE_F1 + i] = static_cast<uint16_t>(vk::kF1 + i);
    // SDL numbers F13 to F24 in a block apart from F1 to F12, while the virtual keys run on: i = 0
    // gives kF1 + 12 and i = 11 gives kF1 + 23.
    table[SDL_SCANCODE_F13 + i] = static_cast<uint16_t>(vk::kF1 + 12 + i);
  }
  for (int i = 0; i < 9; ++i) {
    table[SDL_SCANCODE_KP_1 + i] = static_cast<uint16_t>(vk::kNumpad0 + 1 + i);
  }
  table[SDL_SCANCODE_KP_0] = vk::kNumpad0;

  struct Pair {
    SDL_Scancode scancode;
    uint16_t virtual_key;
  };
  static constexpr Pair kPairs[] = {
      {SDL_SCANCODE_GRAVE, vk::kOem3},
      {SDL_SCANCODE_MINUS, vk::kOemMinus},
      {SDL_SCANCODE_EQUALS, vk::kOemPlus},
      {SDL_SCANCODE_COMMA, vk::kOemComma},
      {SDL_SCANCODE_PERIOD, vk::kOemPeriod},
      {SDL_SCANCODE_SEMICOLON, vk::kOem1},
      {SDL_SCANCODE_SLASH, vk::kOem2},
      {SDL_SCANCODE_BACKSLASH, vk::kOem5},
      {SDL_SCANCODE_NONUSHASH, vk::kOem5},
      {SDL_SCANCODE_NONUSBACKSLASH, vk::kOem102},
      {SDL_SCANCODE_LEFTBRACKET, vk::kOem4},
      {SDL_SCANCODE_RIGHTBRACKET, vk::kOem6},
      {SDL_SCANCODE_APOSTROPHE, vk::kOem7},
      {SDL_SCANCODE_ESCAPE, vk::kEscape},
      {SDL_SCANCODE_RETURN, vk::kReturn},
      {SDL_SCANCODE_RETURN2, vk::kReturn},
      {SDL_SCANCODE_SPACE, vk::kSpace},
      {SDL_SCANCODE_TAB, vk::kTab},
      {SDL_SCANCODE_BACKSPACE, vk::kBack},
      {SDL_SCANCODE_DELETE, vk::kDelete},
      {SDL_SCANCODE_INSERT, vk::kInsert},
      {SDL_SCANCODE_HOME, vk::kHome},
      {SDL_SCANCODE_END, vk::kEnd},
      {SDL_SCANCODE_PAGEUP, vk::kPrior},
      {SDL_SCANCODE_PAGEDOWN, vk::kNext},
      {SDL_SCANCODE_LEFT, vk::kLeft},
      {SDL_SCANCODE_RIGHT, vk::kRight},
      {SDL_SCANCODE_UP, vk::kUp},
      {SDL_SCANCODE_DOWN, vk::kDown},
      // Windows reports both keys of a pair under the shared code.
      {SDL_SCANCODE_LSHIFT, vk::kShift},
      {SDL_SCANCODE_RSHIFT, vk::kShift},
      {SDL_SCANCODE_LCTRL, vk::kControl},
      {SDL_SCANCODE_RCTRL, vk::kControl},
      {SDL_SCANCODE_LALT, vk::kMenu},
      {SDL_SCANCODE_RALT, vk::kMenu},
      {SDL_SCANCODE_LGUI, vk::kLWin},
      {SDL_SCANCODE_RGUI, vk::kRWin},
      {SDL_SCANCODE_APPLICATION, vk::kApps},
      {SDL_SCANCODE_KP_ENTER, vk::kReturn},
      {SDL_SCANCODE_KP_PLUS, vk::kAdd},
      {SDL_SCANCODE_KP_MINUS, vk::kSubtract},
      {SDL_SCANCODE_KP_MULTIPLY, vk::kMultiply},
      {SDL_SCANCODE_KP_DIVIDE, vk::kDivide},
      {SDL_SCANCODE_KP_PERIOD, vk::kDecimal},
      {SDL_SCANCODE_PRINTSCREEN, vk::kSnapshot},
      {SDL_SCANCODE_PAUSE, vk::kPause},
      {SDL_SCANCODE_CAPSLOCK, vk::kCapital},
      {SDL_SCANCODE_NUMLOCKCLEAR, vk::kNumLock},
      {SDL_SCANCODE_SCROLLLOCK, vk::kScroll},
  };
  // Several scancodes may share one virtual key (RETURN, RETURN2 and KP_ENTER all give kReturn),
  // so the table cannot be inverted.
  for (const Pair& pair : kPairs) {
    table[pair.scancode] = pair.virtual_key;
  }
  return table;
}

}  // namespace

uint16_t SdlScancodeToVirtualKey(SDL_Scancode scancode) {
  static const std::array<uint16_t, SDL_NUM_SCANCODES> kTable = BuildScancodeTable();
  // Checked before indexing, since the array has exactly SDL_NUM_SCANCODES entries.
  if (scancode < 0 || scancode >= SDL_NUM_SCANCODES) {
    return 0;
  }
  return kTable[scancode];
}

SdlKeyModifiers ReadSdlKeyModifiers(uint16_t sdl_mods) {
  SdlKeyModifiers m;
  const bool alt_gr = (sdl_mods & (KMOD_RALT | KMOD_MODE)) != 0;
  const bool left_alt = (sdl_mods & KMOD_LALT) != 0;
  m.shift = (sdl_mods & KMOD_SHIFT) != 0;
  // Alt Gr counts as Ctrl and Alt together, as on Windows, even when neither of those keys is
  // held.
  m.ctrl = (sdl_mods & KMOD_CTRL) != 0 || alt_gr;
  m.alt = left_alt || alt_gr;
  m.super = (sdl_mods & KMOD_GUI) != 0;
  // Left Alt alone gives a system combination. With Ctrl or Alt Gr also down, ctrl is set and this
  // stays false, so characters typed through Alt Gr are not taken for system keys.
  m.system = left_alt && !m.ctrl;
  return m;
}

// Alt and F10 count whatever the modifiers say, which covers right Alt, whose own flags leave
// system false. An unmapped key, 0, counts too.
bool IsSdlSystemKey(uint16_t virtual_key, const SdlKeyModifiers& modifiers) {
  return virtual_key == 0 || virtual_key == vk::kMenu || virtual_key == vk::kF10 ||
         modifiers.system;
}

}  // namespace qov::ui
