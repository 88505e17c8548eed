// The statistics window and the build watermark in headless frames: the lines drawn (read back
// through Dear ImGui's text log), the hotkey, and where the watermark sits.

#include "ui/debug_overlay_dialog.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <regex>
#include <string>

#include "overlay_fixture.h"
#include "ui/build_identity.h"
#include "ui/hotkeys.h"
#include "ui/virtual_key.h"

namespace qov::ui {
namespace {

class DebugOverlayDialogTest : public test::OverlayTest {
 protected:
  // The statistics window's text at the next frame.
  std::string DrawnText() {
    log_.armed = true;
    Frame();
    log_.armed = false;
    return log_.text;
  }
  test::TextLogDialog log_{&drawer_};
};

TEST_F(DebugOverlayDialogTest, GuestLineOnlyWithSamples) {
  struct Case {
    DebugOverlayDialog::StatsSource source;
    bool guest_line;
  };
  const Case kCases[] = {
      {nullptr, false},
      {[] {
         return FrameStats{33.3, 30.0, 0};
       },
       false},
      {[] {
         return FrameStats{33.3, 30.0, 1};
       },
       true},
  };
  for (const Case& c : kCases) {
    DebugOverlayDialog overlay(&drawer_, c.source);
    KeyEvent f3(&window_, vk::kF1 + 2, 1, false, false, false, false, false);
    ASSERT_TRUE(DispatchKeyBind(f3));
    const std::string text = DrawnText();
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(Host:  [0-9.]+ FPS \([0-9.]+ ms\))")))
        << text;
    EXPECT_EQ(text.find("Guest: 30.0 FPS (33.30 ms)") != std::string::npos, c.guest_line) << text;
    EXPECT_EQ(text.find("Guest"), text.rfind("Guest"));
  }
}

TEST_F(DebugOverlayDialogTest, HiddenUntilToggledAndTheWatermarkIsCentredNearTheBottom) {
  DebugOverlayDialog overlay(&drawer_, nullptr);
  EXPECT_EQ(DrawnText().find("Host"), std::string::npos);
  EXPECT_EQ(ImGui::FindWindowByName("##watermark"), nullptr);

  EXPECT_TRUE(std::regex_match(
      overlay.watermark(),
      std::regex(
          R"(build: ombrel \d+\.\d+\.\d+, Linux \w+, \w+, \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)")))
      << overlay.watermark();
  EXPECT_EQ(overlay.watermark(), std::string("build: ") + BuildIdentity());

  overlay.Toggle();
  Frame(3);  // auto-sized windows settle over the first frames
  ImGuiWindow* stats = ImGui::FindWindowByName("Debug##overlay");
  ASSERT_NE(stats, nullptr);
  EXPECT_FLOAT_EQ(stats->Pos.x, 10.0f);
  EXPECT_FLOAT_EQ(stats->Pos.y, 10.0f);
  ImGuiWindow* mark = ImGui::FindWindowByName("##watermark");
  ASSERT_NE(mark, nullptr);
  const ImVec2 text = ImGui::CalcTextSize(overlay.watermark().c_str());
  const float padding = ImGui::GetStyle().WindowPadding.x;
  EXPECT_FLOAT_EQ(mark->Pos.x, std::floor((1280.0f - text.x - 2.0f * padding) * 0.5f));
  EXPECT_FLOAT_EQ(mark->Pos.y, std::floor(720.0f - text.y - 21.6f));
  // It takes no input and draws no background.
  EXPECT_TRUE(mark->Flags & ImGuiWindowFlags_NoMouseInputs);
  EXPECT_TRUE(mark->Flags & ImGuiWindowFlags_NoBackground);

  // The user's move of the statistics window survives; the watermark is placed every frame.
  ImGui::SetWindowPos(stats, ImVec2(300.0f, 200.0f));
  ImGui::SetWindowPos(mark, ImVec2(5.0f, 5.0f));
  Frame();
  EXPECT_FLOAT_EQ(stats->Pos.x, 300.0f);
  EXPECT_FLOAT_EQ(mark->Pos.y, std::floor(720.0f - text.y - 21.6f));
}

}  // namespace
}  // namespace qov::ui
