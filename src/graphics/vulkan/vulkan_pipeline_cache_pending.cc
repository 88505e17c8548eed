// Storage and generated stages before their units exist: storage stays off and no generated
// stage is available, so descriptions needing one fail to resolve. Each function leaves this file
// when its unit defines it.

#include "graphics/vulkan/vulkan_pipeline_cache.h"

namespace qov::graphics::vulkan {

void VulkanPipelineCache::InitializeShaderStorage(const std::filesystem::path&, uint32_t, bool) {}

void VulkanPipelineCache::ShutdownShaderStorage() {}

VkShaderModule VulkanPipelineCache::GetTessellationVertexShader(bool) {
  return VK_NULL_HANDLE;
}

VkShaderModule VulkanPipelineCache::GetTessellationControlShader(HostVertexShaderType, uint32_t) {
  return VK_NULL_HANDLE;
}

uint32_t VulkanPipelineCache::GetTessellationPatchControlPoints(HostVertexShaderType, uint32_t) {
  return 0;
}

bool VulkanPipelineCache::ComputeGeometryShaderKey(uint32_t geometry_type, uint64_t, uint64_t,
                                                   uint32_t& key_out) {
  key_out = geometry_type;
  return geometry_type != 0;
}

VkShaderModule VulkanPipelineCache::GetGeometryShader(uint32_t) {
  return VK_NULL_HANDLE;
}

}  // namespace qov::graphics::vulkan
