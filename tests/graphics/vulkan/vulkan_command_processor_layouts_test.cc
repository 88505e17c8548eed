// The Vulkan command processor's guest pipeline layouts, transient descriptor sets and the filter
// of redundant binds and dynamic state, on lavapipe under the validation layer after a real
// set-up.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "common/log_capture.h"
#include "graphics/vulkan/support/command_processor_harness.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "ui/vulkan/support/device_function_hook.h"

namespace qov::graphics::vulkan {
namespace {

using testing::CommandProcessorHarness;
using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::DeviceFunctionHook;
using Layout = VulkanCommandProcessorServices::TransientDescriptorSetLayout;
using C = RecordedCommand;

std::vector<RecordedCommand> Commands(const RecordedCommandBuffer& stream) {
  std::vector<RecordedCommand> commands;
  const uint64_t* words = stream.words();
  for (size_t i = 0; i < stream.size_words(); i += 1 + size_t(words[i] >> 32)) {
    commands.push_back(RecordedCommand(uint32_t(words[i])));
  }
  return commands;
}

template <typename Handle>
Handle FakeHandle(uintptr_t value) {
  return reinterpret_cast<Handle>(value);
}

class VulkanCommandProcessorLayoutTest : public CommandProcessorHarness {
 protected:
  void SetUp() override {
    CommandProcessorHarness::SetUp();
    if (!HasFatalFailure()) {
      ASSERT_TRUE(SetUpContext());
    }
  }
  const VulkanCommandProcessor::PipelineLayout* Get(uint32_t pt, uint32_t ps, uint32_t vt,
                                                    uint32_t vs) {
    const VulkanCommandProcessor::PipelineLayout* layout = nullptr;
    OnGpuThread([&] {
      layout = static_cast<const VulkanCommandProcessor::PipelineLayout*>(
          processor().GetPipelineLayout(pt, ps, vt, vs));
    });
    return layout;
  }
};

TEST_F(VulkanCommandProcessorLayoutTest, PipelineLayoutsByCountsAreMadeOnceAndKeptApart) {
  VkDescriptorSetLayout empty = VK_NULL_HANDLE;
  OnGpuThread([&] { empty = processor().GetTextureSetLayout(true, 0, 0); });
  ASSERT_NE(empty, VkDescriptorSetLayout(VK_NULL_HANDLE));

  const auto* none = Get(0, 0, 0, 0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(Get(0, 0, 0, 0), none);
  EXPECT_EQ(none->vertex_textures(), empty);
  EXPECT_EQ(none->pixel_textures(), empty);
  EXPECT_NE(none->GetPipelineLayout(), VkPipelineLayout(VK_NULL_HANDLE));

  // Equal counts in both stages: two set layouts (the stages differ), each kept by key.
  const auto* both = Get(3, 2, 3, 2);
  ASSERT_NE(both, nullptr);
  EXPECT_NE(both->vertex_textures(), both->pixel_textures());
  const auto* pixel_only = Get(3, 2, 0, 0);
  const auto* vertex_only = Get(0, 0, 3, 2);
  ASSERT_NE(pixel_only, nullptr);
  ASSERT_NE(vertex_only, nullptr);
  EXPECT_NE(pixel_only, vertex_only);
  EXPECT_EQ(pixel_only->pixel_textures(), both->pixel_textures());
  EXPECT_EQ(vertex_only->vertex_textures(), both->vertex_textures());
  EXPECT_EQ(vertex_only->pixel_textures(), empty);
  // Textures and samplers are separate counts.
  const auto* samplers = Get(2, 3, 2, 3);
  ASSERT_NE(samplers, nullptr);
  EXPECT_NE(samplers->pixel_textures(), both->pixel_textures());
  // Earlier entries stay where they were while the map grows.
  for (uint32_t i = 1; i <= 40; ++i) {
    ASSERT_NE(Get(i, i % 4, i % 3, 0), nullptr);
  }
  EXPECT_EQ(Get(0, 0, 0, 0), none);
  EXPECT_EQ(Get(3, 2, 3, 2), both);
}

// Counts past what a key holds are refused with the stage's message, without aliasing a
// smaller key's layout; a failed creation is logged and tried again next time.
TEST_F(VulkanCommandProcessorLayoutTest, CountsOutsideTheKeyAndFailedCreationsGiveNull) {
  ASSERT_NE(Get(0, 0, 0, 0), nullptr);
  {
    qov::test::LogCapture capture;
    EXPECT_EQ(Get(0x10000, 0, 0, 0), nullptr);
    EXPECT_EQ(Get(0, 0, 0, 0xFFFFFFFF), nullptr);
    EXPECT_EQ(Get(0, 0x8000, 0, 0), nullptr);
    EXPECT_EQ(capture.Count("Failed to obtain a Vulkan descriptor set layout for 65536 sampled "
                            "images and 0 samplers for guest pixel shaders"),
              1u);
    EXPECT_EQ(capture.Count("Failed to obtain a Vulkan descriptor set layout for 0 sampled images "
                            "and 4294967295 samplers for guest vertex shaders"),
              1u);
    EXPECT_EQ(capture.Count("for 0 sampled images and 32768 samplers for guest pixel shaders"), 1u);
  }
  {
    qov::test::LogCapture capture;
    DeviceFunctionHook<&VulkanDevice::Functions::vkCreatePipelineLayout> hook(
        device(), [](auto...) { return VK_ERROR_OUT_OF_HOST_MEMORY; });
    EXPECT_EQ(Get(4, 1, 1, 0), nullptr);
    EXPECT_EQ(capture.Count("Failed to create a Vulkan pipeline layout for guest drawing with 4 "
                            "pixel shader and 1 vertex shader textures"),
              1u);
  }
  EXPECT_NE(Get(4, 1, 1, 0), nullptr);
}

// A transient set handed out in frame 5 is not handed out again while frame 5 may still run;
// the first frame opened after it completed gets it back, until the descriptor caches are
// cleared. Fence polls report "not yet" while
// the GPU is held, so completion is what the processor learns, not what lavapipe did.
TEST_F(VulkanCommandProcessorLayoutTest, TransientSetsReturnAfterTheirFrameCompleted) {
  bool held = false;
  DeviceFunctionHook<&VulkanDevice::Functions::vkWaitForFences> hook(
      device(), [&](VkDevice vk_device, uint32_t count, const VkFence* fences, VkBool32 all,
                    uint64_t timeout) {
        if (held && timeout == 0) {
          return VK_TIMEOUT;
        }
        return decltype(hook)::Original()(vk_device, count, fences, all, timeout);
      });
  OnGpuThread([&] {
    VulkanCommandProcessor& cp = processor();
    while (cp.GetCurrentFrame() < 5) {
      ASSERT_TRUE(cp.BeginSubmission(true));
      ASSERT_TRUE(cp.EndSubmission(true));
    }
    ASSERT_TRUE(cp.AwaitAllSubmissionsCompleted());
    held = true;
    ASSERT_TRUE(cp.BeginSubmission(true));
    ASSERT_EQ(cp.GetCurrentFrame(), 5u);
    const VkDescriptorSet frame_5 =
        cp.AllocateTransientDescriptorSet(Layout::kStorageBufferCompute);
    const VkDescriptorSet pair =
        cp.AllocateTransientDescriptorSet(Layout::kStorageBufferPairCompute);
    ASSERT_NE(frame_5, VkDescriptorSet(VK_NULL_HANDLE));
    ASSERT_NE(pair, VkDescriptorSet(VK_NULL_HANDLE));
    ASSERT_TRUE(cp.EndSubmission(true));

    // Frame 6 opens without frame 5 known to be complete.
    ASSERT_TRUE(cp.BeginSubmission(true));
    EXPECT_LT(cp.GetCompletedFrame(), 5u);
    EXPECT_EQ(cp.transient_descriptor_sets_in_use(), 2u);
    const VkDescriptorSet frame_6 =
        cp.AllocateTransientDescriptorSet(Layout::kStorageBufferCompute);
    EXPECT_NE(frame_6, frame_5);
    ASSERT_TRUE(cp.EndSubmission(true));

    held = false;
    ASSERT_TRUE(cp.AwaitAllSubmissionsCompleted());
    ASSERT_TRUE(cp.BeginSubmission(true));
    EXPECT_GE(cp.GetCompletedFrame(), 6u);
    EXPECT_EQ(cp.transient_descriptor_sets_in_use(), 0u);
    const std::set<VkDescriptorSet> reused = {
        cp.AllocateTransientDescriptorSet(Layout::kStorageBufferCompute),
        cp.AllocateTransientDescriptorSet(Layout::kStorageBufferCompute)};
    EXPECT_EQ(reused, (std::set<VkDescriptorSet>{frame_5, frame_6}));
    EXPECT_EQ(cp.AllocateTransientDescriptorSet(Layout::kStorageBufferPairCompute), pair);
    ASSERT_TRUE(cp.EndSubmission(true));
    ASSERT_TRUE(cp.AwaitAllSubmissionsCompleted());

    // Clearing the descriptor caches with the GPU idle destroys the pools: the sets back in the
    // free lists are gone too, and the next one is a new set the layer accepts writes to.
    ASSERT_TRUE(cp.BeginSubmission(true));
    cp.ClearDescriptorCaches();
    EXPECT_EQ(cp.transient_descriptor_sets_in_use(), 0u);
    const VkDescriptorSet fresh = cp.AllocateTransientDescriptorSet(Layout::kStorageBufferCompute);
    ASSERT_NE(fresh, VkDescriptorSet(VK_NULL_HANDLE));
    const VkDescriptorBufferInfo buffer = {cp.shared_memory()->buffer(), 0, 256};
    VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = fresh;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &buffer;
    device().functions().vkUpdateDescriptorSets(device().device(), 1, &write, 0, nullptr);
    ASSERT_TRUE(cp.EndSubmission(true));
    ASSERT_TRUE(cp.AwaitAllSubmissionsCompleted());
  });
}

// Binds, viewports, scissors and the draw path's other dynamic state reach the stream only when
// they change; a non-cache pipeline makes the guest pipeline and the states it keeps fixed
// record again; a new submission records everything again.
TEST_F(VulkanCommandProcessorLayoutTest, RedundantBindsAndDynamicStateAreFiltered) {
  const VkPipeline guest = FakeHandle<VkPipeline>(1);
  const VkPipeline transfer = FakeHandle<VkPipeline>(2);
  const VkPipeline compute = FakeHandle<VkPipeline>(3);
  const VkViewport viewport = {0.0f, 0.0f, 1280.0f, 720.0f, 0.0f, 1.0f};
  const VkRect2D scissor = {{0, 0}, {1280, 720}};
  const float blend[4] = {0.0f, 0.25f, 0.5f, 1.0f};
  // Different faces: six stencil commands when all are dirty.
  const VulkanCommandProcessor::StencilFaceValues compare = {0xFF, 0x0F};
  const VulkanCommandProcessor::StencilFaceValues write = {0xF0, 0x0F};
  const VulkanCommandProcessor::StencilFaceValues reference = {1, 2};
  const std::vector<C> all_fixed_states = {C::SetDepthBias,          C::SetBlendConstants,
                                           C::SetStencilCompareMask, C::SetStencilCompareMask,
                                           C::SetStencilWriteMask,   C::SetStencilWriteMask,
                                           C::SetStencilReference,   C::SetStencilReference};
  OnGpuThread([&] {
    VulkanCommandProcessor& cp = processor();
    ASSERT_TRUE(cp.BeginSubmission(true));
    RecordedCommandBuffer& stream = cp.recorded_command_buffer();
    const size_t start = stream.size_words();
    auto draw_state = [&] {
      cp.BindGuestGraphicsPipeline(guest);
      cp.SetViewport(viewport);
      cp.SetScissor(scissor);
      cp.SetDepthBias(16.0f, 0.5f);
      cp.SetBlendConstants(blend);
      cp.SetStencilState(compare, write, reference);
    };
    // The records after the first `words` of the stream.
    auto recorded_since = [&](size_t words) {
      std::vector<C> commands;
      const uint64_t* all = stream.words();
      for (size_t i = words; i < stream.size_words(); i += 1 + size_t(all[i] >> 32)) {
        commands.push_back(C(uint32_t(all[i])));
      }
      return commands;
    };

    draw_state();
    std::vector<C> first = {C::BindPipeline, C::SetViewport, C::SetScissor};
    first.insert(first.end(), all_fixed_states.begin(), all_fixed_states.end());
    EXPECT_EQ(recorded_since(start), first);

    // The same draw again: nothing.
    size_t mark = stream.size_words();
    draw_state();
    cp.BindComputePipeline(compute);
    cp.BindComputePipeline(compute);
    EXPECT_EQ(recorded_since(mark), (std::vector<C>{C::BindPipeline}));

    // A NaN never equals the current viewport.
    mark = stream.size_words();
    VkViewport nan_viewport = viewport;
    nan_viewport.minDepth = std::numeric_limits<float>::quiet_NaN();
    cp.SetViewport(nan_viewport);
    cp.SetViewport(nan_viewport);
    cp.SetViewport(viewport);
    VkRect2D moved = scissor;
    moved.offset.x = -1;
    cp.SetScissor(moved);
    cp.SetScissor(moved);
    EXPECT_EQ(recorded_since(mark),
              (std::vector<C>{C::SetViewport, C::SetViewport, C::SetViewport, C::SetScissor}));
    cp.SetScissor(scissor);

    // A non-cache pipeline keeping every state fixed: the guest draw after it binds again and
    // records the fixed states; viewport and scissor were not touched.
    mark = stream.size_words();
    cp.BindNonCacheGraphicsPipeline(transfer, false, false, false);
    cp.BindNonCacheGraphicsPipeline(transfer, false, false, false);
    draw_state();
    std::vector<C> after_transfer = {C::BindPipeline, C::BindPipeline};
    after_transfer.insert(after_transfer.end(), all_fixed_states.begin(), all_fixed_states.end());
    EXPECT_EQ(recorded_since(mark), after_transfer);

    // One with all of them dynamic: only the bind of the guest pipeline again.
    mark = stream.size_words();
    cp.BindNonCacheGraphicsPipeline(transfer, true, true, true);
    draw_state();
    EXPECT_EQ(recorded_since(mark), (std::vector<C>{C::BindPipeline, C::BindPipeline}));

    // Faces that agree collapse into one front-and-back command each; a draw without stencil
    // records only what is pending, with the values kept.
    mark = stream.size_words();
    cp.BindNonCacheGraphicsPipeline(transfer, true, true, false);
    cp.SetStencilState({7, 7}, {7, 7}, {7, 7});
    cp.BindNonCacheGraphicsPipeline(transfer, true, true, false);
    cp.RecordPendingStencilState();
    cp.RecordPendingStencilState();
    const std::vector<C> collapsed = {C::SetStencilCompareMask, C::SetStencilWriteMask,
                                      C::SetStencilReference};
    std::vector<C> expected = {C::BindPipeline};
    expected.insert(expected.end(), collapsed.begin(), collapsed.end());
    expected.insert(expected.end(), collapsed.begin(), collapsed.end());
    EXPECT_EQ(recorded_since(mark), expected);
    const uint64_t* last = stream.words() + stream.size_words() - 2;
    const auto* reference_set = reinterpret_cast<const recorded::SetStencilValue*>(last + 1);
    EXPECT_EQ(reference_set->face_mask, uint32_t(VK_STENCIL_FACE_FRONT_AND_BACK));
    EXPECT_EQ(reference_set->value, 7u);
    stream.Reset();
    ASSERT_TRUE(cp.EndSubmission(true));

    // A new submission records everything once more.
    ASSERT_TRUE(cp.BeginSubmission(true));
    draw_state();
    cp.BindComputePipeline(compute);
    std::vector<C> again = first;
    again.push_back(C::BindPipeline);
    EXPECT_EQ(Commands(cp.recorded_command_buffer()), again);
    cp.recorded_command_buffer().Reset();
    ASSERT_TRUE(cp.EndSubmission(true));
    ASSERT_TRUE(cp.AwaitAllSubmissionsCompleted());
  });
}

}  // namespace
}  // namespace qov::graphics::vulkan
