#include "graphics/vblank.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/logging.h"
#include "core/threading.h"
#include "graphics/command_processor.h"

namespace qov::graphics {

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;

bool GpuInfoEnabled() {
  spdlog::logger* logger = GetLogger(kLogGpu);
  return logger != nullptr && logger->should_log(spdlog::level::info);
}

}  // namespace

uint64_t ClockVblankHost::GuestTicks() {
  return Clock::QueryGuestTickCount();
}

uint64_t ClockVblankHost::GuestTickFrequency() {
  return Clock::GuestTickFrequency();
}

int64_t ClockVblankHost::HostNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * kSecondNs + now.tv_nsec;
}

void ClockVblankHost::Sleep(int64_t microseconds) {
  thread::Sleep(microseconds);
}

void ClockVblankHost::SleepUntil(int64_t host_ns) {
  // An absolute sleep on the same clock: no drift from rounding to whole milliseconds.
  const timespec target{static_cast<time_t>(host_ns / kSecondNs),
                        static_cast<long>(host_ns % kSecondNs)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
  }
}

void ClockVblankHost::SleepUntilGuestTicks(uint64_t guest_ticks) {
  // The guest time base runs on the monotonic clock: the deadline's distance from now, read on
  // both clocks together, gives the monotonic deadline. A relative sleep of that distance would
  // add the time spent between the reads and the sleep (the blank itself, the guest's callback).
  const uint64_t now = GuestTicks();
  const int64_t host_now = HostNanoseconds();
  if (guest_ticks <= now) {
    return;
  }
  const uint64_t frequency = std::max<uint64_t>(GuestTickFrequency(), 1);
  const unsigned __int128 remaining_ns =
      static_cast<unsigned __int128>(guest_ticks - now) * kSecondNs / frequency;
  // Capped at about 146 years: the sum stays within the signed clock.
  SleepUntil(host_now +
             static_cast<int64_t>(std::min<unsigned __int128>(remaining_ns, uint64_t{1} << 62)));
}

uint32_t DisplayVblankMultiple(uint32_t display_hz, double guest_rate) {
  if (display_hz == 0) {
    return 0;
  }
  for (uint32_t k = 1; k <= 4; ++k) {
    if (std::fabs(static_cast<double>(display_hz) - k * guest_rate) <= 1.5) {
      return k;
    }
  }
  return 0;
}

int RunVblankLoop(VblankHost& host, double guest_refresh_rate, const std::atomic<bool>& running) {
  const double rate = std::max(guest_refresh_rate, 1.0);
  const uint64_t frequency = host.GuestTickFrequency();
  const uint64_t vblank_ticks = std::max<uint64_t>(static_cast<uint64_t>(frequency / rate), 1);
  const uint64_t millisecond_ticks = std::max<uint64_t>(frequency / 1000, 1);
  const int64_t guest_period_ns = static_cast<int64_t>((1.0 / rate) * 1e9);

  bool vsync = cvars::vsync;
  uint64_t period = vsync ? vblank_ticks : millisecond_ticks;
  uint64_t deadline = host.GuestTicks() + period;
  uint64_t display_count = 0;
  uint32_t multiple = 0;
  int64_t logged_multiple = -1;
  int64_t next_rate_check = 0;
  int64_t timer_fallback_end = 0;
  int64_t last_accepted = 0;

  while (running.load(std::memory_order_acquire)) {
    // The display path: a display blank that fires (or is skipped as one of a multiple) ends the
    // pass; anything that cannot follow the display falls through to the timer.
    if (vsync && cvars::vsync_host_display && host.HasDisplay()) {
      int64_t t = host.HostNanoseconds();
      if (t >= next_rate_check) {
        const uint32_t hz = host.DisplayRefreshRate();
        multiple = DisplayVblankMultiple(hz, rate);
        if (static_cast<int64_t>(multiple) != logged_multiple) {
          logged_multiple = multiple;
          if (GpuInfoEnabled()) {
            const std::string mode =
                multiple > 0 ? fmt::format("guest vblank on every {} display vblank(s)", multiple)
                             : std::string("not a multiple of the guest rate, timer vblank");
            QOV_LOG_INFO(kLogGpu, "[host-vsync] display {} Hz: {}", hz, mode);
          }
        }
        next_rate_check = t + kSecondNs;
      }
      if (multiple != 0 && t >= timer_fallback_end) {
        const int64_t wait_start = host.HostNanoseconds();
        const bool ok = host.WaitForDisplayVblank();
        t = host.HostNanoseconds();
        const int64_t display_period = guest_period_ns / multiple;
        if (ok) {
          if (t - wait_start > 4 * display_period) {
            QOV_LOG_WARN(kLogGpu,
                         "[host-vsync] display vblank wait took {} ms, timer vblank for 5 s",
                         (t - wait_start) / 1'000'000);
            timer_fallback_end = t + 5 * kSecondNs;
          } else if (t - last_accepted >= display_period / 2) {
            ++display_count;
            last_accepted = t;
            if (display_count % multiple != 0) {
              continue;
            }
            const int32_t phase = cvars::vsync_host_display_phase_percent;
            if (phase > 0) {
              host.SleepUntil(t + display_period * std::min(phase, 90) / 100);
            }
            host.MarkVblank();
            deadline = host.GuestTicks() + period;
            continue;
          }
          // A second wake within half a display period is the same blank: ignored.
        }
      }
    }

    // The timer path.
    const uint64_t now = host.GuestTicks();
    // The console and the settings editor change the setting while this thread runs.
    const bool vsync_now = std::atomic_ref<bool>(cvars::vsync).load(std::memory_order_relaxed);
    if (vsync_now != vsync) {
      period = vsync_now ? vblank_ticks : millisecond_ticks;
      deadline = now + period;
      vsync = vsync_now;
    } else if (now >= deadline) {
      host.MarkVblank();
      const uint64_t lag = (now - deadline) / period;
      deadline = lag >= 3 ? now + period : deadline + period;
    }
    if (deadline > now) {
      host.SleepUntilGuestTicks(deadline);
    } else {
      host.Sleep(1);  // a yield: the next pass fires the blank that is due
    }
  }
  return 0;
}

void RunDisplayPacingLoop(VblankHost& host, const std::atomic<bool>& running,
                          uint32_t* display_refresh_rate) {
  int64_t window_start = host.HostNanoseconds();
  int64_t previous_wake = 0;
  uint64_t previous_frames = host.GuestFrameCount();
  uint64_t vblanks = 0, new0 = 0, new1 = 0, new2p = 0, late_wakeups = 0;
  double max_gap_ms = 0.0;

  while (running.load(std::memory_order_acquire)) {
    if (!host.WaitForDisplayVblank()) {
      // No display output: retry every 100 ms; the gap across the failure is not measured.
      previous_wake = 0;
      host.Sleep(100'000);
      continue;
    }
    const int32_t p = cvars::vsync_host_display_phase_percent;
    const int32_t clamped = std::clamp(p, 0, 90);
    const uint32_t offset = static_cast<uint32_t>(p < 50 ? clamped + 50 : clamped - 50);
    if (offset != 0) {
      const uint32_t hz = std::max<uint32_t>(*display_refresh_rate, 1);
      const uint32_t us = offset * 10'000u / hz;
      // Whole milliseconds, rounded up.
      host.Sleep((static_cast<int64_t>(us) + 999) / 1000 * 1000);
    }
    const int64_t t = host.HostNanoseconds();
    const uint64_t frames = host.GuestFrameCount();
    if (previous_wake != 0) {
      const double gap = static_cast<double>(t - previous_wake) / 1e6;
      max_gap_ms = std::max(max_gap_ms, gap);
      if (gap > 1500.0 / std::max<uint32_t>(*display_refresh_rate, 1)) {
        ++late_wakeups;
      } else {
        ++vblanks;
        const uint64_t arrived = frames - previous_frames;
        (arrived == 0 ? new0 : arrived == 1 ? new1 : new2p) += 1;
      }
    }
    if (t - window_start >= kSecondNs) {
      *display_refresh_rate = host.DisplayRefreshRate();
      if (GpuInfoEnabled()) {
        QOV_LOG_INFO(kLogGpu,
                     "[display-pacing] hz={} vblanks={} new0={} new1={} new2p={} late_wakeups={} "
                     "max_gap_ms={:.2f} presents={} guest_frames={}",
                     *display_refresh_rate, vblanks, new0, new1, new2p, late_wakeups, max_gap_ms,
                     host.PresentCount(), frames);
      }
      vblanks = new0 = new1 = new2p = late_wakeups = 0;
      max_gap_ms = 0.0;
      window_start = t;
    }
    previous_wake = t;
    previous_frames = frames;
  }
}

}  // namespace qov::graphics
