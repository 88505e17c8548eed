#pragma once

// The Vulkan back end's guest shader: a SPIR-V shader on one device whose translations make their
// Vulkan shader modules lazily, and the binding-layout fields the pipeline cache fills once.

#include <atomic>
#include <cstdint>

#include "graphics/pipeline/shader/spirv_shader.h"
#include "ui/vulkan/vulkan_device.h"

namespace qov::graphics::vulkan {

class VulkanShader : public SpirvShader {
 public:
  class VulkanTranslation : public SpirvTranslation {
   public:
    VulkanTranslation(VulkanShader& shader, uint64_t modification)
        : SpirvTranslation(shader, modification), device_(shader.device()) {}
    ~VulkanTranslation() override;

    // The module of the translated words, made on the first call. Null for a translation that is
    // not valid; a module the driver refuses is logged once and makes the translation invalid
    // for good. Not for two threads at once.
    VkShaderModule GetOrCreateShaderModule();
    VkShaderModule shader_module() const { return shader_module_; }

   private:
    // The shader's device, held here: the shader destroys its translations after its own part of
    // it is gone.
    const ui::vulkan::VulkanDevice& device_;
    VkShaderModule shader_module_ = VK_NULL_HANDLE;
  };

  VulkanShader(const ui::vulkan::VulkanDevice& device, Type type, uint64_t ucode_data_hash,
               const uint32_t* ucode_dwords, size_t dword_count, bool byte_swap);

  const ui::vulkan::VulkanDevice& device() const { return device_; }

  // The pipeline cache's fields: the thread that first sets the flag (an exchange) fills the two
  // values.
  std::atomic_flag& binding_layout_set_up() { return binding_layout_set_up_; }
  uint32_t texture_binding_layout_user_uid() const { return texture_binding_layout_user_uid_; }
  void SetTextureBindingLayout(uint32_t texture_binding_layout_id, uint32_t sampler_count) {
    texture_binding_layout_user_uid_ = texture_binding_layout_id;
    sampler_binding_count_ = sampler_count;
  }
  uint32_t sampler_binding_count() const { return sampler_binding_count_; }

 protected:
  Translation* CreateTranslationInstance(uint64_t modification) override;

 private:
  const ui::vulkan::VulkanDevice& device_;
  std::atomic_flag binding_layout_set_up_;
  // 0 for an empty texture binding list; equal lists share an id.
  uint32_t texture_binding_layout_user_uid_ = 0;
  uint32_t sampler_binding_count_ = 0;
};

}  // namespace qov::graphics::vulkan
