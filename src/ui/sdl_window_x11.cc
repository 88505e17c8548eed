// The X11 side of the SDL window. SDL's window-manager header brings Xlib's macros, so it is
// included here only.

#include "ui/sdl_window.h"

#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/logging.h"

namespace qov::ui {

bool SdlVulkanSurface::GetXlibWindow(XlibWindow& window_out) const {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window_ || SDL_GetWindowWMInfo(window_, &info) != SDL_TRUE ||
      info.subsystem != SDL_SYSWM_X11) {
    return false;
  }
  window_out.display = info.info.x11.display;
  window_out.window = static_cast<unsigned long>(info.info.x11.window);
  return true;
}

namespace {

// The check window named by `owner`'s _NET_SUPPORTING_WM_CHECK, or None. A window that no longer
// exists (a window manager that ended leaves the root's property behind) is an X error, caught
// here instead of ending the process.
bool x_error_seen = false;
int CatchXError(Display*, XErrorEvent*) {
  x_error_seen = true;
  return 0;
}

::Window ReadCheckWindow(Display* display, ::Window owner, Atom check) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  ::Window result = None;
  if (XGetWindowProperty(display, owner, check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                         &remaining, &data) == Success &&
      type == XA_WINDOW && format == 32 && count == 1 && data != nullptr) {
    result = static_cast<::Window>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) {
    XFree(data);
  }
  return result;
}

// Xlib's default handler prints the error and ends the process. An error of a request on a
// window that has gone (an answer SDL sends to a window destroyed meanwhile, a late request while
// the window closes) is no reason to end the game: it is logged, the first few times, and the
// request is dropped. The checks above install handlers of their own for their requests and put
// this one back.
std::atomic<uint32_t> x_errors_logged{0};
constexpr uint32_t kXErrorsLogged = 16;
int LogXError(Display* display, XErrorEvent* event) {
  if (x_errors_logged.fetch_add(1, std::memory_order_relaxed) < kXErrorsLogged) {
    char text[160] = {};
    XGetErrorText(display, event->error_code, text, sizeof(text));
    QOV_LOG_WARN(kLogCore, "X error ignored: {} (request {}.{}, resource 0x{:X})", text,
                 int{event->request_code}, int{event->minor_code},
                 static_cast<uint64_t>(event->resourceid));
  }
  return 0;
}

}  // namespace

void InstallXErrorLogger() {
  XSetErrorHandler(LogXError);
}

bool SdlWindowManagerPresent(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE ||
      info.subsystem != SDL_SYSWM_X11) {
    return true;
  }
  return XDisplayHasWindowManager(info.info.x11.display);
}

bool XDisplayHasWindowManager(_XDisplay* display) {
  // A window manager that follows the desktop conventions names a check window on the root, and
  // the check window names itself.
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) {
    return false;
  }
  const ::Window named = ReadCheckWindow(display, DefaultRootWindow(display), check);
  if (named == None) {
    return false;
  }
  XSync(display, False);
  x_error_seen = false;
  int (*previous)(Display*, XErrorEvent*) = XSetErrorHandler(CatchXError);
  const ::Window self = ReadCheckWindow(display, named, check);
  XSync(display, False);
  XSetErrorHandler(previous);
  return !x_error_seen && self == named;
}

bool XServerHasWindowManager() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return false;
  }
  const bool present = XDisplayHasWindowManager(display);
  XCloseDisplay(display);
  return present;
}

bool XServerMapsNewWindows(int timeout_ms) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return false;
  }
  const ::Window probe =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, probe, StructureNotifyMask);
  XMapWindow(display, probe);
  XFlush(display);
  bool mapped = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!mapped && std::chrono::steady_clock::now() < deadline) {
    XEvent event;
    if (XCheckTypedWindowEvent(display, probe, MapNotify, &event)) {
      mapped = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  XDestroyWindow(display, probe);
  XCloseDisplay(display);
  return mapped;
}

}  // namespace qov::ui
