#pragma once

// A window without a platform: it opens at 1280x720, makes surfaces of a size the test sets, and
// counts repaint requests (from any thread, as the presenter makes them).

#include <atomic>
#include <cstdint>
#include <memory>

#include "ui/surface.h"
#include "ui/window.h"

namespace qov::ui::test {

class FakeSurface final : public Surface {
 public:
  // Shared with the window, so that a test can resize surfaces the window already made.
  struct Size {
    std::atomic<uint32_t> width{1280};
    std::atomic<uint32_t> height{720};
    std::atomic<bool> readable{true};
  };

  explicit FakeSurface(std::shared_ptr<Size> size) : size_(std::move(size)) {}
  TypeIndex GetType() const override { return TypeIndex::kWindowHandle; }
  bool GetSize(uint32_t& width, uint32_t& height) const override {
    width = size_->width;
    height = size_->height;
    return size_->readable;
  }

 private:
  std::shared_ptr<Size> size_;
};

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(WindowedAppContext& context) : Window(context, "test", 1280, 720) {}

  bool open_result = true;
  bool focused_on_open = false;
  int fullscreen_applies = 0;
  int capture_impls = 0;
  int release_impls = 0;
  std::atomic<int> paint_requests{0};

  void RequestClose() override {
    WindowDestructionReceiver receiver(this);
    OnBeforeClose(receiver);
    if (receiver.IsWindowDestroyed()) {
      return;
    }
    OnAfterClose();
  }
  void RequestPaintImpl() override { paint_requests.fetch_add(1); }

  // The size of the surfaces, now and later; Resize also tells the window (and its presenter).
  void SetSurfaceSize(uint32_t width, uint32_t height) {
    surface_size_->width = width;
    surface_size_->height = height;
  }
  void Resize(uint32_t w, uint32_t h) {
    SetSurfaceSize(w, h);
    WindowDestructionReceiver receiver(this);
    OnActualSizeUpdate(w, h, receiver);
  }
  void Key(uint16_t virtual_key) {
    KeyEvent e(this, virtual_key, 1, false, false, false, false, false);
    WindowDestructionReceiver receiver(this);
    OnKeyDown(e, receiver);
  }
  void Paint(bool force = false) { OnPaint(force); }
  // Input through the window's listeners; each answers whether a listener marked it handled.
  enum class KeyAction { kDown, kUp, kChar };
  bool SendKey(KeyAction action, uint16_t code) { return SendKeyEvent(action, code, false); }
  // The same with the event's modifiers and repeat fields of the test's choosing.
  bool SendKeyEvent(KeyAction action, uint16_t code, bool ctrl, uint32_t repeat_count = 1,
                    bool prev_state = false) {
    KeyEvent e(this, code, repeat_count, prev_state || action == KeyAction::kUp, false, ctrl,
               false, false);
    WindowDestructionReceiver receiver(this);
    switch (action) {
      case KeyAction::kDown:
        OnKeyDown(e, receiver);
        break;
      case KeyAction::kUp:
        OnKeyUp(e, receiver);
        break;
      case KeyAction::kChar:
        OnKeyChar(e, receiver);
        break;
    }
    return e.is_handled();
  }
  // The platform's focus change (the listeners hear of it only when it changes).
  void SetFocus(bool has_focus) {
    WindowDestructionReceiver receiver(this);
    OnFocusUpdate(has_focus, receiver);
  }
  enum class MouseAction { kDown, kUp, kMove, kWheel };
  bool SendMouse(MouseAction action, MouseEvent::Button button, int32_t x, int32_t y,
                 int32_t scroll_y = 0) {
    MouseEvent e(this, button, x, y, 0, scroll_y);
    WindowDestructionReceiver receiver(this);
    switch (action) {
      case MouseAction::kDown:
        OnMouseDown(e, receiver);
        break;
      case MouseAction::kUp:
        OnMouseUp(e, receiver);
        break;
      case MouseAction::kMove:
        OnMouseMove(e, receiver);
        break;
      case MouseAction::kWheel:
        OnMouseWheel(e, receiver);
        break;
    }
    return e.is_handled();
  }
  bool SendTouch(int32_t pointer_id, TouchEvent::Action action, float x, float y) {
    TouchEvent e(this, pointer_id, action, x, y);
    WindowDestructionReceiver receiver(this);
    OnTouchEvent(e, receiver);
    return e.is_handled();
  }
  // The DPI the window reports (0 stands for a platform that reports none).
  uint32_t dpi = 96;
  uint32_t GetDpi() const override { return dpi; }
  // A native menu pick at a position of `menu`.
  void MenuCommand(MenuItem* menu, size_t position) { OnMenuCommand(menu, position); }
  void MonitorUpdate(bool old_monitor_potentially_disconnected) {
    MonitorUpdateEvent e(this, old_monitor_potentially_disconnected);
    OnMonitorUpdate(e);
  }

 protected:
  bool OpenImpl() override {
    if (!open_result) {
      return false;
    }
    WindowDestructionReceiver receiver(this);
    OnActualSizeUpdate(surface_size_->width, surface_size_->height, receiver);
    OnFocusUpdate(focused_on_open, receiver);
    return true;
  }
  void ApplyFullscreen() override { ++fullscreen_applies; }
  void CaptureMouseImpl() override { ++capture_impls; }
  void ReleaseMouseImpl() override { ++release_impls; }
  std::unique_ptr<Surface> CreateSurfaceImpl(uint64_t types) override {
    return (types & Surface::kTypeFlagWindowHandle) ? std::make_unique<FakeSurface>(surface_size_)
                                                    : nullptr;
  }

 private:
  std::shared_ptr<FakeSurface::Size> surface_size_ = std::make_shared<FakeSurface::Size>();
};

}  // namespace qov::ui::test
