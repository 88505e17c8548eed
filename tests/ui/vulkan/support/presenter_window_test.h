#pragma once

// The fixture of the tests that paint a real window: an SDL window on the X server (each test
// of a window suite runs on an X server of its own), the Vulkan provider on lavapipe with the
// validation layer, its presenter attached to the window, and a refresher that writes a known
// picture into the guest output. The window's pixels are read back from the X server, which
// shows what the swap chain presented. The test fails when the validation layer reported a
// warning or an error it did not declare.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "ui/display_lock.h"
#include "ui/sdl_app_context.h"
#include "ui/sdl_window.h"
#include "ui/vulkan/guest_output_picture_writer.h"
#include "ui/vulkan/vulkan_presenter.h"
#include "ui/vulkan/vulkan_provider.h"

namespace qov::ui::vulkan::testing {

// Channel values that pass a 10-bit image and an 8-bit swap chain without rounding (multiples
// of 255 / 3).
inline constexpr uint8_t kExactLevels[4] = {0, 85, 170, 255};

// RGBA8 pixels (red in the lowest byte, alpha 255) of a picture whose channels are kExactLevels
// in 8x8 blocks that differ between neighbours in every channel.
std::vector<uint32_t> MakeExactPicture(uint32_t width, uint32_t height);
// One RGBA8 colour (alpha 255) as the X server shows it: 0x00RRGGBB.
uint32_t RgbaToX(uint32_t rgba);

class PresenterWindowTest : public ::testing::Test {
 protected:
  PresenterWindowTest() = default;
  PresenterWindowTest(uint32_t window_width, uint32_t window_height)
      : window_width_(window_width), window_height_(window_height) {}

  // Skips without a display. Creates the provider (validation on), the presenter, the window,
  // attaches the presenter and waits until painting is connected.
  void SetUp() override;
  // Destroys the presenter, the window and the provider, then checks the validation messages.
  void TearDown() override;

  void ExpectValidationMessage(std::string fragment);
  void CheckValidationMessages();

  // Publishes `picture` (width x height RGBA8 pixels) as the guest output of a guest display of
  // the same size; true when the refresh published it.
  bool Refresh(uint32_t width, uint32_t height, const std::vector<uint32_t>& picture);
  // Runs the UI loop until a present has happened since `present_count` (true) or five seconds
  // pass.
  bool WaitForPresentAfter(uint64_t present_count);
  // Forces a UI paint and waits for its present.
  bool PaintNow();

  // The window's client area as the X server has it: 0x00RRGGBB per pixel, rows top first.
  bool ReadWindowPixels(std::vector<uint32_t>& pixels_out, uint32_t& width_out,
                        uint32_t& height_out);
  // Reads until `check` accepts the pixels (true) or five seconds pass: the X server shows a
  // present a little after it was queued.
  template <typename Check>
  bool WaitForWindowPixels(Check check, std::vector<uint32_t>& pixels_out) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      uint32_t width, height;
      if (ReadWindowPixels(pixels_out, width, height) && check(pixels_out, width, height)) {
        return true;
      }
      Pump(50);
    }
    return false;
  }
  void Pump(int ms);
  template <typename Condition>
  bool PumpUntil(Condition condition, int seconds = 5) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      context_.ProcessEvents(10);
    }
    return true;
  }
  // The window's X11 id as xdotool takes it.
  std::string window_id() const;

  VulkanProvider& provider() const { return *provider_; }
  const VulkanDevice& device() const { return provider_->device(); }
  VulkanPresenter& presenter() const { return *presenter_; }
  SdlWindow& window() const { return static_cast<SdlWindow&>(*window_); }
  SdlWindowedAppContext& context() { return context_; }
  const qov::test::LogCapture& log() const { return *log_; }

  uint32_t window_width_ = 1280;
  uint32_t window_height_ = 720;

 private:
  std::unique_ptr<qov::test::LogCapture> log_;
  std::unique_ptr<ui::test::DisplayLock> display_lock_;
  SdlWindowedAppContext context_;
  std::unique_ptr<VulkanProvider> provider_;
  std::unique_ptr<VulkanPresenter> presenter_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<GuestOutputPictureWriter> picture_writer_;
  std::vector<std::string> expected_fragments_;
  size_t checked_messages_ = 0;
};

}  // namespace qov::ui::vulkan::testing
