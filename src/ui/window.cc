/*
 * Holds the platform-neutral half of a window: its phase from closed through open to destroyed,
 * its wanted state, its listeners and the link between a presenter and its surface. Setters store
 * the new value and then call a platform hook, mostly only while a native window exists; native
 * events come back through the On... methods, which update the state and pass the event on to
 * listeners. Listeners and hooks may destroy the window or edit the listener lists, so destruction
 * receivers report its end and linked iteration records keep running deliveries in step. A surface
 * is created only in the open phase and is taken from the presenter before it is destroyed.
 */
#include "ui/window.h"

#include <algorithm>
#include <limits>

#include "core/cvar.h"
#include "core/resolution.h"
#include "ui/menu_item.h"
#include "ui/presenter.h"

QOV_DEFINE_INT32(window_width, 0, "Startup window width in logical pixels (0 = use app default)",
                 "UI/Window");
QOV_CVAR_RANGE(window_width, 0, 8192);
QOV_CVAR_LIFECYCLE(window_width, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_INT32(window_height, 0,
                 "Startup window height in logical pixels (0 = use app default)", "UI/Window");
QOV_CVAR_RANGE(window_height, 0, 8192);
QOV_CVAR_LIFECYCLE(window_height, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_BOOL(fullscreen, false, "Start the window in fullscreen mode", "UI/Window");
QOV_CVAR_LIFECYCLE(fullscreen, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_INT32(monitor, 0,
                 "Monitor index to display on (0 = default, 1 = primary, 2 = second monitor, etc.)",
                 "UI/Window");
QOV_CVAR_RANGE(monitor, 0, 16);
QOV_CVAR_LIFECYCLE(monitor, qov::cvar::FlagLifecycle::kRequiresRestart);

namespace qov::ui {

namespace {

// One dimension of the startup size. The video mode and resolution settings belong to the video
// exports; they are read through the registry so the window does not depend on their owner.
uint32_t ChooseStartupDimension(int32_t window_value, const char* window_name,
                                const char* video_mode_name, bool has_resolution,
                                uint32_t resolution_value, uint32_t requested) {
  // Command-line values reach the setting without the registry's range check: clamp here too.
  if (window_value >= 1) {
    return std::min<uint32_t>(static_cast<uint32_t>(window_value), Window::kMaxStartupSize);
  }
  // Reached only with a value below 1. A setting that was changed to 0 asks for the app's own
  // size, so it returns here and hides the video settings below.
  if (cvar::IsModified(window_name)) {
    return requested;
  }
  // Each dimension is chosen separately, and the video mode beats the resolution: with only
  // video_mode_width changed, to 1920, and a parsed resolution of 1280 by 720, the startup size is
  // 1920 by 720. Text that does not parse, or a value of 0 or less, falls through to the
  // resolution.
  if (cvar::IsModified(video_mode_name)) {
    std::optional<int32_t> video = cvar::ParseInt32Text(cvar::GetFlagByName(video_mode_name));
    if (video && *video > 0) {
      return std::min<uint32_t>(static_cast<uint32_t>(*video), Window::kMaxStartupSize);
    }
  }
  if (has_resolution) {
    return std::clamp<uint32_t>(resolution_value, 1, Window::kMaxStartupSize);
  }
  return requested;
}

}  // namespace

void Window::ResolveStartupSize(uint32_t requested_width, uint32_t requested_height,
                                uint32_t& width, uint32_t& height) {
  int32_t resolution_width = 0;
  int32_t resolution_height = 0;
  bool has_resolution = false;
  if (cvar::IsModified("resolution")) {
    std::string text = cvar::GetFlagByName("resolution");
    // Empty or unparsable text leaves has_resolution false, so the two zeros above are not taken
    // for a size.
    has_resolution = !text.empty() && ParseResolution(text, resolution_width, resolution_height);
  }
  // A parsed size is at least 1 in each dimension.
  width = ChooseStartupDimension(cvars::window_width, "window_width", "video_mode_width",
                                 has_resolution, static_cast<uint32_t>(resolution_width),
                                 requested_width);
  height = ChooseStartupDimension(cvars::window_height, "window_height", "video_mode_height",
                                  has_resolution, static_cast<uint32_t>(resolution_height),
                                  requested_height);
}

Window::Window(WindowedAppContext& app_context, const std::string& title, uint32_t width,
               uint32_t height)
    : app_context_(app_context), logical_width_(width), logical_height_(height), title_(title) {}

Window::~Window() {
  // Set before the presenter is called: CreateSurfaceImpl is reached only in the open phase, so a
  // call back into SetPresenter or ReattachSurface can make no new surface for a window that is
  // going away.
  phase_ = Phase::kDestroyed;
  if (presenter_) {
    if (presenter_surface_) {
      presenter_->SetWindowSurfaceFromUIThread(this, nullptr);
      presenter_surface_.reset();
    }
    // The member is cleared before the call, so a SetPresenter(nullptr) made from inside it finds
    // nothing to change and returns.
    Presenter* presenter = presenter_;
    presenter_ = nullptr;
    presenter->SetWindowSurfaceFromUIThread(nullptr, nullptr);
  }
  // Receivers live in stack frames that may still be running, such as a delivery whose listener
  // deleted the window. Unlinking each one tells those frames that the window is gone and leaves
  // no receiver pointing at it.
  while (destruction_receiver_top_) {
    WindowDestructionReceiver* receiver = destruction_receiver_top_;
    destruction_receiver_top_ = receiver->previous_;
    receiver->window_ = nullptr;
    receiver->previous_ = nullptr;
  }
}

// True means only that opening did not fail, not that the window is open on return: a listener may
// have closed or destroyed it by then, and a call in any phase but kClosed also returns true
// without doing anything.
bool Window::Open() {
  if (phase_ != Phase::kClosed) {
    return true;
  }
  // Values left from an earlier opening would make OnActualSizeUpdate and OnFocusUpdate treat the
  // new native window's first reports as repeats and drop them.
  actual_physical_width_ = 0;
  actual_physical_height_ = 0;
  has_focus_ = false;
  phase_ = Phase::kOpening;
  if (!OpenImpl()) {
    phase_ = Phase::kClosed;
    return false;
  }
  if (phase_ != Phase::kOpening) {
    // The native window was closed while it was being created.
    return true;
  }
  phase_ = Phase::kOpen;
  if (presenter_ && presenter_surface_) {
    presenter_->OnSurfaceMonitorUpdateFromUIThread(true);
  }

  WindowDestructionReceiver receiver(this);
  UISetupEvent e(this, true);
  NotifyListeners([&e](WindowListener* l) { l->OnOpened(e); }, receiver);
  // The receiver must be asked first, as HasNativeWindow may not be called on a destroyed window.
  // The same order holds after each delivery below.
  if (receiver.IsWindowDestroyed() || !HasNativeWindow()) {
    return true;
  }
  NotifyListeners([&e](WindowListener* l) { l->OnDpiChanged(e); }, receiver);
  if (receiver.IsWindowDestroyed() || !HasNativeWindow()) {
    return true;
  }
  NotifyListeners([&e](WindowListener* l) { l->OnResized(e); }, receiver);
  if (receiver.IsWindowDestroyed() || !HasNativeWindow()) {
    return true;
  }
  if (has_focus_) {
    NotifyListeners([&e](WindowListener* l) { l->OnGotFocus(e); }, receiver);
    if (receiver.IsWindowDestroyed() || !HasNativeWindow()) {
      return true;
    }
  }
  // Comes last, after the listeners have handled the initial DPI, size and focus. A presenter set
  // before opening got no surface from SetPresenter and gets it here; a surface that a listener's
  // SetPresenter call has already made is replaced.
  ReattachSurface(true);
  return true;
}

void Window::AddListener(WindowListener* listener) {
  if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) {
    return;
  }
  // Appended: a delivery in progress reaches it later in the same event.
  listeners_.push_back(listener);
}

void Window::RemoveListener(WindowListener* listener) {
  auto it = std::find(listeners_.begin(), listeners_.end(), listener);
  if (it == listeners_.end()) {
    return;
  }
  // With listeners A, B, C and B being called, next_index is 2. Removing B (index 1) lowers it to
  // 1, where C now stands; removing C (index 2) leaves it at 2, which is the new end.
  size_t index = static_cast<size_t>(it - listeners_.begin());
  listeners_.erase(it);
  // Deliveries that have passed the removed position step back one, so none skips a listener.
  for (ListenerIteration* iteration = listener_iterations_; iteration;
       iteration = iteration->previous) {
    if (iteration->next_index > index) {
      --iteration->next_index;
    }
  }
}

void Window::AddInputListener(WindowInputListener* listener, uint64_t z_order) {
  for (auto it = input_listeners_.begin(); it != input_listeners_.end(); ++it) {
    if (it->second == listener) {
      if (it->first == z_order) {
        return;
      }
      // A listener has one entry at most, so a new z-order means removing the old entry and
      // inserting again. The loop has to stop here because its iterator is no longer valid.
      RemoveInputListener(listener);
      break;
    }
  }
  // multimap places it after the entries of equal z-order: a delivery in progress, which walks
  // down from the top, reaches it only when it lies below the listener being delivered to.
  input_listeners_.emplace(z_order, listener);
}

void Window::RemoveInputListener(WindowInputListener* listener) {
  for (auto it = input_listeners_.begin(); it != input_listeners_.end(); ++it) {
    if (it->second != listener) {
      continue;
    }
    // A delivery standing on this entry moves to the one above, so that its next step down
    // continues with the entry below the removed one.
    auto next = std::next(it);
    // Must run before the erase, which invalidates iterators to this entry. With entries at
    // z-orders 0, 5 and 10 and the one at 5 removing itself, the position moves to 10 and the next
    // step down reaches 0. Nested deliveries are all adjusted through the linked records.
    for (InputListenerIteration* iteration = input_listener_iterations_; iteration;
         iteration = iteration->previous) {
      if (iteration->position == it) {
        iteration->position = next;
      }
    }
    input_listeners_.erase(it);
    return;
  }
}

void Window::SetFullscreen(bool fullscreen) {
  if (fullscreen_ == fullscreen) {
    return;
  }
  // Stored before the hook runs, so events raised inside it see the new value and a repeated call
  // from there ends at the test above. The other setters follow the same order.
  fullscreen_ = fullscreen;
  if (HasNativeWindow()) {
    WindowDestructionReceiver receiver(this);
    ApplyFullscreen();
  }
}

void Window::SetTitle(const std::string& title) {
  if (title_ == title) {
    return;
  }
  title_ = title;
  if (HasNativeWindow()) {
    WindowDestructionReceiver receiver(this);
    ApplyTitle();
  }
}

void Window::SetIcon(const void* data, size_t size) {
  // Either half missing clears both, so the hook gets a full icon or null with size 0. Unlike the
  // other hooks, it also runs without a native window and is told so by its last argument.
  if (size == 0) {
    data = nullptr;
  }
  if (data == nullptr) {
    size = 0;
  }
  WindowDestructionReceiver receiver(this);
  ApplyIcon(data, size, HasNativeWindow());
}

void Window::SetMainMenu(std::unique_ptr<MenuItem> menu) {
  // Both pointers own the same object here, or are both null. Releasing the argument keeps its
  // destructor from deleting the menu that the window still holds.
  if (menu.get() == main_menu_.get()) {
    menu.release();
    return;
  }
  // The old menu is held in a local until the function returns, so the hook can still use it while
  // replacing it, even if the window is destroyed meanwhile.
  std::unique_ptr<MenuItem> previous = std::move(main_menu_);
  main_menu_ = std::move(menu);
  if (HasNativeWindow()) {
    WindowDestructionReceiver receiver(this);
    ApplyMainMenu(previous.get());
    if (receiver.IsWindowDestroyed()) {
      return;
    }
  }
}

void Window::RefreshMainMenu() {
  if (main_menu_ && HasNativeWindow()) {
    WindowDestructionReceiver receiver(this);
    RedrawMainMenu();
  }
}

void Window::SetMainMenuEnabled(bool enabled) {
  if (!main_menu_) {
    return;
  }
  main_menu_->SetChildrenEnabled(enabled);
  if (main_menu_ && HasNativeWindow()) {
    WindowDestructionReceiver receiver(this);
    RedrawMainMenu();
  }
}

void Window::OnMenuCommand(MenuItem* menu, size_t position) {
  if (menu == nullptr || position >= menu->child_count()) {
    return;
  }
  // The callback may destroy the window; nothing here touches it afterwards.
  WindowDestructionReceiver receiver(this);
  menu->child(position)->OnSelected();
}

void Window::CaptureMouse() {
  // Captures are counted, with or without a native window. After two captures the first release
  // only lowers the count from 2 to 1; the second reaches 0 and calls ReleaseMouseImpl. A release
  // without a capture is ignored.
  ++mouse_capture_count_;
  if (HasNativeWindow()) {
    WindowDestructionReceiver receiver(this);
    CaptureMouseImpl();
  }
}

void Window::ReleaseMouse() {
  if (mouse_capture_count_ == 0) {
    return;
  }
  if (--mouse_capture_count_ == 0 && HasNativeWindow()) {
    WindowDestructionReceiver receiver(this);
    ReleaseMouseImpl();
  }
}

void Window::SetCursorVisibility(CursorVisibility visibility) {
  if (cursor_visibility_ == visibility) {
    return;
  }
  // The hook needs the old value as an argument, since the member already holds the new one.
  CursorVisibility previous = cursor_visibility_;
  cursor_visibility_ = visibility;
  if (HasNativeWindow()) {
    WindowDestructionReceiver receiver(this);
    ApplyCursorVisibility(previous);
  }
}

void Window::SetRelativeMouseMode(bool relative) {
  if (relative_mouse_mode_ == relative) {
    return;
  }
  relative_mouse_mode_ = relative;
  if (HasNativeWindow()) {
    WindowDestructionReceiver receiver(this);
    ApplyRelativeMouseMode();
  }
}

void Window::Focus() {
  // Only asks for focus. has_focus_ is left alone until the platform reports the change through
  // OnFocusUpdate, so a refused request leaves it correct.
  if (HasNativeWindow() && !has_focus_) {
    WindowDestructionReceiver receiver(this);
    FocusImpl();
  }
}

void Window::SetPresenter(Presenter* presenter) {
  if (presenter == presenter_) {
    return;
  }
  if (presenter_) {
    // Forget it first: the presenter may call back into SetPresenter(nullptr).
    Presenter* previous = presenter_;
    presenter_ = nullptr;
    // The old presenter has to let go of the surface before the surface is destroyed on the next
    // line.
    previous->SetWindowSurfaceFromUIThread(nullptr, nullptr);
    presenter_surface_.reset();
  }
  presenter_ = presenter;
  if (!presenter_) {
    return;
  }
  uint64_t types = presenter_->GetSupportedSurfaceTypes();
  // Outside the open phase the presenter is connected with a null surface, and Open supplies one
  // later through ReattachSurface.
  presenter_surface_ = phase_ == Phase::kOpen ? CreateSurfaceImpl(types) : nullptr;
  presenter_->SetWindowSurfaceFromUIThread(this, presenter_surface_.get());
}

void Window::ReattachSurface(bool recreate) {
  if (!presenter_) {
    return;
  }
  // The old surface is detached and destroyed before a new one is made, so two never exist
  // together. With recreate false the work ends there and the presenter stays connected without a
  // surface.
  if (presenter_surface_) {
    presenter_->SetWindowSurfaceFromUIThread(this, nullptr);
    presenter_surface_.reset();
  }
  if (!recreate) {
    return;
  }
  uint64_t types = presenter_->GetSupportedSurfaceTypes();
  if (phase_ == Phase::kOpen) {
    presenter_surface_ = CreateSurfaceImpl(types);
  }
  if (presenter_surface_) {
    presenter_->SetWindowSurfaceFromUIThread(this, presenter_surface_.get());
  }
}

void Window::OnBeforeClose(WindowDestructionReceiver& receiver) {
  // A close during OpenImpl only changes the phase. OnOpened has not been sent yet, so no
  // OnClosing is sent either, and Open stops when it sees the changed phase.
  if (phase_ == Phase::kOpening) {
    phase_ = Phase::kClosedPending;
    return;
  }
  if (phase_ != Phase::kOpen) {
    return;
  }
  // Set before any listener runs, so a second close request from inside a callback returns at the
  // test above, and no new surface can be created from here on.
  phase_ = Phase::kClosing;
  if (has_focus_) {
    // Cleared before the delivery, so a later focus loss reported by the platform is a repeat and
    // listeners hear of it once.
    has_focus_ = false;
    UISetupEvent e(this, false);
    NotifyListeners([&e](WindowListener* l) { l->OnLostFocus(e); }, receiver);
    if (receiver.IsWindowDestroyed()) {
      return;
    }
  }
  UIEvent e(this);
  NotifyListeners([&e](WindowListener* l) { l->OnClosing(e); }, receiver);
  if (receiver.IsWindowDestroyed()) {
    return;
  }
  // The surface goes after OnClosing, and before the phase that lets OnAfterClose complete the
  // close.
  if (presenter_ && presenter_surface_) {
    presenter_->SetWindowSurfaceFromUIThread(this, nullptr);
    presenter_surface_.reset();
  }
  phase_ = Phase::kClosedPending;
}

void Window::OnAfterClose() {
  if (phase_ != Phase::kClosedPending) {
    return;
  }
  // While a listener loop is still on the stack the window is not yet kClosed, which keeps Open
  // from starting a new native window beneath it. EndDelivery makes the final step.
  phase_ = (listener_iterations_ || input_listener_iterations_)
               ? Phase::kClosedWithDeliveryInProgress
               : Phase::kClosed;
}

void Window::OnDpiChanged(UISetupEvent& e, WindowDestructionReceiver& receiver) {
  NotifyListeners([&e](WindowListener* l) { l->OnDpiChanged(e); }, receiver);
}

void Window::OnMonitorUpdate(MonitorUpdateEvent& e) {
  if (presenter_ && presenter_surface_) {
    presenter_->OnSurfaceMonitorUpdateFromUIThread(e.old_monitor_potentially_disconnected());
  }
}

bool Window::OnActualSizeUpdate(uint32_t width, uint32_t height,
                                WindowDestructionReceiver& receiver) {
  // The result says whether the size changed: a second report of 1280 by 720 gives false and
  // notifies nobody. True is also returned when a listener destroyed the window, so the caller
  // must ask its receiver before touching it.
  if (width == actual_physical_width_ && height == actual_physical_height_) {
    return false;
  }
  actual_physical_width_ = width;
  actual_physical_height_ = height;
  if (presenter_ && presenter_surface_) {
    presenter_->OnSurfaceResizeFromUIThread();
  }
  UISetupEvent e(this, false);
  NotifyListeners([&e](WindowListener* l) { l->OnResized(e); }, receiver);
  return true;
}

void Window::OnFocusUpdate(bool has_focus, WindowDestructionReceiver& receiver) {
  if (has_focus_ == has_focus) {
    return;
  }
  has_focus_ = has_focus;
  UISetupEvent e(this, false);
  if (has_focus) {
    NotifyListeners([&e](WindowListener* l) { l->OnGotFocus(e); }, receiver);
  } else {
    NotifyListeners([&e](WindowListener* l) { l->OnLostFocus(e); }, receiver);
  }
}

void Window::OnFileDrop(FileDropEvent& e, WindowDestructionReceiver& receiver) {
  NotifyListeners([&e](WindowListener* l) { l->OnFileDrop(e); }, receiver);
}

void Window::OnPaint(bool force) {
  // Painting may lead to another paint request on the same thread; that one is dropped, even when
  // forced. The flag is written again after the presenter returns, so the window must outlive the
  // call.
  if (painting_) {
    return;
  }
  painting_ = true;
  if (presenter_ && presenter_surface_) {
    presenter_->PaintFromUIThread(force);
  }
  painting_ = false;
}

// Each generated handler passes its event down the input listeners and returns is_handled() to the
// loop, so the first listener that marks the event handled ends the delivery.
#define QOV_WINDOW_INPUT_EVENT(name, type)                                    \
  void Window::name(type& e, WindowDestructionReceiver& receiver) {           \
    NotifyInputListeners(                                                     \
        [&e](WindowInputListener* l) {                                        \
          l->name(e);                                                         \
          return e.is_handled();                                              \
        },                                                                    \
        receiver);                                                            \
  }
QOV_WINDOW_INPUT_EVENT(OnKeyDown, KeyEvent)
QOV_WINDOW_INPUT_EVENT(OnKeyUp, KeyEvent)
QOV_WINDOW_INPUT_EVENT(OnKeyChar, KeyEvent)
QOV_WINDOW_INPUT_EVENT(OnMouseDown, MouseEvent)
QOV_WINDOW_INPUT_EVENT(OnMouseMove, MouseEvent)
QOV_WINDOW_INPUT_EVENT(OnMouseUp, MouseEvent)
QOV_WINDOW_INPUT_EVENT(OnMouseWheel, MouseEvent)
QOV_WINDOW_INPUT_EVENT(OnTouchEvent, TouchEvent)
#undef QOV_WINDOW_INPUT_EVENT

void Window::NotifyListeners(const std::function<void(WindowListener*)>& call,
                             WindowDestructionReceiver& receiver) {
  if (!HasNativeWindow()) {
    return;
  }
  // The record lives on this stack frame and is linked into the window so that RemoveListener can
  // correct it. An index is used because AddListener may reallocate the vector, which would
  // invalidate an iterator.
  ListenerIteration iteration{listener_iterations_, 0};
  listener_iterations_ = &iteration;
  while (HasNativeWindow() && iteration.next_index < listeners_.size()) {
    // The index moves on before the call, so a listener that removes itself has it stepped back
    // onto its successor.
    WindowListener* listener = listeners_[iteration.next_index++];
    call(listener);
    if (receiver.IsWindowDestroyed()) {
      // The iteration record went with the window.
      return;
    }
  }
  listener_iterations_ = iteration.previous;
  EndDelivery();
}

void Window::NotifyInputListeners(const std::function<bool(WindowInputListener*)>& call,
                                  WindowDestructionReceiver& receiver) {
  if (!HasNativeWindow()) {
    return;
  }
  // Starts at the end and steps down before each call, so the highest z-order is served first and,
  // among equal ones, the latest added. Inserting into a multimap leaves the stored position
  // valid.
  InputListenerIteration iteration{input_listener_iterations_, input_listeners_.end()};
  input_listener_iterations_ = &iteration;
  while (iteration.position != input_listeners_.begin()) {
    --iteration.position;
    bool handled = call(iteration.position->second);
    if (receiver.IsWindowDestroyed()) {
      return;
    }
    // Leaves through break rather than return, because the window still exists and the record must
    // be unlinked before this frame ends.
    if (handled || !HasNativeWindow()) {
      break;
    }
  }
  input_listener_iterations_ = iteration.previous;
  EndDelivery();
}

void Window::EndDelivery() {
  // With nested deliveries the inner one finds the outer record still linked and changes nothing;
  // only the last to finish sets kClosed, after which Open works again.
  if (phase_ == Phase::kClosedWithDeliveryInProgress && !listener_iterations_ &&
      !input_listener_iterations_) {
    phase_ = Phase::kClosed;
  }
}

}  // namespace qov::ui
