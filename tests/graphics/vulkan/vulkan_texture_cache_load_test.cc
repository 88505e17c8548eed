// The Vulkan texture cache's load set-up on lavapipe under the validation layer: the load
// pipeline layout (its failure fails the set-up with nothing left alive) and the scaled resolve
// buffer of a scaled cache.

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "graphics/vulkan/support/gpu_harness.h"
#include "graphics/vulkan/vulkan_texture_cache.h"
#include "ui/vulkan/support/device_function_hook.h"

namespace qov::graphics::vulkan {
namespace {

using testing::GpuHarness;
using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::DeviceFunctionHook;

constexpr VkPipelineStageFlags kGuestStages =
    VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;

class VulkanTextureCacheLoadTest : public GpuHarness {};

TEST_F(VulkanTextureCacheLoadTest, LoadPipelineLayout) {
  OnGpuThread([&] {
    {
      VulkanTextureCache cache(register_file(), shared_memory(), 1, 1, command_processor(),
                               kGuestStages);
      ASSERT_TRUE(cache.Initialize());
      EXPECT_NE(cache.load_pipeline_layout(), VkPipelineLayout(VK_NULL_HANDLE));
      // No scaled buffer at 1 x 1.
      EXPECT_EQ(cache.scaled_resolve_buffer().buffer(), VkBuffer(VK_NULL_HANDLE));
      EXPECT_FALSE(cache.CommitScaledResolveMemory(0, 0x1000, 4));
    }
    qov::test::LogCapture log;
    DeviceFunctionHook<&VulkanDevice::Functions::vkCreatePipelineLayout> hook(
        device(), [](VkDevice, const VkPipelineLayoutCreateInfo*, const VkAllocationCallbacks*,
                     VkPipelineLayout*) { return VK_ERROR_OUT_OF_HOST_MEMORY; });
    // The scaled buffer made before it goes with the cache.
    VulkanTextureCache cache(register_file(), shared_memory(), 2, 1, command_processor(),
                             kGuestStages);
    EXPECT_FALSE(cache.Initialize());
    EXPECT_EQ(log.Count("Failed to create the texture load pipeline layout"), 1u);
    EXPECT_EQ(cache.load_pipeline_layout(), VkPipelineLayout(VK_NULL_HANDLE));
    EXPECT_EQ(cache.scaled_resolve_buffer().size(), 1024u << 20);
  });
}

// A scaled cache commits through its buffer: a fully backed one on lavapipe, so every mapped
// range is committed already and a range outside guest memory is refused.
TEST_F(VulkanTextureCacheLoadTest, ScaledCacheCommitsThroughItsBuffer) {
  OnGpuThread([&] {
    VulkanTextureCache cache(register_file(), shared_memory(), 2, 1, command_processor(),
                             kGuestStages);
    ASSERT_TRUE(cache.Initialize());
    EXPECT_FALSE(cache.scaled_resolve_buffer().is_sparse());
    EXPECT_TRUE(cache.CommitScaledResolveMemory(0x1000, 0x1000, 4));
    EXPECT_TRUE(cache.CommitScaledResolveMemory(0x20000000, 0, 4));
    EXPECT_FALSE(cache.CommitScaledResolveMemory(0x1FFFFFFF, 2, 4));
    EXPECT_FALSE(cache.CommitScaledResolveMemory(0xFFFFFFFF, 0xFFFFFFFF, 4));
  });
}

}  // namespace
}  // namespace qov::graphics::vulkan
