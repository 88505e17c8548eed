// The X11 side of the SDL window. SDL's window-manager header brings Xlib's macros, so it is
// included here only.

#include "ui/sdl_window.h"

#include <SDL2/SDL_syswm.h>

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

}  // namespace qov::ui
