#pragma once

// What the window needs of a presenter: the interface the Vulkan presenter implements. Every
// operation runs on the UI thread.

#include <cstdint>

namespace qov::ui {

class Surface;
class Window;

class Presenter {
 public:
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;
  virtual ~Presenter() = default;

  // Mask of Surface::TypeIndex bits the presenter can paint to.
  virtual uint64_t GetSupportedSurfaceTypes() const = 0;

  // Attaches the presenter to a window's surface. Returns at once when the window is unchanged
  // and either no window is given or the surface is unchanged; disconnects painting from the
  // previous surface; when the window changes, detaches from the previous window by calling its
  // SetPresenter(nullptr). (nullptr, nullptr) detaches completely.
  virtual void SetWindowSurfaceFromUIThread(Window* window, Surface* surface) = 0;
  // The surface may now be on another monitor.
  virtual void OnSurfaceMonitorUpdateFromUIThread(bool old_monitor_potentially_disconnected) = 0;
  // The surface was resized: reconnect and ask the window to repaint.
  virtual void OnSurfaceResizeFromUIThread() = 0;
  // Paints the guest output and the UI drawers and presents; with force also when unchanged.
  virtual void PaintFromUIThread(bool force) = 0;

 protected:
  Presenter() = default;
};

}  // namespace qov::ui
