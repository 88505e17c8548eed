// The user-interface exports (xam_ui): the `headless` setting.

#include <gtest/gtest.h>

#include <string>

#include "core/cvar.h"

namespace qov::test {
namespace {

TEST(XamUiSettingTest, HeadlessIsALiveKernelSettingParsedLeniently) {
  cvar::FlagInfo* flag = cvar::FindFlag("headless");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->type, cvar::FlagType::kBool);
  EXPECT_EQ(flag->category, std::string("Kernel"));
  EXPECT_EQ(flag->description,
            std::string("Don't display any UI, using defaults for prompts as needed"));
  EXPECT_EQ(flag->lifecycle, cvar::FlagLifecycle::kLive);
  EXPECT_EQ(flag->default_value, "false");
  const std::string saved = cvar::GetFlagByName("headless");
  struct Case {
    const char* text;
    const char* reads;
  };
  for (const Case& c : {Case{"1", "true"}, Case{"yes", "true"}, Case{"true", "true"},
                        Case{"on", "false"}, Case{"TRUE", "false"}, Case{"", "false"}}) {
    EXPECT_TRUE(flag->setter(c.text)) << c.text;
    EXPECT_EQ(cvar::GetFlagByName("headless"), c.reads) << c.text;
  }
  EXPECT_TRUE(flag->setter(saved));
}

}  // namespace
}  // namespace qov::test
