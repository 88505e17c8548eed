// The factory's backend step and the input settings: which texts choose a backend, where the
// allowed values are enforced, and the text forms of the mouse-and-keyboard settings (the
// sensitivity's range only on values set by name, its clamp for "inf" and "nan").

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/environment_guard.h"
#include "core/cvar.h"
#include "input/input_system.h"
#include "input/mnk/mnk_input_driver.h"
#include "input/nop_input_driver.h"
#include "input/sdl/sdl_input_driver.h"

QOV_DECLARE_STRING(input_backend);
QOV_DECLARE_BOOL(guide_button);
QOV_DECLARE_DOUBLE(mnk_sensitivity);
QOV_DECLARE_INT32(mnk_user_index);

namespace qov::input {
namespace {

std::vector<std::string> DriverKinds(const InputSystem& system) {
  std::vector<std::string> kinds;
  for (const auto& driver : system.drivers()) {
    if (dynamic_cast<sdl::SDLInputDriver*>(driver.get()))
      kinds.push_back("sdl");
    else if (dynamic_cast<mnk::MnkInputDriver*>(driver.get()))
      kinds.push_back("mnk");
    else if (dynamic_cast<nop::NopInputDriver*>(driver.get()))
      kinds.push_back("nop");
    else
      kinds.push_back(typeid(*driver).name());
  }
  return kinds;
}

TEST(InputSettingsTest, BackendTexts) {
  // Command-line texts reach the setting unchanged; only the exact lower-case names choose.
  struct Case {
    const char* text;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"sdl", {"sdl", "mnk", "nop"}},
      {"XInput", {"mnk", "nop"}},
      {"SDL", {"mnk", "nop"}},
      {"", {"mnk", "nop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* argv[] = {"tolvane", "--input_backend", c.text};
    cvar::InitResult result = cvar::Init(3, argv);
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(cvars::input_backend.get(), c.text);
    EXPECT_EQ(DriverKinds(*InputSystem::Create(false)), c.kinds);
  }
  // Set by name, only the two allowed values pass.
  EXPECT_FALSE(cvar::SetFlagByName("input_backend", "XInput"));
  EXPECT_EQ(cvars::input_backend.get(), "");
  EXPECT_TRUE(cvar::SetFlagByName("input_backend", "sdl"));
  EXPECT_EQ(cvars::input_backend.get(), "sdl");
  // Tool mode keeps every host driver out.
  EXPECT_EQ(DriverKinds(*InputSystem::Create(true)), std::vector<std::string>{"nop"});
}

TEST(InputSettingsTest, TextForms) {
  struct Case {
    const char* name;
    const char* text;
    bool accepted;
    const char* stored;
  };
  const Case cases[] = {
      {"guide_button", "yes", true, "true"},
      {"guide_button", "TRUE", true, "false"},
      {"mnk_user_index", "2x", true, "2"},
      {"mnk_user_index", "x", false, "2"},
      {"mnk_user_index", "7", false, "2"},  // the range holds for values set by name
      {"mnk_sensitivity", "0.5", true, "0.500000"},
      {"mnk_sensitivity", "20", false, "0.500000"},
      {"mnk_sensitivity", "1.5x", false, "0.500000"},
      {"keybind_a", "space", true, "space"},
      {"keybind_a", "Space", true, "Space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.text);
    EXPECT_EQ(cvar::SetFlagByName(c.name, c.text), c.accepted);
    EXPECT_EQ(cvar::GetFlagByName(c.name), c.stored);
  }
  cvars::guide_button = false;
  cvars::mnk_user_index = 0;
  cvars::mnk_sensitivity = 1.0;
}

// The environment passes no range: 20, "inf" and "nan" reach the value, and the mouse part of the
// stick stays defined (clamped, NaN as 0) for each of them.
TEST(InputSettingsTest, SensitivityFromTheEnvironmentIsClampedWhenUsed) {
  struct Case {
    const char* text;
    int16_t one_pixel_right;
    int16_t one_pixel_left_with_key_right;
  };
  const Case cases[] = {
      {"20", 4000, 32767 - 4000},
      {"inf", 32767, -32768},
      {"-inf", -32768, 32767},
      {"nan", 0, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test::EnvironmentGuard env;
    env.UnsetSettingVariables();
    env.Set("QOV_MNK_SENSITIVITY", c.text);
    cvar::ApplyEnvironment();
    const double s = cvars::mnk_sensitivity;
    if (std::string(c.text) == "nan")
      EXPECT_TRUE(std::isnan(s));
    else if (std::string(c.text) == "20")
      EXPECT_EQ(s, 20.0);
    else
      EXPECT_TRUE(std::isinf(s));
    EXPECT_EQ(mnk::MnkInputDriver::RightStickAxis(0, 1, s), c.one_pixel_right);
    EXPECT_EQ(mnk::MnkInputDriver::RightStickAxis(32767, -1, s), c.one_pixel_left_with_key_right);
  }
  // Motion beyond 32 bits after scaling: clamped before the conversion.
  EXPECT_EQ(mnk::MnkInputDriver::RightStickAxis(-32767, 2147483647.0, 10.0), 32767);
  EXPECT_EQ(mnk::MnkInputDriver::RightStickAxis(-32767, 100, 1.0), -12767);
  cvars::mnk_sensitivity = 1.0;
}

}  // namespace
}  // namespace qov::input
