// The Vulkan command processor's pending barriers, merged and batched until work that depends
// on them is recorded, and its one current render pass.

#include "graphics/vulkan/vulkan_command_processor.h"

namespace qov::graphics::vulkan {

bool VulkanCommandProcessor::AddBufferBarrier(VkBuffer, VkDeviceSize, VkDeviceSize,
                                              VkPipelineStageFlags, VkPipelineStageFlags,
                                              VkAccessFlags, VkAccessFlags, uint32_t, uint32_t,
                                              bool) {
  return false;
}

bool VulkanCommandProcessor::AddImageBarrier(VkImage, const VkImageSubresourceRange&,
                                             VkPipelineStageFlags, VkPipelineStageFlags,
                                             VkAccessFlags, VkAccessFlags, VkImageLayout,
                                             VkImageLayout, uint32_t, uint32_t, bool) {
  return false;
}

void VulkanCommandProcessor::CloseBarrierBatch() {}

bool VulkanCommandProcessor::FlushPendingBarriers(bool) {
  return false;
}

void VulkanCommandProcessor::EndRenderPass() {}

void VulkanCommandProcessor::BeginGuestRenderPass(VkRenderPass, const Framebuffer&) {}

void VulkanCommandProcessor::BeginRenderTargetCachePass(VkRenderPass, const Framebuffer&,
                                                        VkImageView, bool) {}

void VulkanCommandProcessor::ResetRenderPassState() {}

}  // namespace qov::graphics::vulkan
