/*
 * Draws two ImGui windows per frame while visible: a small frame-rate window and a click-through
 * build watermark. The guest figures are pulled from the source callback during drawing, so it
 * runs on the UI thread once per shown frame and not at all while hidden.
 */
#include "ui/debug_overlay_dialog.h"

#include <imgui.h>

#include <utility>

#include "ui/build_identity.h"
#include "ui/hotkeys.h"

namespace qov::ui {

// The watermark text is built once here, as the build identity cannot change at run time. The
// hotkey callback captures this, so the destructor has to unregister it.
DebugOverlayDialog::DebugOverlayDialog(ImGuiDrawer* drawer, StatsSource source)
    : ImGuiDialog(drawer),
      source_(std::move(source)),
      watermark_(std::string("build: ") + BuildIdentity()) {
  RegisterBind("bind_debug_overlay", "F3", "Toggle debug overlay", [this] { Toggle(); });
}

DebugOverlayDialog::~DebugOverlayDialog() {
  UnregisterBind("bind_debug_overlay");
}

void DebugOverlayDialog::OnDraw(ImGuiIO& io) {
  if (!visible_) {
    return;
  }
  // Applied only when ImGui has no stored placement for this window, so the user can move and
  // resize it afterwards.
  ImGui::SetNextWindowPos(ImVec2(10.0f, 10.0f), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(220.0f, 60.0f), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowBgAlpha(0.5f);
  if (ImGui::Begin("Debug##overlay", nullptr, ImGuiWindowFlags_NoCollapse)) {
    // The frame time is derived from the averaged rate: 60 FPS shows as 16.67 ms.
    ImGui::Text("Host:  %.1f FPS (%.2f ms)", io.Framerate, 1000.0f / io.Framerate);
    if (source_) {
      const FrameStats stats = source_();
      if (stats.sample_count != 0) {
        ImGui::Text("Guest: %.1f FPS (%.2f ms)", stats.guest_fps, stats.guest_frame_time_ms);
      }
    }
  }
  ImGui::End();

  // Centred with the window's padding on both sides, a little above the bottom edge; it never
  // takes input and has no background.
  const ImVec2 size = ImGui::CalcTextSize(watermark_.c_str());
  const float width = io.DisplaySize.x;
  const float height = io.DisplaySize.y;
  const float padding = ImGui::GetStyle().WindowPadding.x;
  // The window is as wide as the text plus padding on each side. At width 1920 with 300 of text
  // and padding 8, x is (1920 - 300 - 16) / 2 = 802, leaving 802 on the right as well.
  ImGui::SetNextWindowPos(
      ImVec2((width - size.x - 2.0f * padding) * 0.5f, height - size.y - 0.03f * height),
      ImGuiCond_Always);
  // A size of 0 lets ImGui fit the window to its text.
  ImGui::SetNextWindowSize(ImVec2(0.0f, 0.0f), ImGuiCond_Always);
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 1.0f, 1.0f, 0.5f));
  if (ImGui::Begin("##watermark", nullptr,
                   ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                       ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                       ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoBackground |
                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMouseInputs |
                       ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus)) {
    ImGui::TextUnformatted(watermark_.c_str());
  }
  ImGui::End();
  // Balances the push made before Begin; otherwise the half-transparent text colour would carry
  // over into whatever is drawn next.
  ImGui::PopStyleColor();
}

}  // namespace qov::ui
