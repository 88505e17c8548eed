#include "core/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/cvar.h"
#include "test_timing.h"

QOV_DECLARE_BOOL(clock_no_scaling);

namespace qov {
namespace {

// A fake host counter: every reading advances it by 7 ticks, and each thread remembers the value
// its last reading returned.
std::atomic<uint64_t> g_fake_ticks{1'000'000};
thread_local uint64_t t_last_fake = 0;
uint64_t FakeTicks() {
  return t_last_fake = g_fake_ticks.fetch_add(7) + 7;
}

std::atomic<uint64_t> g_fake_system_time{0};
uint64_t FakeSystemTime() {
  return g_fake_system_time.load();
}

class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override {
    cvars::clock_no_scaling = false;
    Clock::SetGuestTimeScalar(1.0);
    Clock::SetHostSourcesForTesting(nullptr, 0, nullptr);
    Clock::SetGuestTickFrequency(Clock::kGuestTimeBaseFrequency);
  }
};

struct RatioCase {
  uint64_t host_frequency;
  uint64_t numerator;
  uint64_t denominator;
};

TEST_F(ClockTest, GuestTicksCarryEveryRemainder) {
  // Many back-to-back readings, from one and from eight threads, must add up to the elapsed host
  // ticks times the ratio (a reading that dropped its remainder would lose up to a tick each).
  for (RatioCase ratio : {RatioCase{10'000'000, 5, 1}, RatioCase{3'000'000, 50, 3},
                          RatioCase{1'000'000'000, 1, 20}}) {
    for (int threads : {1, 8}) {
      Clock::SetHostSourcesForTesting(FakeTicks, ratio.host_frequency, nullptr);
      Clock::SetGuestTickFrequency(Clock::kGuestTimeBaseFrequency);
      EXPECT_EQ(Clock::QueryHostTickFrequency(), ratio.host_frequency);
      uint64_t guest_start = Clock::QueryGuestTickCount();
      uint64_t host_start = t_last_fake;
      std::atomic<bool> backwards{false};
      std::vector<std::thread> readers;
      for (int t = 0; t < threads; ++t) {
        readers.emplace_back([&] {
          uint64_t last = 0;
          for (int i = 0; i < 20000; ++i) {
            uint64_t now = Clock::QueryGuestTickCount();
            if (now < last)
              backwards = true;
            last = now;
          }
        });
      }
      for (auto& r : readers)
        r.join();
      uint64_t guest_end = Clock::QueryGuestTickCount();
      uint64_t host_end = t_last_fake;
      unsigned __int128 expected =
          (unsigned __int128)(host_end - host_start) * ratio.numerator / ratio.denominator;
      EXPECT_NEAR(double(guest_end - guest_start), double(expected), 1.0)
          << ratio.host_frequency << " Hz, " << threads << " threads";
      EXPECT_FALSE(backwards.load());
    }
  }
}

TEST_F(ClockTest, RealClockRunsAtFiftyMegahertz) {
  if (!::qov::testing::kTimingChecks)
    GTEST_SKIP() << "no timing under the sanitizers";
  Clock::SetGuestTickFrequency(Clock::kGuestTimeBaseFrequency);
  EXPECT_EQ(Clock::QueryHostTickFrequency(), 10'000'000u);
  auto wall_start = std::chrono::steady_clock::now();
  uint64_t guest_start = Clock::QueryGuestTickCount();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  uint64_t guest_end = Clock::QueryGuestTickCount();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  double rate = double(guest_end - guest_start) / seconds;
  EXPECT_NEAR(rate, 50'000'000.0, 500'000.0);
}

TEST_F(ClockTest, SystemTimeAndUptime) {
  Clock::SetGuestTickFrequency(Clock::kGuestTimeBaseFrequency);
  // The host system time agrees with the C library's wall clock.
  int64_t unix_seconds = int64_t(time(nullptr));
  int64_t host_seconds = int64_t(Clock::QueryHostSystemTime() / 10'000'000) - 11'644'473'600LL;
  EXPECT_NEAR(double(host_seconds), double(unix_seconds), 2.0);
  Clock::SetGuestSystemTimeBase(int64_t(Clock::QueryHostSystemTime()));
  int64_t guest = Clock::QueryGuestSystemTime();
  EXPECT_GE(guest, int64_t(Clock::QueryHostSystemTime()) - 1);  // base + guest time since start
  EXPECT_LE(Clock::QueryGuestUptimeMillis(), 0xFFFFFFFFu);

  // Without scaling, a wall clock set back does not wrap the uptime to a huge value.
  cvars::clock_no_scaling = true;
  g_fake_system_time = 130'000'000'000'000'000;
  Clock::SetHostSourcesForTesting(FakeTicks, 10'000'000, FakeSystemTime);
  Clock::SetGuestSystemTimeBase(int64_t(Clock::QueryHostSystemTime()));
  g_fake_ticks += 50'000'000;            // five seconds later...
  g_fake_system_time -= 36'000'000'000;  // ...the wall clock went back one hour
  uint64_t uptime = Clock::QueryGuestUptimeMillis();
  EXPECT_GE(uptime, 5000u);
  EXPECT_LT(uptime, 6000u);
  EXPECT_EQ(Clock::QueryGuestSystemTime(), int64_t(g_fake_system_time.load()));
  cvars::clock_no_scaling = false;

  // The uptime saturates instead of wrapping (about 49.7 days).
  g_fake_ticks += uint64_t(60) * 86400 * 10'000'000;
  EXPECT_EQ(Clock::QueryGuestUptimeMillis(), 0xFFFFFFFFu);
}

TEST_F(ClockTest, DurationScaling) {
  for (uint32_t ms : {0u, 1u, 1000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    EXPECT_EQ(Clock::ScaleGuestDurationMillis(ms), ms);
  }
  Clock::SetGuestTimeScalar(2.0);
  EXPECT_EQ(Clock::GuestTimeScalar(), 2.0);
  EXPECT_EQ(Clock::ScaleGuestDurationMillis(0), 0u);
  EXPECT_EQ(Clock::ScaleGuestDurationMillis(0xFFFFFFFFu), 0xFFFFFFFFu);
  EXPECT_EQ(Clock::ScaleGuestDurationMillis(300), 600u);
  EXPECT_EQ(Clock::ScaleGuestDurationMillis(0x90000000u), 0xFFFFFFFFu);
  struct Case {
    int32_t seconds, micros, want_seconds, want_micros;
  };
  for (Case c : {Case{1, 600'000, 3, 200'000}, Case{0, 499'999, 0, 999'998}, Case{2, 0, 4, 0},
                 Case{0, 2'000'000, 4, 0}}) {
    int32_t s = c.seconds, us = c.micros;
    Clock::ScaleGuestDurationTimeval(&s, &us);
    EXPECT_EQ(s, c.want_seconds) << c.seconds << "." << c.micros;
    EXPECT_EQ(us, c.want_micros) << c.seconds << "." << c.micros;
  }
  // Refused scalars and, without scaling, any scalar leave it unchanged.
  Clock::SetGuestTimeScalar(0.0);
  Clock::SetGuestTimeScalar(-1.0);
  EXPECT_EQ(Clock::GuestTimeScalar(), 2.0);
  cvars::clock_no_scaling = true;
  Clock::SetGuestTimeScalar(3.0);
  EXPECT_EQ(Clock::GuestTimeScalar(), 2.0);
  EXPECT_EQ(Clock::ScaleGuestDurationMillis(300), 300u);
}

TEST_F(ClockTest, ScalarChangesTheRateFromNowOn) {
  Clock::SetHostSourcesForTesting(FakeTicks, 10'000'000, nullptr);
  Clock::SetGuestTickFrequency(Clock::kGuestTimeBaseFrequency);
  uint64_t before = Clock::QueryGuestTickCount();
  uint64_t host_before = t_last_fake;
  Clock::SetGuestTimeScalar(2.0);  // ratio 10 / 1 from here on, without a jump
  uint64_t after = Clock::QueryGuestTickCount();
  EXPECT_GE(after, before);
  EXPECT_LE(after - before, (t_last_fake - host_before) * 10);
  uint64_t host_mark = t_last_fake;
  g_fake_ticks += 1000;
  uint64_t later = Clock::QueryGuestTickCount();
  EXPECT_EQ(later - after, (t_last_fake - host_mark) * 10);
}

TEST_F(ClockTest, SwitchingScalingOffAndOnNeverStepsBack) {
  // The unscaled conversion is a plain conversion of the host counter, far from the scaled time
  // base (which counts from start-up); coming back to scaling continues from the last unscaled
  // value delivered and then runs at the scaled rate again. On a fresh thread, so that no
  // reading of an earlier test holds the per-thread floor.
  // A 1 MHz host counter: the ratio is 50 / 1, and the unscaled conversion runs far ahead.
  Clock::SetHostSourcesForTesting(FakeTicks, 1'000'000, nullptr);
  Clock::SetGuestTickFrequency(Clock::kGuestTimeBaseFrequency);
  std::thread([] {
    uint64_t previous = 0;
    auto read = [&previous](const char* phase) {
      uint64_t now = Clock::QueryGuestTickCount();
      EXPECT_GE(now, previous) << phase;
      previous = now;
      return now;
    };
    for (bool unscaled : {false, true, false}) {
      cvars::clock_no_scaling = unscaled;
      for (int i = 0; i < 3; ++i)
        read(unscaled ? "unscaled" : "scaled");
    }
    uint64_t mark = read("scaled");
    uint64_t host_mark = t_last_fake;
    g_fake_ticks += 1000;
    uint64_t later = read("scaled");
    EXPECT_EQ(later - mark, (t_last_fake - host_mark) * 50);
  }).join();
}

}  // namespace
}  // namespace qov
