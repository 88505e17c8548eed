// The Vulkan command processor's set-up and tear-down on lavapipe under the validation layer: the
// caches, layouts and the shared memory set it makes, the failures that stop it (each leaving
// what it made for the tear-down), and a tear-down that leaves no object alive for the layer to
// report when the device is destroyed.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "graphics/vulkan/support/capability_masks.h"
#include "graphics/vulkan/support/command_processor_harness.h"
#include "graphics/vulkan/vulkan_primitive_processor.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "graphics/vulkan/vulkan_texture_cache.h"
#include "ui/vulkan/support/device_function_hook.h"

QOV_DECLARE_BOOL(vulkan_require_geometry_shader);
QOV_DECLARE_BOOL(vulkan_require_fill_mode_non_solid);

namespace qov::graphics::vulkan {
namespace {

using testing::CommandProcessorHarness;
using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::CapabilityMasks;
using ui::vulkan::testing::DeviceFunctionHook;

class VulkanCommandProcessorSetupTest : public CommandProcessorHarness {
 protected:
  // Whether everything the set-up makes is gone (the layer checks the Vulkan objects when the
  // device goes).
  void ExpectReleased() {
    EXPECT_EQ(processor().shared_memory(), nullptr);
    EXPECT_EQ(processor().primitive_processor(), nullptr);
    EXPECT_EQ(processor().render_target_cache(), nullptr);
    EXPECT_EQ(processor().pipeline_cache(), nullptr);
    EXPECT_EQ(processor().texture_cache(), nullptr);
    EXPECT_EQ(processor().shared_memory_and_edram_descriptor_set(),
              VkDescriptorSet(VK_NULL_HANDLE));
    for (auto layout :
         {VulkanCommandProcessorServices::TransientDescriptorSetLayout::kStorageBufferCompute,
          VulkanCommandProcessorServices::TransientDescriptorSetLayout::
              kStorageBufferPairCompute}) {
      EXPECT_EQ(processor().GetTransientDescriptorSetLayout(layout),
                VkDescriptorSetLayout(VK_NULL_HANDLE));
    }
    EXPECT_FALSE(processor().submission_worker_running());
    EXPECT_EQ(processor().GetCurrentFrame(), 1u);
    EXPECT_EQ(processor().GetCompletedSubmission(), 0u);
  }
};

size_t ErrorCount(const qov::test::LogCapture& capture) {
  size_t count = 0;
  for (const qov::test::LogRecord& record : capture.Records()) {
    count += record.level >= spdlog::level::err;
  }
  return count;
}

TEST(VulkanCommandProcessorSetup, SharedMemoryBindingCountFromTheStorageBufferRange) {
  struct Case {
    uint32_t max_storage_buffer_range;
    uint32_t bindings;
  };
  for (const Case& c : {Case{0, 4}, Case{0x0FFFFFFF, 4}, Case{0x10000000, 2}, Case{0x1FFFFFFF, 2},
                        Case{0x20000000, 1}, Case{0xFFFFFFFF, 1}}) {
    EXPECT_EQ(VulkanCommandProcessor::SharedMemoryBindingCount(c.max_storage_buffer_range),
              c.bindings)
        << std::hex << c.max_storage_buffer_range;
  }
}

TEST_F(VulkanCommandProcessorSetupTest, SetUpThenTearDownLeavesNothingAlive) {
  qov::test::LogCapture capture;
  ASSERT_TRUE(SetUpContext());
  EXPECT_EQ(ErrorCount(capture), 0u);

  const VulkanDevice::Properties& properties = device().properties();
  EXPECT_EQ(processor().guest_shader_pipeline_stages(),
            properties.tessellationShader ? 0xB8u : 0x88u);
  EXPECT_EQ(processor().guest_shader_vertex_stages(), properties.tessellationShader ? 7u : 1u);
  EXPECT_EQ(processor().shared_memory_binding_count(),
            VulkanCommandProcessor::SharedMemoryBindingCount(properties.maxStorageBufferRange));
  EXPECT_NE(processor().shared_memory(), nullptr);
  EXPECT_NE(processor().primitive_processor(), nullptr);
  EXPECT_NE(processor().render_target_cache(), nullptr);
  EXPECT_NE(processor().pipeline_cache(), nullptr);
  EXPECT_NE(processor().texture_cache(), nullptr);
  EXPECT_NE(processor().shared_memory_and_edram_descriptor_set(), VkDescriptorSet(VK_NULL_HANDLE));

  TearDownContext();
  ExpectReleased();
  EXPECT_EQ(ErrorCount(capture), 0u);
}

// The shared memory set binds guest memory as N equal ranges of the one buffer, N from the
// device's storage buffer range (lavapipe's 128 MiB: four).
TEST_F(VulkanCommandProcessorSetupTest, SharedMemorySetSplitsGuestMemoryByTheStorageBufferRange) {
  const uint32_t bindings =
      VulkanCommandProcessor::SharedMemoryBindingCount(device().properties().maxStorageBufferRange);
  std::vector<VkDescriptorBufferInfo> written;
  {
    DeviceFunctionHook<&VulkanDevice::Functions::vkUpdateDescriptorSets> hook(
        device(), [&](VkDevice device, uint32_t write_count, const VkWriteDescriptorSet* writes,
                      uint32_t copy_count, const VkCopyDescriptorSet* copies) {
          for (uint32_t i = 0; i < write_count; ++i) {
            if (writes[i].dstSet == processor().shared_memory_and_edram_descriptor_set() &&
                writes[i].dstBinding == 0) {
              written.assign(writes[i].pBufferInfo,
                             writes[i].pBufferInfo + writes[i].descriptorCount);
            }
          }
          decltype(hook)::Original()(device, write_count, writes, copy_count, copies);
        });
    ASSERT_TRUE(SetUpContext());
  }
  EXPECT_EQ(processor().shared_memory_binding_count(), bindings);
  ASSERT_EQ(written.size(), bindings);
  const VkDeviceSize range = VulkanCommandProcessor::kGuestPhysicalMemorySize / bindings;
  for (uint32_t i = 0; i < bindings; ++i) {
    EXPECT_EQ(written[i].buffer, processor().shared_memory()->buffer());
    EXPECT_EQ(written[i].offset, i * range);
    EXPECT_EQ(written[i].range, range);
  }
}

// A Vulkan object that cannot be made stops the set-up at its step with the step's message; the
// tear-down then releases what the earlier steps made.
TEST_F(VulkanCommandProcessorSetupTest, FailedCreationStopsTheSetUpAndTearsDownClean) {
  struct Case {
    uint32_t failing_layout;  // 1-based call of vkCreateDescriptorSetLayout, 0 none
    bool failing_buffer;      // the first vkCreateBuffer (the shared memory's)
    const char* message;
  };
  const Case cases[] = {
      {1, false, "Failed to create an empty Vulkan descriptor set layout"},
      {2, false, "Failed to create a Vulkan descriptor set layout for guest draw constant buffers"},
      {3, false,
       "Failed to create a Vulkan descriptor set layout for a storage buffer bound to the compute "
       "shader"},
      {4, false,
       "Failed to create a Vulkan descriptor set layout for two storage buffers bound to the "
       "compute shader"},
      {0, true, "Failed to initialize shared memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RecreateProcessor();
    qov::test::LogCapture capture;
    uint32_t layouts = 0;
    bool buffer_failed = false;
    bool result = true;
    {
      DeviceFunctionHook<&VulkanDevice::Functions::vkCreateDescriptorSetLayout> layout_hook(
          device(), [&](auto... args) {
            if (++layouts == c.failing_layout) {
              return VK_ERROR_OUT_OF_DEVICE_MEMORY;
            }
            return decltype(layout_hook)::Original()(args...);
          });
      DeviceFunctionHook<&VulkanDevice::Functions::vkCreateBuffer> buffer_hook(
          device(), [&](auto... args) {
            if (c.failing_buffer && !buffer_failed) {
              buffer_failed = true;
              return VK_ERROR_OUT_OF_DEVICE_MEMORY;
            }
            return decltype(buffer_hook)::Original()(args...);
          });
      result = SetUpContext();
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(capture.Count(c.message), 1u);
    // Nothing after the failing step ran.
    EXPECT_EQ(processor().primitive_processor(), nullptr);
    EXPECT_EQ(processor().render_target_cache(), nullptr);
    EXPECT_FALSE(processor().submission_worker_running());
    TearDownContext();
    ExpectReleased();
  }
}

// The features the guest draws need fail the set-up with their messages; geometry shaders and
// non-solid fill only when their settings require them, else with a warning.
TEST_F(VulkanCommandProcessorSetupTest, MissingFeaturesFailTheSetUpWithTheirMessages) {
  struct Case {
    bool VulkanDevice::Properties::*feature;
    bool required_by_setting;
    bool succeeds;
    const char* message;
  };
  const Case cases[] = {
      {&VulkanDevice::Properties::fragmentStoresAndAtomics, false, false,
       "Vulkan fragmentStoresAndAtomics is required for GPU emulation and D3D12 parity, but "
       "unsupported by the selected device"},
      {&VulkanDevice::Properties::vertexPipelineStoresAndAtomics, false, false,
       "Vulkan vertexPipelineStoresAndAtomics is required for GPU emulation and D3D12 parity, but "
       "unsupported by the selected device"},
      {&VulkanDevice::Properties::scalarBlockLayout, false, false,
       "Vulkan scalarBlockLayout is required for the guest shaders' system constants block, but "
       "unsupported by the selected device"},
      {&VulkanDevice::Properties::geometryShader, true, false,
       "Vulkan geometryShader is required for GPU emulation (vulkan_require_geometry_shader=true), "
       "but unsupported by the selected device"},
      {&VulkanDevice::Properties::geometryShader, false, true,
       "Vulkan geometryShader is not supported by the device; primitive fallback "
       "conversion/expansion paths will be used"},
      {&VulkanDevice::Properties::fillModeNonSolid, true, false,
       "Vulkan fillModeNonSolid is required for GPU emulation "
       "(vulkan_require_fill_mode_non_solid=true), but unsupported by the selected device"},
      {&VulkanDevice::Properties::fillModeNonSolid, false, true,
       "Vulkan fillModeNonSolid is not supported by the device; line/point polygon modes will "
       "fall back to solid fill"},
  };
  const bool saved_geometry = cvars::vulkan_require_geometry_shader;
  const bool saved_fill = cvars::vulkan_require_fill_mode_non_solid;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RecreateProcessor();
    cvars::vulkan_require_geometry_shader = c.required_by_setting;
    cvars::vulkan_require_fill_mode_non_solid = c.required_by_setting;
    qov::test::LogCapture capture;
    bool result;
    {
      CapabilityMasks masks(device());
      masks.DisableFeature(c.feature);
      result = SetUpContext();
      EXPECT_EQ(result, c.succeeds);
      EXPECT_EQ(capture.Count(c.message), 1u);
      // The render target cache comes after the feature checks.
      EXPECT_EQ(processor().render_target_cache() != nullptr, c.succeeds);
      TearDownContext();
    }
    ExpectReleased();
  }
  cvars::vulkan_require_geometry_shader = saved_geometry;
  cvars::vulkan_require_fill_mode_non_solid = saved_fill;
}

// The CPU swap ends a frame each time, so frames advance and no more than three are in flight
// however long the run; the tear-down after them still leaves nothing alive.
TEST_F(VulkanCommandProcessorSetupTest, CpuSwapsEndFramesWithAtMostThreeInFlight) {
  ASSERT_TRUE(SetUpContext());
  constexpr uint32_t kSwaps = 40;
  OnGpuThread([&] {
    for (uint32_t i = 0; i < kSwaps; ++i) {
      processor().IssueSwap(0, 1280, 720);
      EXPECT_FALSE(processor().frame_open());
      EXPECT_LE(processor().GetSubmissionsInFlight(), 3u);
    }
  });
  EXPECT_EQ(processor().GetCurrentFrame(), 1u + kSwaps);
  EXPECT_EQ(host_gpu_losses(), 0u);
  OnGpuThread([&] { EXPECT_TRUE(processor().AwaitAllSubmissionsCompleted()); });
  EXPECT_EQ(processor().GetCompletedSubmission() + 1, processor().GetCurrentSubmission());
  EXPECT_GE(processor().GetCompletedSubmission(), kSwaps);
}

}  // namespace
}  // namespace qov::graphics::vulkan
