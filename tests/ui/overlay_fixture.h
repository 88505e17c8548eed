#pragma once

// Headless overlay frames for the dialog tests: the test window, a presenter that paints nothing
// and an immediate drawer that takes the triangles and drops them, under a real overlay drawer
// with its Dear ImGui context. Input goes through the window's listeners, as the platform
// window's events would.

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fake_app_context.h"
#include "fake_window.h"
#include "presenter_stand_in.h"
#include "ui/imgui_dialog.h"
#include "ui/imgui_drawer.h"

namespace qov::ui::test {

class NullImmediateDrawer final : public ImmediateDrawer {
 public:
  std::unique_ptr<ImmediateTexture> CreateTexture(uint32_t width, uint32_t height,
                                                  ImmediateTextureFilter, bool,
                                                  const uint8_t*) override {
    struct Texture final : ImmediateTexture {
      Texture(uint32_t w, uint32_t h) : ImmediateTexture(w, h) {}
    };
    return std::make_unique<Texture>(width, height);
  }
  void BeginDrawBatch(const UIDrawBatch&) override {}
  void Draw(const UIDrawCommand&) override {}
  void EndDrawBatch() override {}
};

// Copies the text that the next window drawn after it renders, through Dear ImGui's own text
// log: registered before the dialog under test, it starts the log, and the end of that window
// hands the text to the clipboard function, which keeps it here.
class TextLogDialog final : public ImGuiDialog {
 public:
  explicit TextLogDialog(ImGuiDrawer* drawer) : ImGuiDialog(drawer) {
    ImGuiIO& io = CurrentIO();
    io.ClipboardUserData = this;
    io.SetClipboardTextFn = [](void* user, const char* text) {
      static_cast<TextLogDialog*>(user)->text = text;
    };
  }
  bool armed = false;
  std::string text;

 protected:
  void OnDraw(ImGuiIO&) override {
    if (armed) {
      text.clear();
      ImGui::LogToClipboard();
    }
  }
};

class OverlayTest : public ::testing::Test {
 protected:
  OverlayTest() {
    EXPECT_TRUE(window_.Open());
    drawer_.SetImmediateDrawer(&immediate_);
  }
  ~OverlayTest() override { drawer_.SetImmediateDrawer(nullptr); }

  // One overlay frame at the window's size.
  void Frame(int count = 1) {
    for (int i = 0; i < count; ++i) {
      UIDrawContext context(presenter_, 1280, 720);
      drawer_.Draw(context);
    }
  }
  // A key pressed for one frame and released over the next.
  void Press(uint16_t virtual_key) {
    window_.SendKey(FakeWindow::KeyAction::kDown, virtual_key);
    Frame();
    window_.SendKey(FakeWindow::KeyAction::kUp, virtual_key);
    Frame();
  }
  // Characters as typed text, all in one frame.
  void Type(std::string_view text) {
    for (char c : text) {
      window_.SendKey(FakeWindow::KeyAction::kChar, uint8_t(c));
    }
    Frame();
  }
  // A left click at a point of the display, held for one frame.
  void Click(float x, float y, MouseEvent::Button button = MouseEvent::Button::kLeft) {
    window_.SendMouse(FakeWindow::MouseAction::kMove, MouseEvent::Button::kNone, int32_t(x),
                      int32_t(y));
    Frame();
    window_.SendMouse(FakeWindow::MouseAction::kDown, button, int32_t(x), int32_t(y));
    Frame();
    window_.SendMouse(FakeWindow::MouseAction::kUp, button, int32_t(x), int32_t(y));
    Frame();
  }
  ImGuiIO& io() { return drawer_.CurrentIO(); }

  FakeAppContext context_;
  FakeWindow window_{context_};
  PresenterStandIn presenter_;
  NullImmediateDrawer immediate_;
  ImGuiDrawer drawer_{&window_, 64};
};

}  // namespace qov::ui::test
