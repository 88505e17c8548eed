// The settings the title forces from the environment, each case in a fresh child process (the
// registry and the environment are process-wide), against the real registry. The settings file's
// value (applied before the forcing step) is stood in for by SetFlagByName.

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/environment_guard.h"
#include "common/fresh_process.h"
#include "core/cvar.h"
#include "game/tolvane_app.h"

namespace tolvane {
namespace {

using qov::cvar::GetFlagByName;
using qov::cvar::SetFlagByName;

// Settings of the test's own for any of the four that this test program lacks (the program
// links their owners; this test links the game layer alone).
void RegisterMissingSettings() {
  for (const char* name : {"depth_float24_convert_in_pixel_shader", "vsync_host_display",
                           "xmp_report_title_controller"}) {
    if (qov::cvar::FindFlag(name) != nullptr)
      continue;
    auto value = std::make_shared<bool>(false);
    qov::cvar::FlagInfo info;
    info.name = name;
    info.type = qov::cvar::FlagType::kBool;
    info.category = "Test";
    info.setter = [value](std::string_view text) {
      *value = text == "1" || text == "true" || text == "yes";
      return true;
    };
    info.getter = [value] { return std::string(*value ? "true" : "false"); };
    info.default_value = "false";
    qov::cvar::Register(info);
  }
  if (qov::cvar::FindFlag("resolution_scale") == nullptr) {
    auto value = std::make_shared<int32_t>(1);
    qov::cvar::FlagInfo info;
    info.name = "resolution_scale";
    info.type = qov::cvar::FlagType::kInt32;
    info.category = "Test";
    info.setter = [value](std::string_view text) {
      int32_t number = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (error != std::errc() || end == text.data())
        return false;
      *value = number;
      return true;
    };
    info.getter = [value] { return std::to_string(*value); };
    info.default_value = "1";
    info.constraints.min = 1;
    info.constraints.max = 8;
    qov::cvar::Register(info);
  }
}

struct Case {
  std::vector<std::pair<const char*, std::optional<std::string>>> env;
  // Set before the forcing step, as a settings file would.
  std::vector<std::pair<const char*, const char*>> before;
  const char* setting;
  const char* expected;
};

const Case kCases[] = {
    {{{"TOLVANE_DEPTH_F24_CONVERT", std::nullopt}},
     {{"depth_float24_convert_in_pixel_shader", "false"}},
     "depth_float24_convert_in_pixel_shader",
     "true"},
    {{{"TOLVANE_DEPTH_F24_CONVERT", "1"}}, {}, "depth_float24_convert_in_pixel_shader", "true"},
    {{{"TOLVANE_DEPTH_F24_CONVERT", "00"}}, {}, "depth_float24_convert_in_pixel_shader", "true"},
    {{{"TOLVANE_DEPTH_F24_CONVERT", "false"}}, {}, "depth_float24_convert_in_pixel_shader", "true"},
    {{{"TOLVANE_DEPTH_F24_CONVERT", "0"}}, {}, "depth_float24_convert_in_pixel_shader", "false"},
    {{{"TOLVANE_HOST_VSYNC", std::nullopt}}, {}, "vsync_host_display", "true"},
    {{{"TOLVANE_HOST_VSYNC", "00"}}, {}, "vsync_host_display", "true"},
    {{{"TOLVANE_HOST_VSYNC", "0"}}, {}, "vsync_host_display", "false"},
    {{{"QOV_XMP_REPORT_TITLE_CONTROLLER", std::nullopt}},
     {{"xmp_report_title_controller", "true"}},
     "xmp_report_title_controller",
     "false"},
    {{{"QOV_XMP_REPORT_TITLE_CONTROLLER", ""}},
     {{"xmp_report_title_controller", "true"}},
     "xmp_report_title_controller",
     "true"},
    // Neither resolution variable: 3 whatever the file said.
    {{{"QOV_RESOLUTION_SCALE", std::nullopt}, {"TOLVANE_RES_SCALE", std::nullopt}},
     {{"resolution_scale", "2"}},
     "resolution_scale",
     "3"},
    // The user's own override (any text, even empty) leaves the setting alone.
    {{{"QOV_RESOLUTION_SCALE", ""}, {"TOLVANE_RES_SCALE", "5"}},
     {{"resolution_scale", "2"}},
     "resolution_scale",
     "2"},
    {{{"QOV_RESOLUTION_SCALE", "junk"}}, {{"resolution_scale", "2"}}, "resolution_scale", "2"},
    {{{"QOV_RESOLUTION_SCALE", std::nullopt}, {"TOLVANE_RES_SCALE", "5"}},
     {{"resolution_scale", "2"}},
     "resolution_scale",
     "5"},
    // An empty text goes to the registry as it is (which refuses it), not "3".
    {{{"QOV_RESOLUTION_SCALE", std::nullopt}, {"TOLVANE_RES_SCALE", ""}},
     {{"resolution_scale", "2"}},
     "resolution_scale",
     "2"},
    // Above the setting's maximum: refused, the value stays.
    {{{"QOV_RESOLUTION_SCALE", std::nullopt}, {"TOLVANE_RES_SCALE", "9"}},
     {{"resolution_scale", "2"}},
     "resolution_scale",
     "2"},
};

TEST(ForcedSettingsTest, EachVariableByItsPresenceRule) {
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << c.setting);
    qov::testing::ExpectInFreshProcess([&] {
      qov::testing::ChildChecks checks;
      RegisterMissingSettings();
      qov::test::EnvironmentGuard env;
      for (const char* name :
           {"TOLVANE_DEPTH_F24_CONVERT", "TOLVANE_HOST_VSYNC", "QOV_XMP_REPORT_TITLE_CONTROLLER",
            "QOV_RESOLUTION_SCALE", "TOLVANE_RES_SCALE"}) {
        env.Unset(name);
      }
      for (const auto& [name, value] : c.env) {
        if (value)
          env.Set(name, *value);
      }
      for (const auto& [name, value] : c.before) {
        checks.Check(SetFlagByName(name, value), std::string("set ") + name);
      }
      TolvaneApp::ForceSettingsFromEnvironment();
      const std::string value = GetFlagByName(c.setting);
      checks.Check(value == c.expected, std::string(c.setting) + " is " + value);
      return checks.failures();
    });
  }
}

}  // namespace
}  // namespace tolvane
