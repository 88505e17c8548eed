// The overlay: one frame with a message box drawn into an immediate drawer that only records,
// beside the same ImGui frame (NewFrame to Render) without the drawer's own work, in the same
// context; and the font atlas build that the overlay's start-up pays (the embedded font with the
// Japanese glyphs merged in when IPA Gothic is installed).

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <memory>

#include "overlay_stand_ins.h"
#include "ui/imgui_dialog.h"
#include "ui/imgui_drawer.h"

namespace {

using namespace qov::ui;

using bench::CountingImmediateDrawer;
using bench::Overlay;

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
