#include "graphics/vulkan/vulkan_pipeline_cache.h"

#include "core/logging.h"
#include "core/threading.h"
#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/vulkan/vulkan_command_processor_services.h"

namespace qov::graphics::vulkan {

void VulkanPipelineCache::Shutdown() {
  ShutdownCreationThreads();
  ShutdownShaderStorage();
  RetirePipelines(true);
  last_pipeline_ = nullptr;
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const auto& dfn = device.functions();
  VkDevice vk_device = device.device();
  for (auto& [description, pipeline] : pipelines_) {
    VkPipeline vk_pipeline = pipeline.pipeline.exchange(VK_NULL_HANDLE);
    if (vk_pipeline) {
      dfn.vkDestroyPipeline(vk_device, vk_pipeline, nullptr);
    }
  }
  pipelines_.clear();
  auto destroy_module = [&](VkShaderModule& module) {
    if (module) {
      dfn.vkDestroyShaderModule(vk_device, module, nullptr);
      module = VK_NULL_HANDLE;
    }
  };
  destroy_module(depth_only_fragment_shader_fsi_);
  destroy_module(depth_only_fragment_shaders_float24_[0]);
  destroy_module(depth_only_fragment_shaders_float24_[1]);
  destroy_module(placeholder_fragment_shader_);
  for (TessellationVertexShader& shader : tessellation_vertex_shaders_) {
    destroy_module(shader.module);
    shader.made = false;
  }
  for (auto& [key, module] : tessellation_control_shaders_) {
    destroy_module(module);
  }
  tessellation_control_shaders_.clear();
  for (auto& [key, module] : geometry_shaders_) {
    destroy_module(module);
  }
  geometry_shaders_.clear();
  shaders_.clear();
  shader_storage_generation_ = 0;
  {
    std::lock_guard lock(texture_binding_layouts_mutex_);
    texture_binding_layouts_.clear();
    texture_binding_layout_words_.clear();
  }
  shader_translator_.reset();
}

void VulkanPipelineCache::RetirePipelines(bool all) {
  std::vector<VkPipeline> retired;
  {
    uint64_t completed = command_processor_.GetCompletedSubmission();
    std::lock_guard lock(retire_mutex_);
    while (!pipelines_to_retire_.empty() &&
           (all || pipelines_to_retire_.front().first <= completed)) {
      retired.push_back(pipelines_to_retire_.front().second);
      pipelines_to_retire_.pop_front();
    }
  }
  if (retired.empty()) {
    return;
  }
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  for (VkPipeline pipeline : retired) {
    if (pipeline) {
      device.functions().vkDestroyPipeline(device.device(), pipeline, nullptr);
    }
  }
}

}  // namespace qov::graphics::vulkan
