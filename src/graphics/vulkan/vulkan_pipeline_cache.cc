#include "graphics/vulkan/vulkan_pipeline_cache.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/logging.h"
#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/vulkan/vulkan_command_processor_services.h"

QOV_DEFINE_INT32(vulkan_pipeline_creation_threads, -1,
                 "Number of pipeline creation threads for Vulkan async pipeline creation (-1 for "
                 "auto)",
                 "GPU/Vulkan");
QOV_CVAR_RANGE(vulkan_pipeline_creation_threads, -1, 32);
QOV_CVAR_LIFECYCLE(vulkan_pipeline_creation_threads, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_BOOL(vulkan_tessellation_wireframe, false, "Render tessellation as wireframe",
                "GPU/Vulkan");
QOV_CVAR_LIFECYCLE(vulkan_tessellation_wireframe, qov::cvar::FlagLifecycle::kLive);
QOV_DEFINE_BOOL(vulkan_float24_depth_pixel_rate, false,
                "Shade at pixel rate while converting float24 depth in Vulkan", "GPU");
QOV_CVAR_LIFECYCLE(vulkan_float24_depth_pixel_rate, qov::cvar::FlagLifecycle::kRequiresRestart);

namespace qov::graphics::vulkan {

bool VulkanPipelineCache::PipelineDescription::operator==(const PipelineDescription& other) const {
  return std::memcmp(this, &other, sizeof(*this)) == 0;
}

size_t VulkanPipelineCache::PipelineDescriptionHasher::operator()(
    const PipelineDescription& description) const {
  return size_t(XXH3_64bits(&description, sizeof(description)));
}

VulkanPipelineCache::VulkanPipelineCache(VulkanCommandProcessorServices& command_processor,
                                         const RegisterFile& register_file,
                                         VulkanRenderTargetCache& render_target_cache,
                                         VkShaderStageFlags guest_shader_vertex_stages)
    : command_processor_(command_processor),
      register_file_(register_file),
      render_target_cache_(render_target_cache),
      guest_shader_vertex_stages_(guest_shader_vertex_stages) {}

VulkanPipelineCache::~VulkanPipelineCache() {
  Shutdown();
}

VulkanShader* VulkanPipelineCache::LoadShader(Shader::Type type, const uint32_t* host_address,
                                              uint32_t dword_count) {
  return LoadShaderWithHash(type, host_address, dword_count,
                            XXH3_64bits(host_address, size_t(dword_count) * sizeof(uint32_t)));
}

VulkanShader* VulkanPipelineCache::LoadShaderWithHash(Shader::Type type,
                                                      const uint32_t* host_address,
                                                      uint32_t dword_count, uint64_t data_hash) {
  auto it = shaders_.find(data_hash);
  if (it != shaders_.end()) {
    return it->second.get();
  }
  auto shader = std::make_unique<VulkanShader>(command_processor_.GetVulkanDevice(), type,
                                               data_hash, host_address, dword_count, true);
  VulkanShader* result = shader.get();
  shaders_.emplace(data_hash, std::move(shader));
  return result;
}

size_t VulkanPipelineCache::texture_binding_layout_count() const {
  std::lock_guard lock(texture_binding_layouts_mutex_);
  return texture_binding_layouts_.size();
}

void VulkanPipelineCache::GetPipelineAndLayout(const Pipeline* pipeline_record,
                                               VkPipeline& pipeline_out,
                                               const PipelineLayoutProvider*& pipeline_layout_out,
                                               bool* is_placeholder_out) {
  if (!pipeline_record) {
    pipeline_out = VK_NULL_HANDLE;
    pipeline_layout_out = nullptr;
    if (is_placeholder_out) {
      *is_placeholder_out = false;
    }
    return;
  }
  // The pipeline first: its release store published the provider and the flag.
  pipeline_out = pipeline_record->pipeline.load(std::memory_order_acquire);
  pipeline_layout_out = pipeline_record->pipeline_layout.load(std::memory_order_relaxed);
  if (is_placeholder_out) {
    *is_placeholder_out = pipeline_record->is_placeholder.load(std::memory_order_relaxed);
  }
}

}  // namespace qov::graphics::vulkan
