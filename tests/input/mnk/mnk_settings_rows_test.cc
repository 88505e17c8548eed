// The driver's 25 bindings in a real settings editor drawn over the same test window the driver
// listens to: the rows follow `mnk_mode`, and a key captured, a binding reset or a file saved
// there is what the next poll and the settings file see.

#include <gtest/gtest.h>

#include <toml++/toml.h>

#include <memory>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "core/cvar.h"
#include "input/mnk/mnk_input_driver.h"
#include "ui/overlay_fixture.h"
#include "ui/settings_dialog.h"
#include "ui/virtual_key.h"

QOV_DECLARE_BOOL(mnk_mode);
QOV_DECLARE_BOOL(mnk_mouse);

namespace qov::input::mnk {
namespace {

using KeyAction = ui::test::FakeWindow::KeyAction;
using MouseAction = ui::test::FakeWindow::MouseAction;
using Button = ui::MouseEvent::Button;

constexpr std::string_view kControllerCategory = ui::SettingsDialog::kControllerCategory;

class MnkSettingsRowsTest : public ui::test::OverlayTest {
 protected:
  void SetUp() override {
    window_.SetFocus(true);
    ASSERT_EQ(driver_.Setup(), X_STATUS_SUCCESS);
    driver_.OnWindowAvailable(&window_);
    dialog_.Toggle();
    dialog_.SelectCategory(std::string(kControllerCategory));
    Frame(2);
  }
  void TearDown() override {
    for (const cvar::FlagInfo& flag : cvar::GetRegistry()) {
      if (flag.category == kControllerCategory)
        cvar::SetFlagByName(flag.name, flag.default_value);
    }
    cvars::mnk_mode = false;
    cvars::mnk_mouse = false;
  }

  const ui::SettingsDialog::ListedRow& Row(std::string_view name) {
    for (const auto& row : dialog_.listed_rows()) {
      if (cvar::GetRegistry()[row.registry_index].name == name)
        return row;
    }
    ADD_FAILURE() << name << " not listed";
    static const ui::SettingsDialog::ListedRow none;
    return none;
  }
  void ClickRebind(std::string_view name) {
    const auto rect = Row(name).editor;
    Click(rect.centre_x(), rect.centre_y());
  }
  // Rebind, then the key pressed for one frame and released over the next.
  void Rebind(std::string_view name, uint16_t virtual_key) {
    ClickRebind(name);
    ASSERT_EQ(dialog_.rebinding_target(), name);
    Press(virtual_key);
    EXPECT_EQ(dialog_.rebinding_target(), "");
  }
  // The overlay takes each key change in a frame of its own: two frames after the release
  // leave none of it waiting for the next clicks.
  uint16_t ButtonsWhileHeld(uint16_t virtual_key) {
    window_.SendKey(KeyAction::kDown, virtual_key);
    X_INPUT_STATE state{};
    EXPECT_EQ(driver_.GetState(0, &state), X_ERROR_SUCCESS);
    window_.SendKey(KeyAction::kUp, virtual_key);
    Frame(2);
    return state.gamepad.buttons;
  }

  qov::test::TempFolder folder_{"qov-mnk-settings-rows"};
  MnkInputDriver driver_;
  ui::SettingsDialog dialog_{&drawer_, folder_.path() / "tolvane.toml"};
};

TEST_F(MnkSettingsRowsTest, TheBindingRowsFollowMnkMode) {
  const std::vector<std::string> expected = {"keybind_a",
                                             "keybind_b",
                                             "keybind_x",
                                             "keybind_y",
                                             "keybind_left_trigger",
                                             "keybind_right_trigger",
                                             "keybind_left_shoulder",
                                             "keybind_right_shoulder",
                                             "keybind_lstick_up",
                                             "keybind_lstick_down",
                                             "keybind_lstick_left",
                                             "keybind_lstick_right",
                                             "keybind_lstick_press",
                                             "keybind_rstick_up",
                                             "keybind_rstick_down",
                                             "keybind_rstick_left",
                                             "keybind_rstick_right",
                                             "keybind_rstick_press",
                                             "keybind_dpad_up",
                                             "keybind_dpad_down",
                                             "keybind_dpad_left",
                                             "keybind_dpad_right",
                                             "keybind_back",
                                             "keybind_start",
                                             "keybind_guide"};
  std::vector<std::string> listed;
  for (const auto& row : dialog_.listed_rows()) {
    listed.push_back(cvar::GetRegistry()[row.registry_index].name);
    EXPECT_TRUE(row.disabled) << listed.back();
    // The defaults name 25 different keys (the guide none), so nothing is flagged.
    EXPECT_EQ(row.other_bindings, 0) << listed.back();
  }
  EXPECT_EQ(listed, expected);

  // Off: Rebind does nothing.
  ClickRebind("keybind_a");
  EXPECT_EQ(dialog_.rebinding_target(), "");

  ASSERT_TRUE(cvar::SetFlagByName("mnk_mode", "true"));
  Frame();
  for (const auto& row : dialog_.listed_rows())
    EXPECT_FALSE(row.disabled) << cvar::GetRegistry()[row.registry_index].name;

  // The mode going off while a row waits for a key ends the wait: the key changes nothing.
  ClickRebind("keybind_a");
  ASSERT_EQ(dialog_.rebinding_target(), "keybind_a");
  ASSERT_TRUE(cvar::SetFlagByName("mnk_mode", "false"));
  Frame();
  EXPECT_EQ(dialog_.rebinding_target(), "");
  Press(ui::vk::kA + ('G' - 'A'));
  EXPECT_EQ(cvar::GetFlagByName("keybind_a"), "Space");
}

TEST_F(MnkSettingsRowsTest, RebindResetAndSaveReachTheDriverAndTheFile) {
  ASSERT_TRUE(cvar::SetFlagByName("mnk_mode", "true"));
  Frame();
  const uint16_t kG = ui::vk::kA + ('G' - 'A');

  // A key captured for A drives A at the next poll; the old key no longer does.
  Rebind("keybind_a", kG);
  EXPECT_EQ(cvar::GetFlagByName("keybind_a"), "G");
  EXPECT_EQ(ButtonsWhileHeld(kG), 0x1000);
  EXPECT_EQ(ButtonsWhileHeld(ui::vk::kSpace), 0);

  // Y on B's key: both rows warn, and the key drives both buttons.
  Rebind("keybind_y", ui::vk::kShift);
  EXPECT_EQ(cvar::GetFlagByName("keybind_y"), "Shift");
  Frame();
  EXPECT_EQ(Row("keybind_y").other_bindings, 1);
  EXPECT_EQ(Row("keybind_b").other_bindings, 1);
  EXPECT_EQ(ButtonsWhileHeld(ui::vk::kShift), 0x2000 | 0x8000);

  // A mouse button captured for X presses X while the mouse drives the pad.
  ClickRebind("keybind_x");
  ASSERT_EQ(dialog_.rebinding_target(), "keybind_x");
  Click(5.0f, 700.0f, Button::kRight);
  EXPECT_EQ(cvar::GetFlagByName("keybind_x"), "RMB");
  cvars::mnk_mouse = true;
  window_.SendMouse(MouseAction::kDown, Button::kRight, 5, 700);
  X_INPUT_STATE state{};
  ASSERT_EQ(driver_.GetState(0, &state), X_ERROR_SUCCESS);
  EXPECT_EQ(state.gamepad.buttons, 0x4000);
  window_.SendMouse(MouseAction::kUp, Button::kRight, 5, 700);
  cvars::mnk_mouse = false;

  // Reset gives A its default key back.
  const auto reset = Row("keybind_a").reset;
  Click(reset.centre_x(), reset.centre_y());
  EXPECT_EQ(cvar::GetFlagByName("keybind_a"), "Space");
  EXPECT_EQ(ButtonsWhileHeld(ui::vk::kSpace), 0x1000);

  // Saved: the two changed bindings and the mode; an untouched or reset binding stays out.
  Frame();
  Click(dialog_.save_button().centre_x(), dialog_.save_button().centre_y());
  const std::filesystem::path file = folder_.path() / "tolvane.toml";
  ASSERT_TRUE(std::filesystem::exists(file));
  toml::table table = toml::parse_file(file.string());
  EXPECT_EQ(table["keybind_x"].value<std::string>(), "RMB");
  EXPECT_EQ(table["keybind_y"].value<std::string>(), "Shift");
  for (const char* untouched : {"keybind_a", "keybind_b", "keybind_guide"})
    EXPECT_FALSE(table.contains(untouched)) << untouched;

  // Read back into defaults, the file rebinds the driver.
  ASSERT_TRUE(cvar::SetFlagByName("keybind_y", "E"));
  ASSERT_TRUE(cvar::LoadConfig(file));
  EXPECT_EQ(ButtonsWhileHeld(ui::vk::kShift), 0x2000 | 0x8000);
}

}  // namespace
}  // namespace qov::input::mnk
