// The command processor's scratch GPU buffer as the test command processor gives it, on lavapipe
// under the validation layer: 16 MiB steps, one holder at a time, the barrier from the last use
// recorded by the released handle, and the replaced buffer destroyed only after its last use.

#include <gtest/gtest.h>

#include <utility>

#include "graphics/vulkan/support/gpu_harness.h"
#include "graphics/vulkan/support/test_command_processor.h"
#include "ui/vulkan/support/device_function_hook.h"

namespace qov::graphics::vulkan {
namespace {

using testing::GpuHarness;
using testing::TestCommandProcessor;
using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::DeviceFunctionHook;

constexpr uint64_t kMiB = uint64_t{1} << 20;

class ScratchGpuBufferTest : public GpuHarness {};

TEST_F(ScratchGpuBufferTest, AcquireGrowReleaseAndDefer) {
  OnGpuThread([&] {
    TestCommandProcessor& cp = command_processor();
    // Nothing outside a submission, nothing of size 0.
    EXPECT_FALSE(
        cp.AcquireScratchGpuBuffer(1, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT));
    ASSERT_TRUE(cp.BeginSubmission(true));
    EXPECT_FALSE(
        cp.AcquireScratchGpuBuffer(0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT));
    // 0xFFFFFFFFFFFFFFFF bytes cannot be rounded up, let alone made.
    EXPECT_FALSE(cp.AcquireScratchGpuBuffer(UINT64_MAX, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                            VK_ACCESS_TRANSFER_READ_BIT));

    VkBuffer first;
    {
      ScratchGpuBufferHandle handle = cp.AcquireScratchGpuBuffer(
          1, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT);
      ASSERT_TRUE(handle);
      first = handle.buffer();
      EXPECT_EQ(cp.scratch_buffer_size(), 16 * kMiB);
      // A fresh buffer needs no barrier.
      EXPECT_TRUE(cp.pending_buffer_barriers().empty());
      // Held: a second acquisition gets nothing.
      EXPECT_FALSE(cp.AcquireScratchGpuBuffer(1, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                              VK_ACCESS_TRANSFER_READ_BIT));
      // Moving hands the hold over without releasing it.
      ScratchGpuBufferHandle moved = std::move(handle);
      EXPECT_FALSE(handle);
      EXPECT_TRUE(cp.scratch_buffer_acquired());
      moved.SetUsage(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    }
    EXPECT_FALSE(cp.scratch_buffer_acquired());
    EXPECT_EQ(cp.scratch_buffer_last_submission(), cp.GetCurrentSubmission());
    EXPECT_EQ(cp.scratch_buffer_last_stage_mask(),
              VkPipelineStageFlags(VK_PIPELINE_STAGE_TRANSFER_BIT));
    EXPECT_EQ(cp.scratch_buffer_last_access_mask(), VkAccessFlags(VK_ACCESS_TRANSFER_READ_BIT));

    // The same buffer again: one barrier from the released use to the new one.
    {
      ScratchGpuBufferHandle handle = cp.AcquireScratchGpuBuffer(
          16 * kMiB, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT);
      ASSERT_TRUE(handle);
      EXPECT_EQ(handle.buffer(), first);
      ASSERT_EQ(cp.pending_buffer_barriers().size(), 1u);
      const VkBufferMemoryBarrier& barrier = cp.pending_buffer_barriers()[0];
      EXPECT_EQ(barrier.buffer, first);
      EXPECT_EQ(barrier.size, VK_WHOLE_SIZE);
      EXPECT_EQ(barrier.srcAccessMask, VkAccessFlags(VK_ACCESS_TRANSFER_READ_BIT));
      EXPECT_EQ(barrier.dstAccessMask, VkAccessFlags(VK_ACCESS_SHADER_WRITE_BIT));
    }
    ASSERT_TRUE(cp.HoldSubmissions());
    ASSERT_TRUE(cp.EndSubmission(false));

    // 20 MiB while the first buffer's last submission is in flight: a 32 MiB one, the first
    // destroyed only once that submission completed.
    int destroyed = 0;
    DeviceFunctionHook<&VulkanDevice::Functions::vkDestroyBuffer> hook(
        device(), [&](VkDevice vk_device, VkBuffer b, const VkAllocationCallbacks* callbacks) {
          destroyed += b == first;
          decltype(hook)::Original()(vk_device, b, callbacks);
        });
    ASSERT_TRUE(cp.BeginSubmission(true));
    {
      ScratchGpuBufferHandle handle = cp.AcquireScratchGpuBuffer(
          20 * kMiB, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
      ASSERT_TRUE(handle);
      EXPECT_NE(handle.buffer(), first);
      EXPECT_EQ(cp.scratch_buffer_size(), 32 * kMiB);
    }
    EXPECT_EQ(destroyed, 0);
    ASSERT_TRUE(cp.EndSubmission(false));
    cp.ReleaseSubmissions();
    ASSERT_TRUE(cp.AwaitAllSubmissionsCompleted());
    EXPECT_EQ(destroyed, 1);
  });
}

}  // namespace
}  // namespace qov::graphics::vulkan
