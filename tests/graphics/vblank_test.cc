// The vertical-blank and pacing loops on a fake host: guest ticks follow a fake nanosecond clock
// that only sleeps and display waits move, so every cadence is exact.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/log_capture.h"
#include "graphics/command_processor.h"
#include "graphics/vblank.h"

namespace qov::graphics {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000'000'000;

class FakeHost final : public VblankHost {
 public:
  // 50 MHz guest ticks: one tick every 20 ns.
  uint64_t GuestTicks() override { return static_cast<uint64_t>(now / 20); }
  uint64_t GuestTickFrequency() override { return 50'000'000; }
  int64_t HostNanoseconds() override { return now; }
  void Sleep(int64_t microseconds) override { Advance(microseconds * 1000); }
  void SleepUntil(int64_t host_ns) override {
    phase_sleeps.push_back(host_ns - now);
    if (host_ns > now)
      Advance(host_ns - now);
  }
  void SleepUntilGuestTicks(uint64_t guest_ticks) override {
    const int64_t target = static_cast<int64_t>(guest_ticks) * 20;
    if (target > now)
      Advance(target - now);
  }
  bool HasDisplay() override { return display_hz != 0; }
  bool WaitForDisplayVblank() override {
    ++display_waits;
    if (!display_ok)
      return false;
    const int64_t period = kSecond / display_hz;
    Advance((now / period + 1) * period - now + next_wait_extra);
    next_wait_extra = 0;
    return true;
  }
  uint32_t DisplayRefreshRate() override { return display_hz; }
  uint64_t PresentCount() override { return display_waits; }
  uint64_t GuestFrameCount() override { return frames ? frames(now) : 0; }
  void MarkVblank() override {
    blanks.push_back(now);
    if (on_blank)
      on_blank(*this);
  }

  void Advance(int64_t ns) {
    now += ns;
    if (now >= stop_at)
      running.store(false);
  }
  void RunVblank(int64_t duration, double rate = 60.0) {
    stop_at = now + duration;
    running.store(true);
    RunVblankLoop(*this, rate, running);
  }
  // Intervals between consecutive blanks, in ns.
  std::vector<int64_t> Intervals() const {
    std::vector<int64_t> result;
    for (size_t i = 1; i < blanks.size(); ++i)
      result.push_back(blanks[i] - blanks[i - 1]);
    return result;
  }

  int64_t now = kSecond;
  int64_t stop_at = 0;
  std::atomic<bool> running{false};
  uint32_t display_hz = 0;  // 0: no display
  bool display_ok = true;
  int64_t next_wait_extra = 0;
  uint64_t display_waits = 0;
  std::function<uint64_t(int64_t)> frames;
  std::function<void(FakeHost&)> on_blank;
  std::vector<int64_t> blanks;
  std::vector<int64_t> phase_sleeps;
};

class VblankTest : public ::testing::Test {
 protected:
  void TearDown() override {
    cvars::vsync = true;
    cvars::vsync_host_display = false;
    cvars::vsync_host_display_phase_percent = 50;
  }
};

TEST(VblankMultipleTest, DisplayRates) {
  struct Case {
    uint32_t hz;
    double guest;
    uint32_t multiple;
  };
  for (const Case& c : {Case{60, 60, 1}, Case{120, 60, 2}, Case{144, 60, 0}, Case{59, 60, 1},
                        Case{240, 60, 4}, Case{0, 60, 0}, Case{100, 50, 2}, Case{58, 60, 0}}) {
    EXPECT_EQ(DisplayVblankMultiple(c.hz, c.guest), c.multiple) << c.hz << " Hz";
  }
}

// The timer keeps a 60 Hz cadence (each interval within a microsecond of the period: the deadlines
// are whole guest ticks); a 100 ms stall inside a blank gives one catch-up blank, then the cadence
// restarts from it instead of firing the missed blanks.
TEST_F(VblankTest, TimerCadenceAndOneCatchUpAfterAStall) {
  FakeHost host;
  host.on_blank = [](FakeHost& h) {
    if (h.blanks.size() == 10)
      h.Advance(100 * kMs);
  };
  host.RunVblank(kSecond);
  const std::vector<int64_t> intervals = host.Intervals();
  ASSERT_GT(intervals.size(), 40u);
  const int64_t period = kSecond / 60;
  int long_intervals = 0;
  for (size_t i = 0; i < intervals.size(); ++i) {
    if (i == 9) {
      // The stalled blank's successor comes at the first pass after the stall.
      EXPECT_GE(intervals[i], 100 * kMs);
      EXPECT_LT(intervals[i], 100 * kMs + 2 * period);
      ++long_intervals;
    } else {
      EXPECT_NEAR(static_cast<double>(intervals[i]), period, 1000.0) << i;
    }
  }
  EXPECT_EQ(long_intervals, 1);
}

// With vsync off the guest sees a blank every millisecond and the display is not followed.
TEST_F(VblankTest, VsyncOffFiresEveryMillisecond) {
  cvars::vsync = false;
  cvars::vsync_host_display = true;
  FakeHost host;
  host.display_hz = 60;
  host.RunVblank(100 * kMs);
  EXPECT_EQ(host.display_waits, 0u);
  ASSERT_GE(host.blanks.size(), 98u);
  for (int64_t interval : host.Intervals())
    EXPECT_NEAR(static_cast<double>(interval), kMs, 1000.0);
}

// Following the display: 60 Hz fires on every display blank, 120 Hz on every second one, each
// after half a display period (the default phase); 144 Hz is no multiple: timer blanks and one
// announcement.
TEST_F(VblankTest, DisplayMultiples) {
  cvars::vsync_host_display = true;
  struct Case {
    uint32_t hz;
    int64_t phase_sleep;  // -1: timer blanks
  };
  for (const Case& c :
       {Case{60, kSecond / 60 / 2}, Case{120, kSecond / 60 / 2 / 2}, Case{144, -1}}) {
    SCOPED_TRACE(c.hz);
    test::LogCapture log(spdlog::level::info);
    FakeHost host;
    host.display_hz = c.hz;
    host.RunVblank(3 * kSecond);
    EXPECT_NEAR(static_cast<double>(host.blanks.size()), 180.0, 2.0);
    if (c.phase_sleep < 0) {
      EXPECT_TRUE(host.phase_sleeps.empty());
      EXPECT_EQ(log.Count("[host-vsync] display 144 Hz: not a multiple of the guest rate, timer "
                          "vblank"),
                1u);
    } else {
      ASSERT_FALSE(host.phase_sleeps.empty());
      for (int64_t sleep : host.phase_sleeps)
        EXPECT_NEAR(static_cast<double>(sleep), c.phase_sleep, 1.0);
      EXPECT_EQ(log.Count(fmt::format("[host-vsync] display {} Hz: guest vblank on every {} "
                                      "display vblank(s)",
                                      c.hz, c.hz / 60)),
                1u);
    }
  }
}

// The phase is used as at most 90 % of a display period; 0 or below fires at once.
TEST_F(VblankTest, PhaseLimits) {
  cvars::vsync_host_display = true;
  const int64_t period = kSecond / 60;
  for (int32_t phase : {150, -5}) {
    SCOPED_TRACE(phase);
    cvars::vsync_host_display_phase_percent = phase;
    FakeHost host;
    host.display_hz = 60;
    host.RunVblank(200 * kMs);
    EXPECT_GE(host.blanks.size(), 10u);
    if (phase > 0) {
      ASSERT_FALSE(host.phase_sleeps.empty());
      EXPECT_NEAR(static_cast<double>(host.phase_sleeps[0]), period * 90 / 100, 1.0);
    } else {
      EXPECT_TRUE(host.phase_sleeps.empty());
      // Blanks fire at the display's vertical blank itself.
      for (int64_t blank : host.blanks)
        EXPECT_EQ(blank % period, 0) << blank;
    }
  }
}

// A display wait over four display periods: a warning and five seconds of timer blanks before the
// display is waited on again; a failed wait falls back to the timer at once.
TEST_F(VblankTest, SlowAndFailingDisplayWaits) {
  cvars::vsync_host_display = true;
  test::LogCapture log;
  FakeHost host;
  host.display_hz = 60;
  host.next_wait_extra = 100 * kMs;
  const int64_t start = host.now;
  host.RunVblank(4 * kSecond);
  EXPECT_EQ(log.Count("[host-vsync] display vblank wait took 116 ms, timer vblank for 5 s"), 1u)
      << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(host.display_waits, 1u);
  EXPECT_NEAR(static_cast<double>(host.blanks.size()), 60.0 * 4 - 7, 3.0);
  EXPECT_GT(host.blanks.front() - start, 100 * kMs);

  FakeHost failing;
  failing.display_hz = 60;
  failing.display_ok = false;
  failing.RunVblank(kSecond);
  EXPECT_NEAR(static_cast<double>(failing.blanks.size()), 60.0, 1.0);
}

// The pacing statistics over a 60 Hz display and a game that brings a new frame every second
// display blank: each one-second window counts about 30 blanks without a new frame and 30 with one.
TEST(DisplayPacingTest, ThirtyFramesOnASixtyHertzDisplay) {
  test::LogCapture log(spdlog::level::info);
  FakeHost host;
  host.display_hz = 60;
  const int64_t period = kSecond / 60;
  host.frames = [period](int64_t now) { return static_cast<uint64_t>(now / period / 2); };
  host.stop_at = host.now + 3 * kSecond + kMs;
  host.running.store(true);
  uint32_t rate = 60;
  RunDisplayPacingLoop(host, host.running, &rate);
  std::vector<std::string> lines;
  for (const test::LogRecord& record : log.Records()) {
    if (record.message.rfind("[display-pacing]", 0) == 0)
      lines.push_back(record.message);
  }
  ASSERT_GE(lines.size(), 2u);
  unsigned hz, vblanks, new0, new1, new2p, late;
  ASSERT_EQ(
      std::sscanf(lines[1].c_str(),
                  "[display-pacing] hz=%u vblanks=%u new0=%u new1=%u new2p=%u late_wakeups=%u", &hz,
                  &vblanks, &new0, &new1, &new2p, &late),
      6)
      << lines[1];
  EXPECT_EQ(hz, 60u);
  EXPECT_NEAR(vblanks, 60, 1);
  EXPECT_NEAR(new0, 30, 1);
  EXPECT_NEAR(new1, 30, 1);
  EXPECT_EQ(new2p, 0u);
  EXPECT_EQ(late, 0u);
}

}  // namespace
}  // namespace qov::graphics
