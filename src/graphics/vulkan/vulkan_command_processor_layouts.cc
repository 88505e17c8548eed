// The Vulkan command processor's guest pipeline layouts by texture and sampler counts, the
// transient descriptor sets of the caches' compute work, and the filter of redundant binds,
// viewports and scissors.

#include "graphics/vulkan/vulkan_command_processor.h"

namespace qov::graphics::vulkan {

const VulkanPipelineCache::PipelineLayoutProvider* VulkanCommandProcessor::GetPipelineLayout(
    uint32_t, uint32_t, uint32_t, uint32_t) {
  return nullptr;
}

VkDescriptorSetLayout VulkanCommandProcessor::GetTextureSetLayout(bool, uint32_t, uint32_t) {
  return VK_NULL_HANDLE;
}

VkDescriptorSet VulkanCommandProcessor::AllocateTransientDescriptorSet(
    TransientDescriptorSetLayout) {
  return VK_NULL_HANDLE;
}

void VulkanCommandProcessor::BindNonCacheGraphicsPipeline(VkPipeline, bool, bool, bool) {}

void VulkanCommandProcessor::BindComputePipeline(VkPipeline) {}

void VulkanCommandProcessor::SetViewport(const VkViewport&) {}

void VulkanCommandProcessor::SetScissor(const VkRect2D&) {}

void VulkanCommandProcessor::ResetBindingsAndDynamicState() {}

void VulkanCommandProcessor::ReclaimTransientDescriptorSets(uint64_t) {}

void VulkanCommandProcessor::DestroyPipelineLayouts() {}

}  // namespace qov::graphics::vulkan
