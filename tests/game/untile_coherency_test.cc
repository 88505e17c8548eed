// The replaced untile routine on the guest test harness with a recording command processor, whose
// read-back records the range it is asked for and writes a mark there as the GPU's pixels would
// arrive. Switch cases and the log limit run in fresh child processes (both are process-wide).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/fresh_process.h"
#include "game/untile_coherency_tolvane.h"
#include "game_harness.h"
#include "graphics/recording_graphics_system.h"
#include "system/memory.h"
#include "system/thread_state.h"

namespace qov::game {
namespace {

using graphics::recording::RecordingCommandProcessor;
using graphics::recording::RecordingGraphicsSystem;

constexpr uint32_t kMark = 0x600DF00D;

class UntileCoherencyTest : public GameHarness {
 protected:
  void PrepareSetup(RuntimeSetup& setup) override {
    setup.tool_mode = false;
    auto graphics = std::make_unique<RecordingGraphicsSystem>();
    graphics->set_vblank_enabled(false);
    graphics_ = graphics.get();
    setup.graphics_system = std::move(graphics);
  }
  void SetUp() override {
    KernelHarness::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    cp_ = graphics_->recorder();
    ASSERT_NE(cp_, nullptr);
    ASSERT_TRUE(Eventually([&] { return cp_->context_set_up.load(); }));
    source_ = memory()->SystemHeapAlloc(0x10000, 0x1000, 2);
    ASSERT_NE(source_, 0u);
    StoreBE32(source_, 0x0BAD0BAD);  // what guest memory holds before the read-back
    cp_->on_readback = [this](uint32_t physical, uint32_t size) {
      {
        std::lock_guard lock(mutex_);
        asked_.emplace_back(physical, size);
      }
      if (physical == memory()->ToPhysicalAddress(source_)) {
        StoreBE32(source_, kMark);
      }
      return true;
    };
  }

  // Calls the replacement as the game calls its untile routine; answers r3 afterwards (the
  // translation's read of the source's first word).
  uint32_t Untile(uint32_t source, uint32_t width, uint32_t height, uint32_t texel_pitch) {
    PPCContext& ctx = *test_thread_state()->context();
    ctx.r3.u64 = 0x1111;
    ctx.r6.u64 = source;
    ctx.r7.u64 = width;
    ctx.r8.u64 = height;
    ctx.r9.u64 = 0x9999;
    ctx.r10.u64 = texel_pitch;
    UntileCoherencyOverride(ctx, memory()->virtual_membase());
    EXPECT_EQ(ctx.r6.u64, source);
    EXPECT_EQ(ctx.r7.u64, width);
    EXPECT_EQ(ctx.r8.u64, height);
    EXPECT_EQ(ctx.r10.u64, texel_pitch);
    return ctx.r3.u32;
  }
  std::vector<std::pair<uint32_t, uint32_t>> TakeAsked() {
    std::lock_guard lock(mutex_);
    return std::exchange(asked_, {});
  }

  RecordingGraphicsSystem* graphics_ = nullptr;
  RecordingCommandProcessor* cp_ = nullptr;
  uint32_t source_ = 0;
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, uint32_t>> asked_;
};

TEST_F(UntileCoherencyTest, AsksForTheRoundedSurfaceBeforeTheTranslationReadsIt) {
  struct Case {
    uint32_t width;
    uint32_t height;
    uint32_t texel_pitch;
    uint32_t bytes;  // asked; 0: nothing asked
  };
  const Case cases[] = {
      {1, 1, 4, 4096},                          // each side raised to 32
      {32, 32, 4, 4096},                        // a multiple stays
      {33, 1, 4, 64 * 32 * 4},                  //
      {0x1000, 0x1000, 4, 0x4000000},           // exactly 64 MiB
      {0x1000, 0x1000, 5, 0},                   // above 64 MiB
      {16, 16, 0, 0},                           // zero pitch
      {0, 7, 4, 0},                             // zero width
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0},  // far beyond 64 bits
      // 6016 x 0xAE77D9E0 x 0xFFFFF801 wraps, in 64 bits, to exactly 4,096 bytes.
      {0x1780, 0xAE77D9E0, 0xFFFFF801, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " pitch " << c.texel_pitch);
    StoreBE32(source_, 0x0BAD0BAD);
    const uint32_t first_word = Untile(source_, c.width, c.height, c.texel_pitch);
    const auto asked = TakeAsked();
    if (c.bytes == 0) {
      EXPECT_TRUE(asked.empty());
      EXPECT_EQ(first_word, 0x0BAD0BADu);  // the translation ran on what memory held
    } else {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].first, memory()->ToPhysicalAddress(source_));
      EXPECT_EQ(asked[0].second, c.bytes);
      EXPECT_EQ(first_word, kMark);  // read back first, then untiled
    }
  }
  char line[128];
  std::snprintf(line, sizeof(line),
                "[tolvane-untile] source=%08X 1x1 texel_pitch=4 bytes=4096 readback=yes", source_);
  EXPECT_TRUE(log().Has(line)) << line;
  // A zero source asks nothing; the translation still runs.
  EXPECT_EQ(Untile(0, 1, 1, 4), 0u);
  EXPECT_TRUE(TakeAsked().empty());
}

TEST_F(UntileCoherencyTest, AFailedReadBackIsLoggedAsNo) {
  cp_->on_readback = [](uint32_t, uint32_t) { return false; };
  EXPECT_EQ(Untile(source_, 8, 8, 4), 0x0BAD0BADu);
  EXPECT_TRUE(log().Has("bytes=4096 readback=no"));
}

TEST_F(UntileCoherencyTest, TheSwitchTurnsTheReadBackOffOnlyByALeadingZero) {
  const std::pair<const char*, bool> cases[] = {
      {"0", false}, {"0ff", false}, {"1", true}, {"false", true}, {"", true}};
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value);
    qov::testing::ExpectInFreshProcess([&, value = value, on = on] {
      qov::testing::ChildChecks checks;
      setenv("TOLVANE_UNTILE_COHERENCY", value, 1);
      const uint32_t first_word = Untile(source_, 1, 1, 4);
      checks.Check(TakeAsked().size() == (on ? 1u : 0u), "read-backs asked");
      checks.Check(first_word == (on ? kMark : 0x0BAD0BADu), "the translation's read");
      // Read once: a later change is not seen.
      setenv("TOLVANE_UNTILE_COHERENCY", on ? "0" : "1", 1);
      Untile(source_, 1, 1, 4);
      checks.Check(TakeAsked().size() == (on ? 1u : 0u), "the switch was read again");
      return checks.failures();
    });
  }
}

TEST_F(UntileCoherencyTest, OnlyTheFirstSixteenReadBacksLog) {
  qov::testing::ExpectInFreshProcess([&] {
    qov::testing::ChildChecks checks;
    unsetenv("TOLVANE_UNTILE_COHERENCY");
    for (int i = 0; i < 20; ++i) {
      Untile(source_, 1, 1, 4);
    }
    checks.Check(TakeAsked().size() == 20, "twenty read-backs");
    checks.Check(log().Count("[tolvane-untile]") == 16,
                 "lines: " + std::to_string(log().Count("[tolvane-untile]")));
    return checks.failures();
  });
}

// Without a graphics system (the harness's tool mode) nothing is asked and nothing is logged; the
// translation runs.
class UntileWithoutGraphicsTest : public GameHarness {};

TEST_F(UntileWithoutGraphicsTest, AsksNothingAndLogsNothing) {
  ASSERT_EQ(runtime()->graphics_system(), nullptr);
  const uint32_t source = memory()->SystemHeapAlloc(0x1000, 0x1000, 2);
  ASSERT_NE(source, 0u);
  StoreBE32(source, 0x12345678);
  PPCContext& ctx = *test_thread_state()->context();
  ctx.r6.u64 = source;
  ctx.r7.u64 = 1;
  ctx.r8.u64 = 1;
  ctx.r10.u64 = 4;
  UntileCoherencyOverride(ctx, memory()->virtual_membase());
  EXPECT_EQ(ctx.r3.u32, 0x12345678u);
  EXPECT_FALSE(log().Has("[tolvane-untile]"));
}

}  // namespace
}  // namespace qov::game
