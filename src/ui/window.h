#pragma once

// The platform-independent part of the game window: its state, two kinds of listeners (window
// listeners for life-cycle events, input listeners ordered by z-order) delivered to in a way that
// survives listeners being added or removed, and the window being destroyed, during a delivery,
// and the link to a presenter through a presentation surface. The platform window creates the
// native window and turns native events into the protected On... operations. UI thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/surface.h"
#include "ui/ui_event.h"

namespace qov::ui {

class MenuItem;
class Presenter;
class WindowedAppContext;

class WindowListener {
 public:
  virtual ~WindowListener() = default;
  virtual void OnOpened(UISetupEvent& e) {}
  virtual void OnClosing(UIEvent& e) {}
  virtual void OnDpiChanged(UISetupEvent& e) {}
  virtual void OnResized(UISetupEvent& e) {}
  virtual void OnGotFocus(UISetupEvent& e) {}
  virtual void OnLostFocus(UISetupEvent& e) {}
  virtual void OnFileDrop(FileDropEvent& e) {}
};

class WindowInputListener {
 public:
  virtual ~WindowInputListener() = default;
  virtual void OnKeyDown(KeyEvent& e) {}
  virtual void OnKeyUp(KeyEvent& e) {}
  virtual void OnKeyChar(KeyEvent& e) {}
  virtual void OnMouseDown(MouseEvent& e) {}
  virtual void OnMouseMove(MouseEvent& e) {}
  virtual void OnMouseUp(MouseEvent& e) {}
  virtual void OnMouseWheel(MouseEvent& e) {}
  virtual void OnTouchEvent(TouchEvent& e) {}
};

class Window {
 public:
  enum class Phase : uint32_t {
    kClosed = 0,                        // no native window; Open allowed
    kOpening = 1,                       // inside OpenImpl
    kOpen = 2,                          // native window exists; surfaces may be created
    kClosing = 3,                       // closing notifications being delivered
    kClosedPending = 4,                 // native window being destroyed
    kClosedWithDeliveryInProgress = 5,  // closed while a delivery is still on the stack
    kDestroyed = 6,                     // object being destroyed
  };

  enum class CursorVisibility : uint32_t {
    kVisible = 0,
    kAutoHidden = 1,  // hidden after a pause in mouse movement over the client area
    kHidden = 2,      // hidden while over the client area
  };

  static constexpr uint32_t kMaxStartupSize = 8192;

  // A record on the stack of every caller that runs listener or native code. When the window is
  // destroyed during such a call, its destructor nulls the record's window, and the caller must
  // not touch the window again.
  class WindowDestructionReceiver {
   public:
    // The window keeps the address of this stack record until the record pops itself.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
    explicit WindowDestructionReceiver(Window* window)
        : window_(window), previous_(window->destruction_receiver_top_) {
      window->destruction_receiver_top_ = this;
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    ~WindowDestructionReceiver() {
      if (window_) {
        window_->destruction_receiver_top_ = previous_;
      }
    }
    WindowDestructionReceiver(const WindowDestructionReceiver&) = delete;
    WindowDestructionReceiver& operator=(const WindowDestructionReceiver&) = delete;
    bool IsWindowDestroyed() const { return window_ == nullptr; }

   private:
    friend class Window;
    Window* window_;
    WindowDestructionReceiver* previous_;
  };

  // Creates the platform window, not yet open. The size is in logical pixels, chosen from the
  // window settings when they give one (ResolveStartupSize), else the one requested. Null when
  // the platform cannot make a window.
  static std::unique_ptr<Window> Create(WindowedAppContext& app_context, const std::string& title,
                                        uint32_t width, uint32_t height);
  // The size chain of Create, per dimension: window_width when at least 1 (at most 8192); the
  // requested size when window_width was set to 0 explicitly; video_mode_width when set and
  // positive (at most 8192); the resolution setting's width (1 to 8192); the requested size.
  static void ResolveStartupSize(uint32_t requested_width, uint32_t requested_height,
                                 uint32_t& width, uint32_t& height);

  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  virtual ~Window();

  WindowedAppContext& app_context() const { return app_context_; }
  Phase phase() const { return phase_; }
  bool HasNativeWindow() const { return phase_ == Phase::kOpen || phase_ == Phase::kClosing; }

  virtual uint32_t GetBaseDpi() const { return 96; }
  virtual void* GetNativeHandle() const { return nullptr; }
  virtual uint32_t GetDpi() const { return GetBaseDpi(); }

  // Opens the native window; listeners get opened, DPI, resized and (when focused) got-focus
  // events marked as initial setup, then the presenter gets a surface. True when already open.
  bool Open();
  virtual void RequestClose() = 0;

  void AddListener(WindowListener* listener);
  void RemoveListener(WindowListener* listener);
  // Input goes from the highest z-order down (equal z-orders: the one added last first) until a
  // listener marks the event handled. Adding a listener again with another z-order moves it.
  void AddInputListener(WindowInputListener* listener, uint64_t z_order);
  void RemoveInputListener(WindowInputListener* listener);

  bool IsFullscreen() const { return fullscreen_; }
  void SetFullscreen(bool fullscreen);
  const std::string& title() const { return title_; }
  // UTF-8; invalid sequences are shown as U+FFFD by the native window.
  void SetTitle(const std::string& title);
  // An in-memory icon image (a BMP file's bytes); null or 0 restores the default icon.
  void SetIcon(const void* data, size_t size);
  MenuItem* main_menu() const { return main_menu_.get(); }
  void SetMainMenu(std::unique_ptr<MenuItem> menu);
  void RefreshMainMenu();
  void SetMainMenuEnabled(bool enabled);

  uint32_t logical_width() const { return logical_width_; }
  uint32_t logical_height() const { return logical_height_; }
  uint32_t actual_physical_width() const { return actual_physical_width_; }
  uint32_t actual_physical_height() const { return actual_physical_height_; }
  bool HasFocus() const { return has_focus_; }

  // Nested: each CaptureMouse needs its ReleaseMouse.
  void CaptureMouse();
  void ReleaseMouse();
  uint32_t mouse_capture_count() const { return mouse_capture_count_; }
  CursorVisibility cursor_visibility() const { return cursor_visibility_; }
  void SetCursorVisibility(CursorVisibility visibility);
  // Relative mouse mode: the cursor is hidden and held, motion arrives as dx/dy only.
  bool relative_mouse_mode() const { return relative_mouse_mode_; }
  void SetRelativeMouseMode(bool relative);
  void Focus();

  Presenter* presenter() const { return presenter_; }
  Surface* presenter_surface() const { return presenter_surface_.get(); }
  // Detaches the previous presenter and attaches this one (with a surface while open).
  void SetPresenter(Presenter* presenter);

  // Makes the native window repaint soon (the presenter asks after a resize).
  virtual void RequestPaintImpl() = 0;

 protected:
  Window(WindowedAppContext& app_context, const std::string& title, uint32_t width,
         uint32_t height);

  virtual bool OpenImpl() = 0;
  virtual void ApplyFullscreen() {}
  virtual void ApplyTitle() {}
  virtual void ApplyIcon(const void* data, size_t size, bool can_apply_now) {}
  virtual void ApplyMainMenu(MenuItem* previous_menu) {}
  virtual void RedrawMainMenu() {}
  virtual void CaptureMouseImpl() {}
  virtual void ReleaseMouseImpl() {}
  virtual void ApplyCursorVisibility(CursorVisibility previous) {}
  virtual void ApplyRelativeMouseMode() {}
  virtual void FocusImpl() {}
  virtual std::unique_ptr<Surface> CreateSurfaceImpl(uint64_t allowed_types) = 0;

  // The flag alone, without applying it: a platform that could not enter fullscreen clears it.
  void set_fullscreen_flag(bool fullscreen) {
    fullscreen_ = fullscreen;
  }
  // Opening, open or closing: the phases in which the native window may be changed.
  bool IsInOpenPhases() const {
    return phase_ == Phase::kOpening || phase_ == Phase::kOpen || phase_ == Phase::kClosing;
  }

  void set_logical_size(uint32_t width, uint32_t height) {
    logical_width_ = width;
    logical_height_ = height;
  }

  // The close sequence: OnBeforeClose before the native window goes, OnAfterClose after.
  void OnBeforeClose(WindowDestructionReceiver& receiver);
  void OnAfterClose();
  void OnDpiChanged(UISetupEvent& e, WindowDestructionReceiver& receiver);
  void OnMonitorUpdate(MonitorUpdateEvent& e);
  // Returns whether the size changed.
  bool OnActualSizeUpdate(uint32_t width, uint32_t height, WindowDestructionReceiver& receiver);
  void OnFocusUpdate(bool has_focus, WindowDestructionReceiver& receiver);
  void OnFileDrop(FileDropEvent& e, WindowDestructionReceiver& receiver);
  void OnPaint(bool force = false);
  void OnKeyDown(KeyEvent& e, WindowDestructionReceiver& receiver);
  void OnKeyUp(KeyEvent& e, WindowDestructionReceiver& receiver);
  void OnKeyChar(KeyEvent& e, WindowDestructionReceiver& receiver);
  void OnMouseDown(MouseEvent& e, WindowDestructionReceiver& receiver);
  void OnMouseMove(MouseEvent& e, WindowDestructionReceiver& receiver);
  void OnMouseUp(MouseEvent& e, WindowDestructionReceiver& receiver);
  void OnMouseWheel(MouseEvent& e, WindowDestructionReceiver& receiver);
  void OnTouchEvent(TouchEvent& e, WindowDestructionReceiver& receiver);
  // A pick in a native menu: the child of `menu` at `position` is selected. A position outside
  // the menu's children (a native entry left behind by a removal) is ignored.
  void OnMenuCommand(MenuItem* menu, size_t position);
  // Drops the presenter's surface and, with recreate, makes a new one while open.
  void ReattachSurface(bool recreate);

 private:
  struct ListenerIteration {
    ListenerIteration* previous;
    size_t next_index;
  };
  using InputListenerMap = std::multimap<uint64_t, WindowInputListener*>;
  struct InputListenerIteration {
    InputListenerIteration* previous;
    InputListenerMap::iterator position;
  };

  void NotifyListeners(const std::function<void(WindowListener*)>& call,
                       WindowDestructionReceiver& receiver);
  // The call returns the event's handled flag.
  void NotifyInputListeners(const std::function<bool(WindowInputListener*)>& call,
                            WindowDestructionReceiver& receiver);
  void EndDelivery();

  WindowedAppContext& app_context_;
  Phase phase_ = Phase::kClosed;
  WindowDestructionReceiver* destruction_receiver_top_ = nullptr;

  std::vector<WindowListener*> listeners_;
  InputListenerMap input_listeners_;
  ListenerIteration* listener_iterations_ = nullptr;
  InputListenerIteration* input_listener_iterations_ = nullptr;

  uint32_t logical_width_;
  uint32_t logical_height_;
  uint32_t actual_physical_width_ = 0;
  uint32_t actual_physical_height_ = 0;
  bool fullscreen_ = false;
  std::string title_;
  std::unique_ptr<MenuItem> main_menu_;
  uint32_t mouse_capture_count_ = 0;
  CursorVisibility cursor_visibility_ = CursorVisibility::kVisible;
  bool relative_mouse_mode_ = false;
  bool has_focus_ = false;

  Presenter* presenter_ = nullptr;
  std::unique_ptr<Surface> presenter_surface_;
  bool painting_ = false;
};

}  // namespace qov::ui
