// The overlay: one frame with a message box drawn into an immediate drawer that only records,
// beside the same ImGui frame (NewFrame to Render) without the drawer's own work, in the same
// context; and the font atlas build that the overlay's start-up pays (the embedded font with the
// Japanese glyphs merged in when IPA Gothic is installed).

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <memory>

#include "ui/fake_app_context.h"
#include "ui/fake_window.h"
#include "ui/imgui_dialog.h"
#include "ui/imgui_drawer.h"
#include "ui/presenter_stand_in.h"

namespace {

using namespace qov::ui;

// Takes the overlay's triangles and only counts them, as cheaply as a drawer can.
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

constexpr const char* kTitle = "Notice";
constexpr const char* kBody = "The storage device is full.\nFree some space and try again.";

void BM_OverlayFrameWithMessageBox(benchmark::State& state) {
  Overlay overlay;
  MessageBoxDialog box(&overlay.drawer, kTitle, kBody);
  UIDrawContext context(overlay.presenter, 1280, 720);
  for (auto _ : state) {
    overlay.drawer.Draw(context);
  }
  benchmark::DoNotOptimize(overlay.immediate.indices);
}
BENCHMARK(BM_OverlayFrameWithMessageBox);

// The same popup through ImGui alone: no dialog loop, no frame clock, nothing submitted.
void BM_ImGuiFrameAlone(benchmark::State& state) {
  Overlay overlay;
  ImGuiIO& io = overlay.drawer.CurrentIO();
  io.DisplaySize = ImVec2(1280, 720);
  io.DeltaTime = 1.0f / 60;
  char body[128];
  std::snprintf(body, sizeof(body), "%s", kBody);
  bool opened = false;
  for (auto _ : state) {
    ImGui::NewFrame();
    if (!opened) {
      ImGui::OpenPopup(kTitle);
      opened = true;
    }
    if (ImGui::BeginPopupModal(kTitle, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
      ImGui::InputTextMultiline("##body", body, sizeof(body), ImVec2(600, 0),
                                ImGuiInputTextFlags_ReadOnly | ImGuiInputTextFlags_AutoSelectAll);
      ImGui::Button("OK");
      ImGui::EndPopup();
    }
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData());
  }
}
BENCHMARK(BM_ImGuiFrameAlone);

void BM_FontAtlasBuild(benchmark::State& state) {
  test::FakeAppContext context;
  test::FakeWindow window{context};
  CountingImmediateDrawer immediate;
  for (auto _ : state) {
    ImGuiDrawer drawer(&window, 64);
    drawer.SetImmediateDrawer(&immediate);
    benchmark::DoNotOptimize(drawer.font_texture());
    drawer.SetImmediateDrawer(nullptr);
  }
}
BENCHMARK(BM_FontAtlasBuild)->Unit(benchmark::kMillisecond);

}  // namespace
