// The UI c0 remap's per-draw decision on a parsed configuration, and its draw log.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "common/log_capture.h"
#include "graphics/register_names.h"
#include "graphics/vulkan/vulkan_draw_state.h"

namespace qov::graphics::vulkan {
namespace {

using qov::test::LogCapture;

// Source c0 = (2 / 640, 2 / 360), replacement (2 / 1280, 2 / 720).
constexpr char kConfig[] = "v1:3B4CCCCD:3BB60B61:3ACCCCCD:3B360B61:0123456789ABCDEF,42";
// The first of the two hashes in kConfig. They are read as hexadecimal, so the second one, "42",
// is 0x42.
constexpr uint64_t kHash = 0x0123456789ABCDEFull;

// Fetch constant 0 as a 2D texture of `width` x `height` at `base`.
void SetFetch0(RegisterFile& regs, uint32_t type, uint32_t width, uint32_t height,
               uint32_t base = 0) {
  // `type` goes into the low bits of the first word, where 2 means a texture. `base` fills the
  // whole second word, and the sizes are stored minus one: 640 x 360 becomes 639 | 359 << 13.
  regs.Set(reg::SHADER_CONSTANT_FETCH_00_0, type);
  regs.Set(reg::SHADER_CONSTANT_FETCH_00_1, base);
  regs.Set(reg::SHADER_CONSTANT_FETCH_00_2, (width - 1) | ((height - 1) << 13));
}

// One draw and the decision expected for it. `matched` needs a configured hash, a shader that
// reads c0 and equal c0 values. `remapped` also needs fetch constant 0 not to be a texture of the
// source size, so it can be false while `matched` is true.
struct Case {
  const char* name;
  std::function<void(RegisterFile&)> set_up;
  uint64_t hash;
  bool reads_c0;
  bool matched;
  bool remapped;
};

TEST(VulkanUiC0Remap, DecisionPerDraw) {
  LogCapture quiet;
  const UiC0RemapConfig config = ParseUiC0RemapConfig(kConfig);
  // If the configuration did not parse, the cases that expect no match would pass for the wrong
  // reason.
  ASSERT_TRUE(config.active);
  const auto source_c0 = [](RegisterFile& regs) {
    // The bit patterns of 2 / 640 and 2 / 360 as floats. The match is on exact bits: the case with
    // 0x3BB60B60, one less in the last place, must fail.
    regs.Set(reg::SHADER_CONSTANT_000_X, 0x3B4CCCCDu);
    regs.Set(reg::SHADER_CONSTANT_000_Y, 0x3BB60B61u);
  };
  const Case cases[] = {
      {"matching draw without a texture", source_c0, kHash, true, true, true},
      {"the second configured hash", source_c0, 0x42, true, true, true},
      {"another shader hash is left alone", source_c0, 0x43, true, false, false},
      {"a shader that does not read c0", source_c0, kHash, false, false, false},
      {"c0.y off by one bit",
       [&](RegisterFile& regs) {
         source_c0(regs);
         regs.Set(reg::SHADER_CONSTANT_000_Y, 0x3BB60B60u);
       },
       kHash, true, false, false},
      {"sampling a 640 x 360 texture: matched, not remapped",
       [&](RegisterFile& regs) {
         source_c0(regs);
         SetFetch0(regs, 2, 640, 360);
       },
       kHash, true, true, false},
      {"a 640 x 361 texture is remapped",
       [&](RegisterFile& regs) {
         source_c0(regs);
         SetFetch0(regs, 2, 640, 361);
       },
       kHash, true, true, true},
      {"a 640 x 360 fetch constant of another type is remapped",
       [&](RegisterFile& regs) {
         source_c0(regs);
         SetFetch0(regs, 3, 640, 360);
       },
       kHash, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh registers for each case, so a fetch constant set by one cannot exempt the next.
    auto regs = std::make_unique<RegisterFile>();
    c.set_up(*regs);
    const UiC0RemapDecision decision = DecideUiC0Remap(config, *regs, c.hash, c.reads_c0);
    EXPECT_EQ(decision.matched, c.matched);
    EXPECT_EQ(decision.remapped, c.remapped);
    // The replacement is filled in on a match even when the draw is not remapped, as in the 640 x
    // 360 case, and is 0 otherwise.
    EXPECT_EQ(decision.replacement_c0_x, c.matched ? 0x3ACCCCCDu : 0u);
    EXPECT_EQ(decision.replacement_c0_y, c.matched ? 0x3B360B61u : 0u);
  }

  // An inactive configuration matches nothing, whatever the registers hold (its zero source
  // values included).
  auto regs = std::make_unique<RegisterFile>();
  EXPECT_FALSE(DecideUiC0Remap(UiC0RemapConfig{}, *regs, 0, true).matched);
}

TEST(VulkanUiC0Remap, SourceExtentsOf1280By720AreNeverExempt) {
  LogCapture quiet;
  // Source c0 = (2 / 1280, 2 / 720): a texture of the source size does not exempt the draw.
  const UiC0RemapConfig config = ParseUiC0RemapConfig("v1:3ACCCCCD:3B360B61:3B4CCCCD:3BB60B61:1");
  ASSERT_TRUE(config.active);
  auto regs = std::make_unique<RegisterFile>();
  regs->Set(reg::SHADER_CONSTANT_000_X, 0x3ACCCCCDu);
  regs->Set(reg::SHADER_CONSTANT_000_Y, 0x3B360B61u);
  // The same situation as the exempt 640 x 360 case, but at 1280 x 720, where the draw is remapped
  // all the same.
  SetFetch0(*regs, 2, 1280, 720);
  EXPECT_TRUE(DecideUiC0Remap(config, *regs, 1, true).remapped);
}

TEST(VulkanUiC0Remap, DrawLogOncePerCombinationUpTo256) {
  auto regs = std::make_unique<RegisterFile>();
  regs->Set(reg::SHADER_CONSTANT_000_X, 0x3B4CCCCDu);
  regs->Set(reg::SHADER_CONSTANT_000_Y, 0x3BB60B61u);
  // The base has its low 12 bits set on purpose: the log shows 1FFFF000, the address without them.
  SetFetch0(*regs, 2, 640, 360, 0x1FFFFFFFu);
  UiC0LogCombinations combinations;
  LogCapture log;
  UiC0RemapDecision decision;
  // The decision is filled in by hand, since the log function takes it as given and does not work
  // it out from the registers.
  decision.matched = true;
  EXPECT_TRUE(LogUiC0RemapDraw(*regs, kHash, decision, combinations));
  // The same registers, hash and decision are already in `combinations`, so the call returns false
  // and the count below stays at 1.
  EXPECT_FALSE(LogUiC0RemapDraw(*regs, kHash, decision, combinations));
  ASSERT_EQ(log.Count("[brenmoor-ui-c0-log]"), 1u);
  EXPECT_TRUE(
      log.Has("[info] [gpu] [brenmoor-ui-c0-log] vs=0123456789ABCDEF fetch0_type=2 "
              "tex=640x360 base=1FFFF000 c0=(3B4CCCCD,3BB60B61) "
              "viewport_scissor_from_regs remapped=false"));
  // Another remapped value is another combination; an unmatched draw is never logged.
  decision.remapped = true;
  EXPECT_TRUE(LogUiC0RemapDraw(*regs, kHash, decision, combinations));
  EXPECT_FALSE(LogUiC0RemapDraw(*regs, kHash, UiC0RemapDecision{}, combinations));
  // A fetch constant of another type logs a size and base of 0.
  SetFetch0(*regs, 0, 640, 360, 0x1000);
  log.Clear();
  // The change of type alone makes this a new combination; the hash and the decision are those of
  // an earlier record.
  EXPECT_TRUE(LogUiC0RemapDraw(*regs, kHash, decision, combinations));
  EXPECT_TRUE(log.Has("fetch0_type=0 tex=0x0 base=00000000"));

  // The set stops growing at 256: later new combinations are not logged.
  for (uint64_t hash = 1; combinations.size() < UiC0LogCombinations::kCapacity; ++hash) {
    LogUiC0RemapDraw(*regs, hash, decision, combinations);
  }
  log.Clear();
  // This hash has not been used before, so the refusal comes from the full set and not from a
  // repeated combination.
  EXPECT_FALSE(LogUiC0RemapDraw(*regs, 0xFFFFFFFFFFFFFFFFull, decision, combinations));
  EXPECT_EQ(log.Count("[brenmoor-ui-c0-log]"), 0u);
}

}  // namespace
}  // namespace qov::graphics::vulkan
