#include "graphics/vulkan/vulkan_pipeline_cache.h"

#include <algorithm>

#include "core/logging.h"
#include "core/threading.h"

namespace qov::graphics::vulkan {

uint32_t VulkanPipelineCache::GetPipelineCreationThreadCount(int32_t setting,
                                                             uint32_t logical_processors) {
  uint32_t processors = logical_processors ? logical_processors : 6;
  if (setting == 0) {
    return 0;
  }
  if (setting < 0) {
    return std::max(uint32_t(1), processors * 3 / 4);
  }
  return std::min(uint32_t(setting), processors);
}

void VulkanPipelineCache::ShutdownCreationThreads() {}

}  // namespace qov::graphics::vulkan
