/*
 * Decides whether the display should switch to a refresh rate that is a multiple of 60 Hz, and
 * supplies an SDL backend that lists, applies and restores modes. The choice is a pure function
 * over plain DisplayMode values and makes no SDL calls. FromSdl turns SDL's modes into those
 * values and keeps the native pixel format, which ApplyMode needs to hand a chosen mode back to
 * SDL.
 */
#include "ui/display_refresh_match.h"

#include <SDL2/SDL.h>
#include <fmt/format.h>

#include <utility>

#include "core/logging.h"

namespace qov::ui {

// For example "1920x1080x24 @ 144 Hz".
std::string FormatDisplayMode(const DisplayMode& mode) {
  return fmt::format("{}x{}x{} @ {} Hz", mode.width, mode.height, mode.bits_per_pixel,
                     mode.refresh_rate);
}

// Returns either a mode with an empty reason or no mode with the reason for staying put. The
// checks run in order, so the first that applies gives the reason.
RefreshMatchChoice ChooseRefreshMatchMode(const DisplayMode* current,
                                          const std::vector<DisplayMode>& modes, bool match_enabled,
                                          bool change_active) {
  if (current == nullptr) {
    return {std::nullopt, "original mode unavailable"};
  }
  if (!match_enabled) {
    return {std::nullopt, "display_refresh_match=false"};
  }
  if (change_active) {
    return {std::nullopt, "a display mode change is already active"};
  }
  const uint32_t rate = current->refresh_rate;
  // Must precede the multiple-of-60 test: 0 % 60 is 0, so an unknown rate would otherwise be
  // reported as already fitting.
  if (rate == 0) {
    return {std::nullopt, "original refresh rate unavailable"};
  }
  if (rate % 60 == 0) {
    return {std::nullopt, "original refresh is already a multiple of 60"};
  }
  // 59, 119, 239 Hz: the whole-number form of 59.94 Hz and its multiples, which 60 Hz content
  // already paces on.
  if ((rate + 1) % 60 == 0) {
    return {std::nullopt, "original refresh is a 59.94 Hz-style multiple of 60"};
  }
  const DisplayMode* best = nullptr;
  for (const DisplayMode& mode : modes) {
    // Resolution and depth must match exactly, so only the rate can change. The explicit zero test
    // keeps out modes of unknown rate, which would pass the modulo.
    if (mode.width != current->width || mode.height != current->height ||
        mode.bits_per_pixel != current->bits_per_pixel || mode.refresh_rate == 0 ||
        mode.refresh_rate % 60 != 0) {
      continue;
    }
    // The highest multiple wins, even when it is below the current rate: from 144 Hz with 60, 120
    // and 144 on offer, 120 is chosen. Among equal rates the first listed stays.
    if (best == nullptr || mode.refresh_rate > best->refresh_rate) {
      best = &mode;
    }
  }
  if (best == nullptr) {
    return {std::nullopt, "no supported 60 Hz multiple at the same resolution and bit depth"};
  }
  // Copies the mode out, since best points into the caller's vector.
  return {*best, {}};
}

namespace {

// Negative sizes and rates become 0 before the cast, which would otherwise turn them into huge
// unsigned numbers.
DisplayMode FromSdl(const SDL_DisplayMode& mode) {
  DisplayMode out;
  out.width = static_cast<uint32_t>(mode.w > 0 ? mode.w : 0);
  out.height = static_cast<uint32_t>(mode.h > 0 ? mode.h : 0);
  out.bits_per_pixel = SDL_BITSPERPIXEL(mode.format);
  // SDL reports 0 for a rate it does not know.
  out.refresh_rate = static_cast<uint32_t>(mode.refresh_rate > 0 ? mode.refresh_rate : 0);
  out.native_format = mode.format;
  return out;
}

class SdlDisplayModeBackend final : public DisplayModeBackend {
 public:
  // The window is looked up through the callable on each apply or restore, so it may be null at
  // some moments; both then return -1. The callable itself must not be empty.
  explicit SdlDisplayModeBackend(std::function<SDL_Window*()> window)
      : window_(std::move(window)) {}

  bool GetCurrentMode(int display, DisplayMode& mode_out) override {
    SDL_DisplayMode mode{};
    if (SDL_GetCurrentDisplayMode(display, &mode) != 0) {
      return false;
    }
    mode_out = FromSdl(mode);
    return true;
  }

  std::vector<DisplayMode> GetModes(int display) override {
    std::vector<DisplayMode> modes;
    const int count = SDL_GetNumDisplayModes(display);
    // SDL reports a failed count as a negative number, so the loop does not run and the list is
    // empty. A failure part way keeps the modes read so far.
    for (int i = 0; i < count; ++i) {
      SDL_DisplayMode mode{};
      if (SDL_GetDisplayMode(display, i, &mode) != 0) {
        break;
      }
      modes.push_back(FromSdl(mode));
    }
    return modes;
  }

  int ApplyMode(int display, const DisplayMode& mode) override {
    SDL_Window* window = window_();
    if (window == nullptr) {
      return -1;
    }
    SDL_DisplayMode sdl_mode{};
    sdl_mode.format = mode.native_format;
    sdl_mode.w = static_cast<int>(mode.width);
    sdl_mode.h = static_cast<int>(mode.height);
    sdl_mode.refresh_rate = static_cast<int>(mode.refresh_rate);
    // The mode is set first because real fullscreen switches to the window's stored display mode.
    // If SDL rejects it, the fullscreen switch is not attempted.
    if (SDL_SetWindowDisplayMode(window, &sdl_mode) != 0 ||
        SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN) != 0) {
      QOV_LOG_WARN(kLogCore, "[display-refresh-match] SDL could not set the mode: {}",
                   SDL_GetError());
      return -1;
    }
    return 0;
  }

  int RestoreMode(int display) override {
    SDL_Window* window = window_();
    if (window == nullptr) {
      return -1;
    }
    // The desktop-fullscreen mask includes the plain fullscreen bit, so comparing the masked flags
    // singles out real fullscreen. A windowed or desktop-fullscreen window is left alone and
    // counts as success.
    if ((SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP) != SDL_WINDOW_FULLSCREEN) {
      return 0;
    }
    if (SDL_SetWindowFullscreen(window, 0) != 0) {
      QOV_LOG_WARN(kLogCore, "[display-refresh-match] SDL could not restore the mode: {}",
                   SDL_GetError());
      return -1;
    }
    return 0;
  }

 private:
  std::function<SDL_Window*()> window_;
};

}  // namespace

std::unique_ptr<DisplayModeBackend> CreateSdlDisplayModeBackend(
    std::function<SDL_Window*()> window) {
  return std::make_unique<SdlDisplayModeBackend>(std::move(window));
}

}  // namespace qov::ui
