#include "ui/hotkeys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/temp_folder.h"
#include "core/cvar.h"
#include "ui/ui_event.h"

namespace qov::ui {
namespace {

struct Press {
  uint16_t virtual_key;
  bool ctrl = false;
  bool alt = false;
};

// Returns whether an action ran, checking that it then (and only then) marked the event handled.
bool Dispatch(Press press) {
  KeyEvent e(nullptr, press.virtual_key, 1, false, false, press.ctrl, press.alt, false);
  const bool ran = DispatchKeyBind(e);
  EXPECT_EQ(e.is_handled(), ran) << "key " << press.virtual_key;
  return ran;
}

// The registry is process-wide, as in the program: each test starts and ends with every entry
// unarmed and on its default key, so that no action (nor the counters it captures) outlives its
// test, and the tests pass in any order and repeated.
class Hotkeys : public ::testing::Test {
 protected:
  void SetUp() override { ResetBindsForTesting(); }
  void TearDown() override { ResetBindsForTesting(); }
};

TEST(KeyNameTable, OrderAndLookupsBothWays) {
  size_t count = 0;
  const KeyName* table = GetKeyNameTable(count);
  ASSERT_EQ(count, 112u);
  EXPECT_STREQ(table[0].name, "F1");
  EXPECT_STREQ(table[count - 1].name, "MMB");
  std::set<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_TRUE(names.insert(table[i].name).second) << table[i].name;
    EXPECT_EQ(KeyNameToVirtualKey(table[i].name), table[i].virtual_key) << table[i].name;
  }
  const struct {
    const char* name;
    uint16_t virtual_key;
  } kCases[] = {{"F24", 0x87},
                {"Z", 0x5A},
                {"0", 0x30},
                {"Backtick", 0xC0},
                {"Quote", 0xDE},
                {"NumpadEnter", 0x0D},
                {"NumpadSlash", 0x6F},
                {"ScrollLock", 0x91},
                {"LMB", 0x01},
                {"f5", 0},
                {"F25", 0},
                {"", 0},
                {"backtick", 0}};
  for (const auto& c : kCases) {
    EXPECT_EQ(KeyNameToVirtualKey(c.name), c.virtual_key) << c.name;
  }
  EXPECT_EQ(VirtualKeyToKeyName(0x0D), "Return");  // Listed before "NumpadEnter".
  EXPECT_EQ(VirtualKeyToKeyName(0x74), "F5");
  EXPECT_EQ(VirtualKeyToKeyName(0x04), "MMB");
  EXPECT_EQ(VirtualKeyToKeyName(0x05), "");
}

// The dialogs' default bindings (test actions stand in for them), rebinding through the settings
// registry, names that never fire, modifiers, unregistering and first-registered-wins, in one
// process-wide registry as the program has it.
TEST_F(Hotkeys, DispatchFollowsTheBindingsAndTheirSettings) {
  int console = 0, overlay = 0, settings = 0, shadow = 0;
  RegisterBind("bind_console", "Backtick", "Toggle console overlay", [&] { ++console; });
  RegisterBind("bind_debug_overlay", "F3", "Toggle debug overlay", [&] { ++overlay; });
  RegisterBind("bind_settings", "F4", "Toggle settings overlay", [&] { ++settings; });

  const cvar::FlagInfo* flag = cvar::FindFlag("bind_console");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->type, cvar::FlagType::kString);
  EXPECT_EQ(flag->lifecycle, cvar::FlagLifecycle::kLive);
  EXPECT_EQ(flag->category, "Input/Keybinds/System");
  EXPECT_EQ(flag->description, "Toggle console overlay");
  EXPECT_EQ(flag->default_value, "Backtick");

  EXPECT_TRUE(Dispatch({0xC0}));
  EXPECT_TRUE(Dispatch({0x72}));
  EXPECT_TRUE(Dispatch({0x73}));
  EXPECT_FALSE(Dispatch({0x74}));
  EXPECT_EQ(console + overlay + settings, 3);

  // Modifiers are not looked at: Ctrl, and Ctrl+Alt as AltGr arrives.
  EXPECT_TRUE(Dispatch({0x72, true, false}));
  EXPECT_TRUE(Dispatch({0x72, true, true}));
  EXPECT_EQ(overlay, 3);

  ASSERT_TRUE(cvar::SetFlagByName("bind_console", "F5"));
  EXPECT_TRUE(Dispatch({0x74}));
  EXPECT_FALSE(Dispatch({0xC0}));
  EXPECT_EQ(console, 2);
  for (const char* never : {"f5", "LMB", "NoSuchKey"}) {
    ASSERT_TRUE(cvar::SetFlagByName("bind_console", never)) << never;
    EXPECT_EQ(cvar::GetFlagByName("bind_console"), never);
    EXPECT_FALSE(Dispatch({0x74})) << never;
    EXPECT_FALSE(Dispatch({0x01})) << never;
  }
  ASSERT_TRUE(cvar::SetFlagByName("bind_console", "F5"));

  // A second binding on F3: the first registered keeps it. A second registration under a used
  // name adds an entry with its default key (the setting stays the first one's).
  RegisterBind("bind_test_shadow", "F3", "Shadow", [&] { ++shadow; });
  // (Nothing below can unregister this entry: the fixture's reset disarms it.)
  int second_console = 0;
  RegisterBind("bind_console", "F6", "Again", [&] { ++second_console; });
  EXPECT_TRUE(Dispatch({0x72}));
  EXPECT_EQ(overlay, 4);
  EXPECT_EQ(shadow, 0);
  EXPECT_EQ(cvar::FindFlag("bind_console")->description, "Toggle console overlay");
  EXPECT_TRUE(Dispatch({0x75}));
  EXPECT_EQ(second_console, 1);

  UnregisterBind("bind_debug_overlay");
  EXPECT_TRUE(Dispatch({0x72}));  // Now the shadow's turn.
  EXPECT_EQ(overlay, 4);
  EXPECT_EQ(shadow, 1);
  UnregisterBind("bind_test_shadow");
  EXPECT_FALSE(Dispatch({0x72}));
  EXPECT_EQ(cvar::GetFlagByName("bind_debug_overlay"), "F3");

  // Unregistering empties the first entry of the name, every time: the second one stays.
  UnregisterBind("bind_console");
  UnregisterBind("bind_console");
  EXPECT_FALSE(Dispatch({0x74}));
  EXPECT_EQ(cvar::GetFlagByName("bind_console"), "F5");
  EXPECT_TRUE(Dispatch({0x75}));
  EXPECT_EQ(second_console, 2);
  UnregisterBind("bind_settings");
  UnregisterBind("bind_never_registered");
  EXPECT_FALSE(Dispatch({0x73}));
}

// An owner made again after the previous one unregistered re-arms the same entry: the old code
// appended a second entry that the next UnregisterBind never reached, so its action outlived
// its owner.
TEST_F(Hotkeys, RegisteringAgainAfterUnregisteringReusesTheEntry) {
  int first = 0;
  int second = 0;
  RegisterBind("bind_test_again", "F11", "Again", [&] { ++first; });
  ASSERT_TRUE(cvar::SetFlagByName("bind_test_again", "F10"));
  UnregisterBind("bind_test_again");
  RegisterBind("bind_test_again", "F11", "Again", [&] { ++second; });
  EXPECT_FALSE(Dispatch({0x7A}));  // F11: the entry keeps the key its setting holds
  EXPECT_TRUE(Dispatch({0x79}));
  EXPECT_EQ(second, 1);
  UnregisterBind("bind_test_again");
  EXPECT_FALSE(Dispatch({0x79}));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

// A key saved in the settings file before its binding registers is the binding's key once it
// registers, and survives a save.
TEST_F(Hotkeys, SettingsFileKeyAppliesWhenTheBindingRegisters) {
  test::TempFolder dir("qov-hotkeys");
  const std::filesystem::path file =
      dir.Write("keys.toml", "bind_test_late = \"F7\"\nbind_test_unused = \"Home\"\n");
  ASSERT_TRUE(cvar::LoadConfig(file));
  int runs = 0;
  RegisterBind("bind_test_late", "F8", "Late binding", [&] { ++runs; });
  EXPECT_FALSE(Dispatch({0x77}));
  EXPECT_TRUE(Dispatch({0x76}));
  EXPECT_EQ(runs, 1);

  const std::filesystem::path saved = dir.path() / "saved.toml";
  ASSERT_TRUE(cvar::SaveConfig(saved));
  cvar::ClearKeptValues();
  ASSERT_TRUE(cvar::LoadConfig(saved));
  ASSERT_TRUE(cvar::SetFlagByName("bind_test_late", "F8"));
  ASSERT_TRUE(cvar::LoadConfig(saved));
  EXPECT_EQ(cvar::GetFlagByName("bind_test_late"), "F7");
  RegisterBind("bind_test_unused", "End", "Registered in a later run", [] {});
  EXPECT_EQ(cvar::GetFlagByName("bind_test_unused"), "Home");
  UnregisterBind("bind_test_late");
  UnregisterBind("bind_test_unused");
  cvar::ClearKeptValues();
}

TEST(HotkeysDeathTest, ActionThatCallsBackIntoTheRegistryEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RegisterBind("bind_test_reentry", "F12", "Re-entry",
                     [] { RegisterBind("bind_test_inner", "F11", "Inner", [] {}); });
        Dispatch({0x7B});
      },
      "RegisterBind called from inside a hotkey action");
}

}  // namespace
}  // namespace qov::ui
