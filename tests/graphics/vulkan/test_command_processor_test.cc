// The test command processor on lavapipe: barriers skipped only when both sides are equal,
// submissions and frames numbered as the caches expect, deferred destruction after completion.

#include "graphics/vulkan/support/test_command_processor.h"

#include <gtest/gtest.h>

#include <vector>

#include "ui/vulkan/support/device_function_hook.h"
#include "ui/vulkan/support/vulkan_test_fixture.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan::testing {
namespace {

using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::DeviceFunctionHook;

class TestCommandProcessorTest : public ui::vulkan::testing::VulkanTest {
 protected:
  TestCommandProcessorTest() : VulkanTest(Options{false, true, false}) {}
};

TEST_F(TestCommandProcessorTest, BarriersSubmissionsFramesAndDeferredDestruction) {
  TestCommandProcessor cp(device());
  ASSERT_TRUE(cp.initialized());
  std::vector<std::string> events;
  cp.AddHooks({.begin_submission = [&] { events.push_back("begin submission"); },
               .begin_frame = [&] { events.push_back("begin frame"); },
               .end_frame = [&] { events.push_back("end frame"); },
               .end_submission = [&] { events.push_back("end submission"); },
               .completed_submission_updated = [&] { events.push_back("completed"); }});
  VkBuffer buffer;
  VkDeviceMemory memory;
  ASSERT_TRUE(ui::vulkan::util::CreateDedicatedAllocationBuffer(
      device(), 256, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
      ui::vulkan::util::MemoryPurpose::kDeviceLocal, buffer, memory));

  EXPECT_EQ(cp.GetCurrentSubmission(), 1u);
  EXPECT_EQ(cp.GetCurrentFrame(), 1u);
  ASSERT_TRUE(cp.BeginFrame());
  // Equal sides with the skip flag: nothing is needed. Unequal sides, or no flag: queued.
  EXPECT_FALSE(cp.AddBufferBarrier(buffer, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                   VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                   VK_ACCESS_TRANSFER_WRITE_BIT, VK_QUEUE_FAMILY_IGNORED,
                                   VK_QUEUE_FAMILY_IGNORED, true));
  EXPECT_TRUE(cp.pending_buffer_barriers().empty());
  EXPECT_TRUE(cp.AddBufferBarrier(buffer, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_QUEUE_FAMILY_IGNORED,
                                  VK_QUEUE_FAMILY_IGNORED, false));
  EXPECT_TRUE(cp.AddBufferBarrier(buffer, 0, 128, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                  VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                  VK_ACCESS_INDEX_READ_BIT, VK_QUEUE_FAMILY_IGNORED,
                                  VK_QUEUE_FAMILY_IGNORED, true));
  EXPECT_EQ(cp.pending_buffer_barriers().size(), 2u);
  // Both go into one pipeline barrier, unmerged.
  EXPECT_TRUE(cp.FlushPendingBarriers());
  EXPECT_EQ(cp.CountRecorded(RecordedCommand::PipelineBarrier), 1u);
  EXPECT_FALSE(cp.FlushPendingBarriers());

  // Destroyed only once the submission that may use it completed.
  int destroyed = 0;
  DeviceFunctionHook<&VulkanDevice::Functions::vkDestroyBuffer> hook(
      device(), [&](VkDevice vk_device, VkBuffer b, const VkAllocationCallbacks* callbacks) {
        destroyed += b == buffer;
        decltype(hook)::Original()(vk_device, b, callbacks);
      });
  cp.DestroyBufferAfterSubmission(buffer);
  cp.FreeMemoryAfterSubmission(memory);
  EXPECT_EQ(destroyed, 0);
  ASSERT_TRUE(cp.EndFrame());
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(cp.GetCompletedSubmission(), 1u);
  EXPECT_EQ(cp.GetCurrentSubmission(), 2u);
  EXPECT_EQ(cp.GetCompletedFrame(), 1u);
  EXPECT_EQ(cp.GetCurrentFrame(), 2u);
  EXPECT_FALSE(cp.frame_open());
  EXPECT_EQ(events, (std::vector<std::string>{"begin submission", "begin frame", "end frame",
                                              "end submission", "completed"}));

  // A submission outside a frame opens none.
  events.clear();
  ASSERT_TRUE(cp.BeginSubmission(false));
  EXPECT_FALSE(cp.frame_open());
  ASSERT_TRUE(cp.EndSubmission(false));
  EXPECT_EQ(events, (std::vector<std::string>{"begin submission", "end submission", "completed"}));
  EXPECT_TRUE(cp.AwaitAllSubmissionsCompleted());
}

}  // namespace
}  // namespace qov::graphics::vulkan::testing
