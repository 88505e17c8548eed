// The settings editor in headless frames: the category filter and the search, the editors
// driven by clicks and typed text, key capture, the duplicate-key warning, the
// mouse-and-keyboard gate and "Save to config" read back with toml++.

#include "ui/settings_dialog.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <toml++/toml.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "core/cvar.h"
#include "overlay_fixture.h"
#include "ui/hotkeys.h"
#include "ui/virtual_key.h"

QOV_DEFINE_STRING(zz_key_system, "", "System key", "Input/Keybinds/System");
QOV_DEFINE_STRING(zz_key_pad, "PageUp", "Pad key", "Input/Keybinds/Controller");
QOV_DEFINE_STRING(zz_key_plain, "", "Plain key", "Input/Keybinds");
QOV_DEFINE_STRING(zz_key_extra, "", "Not a key setting", "Input/KeybindsExtra");
QOV_DEFINE_BOOL(zz_sync_wait, false, "Wait for VSync before presenting", "Test/Editors");
QOV_DEFINE_INT32(zz_limit, 5, "An integer up to 100", "Test/Editors");
QOV_CVAR_RANGE(zz_limit, 0, 100);
QOV_DEFINE_INT32(zz_frozen, 3, "Set at start-up only", "Test/Editors");
QOV_CVAR_LIFECYCLE(zz_frozen, qov::cvar::FlagLifecycle::kInitOnly);
QOV_DEFINE_STRING(zz_quality, "low", "A choice", "Test/Editors");
QOV_CVAR_ALLOWED(zz_quality, "low", "high");
QOV_DEFINE_STRING(zz_path, "", "A long path", "Test/Editors");
QOV_DEFINE_DOUBLE(zz_scale, 1.0, "A scale", "Test/Editors");

namespace qov::ui {
namespace {

class SettingsDialogTest : public test::OverlayTest {
 protected:
  SettingsDialogTest() : dialog_(&drawer_, folder_.path() / "tolvane.toml") {
    dialog_.Toggle();
    Frame(2);
  }

  std::vector<std::string> ListedNames() {
    std::vector<std::string> names;
    for (const auto& row : dialog_.listed_rows()) {
      names.push_back(cvar::GetRegistry()[row.registry_index].name);
    }
    return names;
  }
  const SettingsDialog::ListedRow* Row(std::string_view name) {
    for (const auto& row : dialog_.listed_rows()) {
      if (cvar::GetRegistry()[row.registry_index].name == name)
        return &row;
    }
    return nullptr;
  }
  bool Listed(std::string_view name) { return Row(name) != nullptr; }
  void ClickEditor(std::string_view name) {
    const SettingsDialog::ListedRow* row = Row(name);
    ASSERT_NE(row, nullptr) << name;
    Click(row->editor.centre_x(), row->editor.centre_y());
  }
  // Ctrl+A in the focused text field, then the text typed over the selection.
  void ReplaceText(std::string_view text) {
    window_.SendKey(test::FakeWindow::KeyAction::kDown, vk::kControl);
    window_.SendKey(test::FakeWindow::KeyAction::kDown, vk::kA);
    Frame();
    window_.SendKey(test::FakeWindow::KeyAction::kUp, vk::kA);
    window_.SendKey(test::FakeWindow::KeyAction::kUp, vk::kControl);
    Frame();
    Type(text);
  }

  qov::test::TempFolder folder_{"qov-settings-dialog"};
  // Registered before the dialog, so that its armed frames log the dialog's window.
  test::TextLogDialog log_{&drawer_};
  SettingsDialog dialog_;
};

TEST_F(SettingsDialogTest, CategoryAndSearchFilters) {
  // Everything while nothing is selected.
  EXPECT_EQ(dialog_.listed_rows().size(), cvar::GetRegistry().size());

  dialog_.SelectCategory("Input/Keybinds");
  Frame();
  EXPECT_TRUE(Listed("zz_key_plain"));
  EXPECT_TRUE(Listed("zz_key_system"));
  EXPECT_TRUE(Listed("zz_key_pad"));
  EXPECT_FALSE(Listed("zz_key_extra"));
  EXPECT_FALSE(Listed("zz_limit"));

  // Without an own vsync setting in this program, one stands in under the real name.
  static bool vsync_host_display = true;
  if (!cvar::FindFlag("vsync_host_display")) {
    cvar::Register(
        cvar::MakeFlag("vsync_host_display", "GPU", "Pace by the display", &vsync_host_display));
  }
  for (const char* search : {"vsync", "VSYNC", "vSync"}) {
    dialog_.SetSearch(search);
    Frame();
    // The search wins over the selected category, over names and descriptions alike.
    EXPECT_TRUE(Listed("vsync_host_display")) << search;
    EXPECT_TRUE(Listed("zz_sync_wait")) << search;
    for (const std::string& name : ListedNames()) {
      const cvar::FlagInfo* flag = cvar::FindFlag(name);
      std::string both = flag->name + flag->description;
      std::transform(both.begin(), both.end(), both.begin(), ::tolower);
      EXPECT_NE(both.find("vsync"), std::string::npos) << name;
    }
  }
  dialog_.SetSearch("");
  Frame();
  EXPECT_FALSE(Listed("zz_limit"));
  EXPECT_TRUE(Listed("zz_key_pad"));
}

TEST_F(SettingsDialogTest, CategoryTreeClicksSelect) {
  // The tree's leaves and the root, clicked by the label: "Test" holds no settings itself.
  ImGuiWindow* cats = nullptr;
  for (ImGuiWindow* window : GImGui->Windows) {
    if (std::string_view(window->Name).find("/##cats_") != std::string_view::npos)
      cats = window;
  }
  ASSERT_NE(cats, nullptr);
  // Tall enough for the whole tree.
  ImGui::SetWindowSize(ImGui::FindWindowByName("Settings##qov"), ImVec2(620.0f, 715.0f));
  ImGui::SetWindowPos(ImGui::FindWindowByName("Settings##qov"), ImVec2(0.0f, 0.0f));
  Frame();
  // Rows of the tree: the root, then the categories in name order; find "Editors" by walking
  // the rows until the selection changes to it.
  const float row_height = ImGui::GetTextLineHeightWithSpacing();
  std::string picked;
  for (int row = 1; row < 60 && picked != "Test/Editors"; ++row) {
    Click(cats->Pos.x + 120.0f,
          cats->Pos.y + ImGui::GetStyle().WindowPadding.y + row_height * (float(row) + 0.5f));
    picked = dialog_.selected_category();
  }
  EXPECT_EQ(picked, "Test/Editors");
  Frame();
  EXPECT_TRUE(Listed("zz_limit"));
  EXPECT_FALSE(Listed("zz_key_pad"));
}

TEST_F(SettingsDialogTest, EditorsChangeSettingsThroughTheRegistry) {
  dialog_.SelectCategory("Test/Editors");
  Frame();
  // Init-only: disabled, and a click into it changes nothing.
  ASSERT_TRUE(Row("zz_frozen")->disabled);
  EXPECT_FALSE(Row("zz_limit")->disabled);
  ClickEditor("zz_frozen");
  Type("9");
  Press(vk::kReturn);
  EXPECT_EQ(cvars::zz_frozen, 3);

  // An integer beyond its maximum is clamped before it is set.
  ClickEditor("zz_limit");
  ReplaceText("250");
  EXPECT_EQ(cvar::GetFlagByName("zz_limit"), "100");
  Press(vk::kReturn);

  // A checkbox.
  ClickEditor("zz_sync_wait");
  EXPECT_TRUE(cvars::zz_sync_wait);

  // A float, clamped to nothing: set as six decimals.
  ClickEditor("zz_scale");
  ReplaceText("2.5");
  Press(vk::kReturn);
  EXPECT_EQ(cvar::GetFlagByName("zz_scale"), "2.500000");

  // A path longer than any fixed field, with a two-byte character where a 256-byte copy would
  // have cut it, survives Enter whole.
  std::string path = "/home/user/" + std::string(243, 'p') + "\xC3\xA9" + std::string(44, 'q');
  ASSERT_EQ(path.size(), 300u);
  ClickEditor("zz_path");
  for (char c : path.substr(0, 254))
    window_.SendKey(test::FakeWindow::KeyAction::kChar, uint8_t(c));
  window_.SendKey(test::FakeWindow::KeyAction::kChar, 0x00E9);
  for (char c : path.substr(256))
    window_.SendKey(test::FakeWindow::KeyAction::kChar, uint8_t(c));
  Frame();
  Press(vk::kReturn);
  EXPECT_EQ(cvars::zz_path.get(), path);
  cvars::zz_path = "";
  cvars::zz_scale = 1.0;
  cvars::zz_limit = 5;
  cvars::zz_sync_wait = false;
}

TEST_F(SettingsDialogTest, AComboOffTheListPreviewsTheFirstValue) {
  dialog_.SetSearch("zz_quality");
  cvars::zz_quality = "medium";  // through the variable: the registry would refuse it
  Frame();
  log_.armed = true;
  Frame();
  log_.armed = false;
  EXPECT_NE(log_.text.find("low"), std::string::npos) << log_.text;
  EXPECT_EQ(log_.text.find("medium"), std::string::npos) << log_.text;
  EXPECT_NE(log_.text.find("(tolvane.toml)"), std::string::npos) << log_.text;
  cvars::zz_quality = "low";
}

TEST_F(SettingsDialogTest, KeyCaptureTakesKeysInNamedKeyOrderAndMouseButtons) {
  dialog_.SelectCategory("Input/Keybinds");
  Frame();
  struct Case {
    std::vector<uint16_t> keys;  // held down together for one frame
    bool left_click;
    const char* bound;
  };
  const Case kCases[] = {
      {{vk::kA, vk::kControl}, false, "Control"},  // Ctrl comes before A
      {{vk::kF1 + 4}, false, "F5"},
      {{vk::kOem5}, false, "Backslash"},
      {{}, true, "LMB"},
      {{vk::kDecimal}, false, "LMB"},  // a key without a name ends the capture unchanged
      {{vk::kEscape, uint16_t(vk::kA + 1)}, false, "LMB"},  // Escape cancels
  };
  for (const Case& c : kCases) {
    ClickEditor("zz_key_plain");
    ASSERT_EQ(dialog_.rebinding_target(), "zz_key_plain");
    if (c.left_click) {
      Click(5.0f, 700.0f);
    } else {
      for (uint16_t key : c.keys)
        window_.SendKey(test::FakeWindow::KeyAction::kDown, key);
      Frame();
      for (uint16_t key : c.keys)
        window_.SendKey(test::FakeWindow::KeyAction::kUp, key);
    }
    Frame();
    EXPECT_EQ(dialog_.rebinding_target(), "") << c.bound;
    EXPECT_EQ(cvars::zz_key_plain.get(), c.bound);
  }
  cvars::zz_key_plain = "";
}

// The application's hotkey dispatch, below the overlay as in the program.
class HotkeyDispatch final : public WindowInputListener {
 public:
  void OnKeyDown(KeyEvent& e) override { DispatchKeyBind(e); }
};

// The key pressed for a rebind runs no hotkey: the old code ran it as the key went down, before
// the capture read it a frame later (F4 closed the editor, F11 toggled fullscreen, F9 wrote a
// trace), and a key another action holds was bound a second time.
TEST_F(SettingsDialogTest, ARebindRunsNoHotkeyAndRefusesAKeyAnotherActionHolds) {
  HotkeyDispatch dispatch;
  window_.AddInputListener(&dispatch, 0);
  int fullscreen = 0, trace = 0;
  RegisterBind("zz_bind_fullscreen", "F11", "Toggle fullscreen", [&] { ++fullscreen; });
  RegisterBind("zz_bind_trace", "F9", "Write a GPU trace", [&] { ++trace; });
  cvars::zz_key_system = "F7";
  dialog_.SelectCategory("Input/Keybinds");
  Frame();
  struct Case {
    uint16_t key;
    const char* holder;  // an action that keeps the key (other tests' bindings may hold it too)
  };
  const Case kCases[] = {{vk::kF1 + 3, "F4 is already bound to "},
                         {vk::kF1 + 8, "F9 is already bound to "},
                         {vk::kF1 + 10, "F11 is already bound to "}};
  for (const Case& c : kCases) {
    ClickEditor("zz_key_system");
    ASSERT_EQ(dialog_.rebinding_target(), "zz_key_system");
    Press(c.key);
    EXPECT_TRUE(dialog_.visible()) << c.holder;
    EXPECT_EQ(fullscreen + trace, 0) << c.holder;
    EXPECT_EQ(dialog_.rebinding_target(), "") << c.holder;
    EXPECT_EQ(cvars::zz_key_system.get(), "F7") << c.holder;
    EXPECT_TRUE(dialog_.rebind_note().starts_with(c.holder)) << dialog_.rebind_note();
  }
  // A free key binds, and the note goes; once the capture is over the hotkeys run again.
  ClickEditor("zz_key_system");
  Press(vk::kF1 + 5);
  EXPECT_EQ(cvars::zz_key_system.get(), "F6");
  EXPECT_EQ(dialog_.rebind_note(), "");
  Press(vk::kF1 + 8);
  EXPECT_EQ(trace, 1);
  // A capture left waiting when the editor is hidden ends with it.
  ClickEditor("zz_key_system");
  ASSERT_EQ(dialog_.rebinding_target(), "zz_key_system");
  dialog_.Toggle();
  Frame();
  Press(vk::kF1 + 10);
  EXPECT_EQ(fullscreen, 1);
  dialog_.Toggle();
  UnregisterBind("zz_bind_fullscreen");
  UnregisterBind("zz_bind_trace");
  window_.RemoveInputListener(&dispatch);
  cvars::zz_key_system = "";
}

TEST_F(SettingsDialogTest, DuplicateKeysAreFlaggedAndTheControllerRowsFollowMnkMode) {
  // Nothing else may hold F3 here (the debug overlay's binding, if this process made one).
  std::vector<std::pair<std::string, std::string>> moved;
  for (const cvar::FlagInfo& flag : cvar::GetRegistry()) {
    if (SettingsDialog::IsKeySetting(flag) && flag.getter() == "F3") {
      moved.emplace_back(flag.name, "F3");
      cvar::SetFlagByName(flag.name, "F12");
    }
  }
  cvars::zz_key_plain = "F3";
  cvars::zz_key_system = "F3";
  dialog_.SelectCategory("Input/Keybinds");
  Frame();
  EXPECT_EQ(Row("zz_key_plain")->other_bindings, 1);
  EXPECT_EQ(Row("zz_key_system")->other_bindings, 1);
  EXPECT_EQ(Row("zz_key_extra"), nullptr);
  cvars::zz_key_system = "F2";
  Frame();
  EXPECT_EQ(Row("zz_key_plain")->other_bindings, 0);
  cvars::zz_key_plain = "";
  cvars::zz_key_system = "";
  for (const auto& [name, value] : moved)
    cvar::SetFlagByName(name, value);

  // The controller rows: disabled while the mode is off or not registered at all.
  static bool mnk_mode = false;
  if (!cvar::FindFlag("mnk_mode")) {
    Frame();
    EXPECT_TRUE(Row("zz_key_pad")->disabled);
    cvar::Register(cvar::MakeFlag("mnk_mode", "Input", "Mouse and keyboard", &mnk_mode));
  }
  ASSERT_TRUE(cvar::SetFlagByName("mnk_mode", "false"));
  Frame();
  EXPECT_TRUE(Row("zz_key_pad")->disabled);
  EXPECT_FALSE(Row("zz_key_system")->disabled);
  ClickEditor("zz_key_pad");
  EXPECT_EQ(dialog_.rebinding_target(), "");
  ASSERT_TRUE(cvar::SetFlagByName("mnk_mode", "true"));
  Frame();
  EXPECT_FALSE(Row("zz_key_pad")->disabled);
  ClickEditor("zz_key_pad");
  EXPECT_EQ(dialog_.rebinding_target(), "zz_key_pad");
  Press(vk::kEscape);
  cvar::SetFlagByName("mnk_mode", "false");
}

TEST_F(SettingsDialogTest, SaveToConfigWritesWhatTomlReadsBack) {
  ASSERT_TRUE(cvar::SetFlagByName("zz_limit", "42"));
  ASSERT_TRUE(cvar::SetFlagByName("zz_path", "C:\\games\\\"quoted\" path"));
  Frame();
  Click(dialog_.save_button().centre_x(), dialog_.save_button().centre_y());
  const std::filesystem::path file = folder_.path() / "tolvane.toml";
  ASSERT_TRUE(std::filesystem::exists(file));
  toml::table table = toml::parse_file(file.string());
  EXPECT_EQ(table["zz_limit"].value<int64_t>(), 42);
  EXPECT_EQ(table["zz_path"].value<std::string>(), "C:\\games\\\"quoted\" path");
  EXPECT_FALSE(table.contains("zz_scale"));  // unmodified settings stay out
  cvars::zz_limit = 5;
  cvars::zz_path = "";
}

}  // namespace
}  // namespace qov::ui
