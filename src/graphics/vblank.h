#pragma once

// The guest's vertical blanks and the display pacing statistics, as loops over a host interface
// (clock, sleeps, the display and the vertical blank itself) so that the graphics system runs
// them on the real clock and presenter and the tests on a fake clock.
//
// The vertical-blank loop fires a blank at the guest refresh rate from a timer, or, with
// `vsync_host_display`, on every k-th vertical blank of a host display whose refresh rate is k
// times the guest's (k from 1 to 4), delayed by `vsync_host_display_phase_percent` of a display
// period; whenever the display cannot be followed the timer takes over. With `vsync` off it fires
// a blank every millisecond. The timer keeps its cadence after small delays and restarts from the
// current time after a lag of three periods or more, so a stalled thread fires one blank, not a
// burst. It sleeps to absolute deadlines: the time a blank takes does not push the next one later.

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/cvar.h"

// The vertical blank's settings (category "GPU", registered by the graphics system's unit).
QOV_DECLARE_BOOL(display_pacing_stats);
QOV_DECLARE_INT32(vsync_host_display_phase_percent);
QOV_DECLARE_BOOL(vsync_host_display);

namespace qov::graphics {

class VblankHost {
 public:
  virtual ~VblankHost() = default;
  // The guest time base and its frequency (ticks per second).
  virtual uint64_t GuestTicks() = 0;
  virtual uint64_t GuestTickFrequency() = 0;
  // The host's monotonic clock in nanoseconds.
  virtual int64_t HostNanoseconds() = 0;
  // Sleeps for the given microseconds (99 or less only yield).
  virtual void Sleep(int64_t microseconds) = 0;
  // Sleeps until the host clock has passed `host_ns`.
  virtual void SleepUntil(int64_t host_ns) = 0;
  // Sleeps until the guest time base has reached `guest_ticks` (at once when it has).
  virtual void SleepUntilGuestTicks(uint64_t guest_ticks) = 0;
  // Whether a display can be followed at all (a presenter exists).
  virtual bool HasDisplay() = 0;
  // Blocks until the display's next vertical blank; false when no display output is known.
  virtual bool WaitForDisplayVblank() = 0;
  // The display's refresh rate in Hz, 0 when unknown.
  virtual uint32_t DisplayRefreshRate() = 0;
  // The presenter's successful presents and guest-output consumptions (running totals).
  virtual uint64_t PresentCount() = 0;
  virtual uint64_t GuestFrameCount() = 0;
  // One guest vertical blank.
  virtual void MarkVblank() = 0;
};

// The host clock under the loops: guest ticks from the guest time base, the monotonic clock, the
// thread sleeps and absolute sleeps on the monotonic clock (a guest tick deadline becomes one from
// the two clocks read back to back); no display (the graphics system adds the presenter's), and
// `mark_vblank` for each blank.
class ClockVblankHost : public VblankHost {
 public:
  explicit ClockVblankHost(std::function<void()> mark_vblank = {})
      : mark_vblank_(std::move(mark_vblank)) {}
  uint64_t GuestTicks() override;
  uint64_t GuestTickFrequency() override;
  int64_t HostNanoseconds() override;
  void Sleep(int64_t microseconds) override;
  void SleepUntil(int64_t host_ns) override;
  void SleepUntilGuestTicks(uint64_t guest_ticks) override;
  bool HasDisplay() override { return false; }
  bool WaitForDisplayVblank() override { return false; }
  uint32_t DisplayRefreshRate() override { return 0; }
  uint64_t PresentCount() override { return 0; }
  uint64_t GuestFrameCount() override { return 0; }
  void MarkVblank() override {
    if (mark_vblank_)
      mark_vblank_();
  }

 private:
  std::function<void()> mark_vblank_;
};

// The first k of 1 to 4 with |display_hz - k * guest_rate| <= 1.5; 0 for none or a display rate
// of 0.
uint32_t DisplayVblankMultiple(uint32_t display_hz, double guest_rate);

// The vertical-blank loop; returns 0 once it finds `running` false (checked once per pass).
// `guest_refresh_rate` is raised to at least 1 Hz.
int RunVblankLoop(VblankHost& host, double guest_refresh_rate, const std::atomic<bool>& running);

// The pacing statistics loop: samples each display vertical blank half a display period away
// from where the guest's blank fires, counts the guest frames that arrived since the previous
// sample and logs the figures once per second of host time. `display_refresh_rate` starts at the
// caller's value and follows the display once per second. Returns once `running` is false.
void RunDisplayPacingLoop(VblankHost& host, const std::atomic<bool>& running,
                          uint32_t* display_refresh_rate);

}  // namespace qov::graphics
