/*
 * Runs one SDL2 window from creation to destruction and turns its queued SDL events into the base
 * class's On... calls. OpenImpl creates the native window and registers it under its id;
 * HandleSdlEvent then sorts what arrives, and HandleClose tears it down. Many of those calls can
 * run listener code that closes the window or deletes the object, so code that goes on afterwards
 * tests a WindowDestructionReceiver, window_ or both. Paint requests and the cursor timer come
 * back as posted user events instead of touching the window directly. Cursor visibility, relative
 * mouse mode and a changed display mode outlive the native window in SDL, so teardown resets them
 * itself.
 */
#include "ui/sdl_window.h"

#include <algorithm>
#include <cmath>

#include "core/cvar.h"
#include "core/logging.h"
#include "core/string_util.h"
#include "ui/presenter.h"
#include "ui/sdl_keys.h"
#include "ui/virtual_key.h"

// A one-based display number as OpenImpl reads it: 1 is SDL display 0. Zero, a negative number or
// one beyond the number of displays leaves the position to the system.
QOV_DECLARE_INT32(monitor);
QOV_DEFINE_BOOL(display_refresh_match, true,
                "Match non-60-multiple fullscreen display refresh rates to a multiple of 60",
                "UI/Window");

namespace qov::ui {

namespace {

// Uses the horizontal figure alone, rounded to the nearest integer, so 95.9 gives 96. The negated
// comparison also turns a NaN into the 96 fallback.
uint32_t QueryDisplayDpi(int display_index) {
  float diagonal = 0.0f;
  float horizontal = 0.0f;
  float vertical = 0.0f;
  // X servers without a physical size (Xvfb among them) report no DPI: lay out for 96.
  if (display_index < 0 ||
      SDL_GetDisplayDPI(display_index, &diagonal, &horizontal, &vertical) != 0 ||
      !(horizontal > 0.0f)) {
    return 96;
  }
  return static_cast<uint32_t>(std::lround(horizontal));
}

// A start-up size scaled for a dense display can be larger than that display: the window is kept
// within the display's usable area (without panels and task bars).
bool ClampToUsableBounds(int display_index, int& width, int& height) {
  SDL_Rect bounds{};
  // False means the size already fits or the bounds are unknown, and both values are then
  // untouched. OpenImpl relies on this to rewrite the logical size only after a real change.
  if (display_index < 0 || SDL_GetDisplayUsableBounds(display_index, &bounds) != 0 ||
      bounds.w <= 0 || bounds.h <= 0 || (width <= bounds.w && height <= bounds.h)) {
    return false;
  }
  // Each axis is limited by itself, so the aspect ratio can change: 3840x1000 in a usable area of
  // 1920x1040 becomes 1920x1000.
  width = std::min(width, bounds.w);
  height = std::min(height, bounds.h);
  return true;
}

// The timer thread has no access to the window: all it needs travels in its parameter.
uintptr_t PackTimerParam(uint32_t event_type, uint32_t window_id, uint32_t generation) {
  // Event type in bits 48 to 63, window id in 32 to 47, generation in 0 to 31: type 0x8000, window
  // 1, generation 5 pack to 0x8000000100000005. This needs a 64-bit pointer.
  // CursorHideTimerCallback unpacks the same layout, so the two must change together.
  return (uintptr_t(event_type & 0xFFFF) << 48) | (uintptr_t(window_id & 0xFFFF) << 32) |
         uintptr_t(generation);
}

}  // namespace

std::unique_ptr<Window> Window::Create(WindowedAppContext& app_context, const std::string& title,
                                       uint32_t width, uint32_t height) {
  // SdlWindow needs the SDL context for event registration and posting, so any other context type
  // ends in a logged error and null.
  auto* sdl_context = dynamic_cast<SdlWindowedAppContext*>(&app_context);
  if (sdl_context == nullptr) {
    QOV_LOG_ERROR(kLogCore, "Window::Create needs the SDL application context");
    return nullptr;
  }
  uint32_t chosen_width = width;
  uint32_t chosen_height = height;
  ResolveStartupSize(width, height, chosen_width, chosen_height);
  // No native window exists yet after this; OpenImpl creates it.
  return std::make_unique<SdlWindow>(*sdl_context, title, chosen_width, chosen_height);
}

bool SdlVulkanSurface::GetSize(uint32_t& width_out, uint32_t& height_out) const {
  // On X11 a minimised (or hidden) window keeps its size: without this the presenter would keep
  // painting and presenting into an icon at full rate.
  if (SDL_GetWindowFlags(window_) & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) {
    return false;
  }
  int width = 0;
  int height = 0;
  // The drawable size is in pixels, which is what a swapchain needs; on a high-density display it
  // can differ from the window size.
  SDL_Vulkan_GetDrawableSize(window_, &width, &height);
  // An empty drawable counts as no size. The outputs are written only on success, so a caller must
  // not read them after false.
  if (width <= 0 || height <= 0) {
    return false;
  }
  width_out = static_cast<uint32_t>(width);
  height_out = static_cast<uint32_t>(height);
  return true;
}

bool SdlVulkanSurface::CreateVulkanSurface(VkInstance instance, VkSurfaceKHR& surface_out) const {
  if (SDL_Vulkan_CreateSurface(window_, instance, &surface_out) != SDL_TRUE) {
    QOV_LOG_ERROR(kLogCore, "SDL_Vulkan_CreateSurface failed: {}", SDL_GetError());
    return false;
  }
  return true;
}

bool SdlVulkanSurface::GetRequiredInstanceExtensions(SDL_Window* window,
                                                     std::vector<const char*>& extensions_out) {
  unsigned int count = 0;
  // The first call, with a null array, asks only for the count; the second fills the vector
  // resized to it. The strings belong to SDL, so the caller must not free them.
  if (SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr) != SDL_TRUE) {
    QOV_LOG_ERROR(kLogCore, "SDL_Vulkan_GetInstanceExtensions failed: {}", SDL_GetError());
    return false;
  }
  extensions_out.resize(count);
  return SDL_Vulkan_GetInstanceExtensions(window, &count, extensions_out.data()) == SDL_TRUE;
}

SdlWindow::SdlWindow(SdlWindowedAppContext& app_context, const std::string& title, uint32_t width,
                     uint32_t height)
    : Window(app_context, title, width, height), sdl_context_(app_context) {
  // A provisional value for GetDpi before the window opens, taken from display 0. OpenImpl queries
  // again, and by then a test's DPI query may be in place.
  dpi_ = app_context.has_video() ? QueryDisplayDpi(0) : 96;
}

SdlWindow::~SdlWindow() {
  // Runs first because the display backend reaches the native window through window_, which must
  // still exist. The null receiver also means that no monitor update is reported during
  // destruction.
  RestoreDisplayRefreshMode(nullptr);
  // A surface from CreateSurfaceImpl holds the bare SDL_Window pointer, so this has to come before
  // DestroyNativeWindow.
  ReattachSurface(false);
  StopCursorHideTimer();
  DestroyNativeWindow();
  if (custom_icon_) {
    SDL_FreeSurface(custom_icon_);
  }
}

uint32_t SdlWindow::LogicalToPhysical(uint32_t logical, uint32_t dpi) {
  // Adding 95 before the division rounds up: 101 at 120 DPI is 126.25 and gives 127. The 64-bit
  // product keeps large sizes from overflowing.
  return static_cast<uint32_t>((uint64_t(logical) * dpi + 95) / 96);
}

uint32_t SdlWindow::PhysicalToLogical(uint32_t physical, uint32_t dpi) {
  // A DPI of zero would divide by zero, so it counts as 96. Because both conversions round up, a
  // round trip can grow by one: 101 becomes 127 pixels at 120 DPI, and 127 pixels become 102.
  if (dpi == 0) {
    dpi = 96;
  }
  return static_cast<uint32_t>((uint64_t(physical) * 96 + dpi - 1) / dpi);
}

uint32_t SdlWindow::QueryDpi(int display_index) const {
  return dpi_query_ ? dpi_query_(display_index) : QueryDisplayDpi(display_index);
}

uint32_t SdlWindow::QueryWindowDpi() const {
  // Without a native window the last known DPI is returned, so a comparison with dpi_ finds no
  // change.
  return window_ ? QueryDpi(SDL_GetWindowDisplayIndex(window_)) : dpi_;
}

bool SdlWindow::OpenImpl() {
  if (!sdl_context_.has_video()) {
    QOV_LOG_ERROR(kLogCore, "SDL_CreateWindow failed: SDL video is not available");
    return false;
  }
  // A window must have a pixel size before its display is known, so display 0 is assumed here and
  // corrected after creation.
  dpi_ = QueryDpi(0);
  int x = SDL_WINDOWPOS_UNDEFINED;
  int y = SDL_WINDOWPOS_UNDEFINED;
  int display = 0;
  if (cvars::monitor > 0 && cvars::monitor <= SDL_GetNumVideoDisplays()) {
    display = cvars::monitor - 1;
    // SDL encodes "centred on display n" in the coordinate itself, so x and y take the same value.
    x = y = static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(display));
    dpi_ = QueryDpi(display);
  }
  int width = static_cast<int>(LogicalToPhysical(logical_width(), dpi_));
  int height = static_cast<int>(LogicalToPhysical(logical_height(), dpi_));
  // After a clamp the logical size is derived again from the pixels, so that it agrees with the
  // window about to be created.
  if (ClampToUsableBounds(display, width, height)) {
    set_logical_size(PhysicalToLogical(static_cast<uint32_t>(width), dpi_),
                     PhysicalToLogical(static_cast<uint32_t>(height), dpi_));
  }
  std::string title_text = string::ReplaceInvalidUtf8(title());
  // Created hidden, so that the DPI correction, the icon and fullscreen are in place before the
  // user sees anything.
  uint32_t flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
  window_ = SDL_CreateWindow(title_text.c_str(), x, y, width, height, flags | SDL_WINDOW_VULKAN);
  // Records the first attempt only. A window from the fallback below still opens and takes input,
  // but CreateSurfaceImpl returns null for it.
  vulkan_capable_ = window_ != nullptr;
  if (!window_) {
    QOV_LOG_WARN(kLogCore, "SDL_CreateWindow with Vulkan failed ({}); trying without",
                 SDL_GetError());
    window_ = SDL_CreateWindow(title_text.c_str(), x, y, width, height, flags);
  }
  if (!window_) {
    QOV_LOG_ERROR(kLogCore, "SDL_CreateWindow failed: {}", SDL_GetError());
    return false;
  }
  window_id_ = SDL_GetWindowID(window_);
  // From here on events for this id reach HandleSdlEvent; DestroyNativeWindow undoes it with the
  // same id.
  sdl_context_.RegisterEventTarget(window_id_, this);

  // The monitor it landed on may have another DPI than the one it was laid out for.
  uint32_t window_dpi = QueryWindowDpi();
  // The logical size stays and the pixels follow: 1280 laid out at 96 DPI becomes 2560 pixels on a
  // 192 DPI display, clamped again to that display.
  if (window_dpi != dpi_) {
    dpi_ = window_dpi;
    int scaled_width = static_cast<int>(LogicalToPhysical(logical_width(), dpi_));
    int scaled_height = static_cast<int>(LogicalToPhysical(logical_height(), dpi_));
    if (ClampToUsableBounds(SDL_GetWindowDisplayIndex(window_), scaled_width, scaled_height)) {
      set_logical_size(PhysicalToLogical(static_cast<uint32_t>(scaled_width), dpi_),
                       PhysicalToLogical(static_cast<uint32_t>(scaled_height), dpi_));
    }
    SDL_SetWindowSize(window_, scaled_width, scaled_height);
  }
  // An icon set before opening, or kept from an earlier native window, is applied now.
  if (custom_icon_) {
    SDL_SetWindowIcon(window_, custom_icon_);
  }
  WindowDestructionReceiver receiver(this);
  if (IsFullscreen()) {
    // Over the display it was just placed on (the `monitor` display when that is set).
    EnterFullscreen(receiver);
    // True although the window is gone: opening worked, and a listener closed it during the call.
    // The two checks further down return true for the same reason.
    if (receiver.IsWindowDestroyed() || !window_) {
      return true;
    }
  }
  SDL_ShowWindow(window_);

  int pixel_width = 0;
  int pixel_height = 0;
  // Asked of SDL after showing, because a window manager or fullscreen may have given another size
  // than the one requested.
  SDL_GetWindowSizeInPixels(window_, &pixel_width, &pixel_height);
  OnActualSizeUpdate(static_cast<uint32_t>(pixel_width), static_cast<uint32_t>(pixel_height),
                     receiver);
  if (receiver.IsWindowDestroyed() || !window_) {
    return true;
  }
  // Comes before the cursor and relative-mode calls at the end, since both depend on HasFocus().
  OnFocusUpdate((SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) != 0, receiver);
  if (receiver.IsWindowDestroyed() || !window_) {
    return true;
  }
  // Captures requested while there was no native window take effect now.
  if (mouse_capture_count() > 0) {
    SDL_CaptureMouse(SDL_TRUE);
  }
  cursor_auto_hidden_ = false;
  if (cursor_visibility() == CursorVisibility::kAutoHidden) {
    RestartCursorHideTimer();
  }
  UpdateCursorShown();
  ApplyRelativeMouseMode();
  return true;
}

void SdlWindow::RequestClose() {
  HandleClose();
}

void SdlWindow::HandleClose() {
  // A repeated or nested close finds no window and does nothing, so listeners are not told twice.
  if (!window_) {
    return;
  }
  StopCursorHideTimer();
  WindowDestructionReceiver receiver(this);
  // The display gets its own mode back before anyone hears of the close.
  RestoreDisplayRefreshMode(&receiver);
  if (receiver.IsWindowDestroyed() || !window_) {
    return;
  }
  // Listeners run while the native window still exists; it is destroyed only after they return and
  // only if this object survived.
  OnBeforeClose(receiver);
  if (receiver.IsWindowDestroyed()) {
    return;
  }
  DestroyNativeWindow();
  // The last statement on purpose: a listener may delete this object here, so nothing may touch a
  // member afterwards.
  OnAfterClose();
}

void SdlWindow::DestroyNativeWindow() {
  if (!window_) {
    return;
  }
  // Unregistered first, so that events still queued for this id no longer find this object.
  sdl_context_.UnregisterEventTarget(window_id_);
  SDL_Window* window = window_;
  // Cleared before SDL destroys the window, so that code testing window_ sees none from this point
  // on.
  window_ = nullptr;
  // Relative mode is global in SDL. It is switched off only when this window has the mouse, so
  // another window's grab is left alone.
  if (SDL_GetRelativeMouseMode() == SDL_TRUE && SDL_GetMouseFocus() == window) {
    SDL_SetRelativeMouseMode(SDL_FALSE);
  }
  SDL_DestroyWindow(window);
  // Cursor visibility is global too: a cursor hidden by this window would otherwise stay hidden
  // after it.
  SDL_ShowCursor(SDL_ENABLE);
}

void SdlWindow::RequestPaintImpl() {
  // Coalesced like an invalidated region: one paint event until it has been handled.
  if (!window_ || paint_pending_.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  // If the post fails, no event will come to clear the flag, so it is cleared here; otherwise
  // every later request would be swallowed as already pending.
  if (!sdl_context_.PushUserEvent(SdlWindowedAppContext::kPaintEvent, window_id_, 0)) {
    paint_pending_.store(false, std::memory_order_release);
  }
}

void SdlWindow::ApplyFullscreen() {
  if (!window_) {
    return;
  }
  WindowDestructionReceiver receiver(this);
  if (IsFullscreen()) {
    EnterFullscreen(receiver);
  } else {
    LeaveFullscreen(receiver);
  }
}

void SdlWindow::EnterFullscreen(WindowDestructionReceiver& receiver) {
  if (!IsFullscreen() || !window_) {
    return;
  }
  // The display the window is on now; the windowed geometry to come back to.
  fullscreen_entry_dpi_ = QueryWindowDpi();
  // Taken before any mode change or move, as are the position and size below, because
  // LeaveFullscreen needs the windowed state.
  const int display = SDL_GetWindowDisplayIndex(window_);
  SDL_Rect bounds{};
  if (display < 0 || SDL_GetDisplayBounds(display, &bounds) != 0 || bounds.w <= 0 ||
      bounds.h <= 0) {
    QOV_LOG_WARN(kLogCore, "Fullscreen: the window's display is unknown ({}); staying windowed",
                 SDL_GetError());
    // Clearing the flag keeps IsFullscreen() true to what is on screen, and a later request can
    // try again.
    set_fullscreen_flag(false);
    return;
  }
  SDL_GetWindowPosition(window_, &saved_window_x_, &saved_window_y_);
  SDL_GetWindowSizeInPixels(window_, &saved_client_width_, &saved_client_height_);
  saved_client_width_ = std::max(saved_client_width_, 0);
  saved_client_height_ = std::max(saved_client_height_, 0);

  // Refresh matching goes first, since a matched mode already includes fullscreen. It can also run
  // listener code, which may close or delete the window, hence the checks after it.
  const bool matched = ApplyDisplayRefreshMatch(display, receiver);
  if (receiver.IsWindowDestroyed() || !window_ || !IsInOpenPhases()) {
    return;
  }
  if (matched) {
    // Exclusive fullscreen at the matched mode covers the display already.
    covering_without_window_manager_ = false;
    return;
  }
  if (SdlWindowManagerPresent(window_)) {
    covering_without_window_manager_ = false;
    // Success ends here. On failure control falls through to the borderless covering below, so the
    // display is covered either way.
    if (SDL_SetWindowFullscreen(window_, SDL_WINDOW_FULLSCREEN_DESKTOP) == 0) {
      return;
    }
    QOV_LOG_WARN(kLogCore, "SDL_SetWindowFullscreen failed: {}; covering the display directly",
                 SDL_GetError());
  }
  // Nobody would act on SDL's fullscreen request: the window covers the display itself.
  covering_without_window_manager_ = true;
  // The border goes first so that the position and size that follow apply to a window without a
  // frame.
  SDL_SetWindowBordered(window_, SDL_FALSE);
  SDL_SetWindowPosition(window_, bounds.x, bounds.y);
  SDL_SetWindowSize(window_, bounds.w, bounds.h);
}

void SdlWindow::LeaveFullscreen(WindowDestructionReceiver& receiver) {
  // The display's own mode returns before the window is resized and moved, so the saved geometry
  // is applied to the desktop it was taken from.
  RestoreDisplayRefreshMode(&receiver);
  if (receiver.IsWindowDestroyed() || !window_ || !IsInOpenPhases()) {
    return;
  }
  // Moved to a display of another density meanwhile: the same logical size in the new pixels.
  int width = saved_client_width_;
  int height = saved_client_height_;
  const uint32_t dpi = QueryWindowDpi();
  // Rounds up like LogicalToPhysical: 1280 pixels saved at 96 DPI become 1920 at 144. An entry DPI
  // of zero would divide by zero, so the saved size is then used unchanged.
  if (dpi != fullscreen_entry_dpi_ && fullscreen_entry_dpi_ != 0) {
    width = static_cast<int>((uint64_t(width) * dpi + fullscreen_entry_dpi_ - 1) /
                             fullscreen_entry_dpi_);
    height = static_cast<int>((uint64_t(height) * dpi + fullscreen_entry_dpi_ - 1) /
                              fullscreen_entry_dpi_);
  }
  // Undoes whichever way EnterFullscreen took. A matched mode also takes the SDL branch, because
  // it leaves this flag false.
  if (covering_without_window_manager_) {
    SDL_SetWindowBordered(window_, SDL_TRUE);
    covering_without_window_manager_ = false;
  } else if (SDL_SetWindowFullscreen(window_, 0) != 0) {
    QOV_LOG_WARN(kLogCore, "SDL_SetWindowFullscreen failed: {}", SDL_GetError());
  }
  // A size of zero means none could be read at entry; the window then keeps its present size.
  if (width > 0 && height > 0) {
    SDL_SetWindowSize(window_, width, height);
  }
  SDL_SetWindowPosition(window_, saved_window_x_, saved_window_y_);
  // Stays last: the move may have ended on a display of another density, and the DPI listeners may
  // delete this object.
  UpdateDpi(receiver);
}

bool SdlWindow::ApplyDisplayRefreshMatch(int display, WindowDestructionReceiver& receiver) {
  if (!display_backend_) {
    // The lambda reads window_ at each call, so one backend keeps working after a close and a new
    // open.
    display_backend_ = CreateSdlDisplayModeBackend([this] { return window_; });
  }
  DisplayMode current;
  const bool have_current = display_backend_->GetCurrentMode(display, current);
  if (have_current) {
    QOV_LOG_INFO(kLogCore, "[display-refresh-match] original mode: {}", FormatDisplayMode(current));
  } else {
    QOV_LOG_INFO(kLogCore,
                 "[display-refresh-match] original mode: unavailable "
                 "(SDL_GetCurrentDisplayMode failed)");
  }
  const bool change_active = display_mode_changed_ || display_mode_change_in_progress_;
  std::vector<DisplayMode> modes;
  // The modes are listed only when a match is possible. Otherwise the chooser gets an empty list
  // and still supplies the reason for the log.
  if (have_current && cvars::display_refresh_match && !change_active) {
    modes = display_backend_->GetModes(display);
  }
  const RefreshMatchChoice choice = ChooseRefreshMatchMode(
      have_current ? &current : nullptr, modes, cvars::display_refresh_match, change_active);
  if (!choice.mode) {
    QOV_LOG_INFO(kLogCore, "[display-refresh-match] chosen mode: none ({})", choice.reason);
    QOV_LOG_INFO(kLogCore, "[display-refresh-match] apply result: not attempted");
    return false;
  }
  QOV_LOG_INFO(kLogCore, "[display-refresh-match] chosen mode: {}",
               FormatDisplayMode(*choice.mode));
  // The state is set before ApplyMode, whose call can end with this object destroyed or the window
  // closing. While the change is marked in progress, RestoreDisplayRefreshMode does nothing, so a
  // nested close does not start a second mode change inside the first.
  changed_display_ = display;
  display_mode_changed_ = true;
  display_mode_change_in_progress_ = true;
  const int result = display_backend_->ApplyMode(display, *choice.mode);
  QOV_LOG_INFO(kLogCore, "[display-refresh-match] apply result: {}", result);
  // The receiver is a separate object and is tested before any member is touched again.
  if (receiver.IsWindowDestroyed()) {
    return false;
  }
  display_mode_change_in_progress_ = false;
  if (result == 0) {
    ReportMonitorUpdate();
    return true;
  }
  // After a failure the record is dropped only while the window is open. Otherwise it stays, and a
  // later RestoreDisplayRefreshMode still attempts the restore.
  if (IsInOpenPhases()) {
    display_mode_changed_ = false;
    changed_display_ = -1;
  }
  return false;
}

void SdlWindow::RestoreDisplayRefreshMode(WindowDestructionReceiver* receiver) {
  // Does nothing unless a mode set here is in effect, so the close, leave and destructor paths can
  // all call it freely.
  if (!display_mode_changed_ || display_mode_change_in_progress_ || !display_backend_) {
    return;
  }
  display_mode_change_in_progress_ = true;
  const int result = display_backend_->RestoreMode(changed_display_);
  QOV_LOG_INFO(kLogCore, "[display-refresh-match] restore result: {}", result);
  if (receiver && receiver->IsWindowDestroyed()) {
    return;
  }
  display_mode_change_in_progress_ = false;
  // A failed restore keeps display_mode_changed_ set, so the next call tries again, at the latest
  // in the destructor.
  if (result == 0) {
    display_mode_changed_ = false;
    changed_display_ = -1;
    if (receiver) {
      ReportMonitorUpdate();
    }
  }
}

void SdlWindow::ReportMonitorUpdate() {
  MonitorUpdateEvent e(this, false);
  OnMonitorUpdate(e);
}

void SdlWindow::ApplyTitle() {
  if (window_) {
    // Invalid UTF-8 is shown as U+FFFD: a bad title never fails the window.
    SDL_SetWindowTitle(window_, string::ReplaceInvalidUtf8(title()).c_str());
  }
}

void SdlWindow::ApplyIcon(const void* data, size_t size, bool can_apply_now) {
  SDL_Surface* icon = nullptr;
  if (data) {
    SDL_RWops* stream = SDL_RWFromConstMem(data, static_cast<int>(size));
    // The 1 makes SDL close the stream whether or not the load works. Data that is not a readable
    // BMP leaves the previous icon in place.
    icon = stream ? SDL_LoadBMP_RW(stream, 1) : nullptr;
    if (!icon) {
      QOV_LOG_WARN(kLogCore, "Window icon not loaded: {}", SDL_GetError());
      return;
    }
  } else if (!custom_icon_) {
    return;
  }
  if (custom_icon_) {
    SDL_FreeSurface(custom_icon_);
  }
  // Kept after it has been applied, because a native window opened later needs it again. This
  // object owns it and frees it on replacement or destruction.
  custom_icon_ = icon;
  // SDL cannot give back the default icon; without data the next window starts without one.
  if (window_ && custom_icon_ && can_apply_now) {
    SDL_SetWindowIcon(window_, custom_icon_);
  }
}

void SdlWindow::CaptureMouseImpl() {
  if (SDL_CaptureMouse(SDL_TRUE) != 0) {
    QOV_LOG_DEBUG(kLogCore, "SDL_CaptureMouse failed: {}", SDL_GetError());
  }
}

void SdlWindow::ReleaseMouseImpl() {
  SDL_CaptureMouse(SDL_FALSE);
}

void SdlWindow::ApplyCursorVisibility(CursorVisibility previous) {
  // Any change of visibility starts with the cursor shown; auto-hide then has to wait a full
  // interval again.
  cursor_auto_hidden_ = false;
  if (cursor_visibility() == CursorVisibility::kAutoHidden) {
    RestartCursorHideTimer();
  } else if (previous == CursorVisibility::kAutoHidden) {
    StopCursorHideTimer();
  }
  UpdateCursorShown();
}

void SdlWindow::ApplyRelativeMouseMode() {
  if (!window_) {
    return;
  }
  // Relative mode grabs the pointer: only while the window has the focus.
  bool relative = relative_mouse_mode() && HasFocus();
  // Only a failure to switch relative mode on is logged; failing to switch it off passes silently.
  if (SDL_SetRelativeMouseMode(relative ? SDL_TRUE : SDL_FALSE) != 0 && relative) {
    QOV_LOG_WARN(kLogCore, "SDL_SetRelativeMouseMode failed: {}", SDL_GetError());
  }
}

void SdlWindow::FocusImpl() {
  if (window_) {
    SDL_RaiseWindow(window_);
    SDL_SetWindowInputFocus(window_);
  }
}

std::unique_ptr<Surface> SdlWindow::CreateSurfaceImpl(uint64_t allowed_types) {
  if (!window_ || !vulkan_capable_ || !(allowed_types & Surface::kTypeFlagWindowHandle)) {
    return nullptr;
  }
  // The surface borrows the window pointer and must not be used after DestroyNativeWindow.
  return std::make_unique<SdlVulkanSurface>(window_);
}

void SdlWindow::HandleSdlEvent(const SDL_Event& event) {
  // The user event type is a run-time value, so it cannot be a case label in the switch below.
  if (event.type == sdl_context_.user_event_type()) {
    if (event.user.code == SdlWindowedAppContext::kPaintEvent) {
      // Cleared before painting, so that a request made during OnPaint posts a new event instead
      // of being lost.
      paint_pending_.store(false, std::memory_order_release);
      OnPaint(false);
    } else if (event.user.code == SdlWindowedAppContext::kCursorHideEvent) {
      uint32_t generation = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event.user.data1));
      // The mode may have changed, or the timer been restarted, after this event was queued; both
      // are checked before hiding.
      if (cursor_visibility() == CursorVisibility::kAutoHidden &&
          generation == cursor_requested_generation_) {
        // The timer has already ended by itself, so its id is forgotten and StopCursorHideTimer
        // will not try to remove it.
        cursor_timer_ = 0;
        cursor_auto_hidden_ = true;
        UpdateCursorShown();
      }
    }
    return;
  }
  switch (event.type) {
    case SDL_WINDOWEVENT:
      HandleWindowEvent(event.window);
      break;
    case SDL_DISPLAYEVENT: {
      MonitorUpdateEvent e(this, true);
      OnMonitorUpdate(e);
      WindowDestructionReceiver receiver(this);
      UpdateDpi(receiver);
      break;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      HandleKey(event.key);
      break;
    case SDL_TEXTINPUT:
      HandleText(event.text);
      break;
    case SDL_MOUSEMOTION:
      HandleMouseMotion(event.motion);
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      HandleMouseButton(event.button);
      break;
    case SDL_MOUSEWHEEL:
      HandleMouseWheel(event.wheel);
      break;
    case SDL_DROPBEGIN:
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPCOMPLETE:
      HandleDrop(event.drop);
      break;
    default:
      break;
  }
}

void SdlWindow::HandleWindowEvent(const SDL_WindowEvent& event) {
  WindowDestructionReceiver receiver(this);
  switch (event.event) {
    case SDL_WINDOWEVENT_CLOSE:
      HandleClose();
      break;
    case SDL_WINDOWEVENT_MOVED: {
      MonitorUpdateEvent e(this, false);
      OnMonitorUpdate(e);
      break;
    }
    case SDL_WINDOWEVENT_DISPLAY_CHANGED: {
      MonitorUpdateEvent e(this, false);
      OnMonitorUpdate(e);
      UpdateDpi(receiver);
      break;
    }
    // SDL sends this for changes made by the program as well as by the user, so resizes from the
    // fullscreen code pass through here too.
    case SDL_WINDOWEVENT_SIZE_CHANGED:
      UpdateSizes(receiver);
      break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
    case SDL_WINDOWEVENT_FOCUS_LOST:
      OnFocusUpdate(event.event == SDL_WINDOWEVENT_FOCUS_GAINED, receiver);
      // Cursor and pointer grab follow the focus, so both are evaluated again after each change.
      if (!receiver.IsWindowDestroyed()) {
        UpdateCursorShown();
        ApplyRelativeMouseMode();
      }
      break;
    case SDL_WINDOWEVENT_EXPOSED:
      OnPaint(false);
      break;
    case SDL_WINDOWEVENT_MINIMIZED:
    case SDL_WINDOWEVENT_HIDDEN:
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_MAXIMIZED:
      // The surface's size (none while minimised or hidden) changed though the window's did not:
      // the presenter unlinks, or links again on restore.
      if (presenter() && presenter_surface()) {
        presenter()->OnSurfaceResizeFromUIThread();
      }
      break;
    default:
      break;
  }
}

void SdlWindow::UpdateSizes(WindowDestructionReceiver& receiver) {
  if (!window_) {
    return;
  }
  MonitorUpdateEvent e(this, false);
  OnMonitorUpdate(e);
  // The logical size is the windowed size; in fullscreen it is left alone, so the display's size
  // does not replace it.
  if (!IsFullscreen()) {
    int width = 0;
    int height = 0;
    SDL_GetWindowSizeInPixels(window_, &width, &height);
    set_logical_size(PhysicalToLogical(static_cast<uint32_t>(std::max(width, 0)), dpi_),
                     PhysicalToLogical(static_cast<uint32_t>(std::max(height, 0)), dpi_));
  }
  int pixel_width = 0;
  int pixel_height = 0;
  SDL_GetWindowSizeInPixels(window_, &pixel_width, &pixel_height);
  OnActualSizeUpdate(static_cast<uint32_t>(std::max(pixel_width, 0)),
                     static_cast<uint32_t>(std::max(pixel_height, 0)), receiver);
}

void SdlWindow::UpdateDpi(WindowDestructionReceiver& receiver) {
  if (receiver.IsWindowDestroyed() || !window_) {
    return;
  }
  uint32_t dpi = QueryWindowDpi();
  if (dpi == dpi_) {
    return;
  }
  // Stored before the listeners run, so that GetDpi() gives them the new value.
  dpi_ = dpi;
  UISetupEvent e(this, false);
  OnDpiChanged(e, receiver);
}

void SdlWindow::HandleKey(const SDL_KeyboardEvent& event) {
  uint16_t virtual_key = SdlScancodeToVirtualKey(event.keysym.scancode);
  // SDL's modifier state as it was at this key (the global state may be ahead of the queue).
  auto mods = static_cast<SDL_Keymod>(event.keysym.mod);
  // Stored before the system-key test, because HandleText must also know the modifiers of keys
  // that are filtered out here.
  key_mods_ = mods;
  const SdlKeyModifiers m = ReadSdlKeyModifiers(mods);
  if (IsSdlSystemKey(virtual_key, m)) {
    return;
  }
  bool down = event.type == SDL_KEYDOWN;
  // The fourth argument tells whether the key was already down: true for an auto-repeated press
  // and for every release.
  KeyEvent e(this, virtual_key, 1, down ? event.repeat != 0 : true, m.shift, m.ctrl, m.alt,
             m.super);
  WindowDestructionReceiver receiver(this);
  if (down) {
    OnKeyDown(e, receiver);
  } else {
    OnKeyUp(e, receiver);
  }
}

void SdlWindow::HandleText(const SDL_TextInputEvent& event) {
  // Text follows the key event that typed it in the queue.
  const SdlKeyModifiers m = ReadSdlKeyModifiers(key_mods_);
  // Text typed with a system combination is dropped like its key event. AltGr does not count as
  // one, so its characters get through.
  if (m.system) {
    return;
  }
  std::u16string units = string::Utf8ToUtf16Replacing(event.text);
  WindowDestructionReceiver receiver(this);
  // One event per UTF-16 unit, so a character above U+FFFF arrives as two: U+1F600 gives 0xD83D,
  // then 0xDE00. The loop stops as soon as a listener has destroyed the window.
  for (char16_t unit : units) {
    KeyEvent e(this, static_cast<uint16_t>(unit), 1, false, m.shift, m.ctrl, m.alt, m.super);
    OnKeyChar(e, receiver);
    if (receiver.IsWindowDestroyed()) {
      return;
    }
  }
}

void SdlWindow::HandleMouseMotion(const SDL_MouseMotionEvent& event) {
  // SDL also synthesises mouse events from touch; those are ignored here and in the button and
  // wheel handlers.
  if (event.which == SDL_TOUCH_MOUSEID) {
    return;
  }
  TrackCursorForAutoHide(event.x, event.y);
  MouseEvent e(this, MouseEvent::Button::kNone, event.x, event.y, 0, 0, event.xrel, event.yrel);
  WindowDestructionReceiver receiver(this);
  OnMouseMove(e, receiver);
}

void SdlWindow::HandleMouseButton(const SDL_MouseButtonEvent& event) {
  if (event.which == SDL_TOUCH_MOUSEID) {
    return;
  }
  MouseEvent::Button button;
  switch (event.button) {
    case SDL_BUTTON_LEFT:
      button = MouseEvent::Button::kLeft;
      break;
    case SDL_BUTTON_RIGHT:
      button = MouseEvent::Button::kRight;
      break;
    case SDL_BUTTON_MIDDLE:
      button = MouseEvent::Button::kMiddle;
      break;
    case SDL_BUTTON_X1:
      button = MouseEvent::Button::kX1;
      break;
    case SDL_BUTTON_X2:
      button = MouseEvent::Button::kX2;
      break;
    default:
      // Other buttons leave before the cursor tracking, so they neither reach a listener nor bring
      // back a hidden cursor.
      return;
  }
  TrackCursorForAutoHide(event.x, event.y);
  MouseEvent e(this, button, event.x, event.y);
  WindowDestructionReceiver receiver(this);
  if (event.type == SDL_MOUSEBUTTONDOWN) {
    OnMouseDown(e, receiver);
  } else {
    OnMouseUp(e, receiver);
  }
}

void SdlWindow::HandleMouseWheel(const SDL_MouseWheelEvent& event) {
  if (event.which == SDL_TOUCH_MOUSEID) {
    return;
  }
  float notches = event.preciseY;
  // With flipped ("natural") scrolling SDL reports the opposite sign; negating it gives the same
  // direction for both settings.
  if (event.direction == SDL_MOUSEWHEEL_FLIPPED) {
    notches = -notches;
  }
  // Fractions of a notch count: 0.5 gives half of kScrollPerDetent. A movement that rounds to zero
  // is dropped, not saved up for the next event.
  auto scroll_y = static_cast<int32_t>(std::lround(notches * MouseEvent::kScrollPerDetent));
  // Only vertical wheel movement is reported.
  if (scroll_y == 0) {
    return;
  }
  TrackCursorForAutoHide(event.mouseX, event.mouseY);
  MouseEvent e(this, MouseEvent::Button::kNone, event.mouseX, event.mouseY, 0, scroll_y);
  WindowDestructionReceiver receiver(this);
  OnMouseWheel(e, receiver);
}

void SdlWindow::HandleDrop(const SDL_DropEvent& event) {
  switch (event.type) {
    case SDL_DROPBEGIN:
      drop_in_progress_ = true;
      drop_reported_ = false;
      return;
    case SDL_DROPCOMPLETE:
      drop_in_progress_ = false;
      drop_reported_ = false;
      return;
    case SDL_DROPTEXT:
      // SDL2 hands the string to the receiver of the event, so it is freed even though dropped
      // text is not used.
      SDL_free(event.file);
      return;
    default:
      break;
  }
  std::u16string path = event.file ? string::Utf8ToUtf16Replacing(event.file) : std::u16string();
  SDL_free(event.file);
  bool report = !path.empty() && !drop_reported_;
  // Within a begin/complete pair the first file sets this and later ones are skipped: of a.iso and
  // b.iso only a.iso is reported. Outside a pair it stays false, so each file is reported.
  drop_reported_ = drop_in_progress_;
  if (!report) {
    return;
  }
  FileDropEvent e(this, std::move(path));
  WindowDestructionReceiver receiver(this);
  OnFileDrop(e, receiver);
}

void SdlWindow::TrackCursorForAutoHide(int32_t x, int32_t y) {
  if (cursor_visibility() != CursorVisibility::kAutoHidden) {
    return;
  }
  // An event at the same position is not movement and does not restart the countdown. The flag
  // lets the first position count even when it is 0,0.
  if (has_cursor_position_ && x == cursor_x_ && y == cursor_y_) {
    return;
  }
  has_cursor_position_ = true;
  cursor_x_ = x;
  cursor_y_ = y;
  bool was_hidden = cursor_auto_hidden_;
  cursor_auto_hidden_ = false;
  RestartCursorHideTimer();
  // The cursor needs an update only when it was hidden; ordinary movement just restarts the timer.
  if (was_hidden) {
    UpdateCursorShown();
  }
}

void SdlWindow::RestartCursorHideTimer() {
  // Removing the timer cannot take back an event it has already queued. If generation 4 is queued
  // and the mouse moves, the new timer carries 5, and HandleSdlEvent ignores the 4.
  StopCursorHideTimer();
  if (!window_) {
    return;
  }
  ++cursor_requested_generation_;
  uintptr_t param =
      PackTimerParam(sdl_context_.user_event_type(), window_id_, cursor_requested_generation_);
  cursor_timer_ =
      SDL_AddTimer(cursor_auto_hide_ms_, CursorHideTimerCallback, reinterpret_cast<void*>(param));
  // Without a timer the cursor simply stays visible until a later restart succeeds.
  if (cursor_timer_ == 0) {
    QOV_LOG_WARN(kLogCore, "SDL_AddTimer failed: {}", SDL_GetError());
  }
}

void SdlWindow::StopCursorHideTimer() {
  if (cursor_timer_ != 0) {
    SDL_RemoveTimer(cursor_timer_);
    cursor_timer_ = 0;
  }
}

uint32_t SdlWindow::CursorHideTimerCallback(uint32_t interval, void* param) {
  // Timer thread: post, never call into the window.
  auto packed = reinterpret_cast<uintptr_t>(param);
  SDL_Event event{};
  event.type = static_cast<uint32_t>(packed >> 48);
  event.user.code = SdlWindowedAppContext::kCursorHideEvent;
  // The application context uses the window id to find the target, so the callback needs no
  // pointer to the window.
  event.user.windowID = static_cast<uint32_t>((packed >> 32) & 0xFFFF);
  event.user.data1 = reinterpret_cast<void*>(packed & 0xFFFFFFFFu);
  SDL_PushEvent(&event);
  // Zero tells SDL not to repeat the timer; each restart adds a new one.
  return 0;
}

void SdlWindow::UpdateCursorShown() {
  // SDL has one cursor state for the whole program, so a window without focus leaves it alone. The
  // focus event calls this again.
  if (!window_ || !HasFocus()) {
    return;
  }
  bool hide = cursor_visibility() == CursorVisibility::kHidden ||
              (cursor_visibility() == CursorVisibility::kAutoHidden && cursor_auto_hidden_);
  SDL_ShowCursor(hide ? SDL_DISABLE : SDL_ENABLE);
}

}  // namespace qov::ui
