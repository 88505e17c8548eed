#pragma once

// The game window on SDL2. Native events arrive from the SDL application context by window id
// and become the window's On... operations; keys are translated from SDL scancodes to Windows
// virtual-key codes. The presentation surface is a Vulkan-capable SDL window.

#include <vulkan/vulkan.h>
// vulkan.h first: SDL then uses its types instead of declaring its own.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ui/display_refresh_match.h"
#include "ui/sdl_app_context.h"
#include "ui/window.h"

namespace qov::ui {

// A window-handle surface: the presenter makes its VkSurfaceKHR from the window's X11 display and
// window.
class SdlVulkanSurface final : public WindowHandleSurface {
 public:
  explicit SdlVulkanSurface(SDL_Window* window) : window_(window) {}
  bool GetSize(uint32_t& width_out, uint32_t& height_out) const override;
  // SDL_GetWindowWMInfo; false when the window is not on SDL's X11 driver.
  bool GetXlibWindow(XlibWindow& window_out) const override;
  SDL_Window* sdl_window() const { return window_; }
  // SDL_Vulkan_CreateSurface on the window; the caller owns the result. False on failure
  // (logged with SDL's reason).
  bool CreateVulkanSurface(VkInstance instance, VkSurfaceKHR& surface_out) const;
  // The instance extensions a surface of this window needs.
  static bool GetRequiredInstanceExtensions(SDL_Window* window,
                                            std::vector<const char*>& extensions_out);

 private:
  SDL_Window* window_;
};

// Whether a window manager runs for the window's X display (one that announces itself to other
// clients); true off X11, where SDL's own fullscreen is taken as working.
bool SdlWindowManagerPresent(SDL_Window* window);
// The same test on an Xlib display connection, and on the X server of $DISPLAY (false without
// one).
bool XDisplayHasWindowManager(struct _XDisplay* display);
bool XServerHasWindowManager();
// Whether a window mapped now on $DISPLAY is mapped within `timeout_ms`. A window manager that has
// announced itself may still be starting, and drops the map requests it gets meanwhile: the
// window then stays unmapped for ever (and SDL's show call, waiting for it, with it).
bool XServerMapsNewWindows(int timeout_ms);
// Replaces Xlib's error handler, which ends the process, by one that logs the error and goes on
// (the first 16 errors are logged). Called once SDL's X11 video is up.
void InstallXErrorLogger();

class SdlWindow final : public Window, public SdlEventTarget {
 public:
  // The pause in mouse movement after which the auto-hide cursor disappears.
  static constexpr uint32_t kDefaultCursorAutoHideMs = 4000;

  SdlWindow(SdlWindowedAppContext& app_context, const std::string& title, uint32_t width,
            uint32_t height);
  ~SdlWindow() override;

  uint32_t GetBaseDpi() const override { return 96; }
  // The SDL_Window (null while there is none).
  void* GetNativeHandle() const override { return window_; }
  uint32_t GetDpi() const override { return dpi_; }
  void RequestClose() override;
  // Any thread (the presenter asks from the thread that produces guest frames too).
  void RequestPaintImpl() override;

  SDL_Window* sdl_window() const { return window_; }
  uint32_t sdl_window_id() const { return window_id_; }
  bool cursor_auto_hidden() const { return cursor_auto_hidden_; }
  void set_cursor_auto_hide_ms(uint32_t ms) { cursor_auto_hide_ms_ = ms; }

  // Physical = ceil(logical * dpi / 96); logical = ceil(physical * 96 / dpi).
  static uint32_t LogicalToPhysical(uint32_t logical, uint32_t dpi);
  static uint32_t PhysicalToLogical(uint32_t physical, uint32_t dpi);

  void HandleSdlEvent(const SDL_Event& event) override;

  // Test seams. The DPI of a display (SDL_GetDisplayDPI by default, 96 where the display reports
  // none); the display-mode side of refresh matching (SDL's display modes by default).
  using DpiQuery = std::function<uint32_t(int display_index)>;
  void SetDpiQueryForTesting(DpiQuery query) { dpi_query_ = std::move(query); }
  void SetDisplayModeBackendForTesting(std::unique_ptr<DisplayModeBackend> backend) {
    display_backend_ = std::move(backend);
  }
  // Refresh matching's state: a mode it set is in effect; one of its mode changes is under way.
  bool display_mode_changed() const { return display_mode_changed_; }
  bool display_mode_change_in_progress() const { return display_mode_change_in_progress_; }

 protected:
  bool OpenImpl() override;
  void ApplyFullscreen() override;
  void ApplyTitle() override;
  void ApplyIcon(const void* data, size_t size, bool can_apply_now) override;
  void CaptureMouseImpl() override;
  void ReleaseMouseImpl() override;
  void ApplyCursorVisibility(CursorVisibility previous) override;
  void ApplyRelativeMouseMode() override;
  void FocusImpl() override;
  std::unique_ptr<Surface> CreateSurfaceImpl(uint64_t allowed_types) override;

 private:
  // Fullscreen covers the whole display the window is on, borderless: SDL's desktop fullscreen
  // under a window manager, else the window itself moved and sized to the display's bounds.
  // Each step that may run listener code checks the receiver.
  void EnterFullscreen(WindowDestructionReceiver& receiver);
  void LeaveFullscreen(WindowDestructionReceiver& receiver);
  // True when it set a mode (the window is then in exclusive fullscreen at that mode).
  bool ApplyDisplayRefreshMatch(int display, WindowDestructionReceiver& receiver);
  // Without a receiver from the destructor.
  void RestoreDisplayRefreshMode(WindowDestructionReceiver* receiver);
  // SDL sends no event for a mode change that keeps the size: the presenter's display source is
  // told here.
  void ReportMonitorUpdate();
  uint32_t QueryDpi(int display_index) const;
  void HandleWindowEvent(const SDL_WindowEvent& event);
  void HandleClose();
  void DestroyNativeWindow();
  void UpdateSizes(WindowDestructionReceiver& receiver);
  void UpdateDpi(WindowDestructionReceiver& receiver);
  uint32_t QueryWindowDpi() const;
  void HandleKey(const SDL_KeyboardEvent& event);
  void HandleText(const SDL_TextInputEvent& event);
  void HandleMouseMotion(const SDL_MouseMotionEvent& event);
  void HandleMouseButton(const SDL_MouseButtonEvent& event);
  void HandleMouseWheel(const SDL_MouseWheelEvent& event);
  void HandleDrop(const SDL_DropEvent& event);
  void TrackCursorForAutoHide(int32_t x, int32_t y);
  void RestartCursorHideTimer();
  void StopCursorHideTimer();
  void UpdateCursorShown();
  static uint32_t CursorHideTimerCallback(uint32_t interval, void* param);

  SdlWindowedAppContext& sdl_context_;
  SDL_Window* window_ = nullptr;
  uint32_t window_id_ = 0;
  bool vulkan_capable_ = false;
  uint32_t dpi_ = 96;
  SDL_Surface* custom_icon_ = nullptr;
  // Set by whichever thread posts the paint event, cleared by the UI thread when it arrives.
  std::atomic<bool> paint_pending_{false};
  SDL_Keymod key_mods_ = KMOD_NONE;  // modifiers of the latest key event
  DpiQuery dpi_query_;

  // Fullscreen: the DPI and the windowed geometry (physical pixels) at entry, and whether the
  // window covers the display by its own geometry (no window manager to do it).
  uint32_t fullscreen_entry_dpi_ = 96;
  int saved_window_x_ = 0;
  int saved_window_y_ = 0;
  int saved_client_width_ = 0;
  int saved_client_height_ = 0;
  bool covering_without_window_manager_ = false;
  // Refresh matching.
  std::unique_ptr<DisplayModeBackend> display_backend_;
  int changed_display_ = -1;
  bool display_mode_changed_ = false;
  bool display_mode_change_in_progress_ = false;

  // A multi-file drop reports its first file only.
  bool drop_in_progress_ = false;
  bool drop_reported_ = false;

  // Cursor auto-hide. Each restart bumps the requested generation; the timer thread only posts
  // an event carrying its generation, and a superseded timer's event is ignored.
  uint32_t cursor_auto_hide_ms_ = kDefaultCursorAutoHideMs;
  SDL_TimerID cursor_timer_ = 0;
  uint32_t cursor_requested_generation_ = 0;
  bool cursor_auto_hidden_ = false;
  bool has_cursor_position_ = false;
  int32_t cursor_x_ = 0;
  int32_t cursor_y_ = 0;
};

}  // namespace qov::ui
