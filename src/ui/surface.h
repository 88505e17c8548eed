#pragma once

// A presentation target that a window creates for its presenter.

#include <cstdint>

// Xlib's display connection, forward-declared so that Xlib's macros (None, Bool, Status, ...)
// stay out of every unit that sees a surface.
struct _XDisplay;

namespace qov::ui {

class Surface {
 public:
  // Surface types, also bit positions in a presenter's mask of supported types.
  enum class TypeIndex : uint32_t {
    kWindowHandle = 2,  // a native window that a Vulkan surface can be made for
  };
  static constexpr uint64_t kTypeFlagWindowHandle =
      uint64_t(1) << static_cast<uint32_t>(TypeIndex::kWindowHandle);

  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  virtual ~Surface() = default;

  virtual TypeIndex GetType() const = 0;
  // Current size in physical pixels; false when it cannot be read.
  virtual bool GetSize(uint32_t& width_out, uint32_t& height_out) const = 0;

 protected:
  Surface() = default;
};

// A native window of the desktop (type kWindowHandle). On Linux that is an X11 window: a
// presenter makes its Vulkan surface from the display connection and the window id, so it needs
// no header of the windowing library.
class WindowHandleSurface : public Surface {
 public:
  struct XlibWindow {
    _XDisplay* display = nullptr;  // an Xlib Display*, owned by the windowing library
    unsigned long window = 0;      // the X11 Window id
  };

  TypeIndex GetType() const override { return TypeIndex::kWindowHandle; }
  // False when the window is not an X11 window (another video driver), or not open.
  virtual bool GetXlibWindow(XlibWindow& window_out) const = 0;
};

}  // namespace qov::ui
