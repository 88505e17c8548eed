// The Vulkan command processor's settings (their registration and the registry's text rules),
// its environment switches (each read once per process, so each case in a child process of its
// own) and the parser of the UI c0 remap setting.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/environment_guard.h"
#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "core/cvar.h"
#include "graphics/vulkan/command_processor_switches.h"
#include "graphics/vulkan/vulkan_command_processor.h"

namespace qov::graphics::vulkan {
namespace {

using qov::test::LogCapture;
using qov::testing::ChildChecks;
using qov::testing::ExpectInFreshProcess;

// Puts a setting's text back when the test is done with it.
class SettingRestorer {
 public:
  // Reads the current text through name_, not through the parameter, which has already been moved
  // from at that point.
  explicit SettingRestorer(std::string name)
      : name_(std::move(name)), text_(cvar::GetFlagByName(name_)) {}
  // Runs on every way out of the test, including the early return of a failed ASSERT, so later
  // tests in the process don't see this test's values.
  ~SettingRestorer() { cvar::SetFlagByName(name_, text_); }

 private:
  // Must stay declared before text_: members are initialised in declaration order, and text_ is
  // looked up by this name.
  std::string name_;
  std::string text_;
};

TEST(VulkanCommandProcessorSettings, EightRegisteredInOrderAsLiveSettings) {
  struct Expected {
    const char* name;
    cvar::FlagType type;
    const char* default_text;
  };
  // The order of the rows matters as well as their content: the names are later compared, as a
  // sequence, with the order in which the registry lists them.
  const Expected expected[] = {
      {"debug_periodic_cache_clear", cvar::FlagType::kString, ""},
      {"brenmoor_ui_c0_remap", cvar::FlagType::kString, ""},
      {"debug_periodic_cache_clear_frames", cvar::FlagType::kInt32, "30"},
      {"vulkan_readback_resolve", cvar::FlagType::kBool, "false"},
      {"vulkan_readback_memexport", cvar::FlagType::kBool, "false"},
      {"vulkan_async_skip_incomplete_frames", cvar::FlagType::kBool, "true"},
      {"vulkan_submit_on_primary_buffer_end", cvar::FlagType::kBool, "true"},
      {"vulkan_dynamic_rendering", cvar::FlagType::kBool, "true"},
  };
  std::vector<std::string> registered;
  for (const cvar::FlagInfo& flag : cvar::GetRegistry()) {
    if (flag.category == "GPU/Vulkan") {
      registered.push_back(flag.name);
    }
  }
  std::vector<std::string> names;
  for (const Expected& e : expected) {
    names.push_back(e.name);
    const cvar::FlagInfo* flag = cvar::FindFlag(e.name);
    // Stops the test here if the setting is missing, because the next lines dereference the
    // pointer.
    ASSERT_NE(flag, nullptr) << e.name;
    EXPECT_EQ(flag->type, e.type) << e.name;
    EXPECT_EQ(flag->default_value, e.default_text) << e.name;
    EXPECT_EQ(flag->lifecycle, cvar::FlagLifecycle::kLive) << e.name;
  }
  // The eight in the unit's order (other units may add settings of the category later).
  std::vector<std::string> ours;
  // Filtering the registry's list keeps the registry's order. A setting that is missing,
  // registered twice, in another category or out of place therefore makes the two lists differ.
  std::copy_if(registered.begin(), registered.end(), std::back_inserter(ours),
               [&](const std::string& name) {
                 return std::find(names.begin(), names.end(), name) != names.end();
               });
  EXPECT_EQ(ours, names);
  // No null check is needed: the ASSERT in the loop above has already proved that both settings
  // looked up here exist.
  EXPECT_EQ(cvar::FindFlag("vulkan_dynamic_rendering")->description,
            "Use VK_KHR_dynamic_rendering for Vulkan GPU emulation when supported by the device "
            "(falls back to render passes otherwise)");
  EXPECT_EQ(cvar::FindFlag("debug_periodic_cache_clear_frames")->description,
            "Frame period for debug_periodic_cache_clear");
}

// Covers number, bool and string settings. A number takes its leading digits and is refused
// without digits or outside int32. A bool accepts each text tried here, but only "yes" and "1"
// turn it on. A string setting accepts only certain words, in exact case, or the empty text.
TEST(VulkanCommandProcessorSettings, TextsFollowTheRegistrysRules) {
  SettingRestorer frames("debug_periodic_cache_clear_frames");
  SettingRestorer rendering("vulkan_dynamic_rendering");
  SettingRestorer clear("debug_periodic_cache_clear");
  struct Case {
    const char* setting;
    const char* text;
    bool accepted;
    const char* after;  // the setting's text afterwards
  };
  // The rows build on each other and can't be reordered freely: a refused text must leave what the
  // previous accepted row stored. "12abc" stores 12, so the three refused rows after it still
  // expect "12". The bool rows mostly alternate between true and false, so that a text which was
  // accepted but not stored would show up.
  const Case cases[] = {
      {"debug_periodic_cache_clear_frames", "12abc", true, "12"},
      {"debug_periodic_cache_clear_frames", "abc", false, "12"},
      {"debug_periodic_cache_clear_frames", "", false, "12"},
      {"debug_periodic_cache_clear_frames", "99999999999", false, "12"},
      {"debug_periodic_cache_clear_frames", "-2147483648", true, "-2147483648"},
      {"debug_periodic_cache_clear_frames", "2147483648", false, "-2147483648"},
      {"debug_periodic_cache_clear_frames", "-0", true, "0"},
      {"vulkan_dynamic_rendering", "TRUE", true, "false"},
      {"vulkan_dynamic_rendering", "yes", true, "true"},
      {"vulkan_dynamic_rendering", "on", true, "false"},
      {"vulkan_dynamic_rendering", "1", true, "true"},
      {"vulkan_dynamic_rendering", "", true, "false"},
      {"debug_periodic_cache_clear", "memory", true, "memory"},
      {"debug_periodic_cache_clear", "textures", false, "memory"},
      {"debug_periodic_cache_clear", "Memory", false, "memory"},
      {"debug_periodic_cache_clear", "", true, ""},
      {"debug_periodic_cache_clear", "render_target", true, "render_target"},
  };
  for (const Case& c : cases) {
    // The return value tells only whether the text was accepted. The second check reads back what
    // was stored, which can differ from what was passed: "-0" comes back as "0" and "on" as
    // "false".
    EXPECT_EQ(cvar::SetFlagByName(c.setting, c.text), c.accepted) << c.setting << " " << c.text;
    EXPECT_EQ(cvar::GetFlagByName(c.setting), c.after) << c.setting << " " << c.text;
  }
  // The typed variables must follow the text interface. The last accepted rows were
  // "render_target" and "-0", hence these two values.
  EXPECT_EQ(cvars::debug_periodic_cache_clear.get(), "render_target");
  EXPECT_EQ(cvars::debug_periodic_cache_clear_frames, 0);
}

// One switch case: the variable's value (null: unset) and what the process then sees.
struct SwitchCase {
  const char* variable;
  const char* value;
  // Called in the child process, where the switch is read for the first time with the case's
  // environment.
  std::function<bool()> holds;
  // Describes the expected outcome and is the text passed along with the check in the child.
  const char* what;
};

// Runs each case in a child of its own. A switch keeps the value of its first read, so two cases
// in one process would both see the first one's value.
void ExpectSwitchCases(const std::vector<SwitchCase>& cases) {
  for (const SwitchCase& c : cases) {
    // The null test is needed because a std::string can't be built from a null pointer.
    SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
    qov::test::EnvironmentGuard environment;
    if (c.value) {
      environment.Set(c.variable, c.value);
    } else {
      // Unsets the variable explicitly, so that a value inherited from the shell running the tests
      // can't decide the "unset" case.
      environment.Unset(c.variable);
    }
    ExpectInFreshProcess([&] {
      ChildChecks checks;
      checks.Check(c.holds(), c.what);
      // The failure count is the child's result; it is how a failed check in there reaches the
      // test in the parent.
      return checks.failures();
    });
  }
}

// The switches don't share one rule. Async submit and descriptor reuse are on unless the text is
// exactly "0", so "00", " 0" and the empty text leave them on. The UI c0 log is on as soon as the
// variable exists, even as "0" or empty. The resolve log and GPU timing need a positive value:
// "10" turns on the former, but "11" doesn't turn on the latter.
TEST(VulkanCommandProcessorSwitches, OnOffSwitches) {
  ExpectSwitchCases({
      {"BRENMOOR_ASYNC_SUBMIT", nullptr, [] { return IsAsyncSubmitEnabled(); }, "on when unset"},
      {"BRENMOOR_ASYNC_SUBMIT", "0", [] { return !IsAsyncSubmitEnabled(); }, "off for 0"},
      {"BRENMOOR_ASYNC_SUBMIT", "00", [] { return IsAsyncSubmitEnabled(); }, "on for 00"},
      {"BRENMOOR_ASYNC_SUBMIT", "false", [] { return IsAsyncSubmitEnabled(); }, "on for false"},
      {"BRENMOOR_ASYNC_SUBMIT", "", [] { return IsAsyncSubmitEnabled(); }, "on when empty"},
      {"BRENMOOR_DESC_REUSE", "0", [] { return !IsDescriptorSetReuseEnabled(); }, "off for 0"},
      {"BRENMOOR_DESC_REUSE", " 0", [] { return IsDescriptorSetReuseEnabled(); }, "on for ' 0'"},
      {"BRENMOOR_UI_C0_LOG", nullptr, [] { return !IsUiC0LogEnabled(); }, "off when unset"},
      {"BRENMOOR_UI_C0_LOG", "", [] { return IsUiC0LogEnabled(); }, "on when empty"},
      {"BRENMOOR_UI_C0_LOG", "0", [] { return IsUiC0LogEnabled(); }, "on for 0"},
      {"BRENMOOR_RESOLVE_LOG", "10", [] { return IsResolveLogEnabled(); }, "on for 10"},
      {"BRENMOOR_RESOLVE_LOG", "0", [] { return !IsResolveLogEnabled(); }, "off for 0"},
      {"BRENMOOR_RESOLVE_LOG", "yes", [] { return !IsResolveLogEnabled(); }, "off for yes"},
      {"BRENMOOR_RESOLVE_LOG", "", [] { return !IsResolveLogEnabled(); }, "off when empty"},
      {"BRENMOOR_GPU_TIMING", "1", [] { return IsGpuTimingEnabled(); }, "on for 1"},
      {"BRENMOOR_GPU_TIMING", "true", [] { return !IsGpuTimingEnabled(); }, "off for true"},
      {"BRENMOOR_GPU_TIMING", "11", [] { return !IsGpuTimingEnabled(); }, "off for 11"},
      {"BRENMOOR_GPU_TIMING", "", [] { return !IsGpuTimingEnabled(); }, "off when empty"},
  });
}

// Parsing stops at the first character that isn't a digit, so "64k" is 64 and not 65536, and a
// text that doesn't start with a digit gives 0. That includes "-5", which strtoull would turn into
// a huge number. A value too large for 64 bits becomes UINT64_MAX.
TEST(VulkanCommandProcessorSwitches, ReadWatchMinimumTakesLeadingDigits) {
  ExpectSwitchCases({
      {"BRENMOOR_READWATCH_MIN", nullptr, [] { return ReadWatchMinimumLength() == 0; }, "0"},
      {"BRENMOOR_READWATCH_MIN", "4096", [] { return ReadWatchMinimumLength() == 4096; }, "4096"},
      {"BRENMOOR_READWATCH_MIN", "64k", [] { return ReadWatchMinimumLength() == 64; }, "64"},
      {"BRENMOOR_READWATCH_MIN", "k64", [] { return ReadWatchMinimumLength() == 0; }, "0"},
      {"BRENMOOR_READWATCH_MIN", "-5", [] { return ReadWatchMinimumLength() == 0; }, "0"},
      {"BRENMOOR_READWATCH_MIN", "99999999999999999999999",
       [] { return ReadWatchMinimumLength() == UINT64_MAX; }, "saturated"},
  });
}

// Whether the range of `range_text` admits each (address, length).
struct Overlap {
  uint32_t address;
  uint32_t length;
  bool read_back;
};

// Reduces a whole table to one bool, since a switch case has a single check. A failure therefore
// doesn't tell which row was wrong.
bool AllAsExpected(const std::vector<Overlap>& overlaps) {
  for (const Overlap& o : overlaps) {
    if (ReadbackRangeAllows(o.address, o.length) != o.read_back) {
      return false;
    }
  }
  return true;
}

TEST(VulkanCommandProcessorSwitches, ReadbackRangeOverlaps) {
  // The end is exclusive and so is the end of each request. 0x0FFFFFF0 + 0x10 stops exactly at
  // 0x10000000 and is refused; one byte more reaches the range. A request at 0x10100000 starts
  // just past the end. A length of 0 is refused even in the middle of the range.
  const std::vector<Overlap> bounded = {
      {0x0FFFFFF0, 0x10, false},      {0x0FFFFFF0, 0x11, true},  {0x10000000, 1, true},
      {0x100FFFFF, 1, true},          {0x100FFFFF, 0x100, true}, {0x10100000, 0x100, false},
      {0x00000000, 0xFFFFFFFF, true}, {0x10050000, 0, false},    {0x20000000, 0x1000, false}};
  // With only a start, the range runs to the top of the 32-bit addresses. 0xFFFFFFF0 + 0x10 is
  // 0x100000000, which would wrap to 0 in 32 bits and look as if it ended below the start, so this
  // row needs the sum in 64 bits.
  const std::vector<Overlap> open_ended = {{0x0FFFFFFF, 1, false},
                                           {0x0FFFFFFF, 2, true},
                                           {0x1FFFFF00, 0x100, true},
                                           {0xFFFFFFF0, 0x10, true},
                                           {0x00000000, 0x10000000, false}};
  const std::vector<Overlap> whole = {{0, 1, true}, {0x1FFFF000, 0x1000, true}, {0, 0, false}};
  // The tables are captured by value, so each case carries its own copy. Both spellings of the
  // hexadecimal prefix, 0x and 0X, must give the same range as bare digits.
  ExpectSwitchCases({
      {"BRENMOOR_READBACK_RANGE", "10000000-10100000", [=] { return AllAsExpected(bounded); },
       "only ranges touching 0x10000000-0x100FFFFF"},
      {"BRENMOOR_READBACK_RANGE", "0x10000000-0X10100000", [=] { return AllAsExpected(bounded); },
       "the same with prefixes"},
      {"BRENMOOR_READBACK_RANGE", "10000000", [=] { return AllAsExpected(open_ended); },
       "ranges ending above 0x10000000"},
      {"BRENMOOR_READBACK_RANGE", "10000000-", [=] { return AllAsExpected(open_ended); },
       "an end without digits"},
      {"BRENMOOR_READBACK_RANGE", nullptr, [=] { return AllAsExpected(whole); },
       "everything when unset"},
      {"BRENMOOR_READBACK_RANGE", "", [=] { return AllAsExpected(whole); },
       "everything when empty"},
  });
}

TEST(VulkanCommandProcessorSwitches, ReadOnceAndCached) {
  qov::test::EnvironmentGuard environment;
  environment.Set("BRENMOOR_ASYNC_SUBMIT", "0");
  environment.Set("BRENMOOR_READBACK_RANGE", "100-200");
  ExpectInFreshProcess([] {
    ChildChecks checks;
    // These two calls fix the values for the rest of the child's life, so they have to come before
    // the setenv calls.
    checks.Check(!IsAsyncSubmitEnabled(), "off at the first read");
    checks.Check(!ReadbackRangeAllows(0x300, 4), "outside at the first read");
    setenv("BRENMOOR_ASYNC_SUBMIT", "1", 1);
    // The new range would admit 0x300 and the old one, 0x100 to 0x1FF, doesn't. The repeated check
    // can therefore tell a cached range from one that was read again.
    setenv("BRENMOOR_READBACK_RANGE", "0-FFFFFFFF", 1);
    checks.Check(!IsAsyncSubmitEnabled(), "still off after the environment changed");
    checks.Check(!ReadbackRangeAllows(0x300, 4), "still outside after the environment changed");
    return checks.failures();
  });
}

// Passes the text straight to the parser instead of through the environment, so all cases can run
// in one process.
TEST(VulkanCommandProcessorSwitches, ReadbackRangeText) {
  struct Case {
    const char* text;
    uint64_t start;
    uint64_t end;
  };
  // Missing digits give a bound its default: 0 for the start and 0xFFFFFFFF for the end. "-20" has
  // an empty start and still reads its end, whereas in "zz-20" parsing stops before the dash and
  // the end stays open. "abc" is a valid hexadecimal number. A start too large for 64 bits becomes
  // UINT64_MAX, which here gives an inverted range.
  const Case cases[] = {
      {nullptr, 0, 0xFFFFFFFF}, {"abc", 0xABC, 0xFFFFFFFF}, {"-20", 0, 0x20},
      {"zz-20", 0, 0xFFFFFFFF}, {"10-x", 0x10, 0xFFFFFFFF}, {"FFFFFFFFFFFFFFFFFF-1", UINT64_MAX, 1},
  };
  for (const Case& c : cases) {
    const ReadbackRange range = ParseReadbackRange(c.text);
    EXPECT_EQ(range.start, c.start) << (c.text ? c.text : "null");
    EXPECT_EQ(range.end, c.end) << (c.text ? c.text : "null");
  }
  // An inverted range admits nothing.
  EXPECT_FALSE(ReadbackRangeOverlaps({0x200, 0x100}, 0x100, 0x200));
}

// The fields are the version, the source c0 x and y, the replacement x and y, and the shader
// hashes. The four c0 values are the bit patterns of floats: 3B4CCCCD is 0.003125, and 2 /
// 0.003125 gives the width 640; 3BB60B61 gives the height 360 in the same way.
constexpr const char* kValidRemap = "v1:3B4CCCCD:3BB60B61:3ACCCCCD:3B360B61:0123456789ABCDEF";

TEST(UiC0RemapConfig, ValidConfigurationsAreActive) {
  LogCapture log;
  const UiC0RemapConfig config = ParseUiC0RemapConfig(kValidRemap);
  EXPECT_TRUE(config.active);
  EXPECT_EQ(config.source_c0_x, 0x3B4CCCCDu);
  EXPECT_EQ(config.source_c0_y, 0x3BB60B61u);
  EXPECT_EQ(config.replacement_c0_x, 0x3ACCCCCDu);
  EXPECT_EQ(config.replacement_c0_y, 0x3B360B61u);
  EXPECT_EQ(config.source_width, 640u);
  EXPECT_EQ(config.source_height, 360u);
  EXPECT_EQ(config.hash_count, 1u);
  EXPECT_TRUE(config.HasShaderHash(0x0123456789ABCDEF));
  // A draw with the source c0 values but another vertex shader is not remapped.
  EXPECT_FALSE(config.HasShaderHash(0x0123456789ABCDEE));
  // The line quotes the configuration text unchanged and must appear exactly once.
  EXPECT_EQ(log.Count(std::string("[info] [gpu] [brenmoor-ui-c0-remap] active config='") +
                      kValidRemap + "'"),
            1u);

  // Lower-case digits, eight hashes, the extents' ends (2 / 2.0 = 1 and 2 / 2^-12 = 8192) and
  // 0.009 off a whole number.
  const UiC0RemapConfig eight =
      ParseUiC0RemapConfig("v1:40000000:39800000:0:ffffffff:1,2,3,4,5,6,7,ffffffffffffffff");
  EXPECT_TRUE(eight.active);
  EXPECT_EQ(eight.source_width, 1u);
  EXPECT_EQ(eight.source_height, 8192u);
  EXPECT_EQ(eight.hash_count, 8u);
  EXPECT_TRUE(eight.HasShaderHash(0xFFFFFFFFFFFFFFFF));
  // The replacement isn't held to the rules for the source extents: 0 and ffffffff, which is a NaN
  // as a float, are both accepted here.
  EXPECT_EQ(eight.replacement_c0_y, 0xFFFFFFFFu);
  // 2 / f is about 640.009 here and is taken as 640. The failure table below has 640.011 as
  // refused, so the tolerance lies between the two.
  const UiC0RemapConfig near = ParseUiC0RemapConfig("v1:3B4CCC10:3BB60B61:0:0:1");
  EXPECT_TRUE(near.active);
  EXPECT_EQ(near.source_width, 640u);
}

TEST(UiC0RemapConfig, FailuresLeaveTheRemapInactive) {
  struct Case {
    const char* text;
    const char* warning;  // null: the empty text's info line
  };
  const char* const kInvalid = "invalid configuration";
  const char* const kTooMany = "too many shader hashes";
  const char* const kBadHash = "invalid shader hash";
  const char* const kNoHashes = "no shader hashes";
  const char* const kExtents = "invalid source c0 extents";
  // The rows also fix which error wins. Eight hashes followed by a comma count as too many, not as
  // an empty hash. Everything after the fifth colon belongs to the hash list, so "1:2" is a bad
  // hash and not an extra field. An empty list has a warning of its own, but leaving out the last
  // colon as well makes the whole text invalid. Unlike in the readback range, a 0x prefix is
  // refused.
  const Case cases[] = {
      {"", nullptr},
      {"v2:3B4CCCCD:3BB60B61:3ACCCCCD:3B360B61:1", kInvalid},
      {"v1:3B4CCCCD:3BB60B61:3ACCCCCD:3B360B61", kInvalid},
      {"v1:3B4CCCCD:3BB60B61:3ACCCCCD", kInvalid},
      {"v1::3BB60B61:3ACCCCCD:3B360B61:1", kInvalid},
      {"v1:3B4CCCCG:3BB60B61:3ACCCCCD:3B360B61:1", kInvalid},
      {"v1:0x3B4CCCCD:3BB60B61:3ACCCCCD:3B360B61:1", kInvalid},
      {"v1:3B4CCCCD:3BB60B61:100000000:3B360B61:1", kInvalid},
      {"v1:3B4CCCCD:3BB60B61:3ACCCCCD:-1:1", kInvalid},
      {"V1:3B4CCCCD:3BB60B61:3ACCCCCD:3B360B61:1", kInvalid},
      {"v1:3B4CCCCD:3BB60B61:3ACCCCCD:3B360B61:1,2,3,4,5,6,7,8,9", kTooMany},
      {"v1:3B4CCCCD:3BB60B61:3ACCCCCD:3B360B61:1,2,3,4,5,6,7,8,", kTooMany},
      {"v1:3B4CCCCD:3BB60B61:3ACCCCCD:3B360B61:0", kBadHash},
      {"v1:3B4CCCCD:3BB60B61:3ACCCCCD:3B360B61:12,,34", kBadHash},
      {"v1:3B4CCCCD:3BB60B61:3ACCCCCD:3B360B61:12,", kBadHash},
      {"v1:3B4CCCCD:3BB60B61:3ACCCCCD:3B360B61:12G", kBadHash},
      {"v1:3B4CCCCD:3BB60B61:3ACCCCCD:3B360B61:10000000000000000", kBadHash},
      {"v1:3B4CCCCD:3BB60B61:3ACCCCCD:3B360B61:1:2", kBadHash},
      {"v1:3B4CCCCD:3BB60B61:3ACCCCCD:3B360B61:", kNoHashes},
      {"v1:0:3BB60B61:3ACCCCCD:3B360B61:1", kExtents},
      {"v1:BB4CCCCD:3BB60B61:3ACCCCCD:3B360B61:1", kExtents},
      {"v1:3B4CCCCD:7F800000:3ACCCCCD:3B360B61:1", kExtents},
      {"v1:7FC00000:3BB60B61:3ACCCCCD:3B360B61:1", kExtents},
      {"v1:3B4CCBE6:3BB60B61:3ACCCCCD:3B360B61:1", kExtents},  // 640.011
      {"v1:3B4CA3DF:3BB60B61:3ACCCCCD:3B360B61:1", kExtents},  // 640.5
      {"v1:40800000:3BB60B61:3ACCCCCD:3B360B61:1", kExtents},  // 0.5
      {"v1:3B4CCCCD:39000000:3ACCCCCD:3B360B61:1", kExtents},  // 16384
      {"v1:3B4CCCCD:1:3ACCCCCD:3B360B61:1", kExtents},  // a denormal: 2 / f is far above 8192
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture for each case, so that the line count below covers this parse alone.
    LogCapture log;
    const UiC0RemapConfig config = ParseUiC0RemapConfig(c.text);
    EXPECT_FALSE(config.active);
    // The result must be all zeros, even when the failure comes late. With a bad hash the c0
    // fields were well formed, yet none of their values may show in the result.
    EXPECT_EQ(config.source_c0_x, 0u);
    EXPECT_EQ(config.source_width, 0u);
    EXPECT_EQ(config.hash_count, 0u);
    EXPECT_EQ(config.shader_hashes[0], 0u);
    const std::vector<std::string> lines = log.Lines();
    // Exactly one line for each failure; the ASSERT also guards the access to lines[0] below.
    ASSERT_EQ(lines.size(), 1u);
    if (c.warning) {
      EXPECT_EQ(lines[0], std::string("[warning] [gpu] [brenmoor-ui-c0-remap] ") + c.warning +
                              "; remap remains inactive");
    } else {
      // An empty setting is the normal way to leave the remap off, so it is reported as info and
      // not as a warning.
      EXPECT_EQ(lines[0], "[info] [gpu] [brenmoor-ui-c0-remap] inactive (SDK cvar is empty)");
    }
  }
}

// The setting is parsed at the first use; a later change has no effect.
TEST(UiC0RemapConfig, SettingIsParsedOnce) {
  // Needs a process of its own because the parsed configuration is kept for the life of the
  // process. The changed setting ends with the child too, so no SettingRestorer is used.
  ExpectInFreshProcess([] {
    ChildChecks checks;
    // Has to come before the first GetUiC0RemapConfig call, which reads the setting.
    checks.Check(cvar::SetFlagByName("brenmoor_ui_c0_remap", kValidRemap), "set");
    const UiC0RemapConfig& config = GetUiC0RemapConfig();
    checks.Check(config.active && config.source_width == 640, "parsed from the setting");
    cvar::SetFlagByName("brenmoor_ui_c0_remap", "");
    // Comparing addresses shows that the same object is returned, and the active flag shows that
    // it wasn't parsed again from the setting, which is now empty.
    checks.Check(&GetUiC0RemapConfig() == &config && GetUiC0RemapConfig().active,
                 "the first parse stays");
    return checks.failures();
  });
}

}  // namespace
}  // namespace qov::graphics::vulkan
