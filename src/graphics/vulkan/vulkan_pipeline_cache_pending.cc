// Storage and generated stages before their units exist: storage stays off and no generated
// stage is available, so descriptions needing one fail to resolve. Each function leaves this file
// when its unit defines it.

#include "graphics/vulkan/vulkan_pipeline_cache.h"

namespace qov::graphics::vulkan {

void VulkanPipelineCache::InitializeShaderStorage(const std::filesystem::path&, uint32_t, bool) {}

void VulkanPipelineCache::ShutdownShaderStorage() {}

}  // namespace qov::graphics::vulkan
