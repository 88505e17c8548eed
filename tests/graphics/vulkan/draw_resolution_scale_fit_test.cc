// The draw resolution scale a device can hold: the steps down from the scale asked against the
// device's largest buffer, and the Vulkan graphics system's set-up on lavapipe (whose largest
// buffer is 4 GiB - 1), which lowers the game layer's 3 x 3 to 2 x 2 with one warning.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "fake_app_context.h"
#include "graphics/pipeline/texture/cache.h"
#include "graphics/vulkan/draw_resolution_scale_fit.h"
#include "graphics/vulkan/vulkan_graphics_system.h"
#include "kernel_harness.h"
#include "vulkan/support/vulkan_test_fixture.h"

namespace qov::graphics::vulkan {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(DrawResolutionScaleFitTest, StepsDownToTheLargestScaleTheDeviceHolds) {
  struct Case {
    DrawResolutionScale asked;
    VkDeviceSize max_buffer_size;
    DrawResolutionScale used;
  };
  const Case cases[] = {
      // lavapipe: 3 x 3 needs 4,608 MiB.
      {{3, 3}, 0xFFFFFFFF, {2, 2}},
      {{3, 3}, 4608 * kMiB, {3, 3}},
      {{3, 3}, 4608 * kMiB - 1, {2, 2}},
      {{3, 3}, 2048 * kMiB - 1, {2, 1}},
      {{3, 3}, 1024 * kMiB - 1, {1, 1}},
      {{3, 3}, 1, {1, 1}},
      // No limit reported: the scale asked stands.
      {{7, 7}, 0, {7, 7}},
      {{7, 7}, 0xFFFFFFFF, {2, 2}},
      {{7, 7}, 4608 * kMiB, {3, 3}},
      {{7, 7}, ~VkDeviceSize{0}, {7, 7}},
      {{2, 2}, 2048 * kMiB - 1, {2, 1}},
      // A step never grows an axis: 1 x 3 does not become 2 x 1.
      {{1, 3}, 1024 * kMiB, {1, 1}},
      {{3, 1}, 1024 * kMiB, {2, 1}},
      {{3, 2}, 2048 * kMiB, {2, 2}},
      // 1 x 1 has no scaled buffer at all.
      {{1, 1}, 1, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.asked.x << "x" << c.asked.y << " on " << c.max_buffer_size);
    const DrawResolutionScale used = FitDrawResolutionScale(c.asked, c.max_buffer_size);
    EXPECT_EQ(used.x, c.used.x);
    EXPECT_EQ(used.y, c.used.y);
    EXPECT_TRUE(DeviceHoldsDrawResolutionScale(used, c.max_buffer_size));
  }
  EXPECT_EQ(ScaledResolveBufferSizeForScale({7, 7}), 49 * 512 * kMiB);
  EXPECT_EQ(ScaledResolveBufferSizeForScale({1, 1}), 0u);
}

// The graphics system in a real runtime on lavapipe, with the resolution_scale setting given.
class DrawResolutionScaleSetupTest : public qov::test::KernelHarness,
                                     public testing::WithParamInterface<int32_t> {
 protected:
  void PrepareSetup(RuntimeSetup& setup) override {
    ui::vulkan::testing::PrepareLavapipeEnvironment();
    saved_scale_ = cvars::resolution_scale;
    cvars::resolution_scale = GetParam();
    context_ = std::make_unique<ui::test::FakeAppContext>();
    runtime()->set_app_context(context_.get());
    setup.tool_mode = false;
    auto graphics = std::make_unique<VulkanGraphicsSystem>();
    graphics_ = graphics.get();
    setup.graphics_system = std::move(graphics);
  }
  void TearDown() override {
    KernelHarness::TearDown();
    cvars::resolution_scale = saved_scale_;
  }

  std::unique_ptr<ui::test::FakeAppContext> context_;
  VulkanGraphicsSystem* graphics_ = nullptr;
  int32_t saved_scale_ = 1;
};

TEST_P(DrawResolutionScaleSetupTest, LowersWhatLavapipeCannotHoldWithOneWarning) {
  ASSERT_NE(graphics_->provider(), nullptr);
  const DrawResolutionScale used = graphics_->draw_resolution_scale();
  const size_t warnings = log().Count("scaled resolve buffer, beyond the device's largest buffer");
  if (GetParam() == 3) {
    EXPECT_EQ(used, (DrawResolutionScale{2, 2}));
    EXPECT_EQ(warnings, 1u);
    EXPECT_EQ(log().Count("[warning] [gpu] The draw resolution scale 3x3 needs a 4608 MB scaled "
                          "resolve buffer, beyond the device's largest buffer of 4095 MB: using "
                          "2x2"),
              1u);
  } else {
    EXPECT_EQ(used, (DrawResolutionScale{uint32_t(GetParam()), uint32_t(GetParam())}));
    EXPECT_EQ(warnings, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, DrawResolutionScaleSetupTest, testing::Values(1, 2, 3));

}  // namespace
}  // namespace qov::graphics::vulkan
