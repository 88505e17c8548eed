#pragma once

// The vertical blank of the display that shows a window, as the presenter paces by it.
//
// Linux gives an application no portable wait for a display's vertical blank, so the system
// stands one in: a ticker on the monotonic clock at the display's refresh rate, aligned to a fixed
// phase (every source of one rate ticks at the same instants). A display whose rate is unknown
// (Xvfb's single mode reports 0 Hz) has no source at all: waits answer false, the rate reads 0
// and nothing is paced by it.

#include <cstdint>
#include <memory>

namespace qov::ui {

class Window;

// One display's vertical blanks. Every operation may be called from any thread.
class DisplayVBlankSource {
 public:
  virtual ~DisplayVBlankSource() = default;

  // The display's refresh rate in Hz, or 0 when unknown.
  virtual uint32_t GetRefreshRate() const = 0;
  // Blocks until the display's next vertical blank; false when it cannot be waited for.
  virtual bool WaitForVBlank() = 0;
};

// How the presenter finds the display of its window and a source for that display. Display
// queries belong to the UI thread: both operations run on it only.
class DisplayVBlankSourceProvider {
 public:
  // The display of a window that is on none (or has no native window yet).
  static constexpr int32_t kNoDisplay = -1;

  virtual ~DisplayVBlankSourceProvider() = default;

  // The display that shows the window, or kNoDisplay.
  virtual int32_t GetWindowDisplay(const Window& window) = 0;
  // A source for the display, with its refresh rate read now; null when the rate is unknown.
  virtual std::shared_ptr<DisplayVBlankSource> CreateSource(int32_t display) = 0;
};

// Ticks at a fixed rate on CLOCK_MONOTONIC: tick n is at n * (10^9 / rate) ns of that clock.
class MonotonicVBlankTicker final : public DisplayVBlankSource {
 public:
  // `rate_hz` must be at least 1.
  explicit MonotonicVBlankTicker(uint32_t rate_hz);

  uint32_t GetRefreshRate() const override { return rate_hz_; }
  // Sleeps (absolute time, resumed after signals) until the first tick strictly after now.
  bool WaitForVBlank() override;

  // The first tick strictly after `now_ns` for a period of `period_ns`.
  static uint64_t NextTickAfter(uint64_t now_ns, uint64_t period_ns);

 private:
  uint32_t rate_hz_;
  uint64_t period_ns_;
};

// The SDL provider: the display is SDL_GetWindowDisplayIndex of the window's SDL_Window (its
// native handle), the refresh rate that of SDL_GetCurrentDisplayMode of the display.
std::unique_ptr<DisplayVBlankSourceProvider> CreateSdlDisplayVBlankSourceProvider();

}  // namespace qov::ui
