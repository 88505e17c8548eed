// Submissions, frames, completion and deferred destruction of the Vulkan command processor.

#include "graphics/vulkan/vulkan_command_processor.h"

namespace qov::graphics::vulkan {

bool VulkanCommandProcessor::BeginSubmission(bool) {
  return false;
}

bool VulkanCommandProcessor::EndSubmission(bool) {
  return false;
}

uint64_t VulkanCommandProcessor::GetCurrentSubmission() const {
  return completed_submission_ + submissions_in_flight_fences_.size() + 1;
}

bool VulkanCommandProcessor::AwaitAllSubmissionsCompleted() {
  return !submission_open_ && submissions_in_flight_fences_.empty();
}

void VulkanCommandProcessor::CheckSubmissionFenceAndDeviceLoss(uint64_t) {}

void VulkanCommandProcessor::AfterPrimaryBuffer() {}

bool VulkanCommandProcessor::IsSubmissionEndAllowed() const {
  return !scratch_buffer_acquired_;
}

Shader* VulkanCommandProcessor::LoadGuestShader(uint32_t, uint32_t, const uint32_t*, uint32_t) {
  return nullptr;
}

void VulkanCommandProcessor::DestroyBufferAfterSubmission(VkBuffer) {}

void VulkanCommandProcessor::FreeMemoryAfterSubmission(VkDeviceMemory) {}

void VulkanCommandProcessor::DestroyImageAfterSubmission(VkImage) {}

void VulkanCommandProcessor::DestroyImageViewAfterSubmission(VkImageView) {}

void VulkanCommandProcessor::DestroyFramebufferAfterSubmission(VkFramebuffer) {}

ScratchGpuBufferHandle VulkanCommandProcessor::AcquireScratchGpuBuffer(uint64_t,
                                                                       VkPipelineStageFlags,
                                                                       VkAccessFlags) {
  return {};
}

void VulkanCommandProcessor::ReleaseScratchGpuBuffer(VkBuffer, VkPipelineStageFlags,
                                                     VkAccessFlags) {}

}  // namespace qov::graphics::vulkan
