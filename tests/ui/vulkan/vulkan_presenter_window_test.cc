// The Vulkan presenter painting a real SDL window on the X server: what the window shows, the
// letterbox, reconnection on resize, a zero-size surface, an outdated swap chain and the present
// modes, on lavapipe under the validation layer.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <SDL2/SDL.h>

#include "core/cvar.h"
#include "support/device_function_hook.h"
#include "support/presenter_window_test.h"
#include "ui/window_test_helpers.h"

QOV_DECLARE_BOOL(present_render_pass_clear);
QOV_DECLARE_BOOL(vulkan_allow_present_mode_immediate);
QOV_DECLARE_BOOL(vulkan_allow_present_mode_mailbox);
QOV_DECLARE_BOOL(vulkan_allow_present_mode_fifo_relaxed);

namespace qov::ui::vulkan::testing {
namespace {

constexpr uint32_t kBlack = 0x000000;

// The present-mode and clear settings as a test sets them, restored afterwards.
struct PresenterSettingsGuard {
  bool clear = cvars::present_render_pass_clear;
  bool immediate = cvars::vulkan_allow_present_mode_immediate;
  bool mailbox = cvars::vulkan_allow_present_mode_mailbox;
  bool fifo_relaxed = cvars::vulkan_allow_present_mode_fifo_relaxed;
  ~PresenterSettingsGuard() {
    cvars::present_render_pass_clear = clear;
    cvars::vulkan_allow_present_mode_immediate = immediate;
    cvars::vulkan_allow_present_mode_mailbox = mailbox;
    cvars::vulkan_allow_present_mode_fifo_relaxed = fifo_relaxed;
  }
};

// Counts the pixels of `pixels` (width wide) inside the rectangle that differ from `color`.
size_t CountOther(const std::vector<uint32_t>& pixels, uint32_t width, uint32_t x0, uint32_t y0,
                  uint32_t w, uint32_t h, uint32_t color) {
  // The rectangle has to lie inside the picture, since the indices are not checked. Callers
  // compare the window's size first, and `&&` keeps this from running on pixels of another size.
  size_t other = 0;
  for (uint32_t y = y0; y < y0 + h; ++y) {
    for (uint32_t x = x0; x < x0 + w; ++x) {
      other += pixels[size_t(y) * width + x] != color;
    }
  }
  return other;
}

using VulkanPresenterWindowTest = PresenterWindowTest;

TEST_F(VulkanPresenterWindowTest, ShowsTheGuestPictureExactlyInAWindowOfItsSize) {
  EXPECT_EQ(presenter().swapchain_choice().extent.width, 1280u);
  EXPECT_EQ(presenter().swapchain_choice().extent.height, 720u);
  EXPECT_EQ(presenter().swapchain_choice().format.format, VK_FORMAT_B8G8R8A8_UNORM);
  // 44 is the numeric value of `VK_FORMAT_B8G8R8A8_UNORM`, the format checked above.
  EXPECT_TRUE(log().Has("VulkanPresenter: Created 1280x720 swapchain with format 44"));

  std::vector<uint32_t> picture = MakeExactPicture(1280, 720);
  // Read before the refresh, so that a present caused by it cannot slip by before the waiting
  // starts. The other tests keep to the same order.
  uint64_t presents = presenter().present_count();
  ASSERT_TRUE(Refresh(1280, 720, picture));
  ASSERT_TRUE(WaitForPresentAfter(presents));
  std::vector<uint32_t> expected(picture.size());
  for (size_t i = 0; i < picture.size(); ++i) {
    // The window's pixels come back in X's channel order, so the picture is converted once here
    // and then compared as a whole.
    expected[i] = RgbaToX(picture[i]);
  }
  std::vector<uint32_t> shown;
  // A finished present does not mean that the X server already shows the picture, so the window is
  // read until it matches or the wait gives up.
  bool equal = WaitForWindowPixels(
      [&](const std::vector<uint32_t>& pixels, uint32_t width, uint32_t height) {
        return width == 1280 && height == 720 && pixels == expected;
      },
      shown);
  // Runs only after a mismatch and names the first wrong pixel instead of reporting up to 921600
  // of them. The check of the size keeps the index inside both pictures.
  if (!equal && shown.size() == expected.size()) {
    for (size_t i = 0; i < shown.size(); ++i) {
      if (shown[i] != expected[i]) {
        ADD_FAILURE() << "first differing pixel at (" << i % 1280 << ", " << i / 1280
                      << "): " << std::hex << shown[i] << " instead of " << expected[i];
        break;
      }
    }
  }
  EXPECT_TRUE(equal);
}

class VulkanPresenterLetterboxTest : public PresenterWindowTest {
 protected:
  VulkanPresenterLetterboxTest() : PresenterWindowTest(1600, 1200) {}
};

TEST_F(VulkanPresenterLetterboxTest, PutsA720pPictureBetweenBlackBarsIn1600x1200) {
  const uint32_t color = 0xFFAA55FFu;  // red 255, green 85, blue 170
  // One flat colour, because scaling a picture with detail would blend neighbouring texels and
  // leave no exact values to compare.
  std::vector<uint32_t> picture(size_t(1280) * 720, color);
  uint64_t presents = presenter().present_count();
  ASSERT_TRUE(Refresh(1280, 720, picture));
  ASSERT_TRUE(WaitForPresentAfter(presents));
  // 1600x900 at (0, 150), bars of 150 rows above and below.
  std::vector<uint32_t> shown;
  // The picture is scaled by the smaller of 1600 / 1280 = 1.25 and 1200 / 720 = 1.67, so it
  // becomes 1600 by 900. The 300 rows left over are split evenly, and the lower bar begins at 150
  // + 900 = 1050.
  EXPECT_TRUE(WaitForWindowPixels(
      [&](const std::vector<uint32_t>& pixels, uint32_t width, uint32_t height) {
        return width == 1600 && height == 1200 &&
               !CountOther(pixels, width, 0, 0, 1600, 150, kBlack) &&
               !CountOther(pixels, width, 0, 150, 1600, 900, RgbaToX(color)) &&
               !CountOther(pixels, width, 0, 1050, 1600, 150, kBlack);
      },
      shown));
}

// Without the render pass clearing at load, only the bars around the picture are cleared.
class VulkanPresenterPillarboxTest : public PresenterWindowTest {
 protected:
  // `settings_` is initialised before this body runs, so it has saved the old value by the time
  // the setting is changed.
  VulkanPresenterPillarboxTest() : PresenterWindowTest(1600, 720) {
    cvars::present_render_pass_clear = false;
  }
  PresenterSettingsGuard settings_;
};

TEST_F(VulkanPresenterPillarboxTest, ClearsOnlyTheSideBarsWithoutARenderPassClear) {
  // Collects the rectangles of each clear recorded inside a render pass, while the hook still
  // passes the call on so that the window really shows the bars.
  std::vector<VkClearRect> cleared;
  DeviceFunctionHook<&VulkanDevice::Functions::vkCmdClearAttachments> hook(
      device(),
      [&](VkCommandBuffer command_buffer, uint32_t attachment_count,
          const VkClearAttachment* attachments, uint32_t rect_count, const VkClearRect* rects) {
        cleared.insert(cleared.end(), rects, rects + rect_count);
        decltype(hook)::Original()(command_buffer, attachment_count, attachments, rect_count,
                                   rects);
      });
  const uint32_t color = 0xFF55AAFFu;
  std::vector<uint32_t> picture(size_t(1280) * 720, color);
  uint64_t presents = presenter().present_count();
  ASSERT_TRUE(Refresh(1280, 720, picture));
  ASSERT_TRUE(WaitForPresentAfter(presents));
  // Checked fatally, because the loop below reads two entries. A third rectangle would mean that
  // more than the bars was cleared.
  ASSERT_EQ(cleared.size(), 2u);
  struct Bar {
    int32_t x;
    uint32_t width;
  };
  // At a height of 720 the picture keeps its size, which leaves (1600 - 1280) / 2 = 160 columns on
  // either side. The right bar begins at 160 + 1280 = 1440.
  const Bar kBars[2] = {{0, 160}, {1440, 160}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(cleared[i].rect.offset.x, kBars[i].x);
    EXPECT_EQ(cleared[i].rect.offset.y, 0);
    EXPECT_EQ(cleared[i].rect.extent.width, kBars[i].width);
    EXPECT_EQ(cleared[i].rect.extent.height, 720u);
    EXPECT_EQ(cleared[i].baseArrayLayer, 0u);
    EXPECT_EQ(cleared[i].layerCount, 1u);
  }
  std::vector<uint32_t> shown;
  EXPECT_TRUE(WaitForWindowPixels(
      [&](const std::vector<uint32_t>& pixels, uint32_t width, uint32_t height) {
        return width == 1600 && height == 720 &&
               !CountOther(pixels, width, 0, 0, 160, 720, kBlack) &&
               !CountOther(pixels, width, 160, 0, 1280, 720, RgbaToX(color)) &&
               !CountOther(pixels, width, 1440, 0, 160, 720, kBlack);
      },
      shown));

  // With nothing to show (a refresh without a front buffer), every paint clears the whole
  // image.
  cleared.clear();
  Refresh(0, 0, picture);
  ASSERT_TRUE(PaintNow());
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(cleared.empty());
  for (const VkClearRect& rect : cleared) {
    EXPECT_EQ(rect.rect.offset.x, 0);
    EXPECT_EQ(rect.rect.extent.width, 1600u);
    EXPECT_EQ(rect.rect.extent.height, 720u);
  }
}

TEST_F(VulkanPresenterWindowTest, ReconnectsWithTheOldSwapchainHandedOverOnResize) {
  std::vector<VkSwapchainKHR> old_swapchains;
  DeviceFunctionHook<&VulkanDevice::Functions::vkCreateSwapchainKHR> hook(
      device(), [&](VkDevice vk_device, const VkSwapchainCreateInfoKHR* info,
                    const VkAllocationCallbacks* allocator, VkSwapchainKHR* swapchain) {
        // Noted before the original call, in the order of creation, so the front entry belongs to
        // the first swap chain made after the resize.
        old_swapchains.push_back(info->oldSwapchain);
        return decltype(hook)::Original()(vk_device, info, allocator, swapchain);
      });
  VkSwapchainKHR before = presenter().swapchain();
  ASSERT_NE(before, VK_NULL_HANDLE);
  ui::test::RunCommand("xdotool windowsize --sync " + window_id() + " 960 540");
  // The command returns once the X server has resized the window, but the presenter learns of it
  // only when the window's events are pumped.
  ASSERT_TRUE(PumpUntil([&] { return presenter().swapchain_choice().extent.width == 960; }));
  EXPECT_EQ(presenter().swapchain_choice().extent.height, 540u);
  ASSERT_FALSE(old_swapchains.empty());
  // A surface can have only one swap chain that is not retired, so the new one must be created
  // with the old one named in `oldSwapchain`. Only the first creation is compared, since a resize
  // may lead to more than one.
  EXPECT_EQ(old_swapchains.front(), before);
  EXPECT_TRUE(log().Has("VulkanPresenter: Created 960x540 swapchain"));
  std::vector<uint32_t> picture = MakeExactPicture(960, 540);
  uint64_t presents = presenter().present_count();
  ASSERT_TRUE(Refresh(960, 540, picture));
  EXPECT_TRUE(WaitForPresentAfter(presents));
}

// The window's surface with a size that the test chooses: bare Xvfb has no window manager to
// minimise a window, and X11 keeps a minimised window's size.
class SizedSurface final : public WindowHandleSurface {
 public:
  explicit SizedSurface(const WindowHandleSurface& surface) : surface_(surface) {}
  bool GetSize(uint32_t& width_out, uint32_t& height_out) const override {
    // Reports success with a size of 0 by 0, which is a different answer from failing to get a
    // size.
    if (zero_size) {
      width_out = 0;
      height_out = 0;
      return true;
    }
    return surface_.GetSize(width_out, height_out);
  }
  bool GetXlibWindow(XlibWindow& window_out) const override {
    return surface_.GetXlibWindow(window_out);
  }
  // Set from the start, so that the presenter's first connection already meets a surface without a
  // size.
  bool zero_size = true;

 private:
  const WindowHandleSurface& surface_;
};

TEST_F(VulkanPresenterWindowTest, PaintsNowhereWhileTheSurfaceHasNoSize) {
  auto* window_surface = dynamic_cast<WindowHandleSurface*>(window().presenter_surface());
  ASSERT_NE(window_surface, nullptr);
  SizedSurface sized(*window_surface);
  presenter().SetWindowSurfaceFromUIThread(&window(), &sized);
  EXPECT_EQ(presenter().swapchain(), VK_NULL_HANDLE);
  EXPECT_NE(presenter().surface_link_state(), Presenter::SurfaceLinkState::kLinkReady);
  EXPECT_EQ(presenter().paint_duty(), Presenter::PaintDuty::kPaintNowhere);
  uint64_t presents = presenter().present_count();
  std::vector<uint32_t> picture(size_t(64) * 64, 0xFFFFFFFFu);
  // The guest output does not depend on the surface, so a refresh still succeeds while there is
  // nowhere to paint it.
  ASSERT_TRUE(Refresh(64, 64, picture));
  // Even a paint that is asked for directly must not present, and the pumping afterwards gives a
  // delayed one the time to show up.
  presenter().PaintFromUIThread(true);
  Pump(200);
  EXPECT_EQ(presenter().present_count(), presents);

  sized.zero_size = false;
  // Nothing tells the presenter that the size has changed, so the test reports the resize itself,
  // and the link has to be ready as soon as the call returns.
  presenter().OnSurfaceResizeFromUIThread();
  EXPECT_EQ(presenter().surface_link_state(), Presenter::SurfaceLinkState::kLinkReady);
  EXPECT_NE(presenter().swapchain(), VK_NULL_HANDLE);
  EXPECT_TRUE(PaintNow());
  // The window's own surface again, before `sized` goes.
  presenter().SetWindowSurfaceFromUIThread(&window(), window_surface);
}

// Minimised by a window manager, the window keeps its size on X11: the old surface still
// reported it, and the presenter kept presenting into the icon at full rate.
TEST_F(VulkanPresenterWindowTest, AMinimisedWindowIsNotPaintedAndPaintsAgainOnRestore) {
  // Minimising needs a window manager to act on the request. It lasts for this test only.
  ui::test::ScopedWindowManager window_manager;
  ASSERT_TRUE(window_manager.ready()) << "openbox did not come up";
  SDL_Window* sdl_window = window().sdl_window();
  std::vector<uint32_t> picture = MakeExactPicture(1280, 720);
  ASSERT_TRUE(Refresh(1280, 720, picture));
  ASSERT_TRUE(PaintNow());
  SDL_MinimizeWindow(sdl_window);
  // The request is carried out by another process, so the flag appears only after some events have
  // been handled.
  ASSERT_TRUE(PumpUntil([&] { return (SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_MINIMIZED); }))
      << "the window manager did not minimise the window";
  Pump(100);
  EXPECT_EQ(presenter().paint_duty(), Presenter::PaintDuty::kPaintNowhere);
  const uint64_t presents = presenter().present_count();
  // Both ways to a present are tried ten times over, a new guest picture and a direct paint, and
  // the count must not move.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(Refresh(1280, 720, picture));
    presenter().PaintFromUIThread(true);
    Pump(20);
  }
  EXPECT_EQ(presenter().present_count(), presents);

  SDL_RestoreWindow(sdl_window);
  ASSERT_TRUE(PumpUntil([&] { return !(SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_MINIMIZED); }));
  // The flag changes as soon as SDL sees the event, while the presenter may connect again later,
  // so the link is waited for separately.
  ASSERT_TRUE(PumpUntil(
      [&] { return presenter().surface_link_state() == Presenter::SurfaceLinkState::kLinkReady; }));
  ASSERT_TRUE(Refresh(1280, 720, picture));
  // The count stood still while the window was minimised, so the earlier value still serves as the
  // starting point.
  EXPECT_TRUE(WaitForPresentAfter(presents));
}

// A window larger than the device's largest image (lavapipe's is 16384) cannot be painted: the
// old code painted nothing and said nothing.
TEST_F(VulkanPresenterWindowTest, AWindowBeyondTheImageLimitIsNamedInOneWarning) {
  const uint32_t limit = std::min(device().properties().maxImageDimension2D,
                                  device().properties().maxFramebufferWidth);
  if (limit >= 30000) {
    GTEST_SKIP() << "the device's image limit " << limit << " is beyond what X11 can make";
  }
  // 100 pixels over the limit in both directions; a limit of 16384 gives a window of 16484 by
  // 16484.
  const std::string size = std::to_string(limit + 100);
  ui::test::RunCommand("xdotool windowsize --sync " + window_id() + " " + size + " " + size);
  const std::string warning = "VulkanPresenter: The window's " + size + "x" + size +
                              " pixels exceed the device's largest image of ";
  EXPECT_TRUE(PumpUntil([&] { return log().Has(warning); })) << warning;
  // A further paint at the same size must not repeat the warning, which the count below checks.
  presenter().PaintFromUIThread(true);
  Pump(100);
  EXPECT_EQ(log().Count(warning), 1u);
  // Back at a size within the limit the presenter has to recover by itself, connecting again and
  // presenting.
  ui::test::RunCommand("xdotool windowsize --sync " + window_id() + " 1280 720");
  ASSERT_TRUE(PumpUntil([&] { return presenter().swapchain_choice().extent.width == 1280; }));
  std::vector<uint32_t> picture = MakeExactPicture(1280, 720);
  uint64_t presents = presenter().present_count();
  ASSERT_TRUE(Refresh(1280, 720, picture));
  EXPECT_TRUE(WaitForPresentAfter(presents));
}

TEST_F(VulkanPresenterWindowTest, AnOutdatedAcquisitionSubmitsNothingAndMarksTheLinkStale) {
  int submissions = 0;
  DeviceFunctionHook<&VulkanDevice::Functions::vkQueueSubmit> submit_hook(
      device(), [&](VkQueue queue, uint32_t count, const VkSubmitInfo* submits, VkFence fence) {
        ++submissions;
        return decltype(submit_hook)::Original()(queue, count, submits, fence);
      });
  {
    // The inner scope takes this hook away after one paint, so that the paint at the end of the
    // test acquires an image normally.
    DeviceFunctionHook<&VulkanDevice::Functions::vkAcquireNextImageKHR> acquire_hook(
        device(), [](VkDevice, VkSwapchainKHR, uint64_t, VkSemaphore, VkFence, uint32_t*) {
          return VK_ERROR_OUT_OF_DATE_KHR;
        });
    presenter().PaintFromUIThread(true);
  }
  // A failed acquisition gives no image and leaves its semaphore unsignalled, so a submission
  // waiting for that semaphore would never finish.
  EXPECT_EQ(submissions, 0);
  // The link is marked stale rather than dropped at once, and the next paint is what renews it.
  EXPECT_EQ(presenter().surface_link_state(), Presenter::SurfaceLinkState::kLinkStale);
  EXPECT_TRUE(
      log().Has("VulkanPresenter: Presentation to the swapchain image has been dropped "
                "as the swapchain or the surface has become outdated"));
  // The next paint reconnects and presents, reusing the submission's command buffer.
  EXPECT_TRUE(PaintNow());
  EXPECT_EQ(presenter().surface_link_state(), Presenter::SurfaceLinkState::kLinkReady);
}

TEST_F(VulkanPresenterWindowTest, PresentModeFollowsTheSettings) {
  PresenterSettingsGuard settings;
  struct Case {
    bool immediate, mailbox, fifo_relaxed;
    VkPresentModeKHR expected;
    // Whether presents are held to the display's refresh. That is so for both FIFO modes and not
    // for immediate or mailbox. The third case also allows relaxed FIFO and expects mailbox, which
    // shows that mailbox is preferred.
    bool paced;
  };
  // lavapipe offers all four modes under Xvfb.
  const Case kCases[] = {
      {false, false, false, VK_PRESENT_MODE_FIFO_KHR, true},
      {true, false, false, VK_PRESENT_MODE_IMMEDIATE_KHR, false},
      {false, true, true, VK_PRESENT_MODE_MAILBOX_KHR, false},
      {false, false, true, VK_PRESENT_MODE_FIFO_RELAXED_KHR, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected);
    cvars::vulkan_allow_present_mode_immediate = c.immediate;
    cvars::vulkan_allow_present_mode_mailbox = c.mailbox;
    cvars::vulkan_allow_present_mode_fifo_relaxed = c.fifo_relaxed;
    // The mode is fixed when a swap chain is created, so new settings need a new connection.
    // Reporting a resize brings one about although the window's size stays the same.
    presenter().OnSurfaceResizeFromUIThread();
    ASSERT_EQ(presenter().surface_link_state(), Presenter::SurfaceLinkState::kLinkReady);
    EXPECT_EQ(presenter().swapchain_choice().present_mode, c.expected);
    EXPECT_EQ(presenter().swapchain_choice().presents_paced, c.paced);
    // Shows that the swap chain can really be presented to in this mode, beyond having been
    // created with it.
    EXPECT_TRUE(PaintNow());
  }
}

}  // namespace
}  // namespace qov::ui::vulkan::testing
