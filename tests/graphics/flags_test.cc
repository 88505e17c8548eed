/*
 * Pins down the GPU settings as the registry exposes them: order, type, default and lifecycle,
 * then the texts their setters take, then the limits on edram_tiles. A setting can be written
 * through its own setter, which only parses, or through SetFlagByName, which also checks the
 * allowed values. Both paths end in the cvars variables. Those are global to the process, so the
 * tests that write them hold a RestoreSetting for each one.
 */
#include "graphics/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qov::graphics {
namespace {

using qov::cvar::FlagInfo;
using qov::cvar::FlagLifecycle;
using qov::cvar::FlagType;

struct Expected {
  const char* name;
  FlagType type;
  const char* default_text;
};

// Row order is part of the expectation: the first test walks this table and the registry in step.
const Expected kSettings[] = {
    {"gpu_allow_invalid_fetch_constants", FlagType::kBool, "false"},
    {"gpu_content_probe", FlagType::kBool, "false"},
    {"brenmoor_dof_composite_nop", FlagType::kBool, "false"},
    {"edram_tiles", FlagType::kInt32, "2048"},
    {"native_2x_msaa", FlagType::kBool, "true"},
    {"depth_float24_round", FlagType::kBool, "false"},
    {"depth_float24_convert_in_pixel_shader", FlagType::kBool, "false"},
    {"depth_transfer_not_equal_test", FlagType::kBool, "true"},
    {"gamma_render_target_as_unorm16", FlagType::kBool, "true"},
    {"dump_shaders", FlagType::kString, ""},
    {"use_fuzzy_alpha_epsilon", FlagType::kBool, "false"},
    {"gpu_debug_markers", FlagType::kBool, "false"},
};

// Restores a setting's text when the test ends, so the cases leave no trace for the next test.
class RestoreSetting {
 public:
  // The name must be registered, since the lookup result is used at once.
  explicit RestoreSetting(const char* name) : flag_(cvar::FindFlag(name)), text_(flag_->getter()) {}
  ~RestoreSetting() { flag_->setter(text_); }
  FlagInfo& flag() { return *flag_; }

 private:
  // Declared before text_, because members are initialized in this order and text_ is read through
  // flag_.
  FlagInfo* flag_;
  std::string text_;
};

TEST(GpuSettingsTest, RegisteredInOrderWithTheirDefaults) {
  std::vector<const FlagInfo*> gpu;
  for (const FlagInfo& flag : cvar::GetRegistry()) {
    if (flag.category == "GPU")
      gpu.push_back(&flag);
  }
  // Other GPU units may register "GPU" settings of their own later; these twelve come in this
  // order among them.
  size_t next = 0;
  for (const FlagInfo* flag : gpu) {
    // next moves only on a match. If edram_tiles were registered before
    // brenmoor_dof_composite_nop, it would be passed over and next would stop at 3, failing the
    // count after the loop. The bound comes first so that a finished table is not read past its
    // end.
    if (next < std::size(kSettings) && flag->name == kSettings[next].name) {
      EXPECT_EQ(flag->type, kSettings[next].type) << flag->name;
      EXPECT_EQ(flag->default_value, kSettings[next].default_text) << flag->name;
      // The current value equals the default only while nothing has changed it, so this relies on
      // other tests restoring what they write.
      EXPECT_EQ(flag->getter(), kSettings[next].default_text) << flag->name;
      EXPECT_FALSE(flag->description.empty()) << flag->name;
      EXPECT_EQ(flag->lifecycle, flag->name == "edram_tiles" ? FlagLifecycle::kRequiresRestart
                                                             : FlagLifecycle::kLive)
          << flag->name;
      ++next;
    }
  }
  EXPECT_EQ(next, std::size(kSettings));

  const FlagInfo* edram = cvar::FindFlag("edram_tiles");
  ASSERT_NE(edram, nullptr);
  EXPECT_EQ(edram->constraints.allowed_values, (std::vector<std::string>{"2048", "4096"}));
  EXPECT_EQ(edram->description,
            "Emulated EDRAM tile count (2048 default; 4096 opt-in 20 MiB mode)");
  EXPECT_EQ(cvar::FindFlag("gpu_debug_markers")->description,
            "Insert debug markers into GPU command streams for tools like PIX and RenderDoc. "
            "Automatically enabled when RenderDoc is detected.");
}

TEST(GpuSettingsTest, ParseAndFormatTexts) {
  struct Case {
    const char* setting;
    const char* text;
    bool accepted;
    const char* stored;  // The formatted value afterwards.
  };
  // Rows build on each other: a refused text must leave the value from the row before, as "abc"
  // leaves 4096. Of the boolean texts here only 1, yes and true in lower case give true; the
  // others are accepted as false. Integers take the leading number and ignore what follows, but
  // must fit 32 signed bits: 2147483648 is one too many, -2147483648 just fits.
  const Case cases[] = {
      {"native_2x_msaa", "no", true, "false"},
      {"native_2x_msaa", "yes", true, "true"},
      {"native_2x_msaa", "", true, "false"},
      {"native_2x_msaa", "1", true, "true"},
      {"native_2x_msaa", "True", true, "false"},
      {"native_2x_msaa", "true", true, "true"},
      {"native_2x_msaa", "on", true, "false"},
      {"edram_tiles", "4096", true, "4096"},
      {"edram_tiles", "2048abc", true, "2048"},
      {"edram_tiles", "4096abc", true, "4096"},
      {"edram_tiles", "abc", false, "4096"},
      {"edram_tiles", "", false, "4096"},
      {"edram_tiles", "-1", true, "-1"},
      {"edram_tiles", "2147483648", false, "-1"},
      {"edram_tiles", "-2147483648", true, "-2147483648"},
      {"edram_tiles", "99999999999999999999999", false, "-2147483648"},
      {"dump_shaders", "/tmp/shaders dump", true, "/tmp/shaders dump"},
      {"dump_shaders", "", true, ""},
  };
  // Created before the loop, so a failed ASSERT that leaves the test early still restores all
  // three.
  RestoreSetting msaa("native_2x_msaa");
  RestoreSetting tiles("edram_tiles");
  RestoreSetting dump("dump_shaders");
  for (const Case& c : cases) {
    FlagInfo* flag = cvar::FindFlag(c.setting);
    ASSERT_NE(flag, nullptr) << c.setting;
    EXPECT_EQ(flag->setter(c.text), c.accepted) << c.setting << " '" << c.text << "'";
    EXPECT_EQ(flag->getter(), c.stored) << c.setting << " '" << c.text << "'";
  }
  // The variables the GPU code reads are the ones the closures write.
  cvar::FindFlag("edram_tiles")->setter("4096");
  EXPECT_EQ(cvars::edram_tiles, 4096);
  cvar::FindFlag("native_2x_msaa")->setter("0");
  EXPECT_FALSE(cvars::native_2x_msaa);
  cvar::FindFlag("dump_shaders")->setter("dumps");
  EXPECT_EQ(cvars::dump_shaders.get(), "dumps");
}

// The registry's validating path (settings file, console, dialog) keeps edram_tiles to its two
// values; the parse closure alone takes any integer.
TEST(GpuSettingsTest, EdramTilesAllowedValues) {
  RestoreSetting tiles("edram_tiles");
  EXPECT_TRUE(cvar::SetFlagByName("edram_tiles", "4096"));
  EXPECT_EQ(cvars::edram_tiles, 4096);
  EXPECT_FALSE(cvar::SetFlagByName("edram_tiles", "3000"));
  // The setter takes this text as 4096, but here it matches neither allowed value. Both refusals
  // leave the earlier 4096 in place.
  EXPECT_FALSE(cvar::SetFlagByName("edram_tiles", "4096abc"));
  EXPECT_EQ(cvars::edram_tiles, 4096);
  EXPECT_TRUE(cvar::SetFlagByName("edram_tiles", "2048"));
  EXPECT_EQ(cvars::edram_tiles, 2048);
}

}  // namespace
}  // namespace qov::graphics
