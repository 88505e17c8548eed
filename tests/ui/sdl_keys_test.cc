#include "ui/sdl_keys.h"

#include <SDL2/SDL_keyboard.h>

#include <gtest/gtest.h>

#include <set>

#include "ui/virtual_key.h"

namespace qov::ui {
namespace {

TEST(SdlKeysTest, EveryKeyboardCodeOfTheKeyNameTableIsReachable) {
  std::set<uint16_t> produced;
  for (int scancode = 0; scancode < SDL_NUM_SCANCODES; ++scancode) {
    produced.insert(SdlScancodeToVirtualKey(static_cast<SDL_Scancode>(scancode)));
  }
  std::set<uint16_t> table;
  for (uint16_t code = 0x70; code <= 0x87; ++code) table.insert(code);  // F1-F24
  for (uint16_t code = 0x41; code <= 0x5A; ++code) table.insert(code);  // A-Z
  for (uint16_t code = 0x30; code <= 0x39; ++code) table.insert(code);  // 0-9
  for (uint16_t code = 0x60; code <= 0x69; ++code) table.insert(code);  // numpad digits
  for (uint16_t code : {0xC0, 0xBD, 0xBB, 0xBC, 0xBE, 0xBA, 0xBF, 0xDC, 0xDB, 0xDD, 0xDE, 0x1B,
                        0x0D, 0x20, 0x09, 0x08, 0x2E, 0x2D, 0x24, 0x23, 0x21, 0x22, 0x25, 0x27,
                        0x26, 0x28, 0x10, 0x11, 0x12, 0x6B, 0x6D, 0x6A, 0x6F, 0x2C, 0x13, 0x14,
                        0x90, 0x91}) {
    table.insert(code);
  }
  for (uint16_t code : table) {
    EXPECT_TRUE(produced.count(code)) << std::hex << code;
  }
}

TEST(SdlKeysTest, PositionsMapToUsLayoutCodes) {
  struct Case {
    SDL_Scancode scancode;
    uint16_t virtual_key;
  };
  const Case cases[] = {
      {SDL_SCANCODE_GRAVE, 0xC0},  {SDL_SCANCODE_F3, 0x72},       {SDL_SCANCODE_F24, 0x87},
      {SDL_SCANCODE_0, 0x30},      {SDL_SCANCODE_1, 0x31},        {SDL_SCANCODE_Z, 0x5A},
      {SDL_SCANCODE_KP_0, 0x60},   {SDL_SCANCODE_KP_9, 0x69},     {SDL_SCANCODE_KP_ENTER, 0x0D},
      {SDL_SCANCODE_RSHIFT, 0x10}, {SDL_SCANCODE_RCTRL, 0x11},    {SDL_SCANCODE_EQUALS, 0xBB},
      {SDL_SCANCODE_UNKNOWN, 0},   {SDL_SCANCODE_AUDIOPLAY, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SdlScancodeToVirtualKey(c.scancode), c.virtual_key) << SDL_GetScancodeName(c.scancode);
  }
  EXPECT_EQ(SdlScancodeToVirtualKey(static_cast<SDL_Scancode>(-1)), 0);
  EXPECT_EQ(SdlScancodeToVirtualKey(SDL_NUM_SCANCODES), 0);
}

// Which keys stay with the system, and the Ctrl and Alt flags of the others. Right Alt is AltGr
// on X11 (reported without Ctrl, sometimes as the mode switch): it types characters and counts
// as Ctrl+Alt, as the system's own form of the event has it.
TEST(SdlKeysTest, OnlyLeftAltWithoutCtrlIsASystemCombination) {
  struct Case {
    const char* name;
    uint16_t virtual_key;
    uint16_t mods;
    bool dropped;
    bool ctrl;
    bool alt;
  };
  const Case cases[] = {
      {"Left Alt+X", 0x58, KMOD_LALT, true, false, true},
      {"Right Alt+Q", 0x51, KMOD_RALT, false, true, true},
      {"mode switch+Q", 0x51, KMOD_MODE, false, true, true},
      {"Ctrl+Left Alt+Q", 0x51, KMOD_LCTRL | KMOD_LALT, false, true, true},
      {"Left Alt+Right Alt+Q", 0x51, KMOD_LALT | KMOD_RALT, false, true, true},
      {"Ctrl+Q", 0x51, KMOD_RCTRL, false, true, false},
      {"F10", vk::kF10, KMOD_NONE, true, false, false},
      {"Alt alone", vk::kMenu, KMOD_LALT, true, false, true},
      {"Right Alt alone", vk::kMenu, KMOD_RALT, true, true, true},
      {"Shift+A", 0x41, KMOD_LSHIFT | KMOD_NUM, false, false, false},
      {"no virtual key", 0, KMOD_NONE, true, false, false},
  };
  for (const Case& c : cases) {
    const SdlKeyModifiers m = ReadSdlKeyModifiers(c.mods);
    EXPECT_EQ(IsSdlSystemKey(c.virtual_key, m), c.dropped) << c.name;
    EXPECT_EQ(m.ctrl, c.ctrl) << c.name;
    EXPECT_EQ(m.alt, c.alt) << c.name;
  }
  EXPECT_TRUE(ReadSdlKeyModifiers(KMOD_LSHIFT).shift);
  EXPECT_TRUE(ReadSdlKeyModifiers(KMOD_RGUI).super);
}

}  // namespace
}  // namespace qov::ui
