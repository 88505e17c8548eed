/*
 * Turns a translation's SPIR-V words into a Vulkan shader module on first request, keeps it in the
 * translation that CreateTranslationInstance made, and destroys it along with that translation.
 */
#include "graphics/vulkan/vulkan_shader.h"

#include "core/logging.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {

VulkanShader::VulkanShader(const ui::vulkan::VulkanDevice& device, Type type,
                           uint64_t ucode_data_hash, const uint32_t* ucode_dwords,
                           size_t dword_count, bool byte_swap)
    : SpirvShader(type, ucode_data_hash, ucode_dwords, dword_count, byte_swap), device_(device) {}

Shader::Translation* VulkanShader::CreateTranslationInstance(uint64_t modification) {
  return new VulkanTranslation(*this, modification);
}

VulkanShader::VulkanTranslation::~VulkanTranslation() {
  if (shader_module_) {
    device_.functions().vkDestroyShaderModule(device_.device(), shader_module_, nullptr);
  }
}

VkShaderModule VulkanShader::VulkanTranslation::GetOrCreateShaderModule() {
  if (!is_valid()) {
    return VK_NULL_HANDLE;
  }
  // A cached module returns before the binary is touched, so repeated calls yield the same handle.
  if (shader_module_) {
    return shader_module_;
  }
  const std::vector<uint8_t>& binary = translated_binary();
  // The length is passed in bytes although the pointer is to 32-bit words.
  shader_module_ = ui::vulkan::util::CreateShaderModule(
      device_, reinterpret_cast<const uint32_t*>(binary.data()), binary.size());
  if (!shader_module_) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanShader::VulkanTranslation: Failed to create a Vulkan shader module for "
                  "shader {:016X} modification {:016X}",
                  shader().ucode_data_hash(), modification());
    // Later calls then stop at the is_valid() check, so a refused module is neither retried nor
    // logged again.
    is_valid_ = false;
  }
  return shader_module_;
}

}  // namespace qov::graphics::vulkan
