/*
 * Puts a known picture on a real X window and reads it back. SetUp builds the log capture,
 * provider, presenter, picture writer and window in that order, then runs the UI loop until the
 * presenter is linked to the window; TearDown dismantles them and only then inspects the log. In
 * between, Refresh publishes a picture, PaintNow waits for the presenter's present counter to
 * move, and ReadWindowPixels fetches what the X server holds. MakeExactPicture and RgbaToX supply
 * the expected side of that comparison.
 */
#include "presenter_window_test.h"

#include <unistd.h>

#include <cstdlib>

#include "core/cvar.h"
#include "ui/window_test_helpers.h"
#include "vulkan_test_fixture.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

QOV_DECLARE_BOOL(vulkan_validation_enabled);

namespace qov::ui::vulkan::testing {

std::vector<uint32_t> MakeExactPicture(uint32_t width, uint32_t height) {
  std::vector<uint32_t> picture(size_t(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t r = kExactLevels[(x / 8) & 3];
      uint32_t g = kExactLevels[(y / 8) & 3];
      // The extra 1 shifts blue against red and green. Pixel (8, 0) takes red from level 1 (85),
      // green from level 0 (0) and blue from level 2 (170), which packs to 0xFFAA0055. The pattern
      // repeats every 32 pixels.
      uint32_t b = kExactLevels[((x / 8) + (y / 8) + 1) & 3];
      picture[size_t(y) * width + x] = r | (g << 8) | (b << 16) | 0xFF000000u;
    }
  }
  return picture;
}

uint32_t RgbaToX(uint32_t rgba) {
  // Red and blue swap places, green stays and alpha is dropped: 0xFFAA0055 becomes 0x5500AA.
  return ((rgba & 0xFF) << 16) | (rgba & 0xFF00) | ((rgba >> 16) & 0xFF);
}

void PresenterWindowTest::SetUp() {
  if (!std::getenv("DISPLAY")) {
    GTEST_SKIP() << "no X display";
  }
  PrepareLavapipeEnvironment();
  // The capture starts before the provider exists, so records made while the provider is created
  // are checked too.
  log_ = std::make_unique<qov::test::LogCapture>();
  cvars::vulkan_validation_enabled = true;
  provider_ = VulkanProvider::Create(true, true);
  ASSERT_NE(provider_, nullptr);
  ASSERT_TRUE(provider_->instance().extensions().ext_debug_utils) << "no validation messenger";
  std::unique_ptr<Presenter> presenter = provider_->CreatePresenter();
  ASSERT_NE(presenter, nullptr);
  // A unique_ptr to the base does not convert to one of the derived type, so ownership moves
  // through release() and a downcast.
  presenter_.reset(static_cast<VulkanPresenter*>(presenter.release()));
  picture_writer_ = GuestOutputPictureWriter::Create(provider_->device());
  ASSERT_NE(picture_writer_, nullptr);

  display_lock_ = std::make_unique<ui::test::DisplayLock>();
  ASSERT_TRUE(context_.Initialize());
  ASSERT_TRUE(context_.has_video()) << "SDL has no video on the X server";
  // Process id and test name keep the titles of windows from parallel test processes apart.
  std::string title = "qov-presenter-test-" + std::to_string(getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name();
  window_ = Window::Create(context_, title, window_width_, window_height_);
  ASSERT_NE(window_, nullptr);
  ASSERT_TRUE(window_->Open());
  window_->SetPresenter(presenter_.get());
  // The wait has to process events while it polls; PumpUntil gives up after its default five
  // seconds.
  ASSERT_TRUE(PumpUntil([&] {
    return presenter_->surface_link_state() == Presenter::SurfaceLinkState::kLinkReady;
  })) << "painting never connected to the window";
}

void PresenterWindowTest::TearDown() {
  picture_writer_.reset();
  presenter_.reset();
  window_.reset();
  provider_.reset();
  display_lock_.reset();
  // GoogleTest calls TearDown even after SetUp skipped, and log_ is still null when there was no
  // display.
  if (log_) {
    CheckValidationMessages();
  }
  log_.reset();
}

void PresenterWindowTest::ExpectValidationMessage(std::string fragment) {
  expected_fragments_.push_back(std::move(fragment));
}

void PresenterWindowTest::CheckValidationMessages() {
  CheckMessengerMessages(*log_, expected_fragments_, checked_messages_);
}

bool PresenterWindowTest::Refresh(uint32_t width, uint32_t height,
                                  const std::vector<uint32_t>& picture) {
  return presenter_->RefreshGuestOutput(
      width, height, width, height, [&](Presenter::GuestOutputRefreshContext& context) {
        return picture_writer_->Write(
            static_cast<VulkanPresenter::VulkanGuestOutputRefreshContext&>(context), width, height,
            picture.data());
      });
}

bool PresenterWindowTest::WaitForPresentAfter(uint64_t present_count) {
  // The comparison is strict, so the caller must take the count before the action whose present it
  // waits for.
  return PumpUntil([&] { return presenter_->present_count() > present_count; });
}

bool PresenterWindowTest::PaintNow() {
  // Read before painting: a present finished inside PaintFromUIThread would otherwise be counted
  // already, and the wait would time out.
  uint64_t presents = presenter_->present_count();
  presenter_->PaintFromUIThread(true);
  return WaitForPresentAfter(presents);
}

void PresenterWindowTest::Pump(int ms) {
  ui::test::Pump(context_, ms);
}

std::string PresenterWindowTest::window_id() const {
  return ui::test::XWindowId(window().sdl_window());
}

bool PresenterWindowTest::ReadWindowPixels(std::vector<uint32_t>& pixels_out, uint32_t& width_out,
                                           uint32_t& height_out) {
  std::string id = window_id();
  if (id.empty()) {
    return false;
  }
  // Each read opens and closes a connection of its own, separate from SDL's.
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    return false;
  }
  ::Window x_window = std::strtoul(id.c_str(), nullptr, 10);
  XWindowAttributes attributes;
  bool read = false;
  if (XGetWindowAttributes(display, x_window, &attributes)) {
    XImage* image = XGetImage(display, x_window, 0, 0, uint32_t(attributes.width),
                              uint32_t(attributes.height), AllPlanes, ZPixmap);
    if (image) {
      width_out = uint32_t(attributes.width);
      height_out = uint32_t(attributes.height);
      pixels_out.resize(size_t(width_out) * height_out);
      for (uint32_t y = 0; y < height_out; ++y) {
        for (uint32_t x = 0; x < width_out; ++x) {
          // XGetPixel hides the image's byte order and pixel size. The mask clears bits above the
          // 24 colour bits, so values compare directly with RgbaToX.
          pixels_out[size_t(y) * width_out + x] =
              uint32_t(XGetPixel(image, int(x), int(y))) & 0xFFFFFF;
        }
      }
      XDestroyImage(image);
      read = true;
    }
  }
  XCloseDisplay(display);
  return read;
}

}  // namespace qov::ui::vulkan::testing
