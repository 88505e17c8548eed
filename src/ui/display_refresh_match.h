#pragma once

// Display refresh matching: while the window enters fullscreen, a display whose refresh rate is
// not a multiple of 60 Hz (a 144 Hz monitor, say) is switched to the highest multiple of 60 that
// it offers at the same size and depth, so that 60 Hz content paces evenly; the mode is restored
// when fullscreen ends or the window closes. The choice is a pure function of the display's
// current mode and mode list; the display itself is reached through a back end (SDL's display
// modes for the game window, a fake in tests).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct SDL_Window;

namespace qov::ui {

struct DisplayMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits_per_pixel = 0;
  // Hz; 0 when the display does not report a usable rate.
  uint32_t refresh_rate = 0;
  // The back end's own format code (SDL's pixel format), carried so the mode can be set again.
  uint32_t native_format = 0;

  bool operator==(const DisplayMode&) const = default;
};

// "{w}x{h}x{bpp} @ {hz} Hz", as the log lines write a mode.
std::string FormatDisplayMode(const DisplayMode& mode);

// The decision of the chooser: the mode to set, or the reason why none (the text that the log
// line "chosen mode: none (...)" carries).
struct RefreshMatchChoice {
  std::optional<DisplayMode> mode;
  std::string reason;
};

// `current` is null when the current mode could not be read. `change_active`: a mode set by
// refresh matching is in effect, or a change is under way. Among the modes with the current
// width, height and depth and a non-zero rate that is a multiple of 60, the highest rate wins
// (the first listed among equals).
RefreshMatchChoice ChooseRefreshMatchMode(const DisplayMode* current,
                                          const std::vector<DisplayMode>& modes, bool match_enabled,
                                          bool change_active);

// The display side. Result codes are 0 for success, anything else a failure (logged as is).
class DisplayModeBackend {
 public:
  virtual ~DisplayModeBackend() = default;
  virtual bool GetCurrentMode(int display, DisplayMode& mode_out) = 0;
  virtual std::vector<DisplayMode> GetModes(int display) = 0;
  // Puts the window's display into `mode`.
  virtual int ApplyMode(int display, const DisplayMode& mode) = 0;
  // Gives the display back its own mode.
  virtual int RestoreMode(int display) = 0;
};

// SDL's display modes. A chosen mode is applied as exclusive fullscreen of the window at that
// mode, and restored by leaving exclusive fullscreen (back to the desktop's mode).
// `window` gives the window whose fullscreen carries the mode (null while it has none).
std::unique_ptr<DisplayModeBackend> CreateSdlDisplayModeBackend(
    std::function<SDL_Window*()> window);

}  // namespace qov::ui
