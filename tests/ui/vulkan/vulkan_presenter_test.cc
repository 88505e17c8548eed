// The Vulkan presenter without a window (guest output images, refresh, capture, the swap-chain
// choices) on lavapipe under the validation layer.

#include "ui/vulkan/vulkan_presenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "support/device_function_hook.h"
#include "support/presenter_window_test.h"
#include "support/vulkan_test_fixture.h"
#include "ui/vulkan/guest_output_picture_writer.h"
#include "ui/vulkan/ui_samplers.h"

namespace qov::ui::vulkan::testing {
namespace {

// Gives each test a presenter that has no window, together with the samplers it uses and a writer
// that puts a picture into the guest output image. Tests publish pictures through `Refresh` and
// look at the result through a capture or the state of the image slots.
class VulkanPresenterTest : public VulkanTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base only leaves the base's own function, so it has to be checked
    // here; otherwise the set-up would go on with a device that may not exist.
    ASSERT_NO_FATAL_FAILURE(VulkanTest::SetUp());
    samplers_ = UISamplers::Create(device());
    ASSERT_NE(samplers_, nullptr);
    presenter_ = std::make_unique<VulkanPresenter>(nullptr, device(), *samplers_);
    ASSERT_TRUE(presenter_->InitializeSurfaceIndependent());
    writer_ = GuestOutputPictureWriter::Create(device());
    ASSERT_NE(writer_, nullptr);
  }
  // Releases in the reverse order of creation: the presenter was given the samplers by reference,
  // and all three objects were made from the device, so the base comes last.
  void TearDown() override {
    writer_.reset();
    presenter_.reset();
    samplers_.reset();
    VulkanTest::TearDown();
  }

  // A refresh of a width x height front buffer with `picture`; counts the refresher's calls.
  bool Refresh(uint32_t width, uint32_t height, const std::vector<uint32_t>& picture) {
    // Returns what the presenter reports, which is false both when it refuses the size and when
    // the writer fails. `refresher_calls_` tells these apart, because it moves only when the
    // presenter got as far as calling the refresher.
    return presenter_->RefreshGuestOutput(
        width, height, width, height, [&](Presenter::GuestOutputRefreshContext& context) {
          ++refresher_calls_;
          return writer_->Write(
              static_cast<VulkanPresenter::VulkanGuestOutputRefreshContext&>(context), width,
              height, picture.data());
        });
  }

  std::unique_ptr<UISamplers> samplers_;
  std::unique_ptr<VulkanPresenter> presenter_;
  std::unique_ptr<GuestOutputPictureWriter> writer_;
  int refresher_calls_ = 0;
};

TEST_F(VulkanPresenterTest, CapturesTheNewestOutputAsRgba8) {
  RawImage image;
  EXPECT_FALSE(presenter_->CaptureGuestOutput(image)) << "nothing refreshed yet";
  EXPECT_TRUE(image.data.empty());

  std::vector<uint32_t> picture = MakeExactPicture(1280, 720);
  ASSERT_TRUE(Refresh(1280, 720, picture));
  ASSERT_TRUE(presenter_->CaptureGuestOutput(image));
  EXPECT_EQ(image.width, 1280u);
  EXPECT_EQ(image.height, 720u);
  EXPECT_EQ(image.stride, 1280u * 4);
  // 1280 * 720 texels of 4 bytes, with no padding between rows.
  ASSERT_EQ(image.data.size(), 3686400u);
  size_t opaque = 0;
  // Alpha is the fourth byte of each texel, so the walk begins at index 3 and goes in steps of 4.
  for (size_t i = 3; i < image.data.size(); i += 4) {
    opaque += image.data[i] == 255;
  }
  EXPECT_EQ(opaque, 1280u * 720);
  // The exact levels survive the 10-bit image and the conversion back to 8 bits.
  EXPECT_EQ(std::memcmp(image.data.data(), picture.data(), image.data.size()), 0);

  // The newest of several refreshes is captured.
  std::vector<uint32_t> second(size_t(64) * 32, 0xFF00AA55u);
  ASSERT_TRUE(Refresh(64, 32, second));
  ASSERT_TRUE(presenter_->CaptureGuestOutput(image));
  EXPECT_EQ(image.width, 64u);
  EXPECT_EQ(std::memcmp(image.data.data(), second.data(), image.data.size()), 0);
}

TEST(VulkanPresenterConversion, TenBitChannelsRoundToEightBits) {
  struct Case {
    uint32_t ten_bit;
    uint8_t eight_bit;
  };
  // The expected value is v * 255 / 1023 rounded to nearest. 511 gives 127.4 and so 127, 512 gives
  // 127.6 and so 128, and 1022 gives 254.7 and so 255. Dropping the two low bits would turn 512
  // into 128 as well, but 1 to 0 and 1022 to 255 only agree by chance, so the middle pair is not
  // the only one that matters.
  const Case kCases[] = {{0, 0}, {1, 0}, {511, 127}, {512, 128}, {1022, 255}, {1023, 255}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ten_bit);
    // Red, green and blue in their bit fields, and the two alpha bits that the capture ignores.
    const uint32_t pixels[4] = {c.ten_bit, c.ten_bit << 10, c.ten_bit << 20,
                                0xC0000000u | c.ten_bit};
    uint8_t rgba[16];
    VulkanPresenter::ConvertGuestOutputPixels(pixels, 4, rgba);
    // One row of four texels: the value in red, in green, in blue, and in red again with both
    // alpha bits set. Alpha comes out as 255 in all four, whether those bits were set or not.
    const uint8_t expected[16] = {c.eight_bit, 0,   0,           255, 0, c.eight_bit, 0, 255, 0, 0,
                                  c.eight_bit, 255, c.eight_bit, 0,   0, 255};
    EXPECT_EQ(std::memcmp(rgba, expected, 16), 0);
  }
}

TEST_F(VulkanPresenterTest, RefusesAFrontBufferAboveTheDeviceLimits) {
  const VulkanDevice::Properties& limits = device().properties();
  // The output image is sampled and also rendered to, so the smaller of the image limit and the
  // framebuffer limit counts.
  const uint32_t max_width = std::min(limits.maxImageDimension2D, limits.maxFramebufferWidth);
  const uint32_t max_height = std::min(limits.maxImageDimension2D, limits.maxFramebufferHeight);
  // Far too few texels for the sizes asked for, which does no harm because a refused refresh must
  // not call the refresher that would read them.
  std::vector<uint32_t> picture(16, 0xFFFFFFFFu);
  EXPECT_FALSE(Refresh(max_width + 1, 4, picture));
  EXPECT_FALSE(Refresh(4, max_height + 1, picture));
  EXPECT_EQ(refresher_calls_, 0);
  RawImage image;
  EXPECT_FALSE(presenter_->CaptureGuestOutput(image)) << "nothing was published";
  for (size_t slot = 0; slot < VulkanPresenter::kGuestOutputImageCount; ++slot) {
    // `UINT64_MAX` is the version of a slot that holds no image, so the refusal has to come before
    // an image is created.
    EXPECT_EQ(presenter_->guest_output_image_version(slot), UINT64_MAX);
  }
}

TEST_F(VulkanPresenterTest, ASizeChangeReplacesOnlyTheSlotBeingWritten) {
  // Refreshes with a consumer in between, so that the producer goes round all three slots.
  std::vector<uint32_t> large(size_t(256) * 128, 0xFF0000FFu);
  RawImage image;
  // The capture takes each output before the next refresh, which moves the producer on to another
  // slot. Four rounds fill all three slots and come back to one that already has an image of the
  // right size.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(Refresh(256, 128, large));
    ASSERT_TRUE(presenter_->CaptureGuestOutput(image));
  }
  std::vector<std::pair<uint32_t, uint32_t>> sizes_before;
  std::vector<uint64_t> versions_before;
  for (size_t slot = 0; slot < VulkanPresenter::kGuestOutputImageCount; ++slot) {
    sizes_before.push_back(presenter_->guest_output_image_size(slot));
    versions_before.push_back(presenter_->guest_output_image_version(slot));
    EXPECT_EQ(sizes_before.back(), std::make_pair(256u, 128u));
  }
  // Three different versions show that each slot has its own image object.
  EXPECT_EQ(std::set<uint64_t>(versions_before.begin(), versions_before.end()).size(), 3u);

  std::vector<uint32_t> small(size_t(64) * 32, 0xFF00FF00u);
  ASSERT_TRUE(Refresh(64, 32, small));
  size_t changed = 0;
  for (size_t slot = 0; slot < VulkanPresenter::kGuestOutputImageCount; ++slot) {
    // Only the slot written by the last refresh may change. The others could still be in use by a
    // consumer, so they keep both their size and their version.
    if (presenter_->guest_output_image_size(slot) != sizes_before[slot]) {
      ++changed;
      EXPECT_EQ(presenter_->guest_output_image_size(slot), std::make_pair(64u, 32u));
      EXPECT_EQ(presenter_->guest_output_image_version(slot), 3u) << "a new image object";
    } else {
      EXPECT_EQ(presenter_->guest_output_image_version(slot), versions_before[slot]);
    }
  }
  EXPECT_EQ(changed, 1u);
}

TEST_F(VulkanPresenterTest, ARefresherThatFailsStillGetsItsFence) {
  int fenced_submissions = 0;
  DeviceFunctionHook<&VulkanDevice::Functions::vkQueueSubmit> hook(
      device(), [&](VkQueue queue, uint32_t count, const VkSubmitInfo* submits, VkFence fence) {
        // The presenter's own: a fence after no batches (the picture writer submits too).
        fenced_submissions += fence != VK_NULL_HANDLE && count == 0;
        return decltype(hook)::Original()(queue, count, submits, fence);
      });
  // Starts as true, so that false can only have come from the refresher having run.
  bool image_written_seen = true;
  EXPECT_FALSE(presenter_->RefreshGuestOutput(
      32, 32, 32, 32, [&](Presenter::GuestOutputRefreshContext& context) {
        image_written_seen =
            static_cast<VulkanPresenter::VulkanGuestOutputRefreshContext&>(context).image_written();
        return false;
      }));
  EXPECT_FALSE(image_written_seen) << "a new image holds no content";
  // The fence has to be submitted although the refresher failed, because the next use of the slot
  // waits for it.
  EXPECT_EQ(fenced_submissions, 1);
  RawImage image;
  EXPECT_FALSE(presenter_->CaptureGuestOutput(image)) << "a failed refresh publishes nothing";
  // The slot's wait on that fence completes: a size change of the same slot goes through.
  std::vector<uint32_t> picture(size_t(16) * 16, 0xFFFFFFFFu);
  // Three refreshes without a consumer in between, each adding one fenced submission to the one
  // from the failed refresh: 1 + 3 = 4.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Refresh(16, 16, picture));
  }
  EXPECT_EQ(fenced_submissions, 4);
}

TEST(VulkanPresenterChoice, SurfaceFormat) {
  constexpr VkColorSpaceKHR kSrgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  constexpr VkColorSpaceKHR kLinear = VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT;
  struct Case {
    const char* name;
    std::vector<VkSurfaceFormatKHR> offered;
    VkSurfaceFormatKHR expected;
  };
  // The rows fix an order of preference. An 8-bit UNORM format in the sRGB space comes first, then
  // one in another space with B8G8R8A8 ahead of R8G8B8A8, then any other format in the sRGB space,
  // and at last the first entry. An empty list, or a single undefined entry, gives B8G8R8A8 UNORM
  // in sRGB.
  const Case kCases[] = {
      {"nothing offered", {}, {VK_FORMAT_B8G8R8A8_UNORM, kSrgb}},
      {"one undefined entry", {{VK_FORMAT_UNDEFINED, kSrgb}}, {VK_FORMAT_B8G8R8A8_UNORM, kSrgb}},
      {"only B8G8R8A8_SRGB", {{VK_FORMAT_B8G8R8A8_SRGB, kSrgb}}, {VK_FORMAT_B8G8R8A8_SRGB, kSrgb}},
      {"what lavapipe offers under Xvfb",
       {{VK_FORMAT_B8G8R8A8_SRGB, kSrgb}, {VK_FORMAT_B8G8R8A8_UNORM, kSrgb}},
       {VK_FORMAT_B8G8R8A8_UNORM, kSrgb}},
      {"B8G8R8A8 in another space is replaced by a later sRGB entry",
       {{VK_FORMAT_B8G8R8A8_UNORM, kLinear}, {VK_FORMAT_B8G8R8A8_UNORM, kSrgb}},
       {VK_FORMAT_B8G8R8A8_UNORM, kSrgb}},
      {"sRGB R8G8B8A8 before B8G8R8A8 in another space",
       {{VK_FORMAT_B8G8R8A8_UNORM, kLinear}, {VK_FORMAT_R8G8B8A8_UNORM, kSrgb}},
       {VK_FORMAT_R8G8B8A8_UNORM, kSrgb}},
      {"both in another space: B8G8R8A8",
       {{VK_FORMAT_R8G8B8A8_UNORM, kLinear}, {VK_FORMAT_B8G8R8A8_UNORM, kLinear}},
       {VK_FORMAT_B8G8R8A8_UNORM, kLinear}},
      {"R8G8B8A8 alone in another space",
       {{VK_FORMAT_A2B10G10R10_UNORM_PACK32, kSrgb}, {VK_FORMAT_R8G8B8A8_UNORM, kLinear}},
       {VK_FORMAT_R8G8B8A8_UNORM, kLinear}},
      {"another format in sRGB",
       {{VK_FORMAT_R16G16B16A16_SFLOAT, kLinear}, {VK_FORMAT_A2B10G10R10_UNORM_PACK32, kSrgb}},
       {VK_FORMAT_A2B10G10R10_UNORM_PACK32, kSrgb}},
      {"nothing in sRGB: the first entry",
       {{VK_FORMAT_R16G16B16A16_SFLOAT, kLinear}, {VK_FORMAT_A2B10G10R10_UNORM_PACK32, kLinear}},
       {VK_FORMAT_R16G16B16A16_SFLOAT, kLinear}},
  };
  for (const Case& c : kCases) {
    VkSurfaceFormatKHR chosen =
        VulkanPresenter::ChooseSurfaceFormat(c.offered.data(), uint32_t(c.offered.size()));
    EXPECT_EQ(chosen.format, c.expected.format) << c.name;
    EXPECT_EQ(chosen.colorSpace, c.expected.colorSpace) << c.name;
  }
}

TEST(VulkanPresenterChoice, SurfaceTypesNeedBothSurfaceExtensions) {
  VulkanInstance::Extensions extensions;
  EXPECT_EQ(VulkanPresenter::SurfaceTypeMaskForInstance(extensions), 0u);
  extensions.khr_surface = true;
  EXPECT_EQ(VulkanPresenter::SurfaceTypeMaskForInstance(extensions), 0u);
  extensions.khr_xlib_surface = true;
  EXPECT_EQ(VulkanPresenter::SurfaceTypeMaskForInstance(extensions), 4u);
  // The other half of the condition: the Xlib extension is still set here, and without the general
  // surface extension it counts for nothing.
  extensions.khr_surface = false;
  EXPECT_EQ(VulkanPresenter::SurfaceTypeMaskForInstance(extensions), 0u);
}

TEST_F(VulkanPresenterTest, PaintsToWindowHandleSurfacesOnASwapchainDevice) {
  EXPECT_EQ(presenter_->GetSupportedSurfaceTypes(), Surface::kTypeFlagWindowHandle);
}

}  // namespace
}  // namespace qov::ui::vulkan::testing
