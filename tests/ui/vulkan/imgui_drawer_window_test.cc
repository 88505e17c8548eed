// The overlay in a real window on lavapipe under the validation layer: a message box drawn over
// the guest picture, its "OK" button clicked through the X server, the waiting thread woken and
// the picture painted alone again once the overlay has detached.

#include "ui/imgui_drawer.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/threading.h"
#include "support/presenter_window_test.h"
#include "ui/imgui_dialog.h"
#include "ui/window_test_helpers.h"

namespace qov::ui::vulkan::testing {
namespace {

// The guest picture under the overlay: red 0, green 85, blue 170.
constexpr uint32_t kGuestColor = 0xFFAA5500u;

struct Rgb {
  float r, g, b;
};
Rgb ToRgb(uint32_t x) {
  return {float((x >> 16) & 0xFF), float((x >> 8) & 0xFF), float(x & 0xFF)};
}
// `top` (a style colour) blended over `under` with its alpha, in 8-bit units.
Rgb Over(const ImVec4& top, Rgb under) {
  return {top.x * 255 * top.w + under.r * (1 - top.w), top.y * 255 * top.w + under.g * (1 - top.w),
          top.z * 255 * top.w + under.b * (1 - top.w)};
}
bool Near(uint32_t pixel, Rgb expected, float tolerance = 4) {
  Rgb p = ToRgb(pixel);
  return std::fabs(p.r - expected.r) <= tolerance && std::fabs(p.g - expected.g) <= tolerance &&
         std::fabs(p.b - expected.b) <= tolerance;
}
std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "%06X", v);
  return text;
}

class ImGuiDrawerWindowTest : public PresenterWindowTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PresenterWindowTest::SetUp());
    if (IsSkipped()) {
      return;
    }
    immediate_ = provider().CreateImmediateDrawer();
    ASSERT_NE(immediate_, nullptr);
    immediate_->SetPresenter(&presenter());
    drawer_ = std::make_unique<ImGuiDrawer>(&window(), 64);
    drawer_->SetPresenter(&presenter());
    drawer_->SetImmediateDrawer(immediate_.get());
    std::vector<uint32_t> picture(size_t(1280) * 720, kGuestColor);
    ASSERT_TRUE(Refresh(1280, 720, picture));
  }
  void TearDown() override {
    if (drawer_) {
      drawer_->SetPresenter(nullptr);
      drawer_->SetImmediateDrawer(nullptr);
      drawer_.reset();
    }
    if (immediate_) {
      immediate_->SetPresenter(nullptr);
      immediate_.reset();
    }
    PresenterWindowTest::TearDown();
  }
  // Window pixels per ImGui unit.
  float Scale() {
    uint32_t dpi = window().GetDpi();
    return dpi ? float(dpi) / 96.0f : 1.0f;
  }
  // Runs xdotool, then paints until the overlay's input shows `arrived`, and two frames more:
  // the overlay reads the mouse state once per frame, so each step gets frames of its own.
  template <typename Arrived>
  bool Xdotool(const std::string& arguments, Arrived arrived) {
    ui::test::RunCommand("xdotool " + arguments);
    bool seen = PumpUntil([&] {
      presenter().PaintFromUIThread(true);
      return arrived(drawer_->CurrentIO());
    });
    PaintNow();
    PaintNow();
    return seen;
  }

  std::unique_ptr<ImmediateDrawer> immediate_;
  std::unique_ptr<ImGuiDrawer> drawer_;
};

TEST_F(ImGuiDrawerWindowTest, AMessageBoxOverTheGuestPictureClosesOnItsOkButton) {
  const uint32_t guest = RgbaToX(kGuestColor);
  thread::Fence fence;
  MessageBoxDialog* box = MessageBoxDialog::Open(drawer_.get(), "Notice", "The disk is full.");
  box->AddWaitingFence(&fence);
  std::promise<void> woke;
  std::future<void> woken = woke.get_future();
  std::thread waiter([&] {
    fence.Wait();
    woke.set_value();
  });
  // Every way out of the test joins the waiter, a failed assertion included: destroying the
  // drawer destroys the box, which signals the fence.
  struct JoinOnExit {
    std::thread& waiter;
    std::unique_ptr<ImGuiDrawer>& drawer;
    ~JoinOnExit() {
      if (waiter.joinable()) {
        drawer.reset();
        waiter.join();
      }
    }
  } join_on_exit{waiter, drawer_};
  // The pointer starts away from where the button will be (a previous run may have left it
  // there).
  ui::test::RunCommand("xdotool mousemove 0 0");

  // The popup shows from its second frame on.
  ASSERT_TRUE(PaintNow());
  ASSERT_TRUE(PaintNow());
  ASSERT_TRUE(PaintNow());
  drawer_->CurrentIO();
  ImGuiWindow* popup = ImGui::FindWindowByName("Notice");
  ASSERT_NE(popup, nullptr);
  const ImGuiStyle& style = ImGui::GetStyle();
  const float scale = Scale();
  const int left = int(std::ceil(popup->Pos.x * scale));
  const int top = int(std::ceil(popup->Pos.y * scale));
  const int right = int((popup->Pos.x + popup->Size.x) * scale);
  const int bottom = int((popup->Pos.y + popup->Size.y) * scale);
  ASSERT_GT(right - left, 100);
  ASSERT_GT(bottom - top, 30);

  // Around the modal popup the guest picture is dimmed by the style's modal colour; inside it,
  // the title bar and the background have the style's colours; the button is found by its own.
  const Rgb dimmed = Over(style.Colors[ImGuiCol_ModalWindowDimBg], ToRgb(guest));
  const Rgb background = Over(style.Colors[ImGuiCol_PopupBg], dimmed);
  const Rgb title = Over(style.Colors[ImGuiCol_TitleBgActive], dimmed);
  const Rgb button = Over(style.Colors[ImGuiCol_Button], background);
  std::vector<uint32_t> pixels;
  uint32_t width = 0, height = 0;
  long button_x = 0, button_y = 0, button_pixels = 0;
  ASSERT_TRUE(WaitForWindowPixels(
      [&](const std::vector<uint32_t>& p, uint32_t w, uint32_t h) {
        width = w;
        height = h;
        auto at = [&](int x, int y) { return p[size_t(y) * w + size_t(x)]; };
        if (w < 1280 || h < 720 || !Near(at(left / 2, top / 2), dimmed) ||
            !Near(at(right - 6, top + 4), title) || !Near(at(right - 4, bottom - 4), background)) {
          return false;
        }
        button_x = button_y = button_pixels = 0;
        for (int y = top; y < bottom; ++y) {
          for (int x = left; x < right; ++x) {
            if (Near(at(x, y), button)) {
              button_x += x;
              button_y += y;
              ++button_pixels;
            }
          }
        }
        return button_pixels > 50;
      },
      pixels))
      << "outside " << Hex(pixels.empty() ? 0 : pixels[size_t(top / 2) * width + left / 2])
      << ", title " << Hex(pixels.empty() ? 0 : pixels[size_t(top + 4) * width + right - 6])
      << ", button pixels " << button_pixels;
  EXPECT_EQ(woken.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  const long x = button_x / button_pixels;
  const long y = button_y / button_pixels;
  const std::string at =
      " --window " + window_id() + " " + std::to_string(x) + " " + std::to_string(y);
  ui::test::FocusWithXdotool(window_id());
  const float ux = float(x) / scale;
  const float uy = float(y) / scale;
  ASSERT_TRUE(Xdotool("mousemove" + at, [&](ImGuiIO& io) {
    return std::fabs(io.MousePos.x - ux) < 1 && std::fabs(io.MousePos.y - uy) < 1;
  }));
  // A tap of 0 ms: the press and the release reach the window together, between two overlay
  // frames, as a touchpad's tap-to-click does; the overlay still sees the click.
  ui::test::RunCommand("xdotool mousedown 1 mouseup 1");
  bool woke_up = PumpUntil([&] {
    presenter().PaintFromUIThread(true);
    return woken.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  });
  EXPECT_TRUE(woke_up);
  if (!woke_up) {
    drawer_.reset();  // destroys the box, which signals the fence
  }
  waiter.join();
  ASSERT_TRUE(woke_up);
  EXPECT_EQ(drawer_->dialog_count(), 0u);

  // Detached: the next paint shows the picture alone, where the popup was too.
  ASSERT_TRUE(PaintNow());
  EXPECT_TRUE(WaitForWindowPixels(
      [&](const std::vector<uint32_t>& p, uint32_t w, uint32_t h) {
        return w >= 1280 && h >= 720 && p[size_t(y) * w + size_t(x)] == guest &&
               p[size_t(top / 2) * w + size_t(left / 2)] == guest;
      },
      pixels));
}

}  // namespace
}  // namespace qov::ui::vulkan::testing
