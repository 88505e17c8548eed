// The displays as SDL reports them. SDL's video calls belong to the UI thread, which is where the
// presenter makes these queries.

#include <SDL2/SDL.h>

#include "ui/display_vblank_source.h"
#include "ui/window.h"

namespace qov::ui {

namespace {

class SdlDisplayVBlankSourceProvider final : public DisplayVBlankSourceProvider {
 public:
  int32_t GetWindowDisplay(const Window& window) override {
    auto* sdl_window = static_cast<SDL_Window*>(window.GetNativeHandle());
    if (!sdl_window) {
      return kNoDisplay;
    }
    int display = SDL_GetWindowDisplayIndex(sdl_window);
    return display >= 0 ? display : kNoDisplay;
  }

  std::shared_ptr<DisplayVBlankSource> CreateSource(int32_t display) override {
    SDL_DisplayMode mode{};
    if (display < 0 || SDL_GetCurrentDisplayMode(display, &mode) != 0 || mode.refresh_rate <= 0) {
      // Xvfb's one mode, among others, has no rate: nothing can be paced by this display.
      return nullptr;
    }
    return std::make_shared<MonotonicVBlankTicker>(static_cast<uint32_t>(mode.refresh_rate));
  }
};

}  // namespace

std::unique_ptr<DisplayVBlankSourceProvider> CreateSdlDisplayVBlankSourceProvider() {
  return std::make_unique<SdlDisplayVBlankSourceProvider>();
}

}  // namespace qov::ui
