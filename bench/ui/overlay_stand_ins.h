#pragma once

// The overlay benchmarks' set-up: the UI tests' window and presenter stand-ins under a real
// overlay drawer, drawing into an immediate drawer that only counts the triangles it is given,
// as cheaply as a drawer can.

#include <cstdint>
#include <memory>

#include "ui/fake_app_context.h"
#include "ui/fake_window.h"
#include "ui/imgui_drawer.h"
#include "ui/presenter_stand_in.h"

namespace qov::ui::bench {

class CountingImmediateDrawer final : public ImmediateDrawer {
 public:
  uint64_t indices = 0;
  std::unique_ptr<ImmediateTexture> CreateTexture(uint32_t width, uint32_t height,
                                                  ImmediateTextureFilter, bool,
                                                  const uint8_t*) override {
    struct Texture final : ImmediateTexture {
      Texture(uint32_t w, uint32_t h) : ImmediateTexture(w, h) {}
    };
    return std::make_unique<Texture>(width, height);
  }
  void BeginDrawBatch(const UIDrawBatch& batch) override { indices += batch.index_count; }
  void Draw(const UIDrawCommand&) override {}
  void EndDrawBatch() override {}
};

struct Overlay {
  Overlay() {
    window.Open();
    drawer.SetImmediateDrawer(&immediate);
  }
  ~Overlay() { drawer.SetImmediateDrawer(nullptr); }
  test::FakeAppContext context;
  test::FakeWindow window{context};
  test::PresenterStandIn presenter;
  CountingImmediateDrawer immediate;
  ImGuiDrawer drawer{&window, 64};
};

}  // namespace qov::ui::bench
