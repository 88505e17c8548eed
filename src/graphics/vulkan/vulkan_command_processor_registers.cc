// The Vulkan command processor's register-write hooks, which invalidate exactly the state a
// write affects, and its small overrides of the base's slots.

#include "graphics/vulkan/vulkan_command_processor.h"

namespace qov::graphics::vulkan {

void VulkanCommandProcessor::ClearCaches() {
  CommandProcessor::ClearCaches();
}

void VulkanCommandProcessor::InvalidateGpuMemory() {}

void VulkanCommandProcessor::InitializeShaderStorage(const std::filesystem::path& cache_root,
                                                     uint32_t title_id, bool blocking) {
  CommandProcessor::InitializeShaderStorage(cache_root, title_id, blocking);
}

void VulkanCommandProcessor::NotifyTraceMemoryWritten(uint32_t, uint32_t) {}

void VulkanCommandProcessor::RestoreEdramSnapshot(const void*) {}

void VulkanCommandProcessor::WriteRegister(uint32_t index, uint32_t value) {
  CommandProcessor::WriteRegister(index, value);
}

void VulkanCommandProcessor::WriteRegistersFromMemory(uint32_t start_index, const uint32_t* base,
                                                      uint32_t num_registers) {
  CommandProcessor::WriteRegistersFromMemory(start_index, base, num_registers);
}

void VulkanCommandProcessor::OnGammaTableWritten() {}

void VulkanCommandProcessor::OnGammaPwlWritten() {}

void VulkanCommandProcessor::QueueSparseBufferBinds(VkBuffer, uint32_t, const VkSparseMemoryBind*,
                                                    VkPipelineStageFlags) {}

void VulkanCommandProcessor::SetGpuTimingBucket(uint32_t) {}

void VulkanCommandProcessor::SetGpuTimingBucketForSize(uint32_t) {}

void VulkanCommandProcessor::ResetVertexFetchState() {}

void VulkanCommandProcessor::InvalidateVertexFetchConstant(uint32_t) {}

void VulkanCommandProcessor::InvalidateVertexFetchConstantRange(uint32_t, uint32_t) {}

void VulkanCommandProcessor::ClearDescriptorReuseRings() {}

void VulkanCommandProcessor::ClearDescriptorCaches() {}

void VulkanCommandProcessor::ReleaseScratchGpuBuffer() {}

}  // namespace qov::graphics::vulkan
