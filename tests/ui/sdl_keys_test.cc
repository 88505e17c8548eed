#include "ui/sdl_keys.h"

#include <SDL2/SDL_keyboard.h>

#include <gtest/gtest.h>

#include <set>

#include "ui/hotkeys.h"
#include "ui/virtual_key.h"

namespace qov::ui {
namespace {

TEST(SdlKeysTest, EveryKeyboardCodeOfTheKeyNameTableIsReachable) {
  std::set<uint16_t> produced;
  for (int scancode = 0; scancode < SDL_NUM_SCANCODES; ++scancode) {
    produced.insert(SdlScancodeToVirtualKey(static_cast<SDL_Scancode>(scancode)));
  }
  // Every keyboard key of the hotkeys' key-name table (the mouse buttons come from no key).
  std::set<uint16_t> table;
  size_t count = 0;
  const KeyName* names = GetKeyNameTable(count);
  for (size_t i = 0; i < count; ++i) {
    const uint16_t code = names[i].virtual_key;
    if (code != 0x01 && code != 0x02 && code != 0x04)
      table.insert(code);
  }
  ASSERT_EQ(table.size(), 108u);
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
