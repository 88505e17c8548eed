/*
 * Creates the samplers in index order, reading filter and addressing mode straight from the bits
 * of the index, so the loop and GetSamplerIndex must agree on what each bit means. A failure part
 * way drops the half-filled object, whose destructor cleans up.
 */
#include "ui/vulkan/ui_samplers.h"

#include "core/logging.h"
#include "ui/vulkan/vulkan_names.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::ui::vulkan {

std::unique_ptr<UISamplers> UISamplers::Create(const VulkanDevice& device) {
  std::unique_ptr<UISamplers> samplers(new UISamplers(device));
  const VulkanDevice::Functions& dfn = device.functions();
  VkSamplerCreateInfo sampler_info = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  // Everything else stays zero: no LOD bias, no anisotropy, no comparison, LOD 0 to 0, border
  // colour transparent black, normalised coordinates.
  for (uint32_t i = 0; i < kSamplerCount; ++i) {
    // Index 2 (binary 10) gives linear filtering with repeat; index 1 (binary 01) gives nearest
    // filtering with clamping to the edge.
    const VkFilter filter = (i & 2) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    const VkSamplerAddressMode address_mode =
        (i & 1) ? VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE : VK_SAMPLER_ADDRESS_MODE_REPEAT;
    sampler_info.magFilter = filter;
    sampler_info.minFilter = filter;
    sampler_info.mipmapMode =
        (i & 2) ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler_info.addressModeU = address_mode;
    sampler_info.addressModeV = address_mode;
    sampler_info.addressModeW = address_mode;
    VkResult result =
        dfn.vkCreateSampler(device.device(), &sampler_info, nullptr, &samplers->samplers_[i]);
    if (result != VK_SUCCESS) {
      // The destructor runs over the whole array, so a failed slot must hold null and not whatever
      // the call left there.
      samplers->samplers_[i] = VK_NULL_HANDLE;
      QOV_LOG_ERROR(
          kLogCore, "Failed to create the Vulkan UI sampler with filter {}, addressing mode {}: {}",
          FilterToString(filter), SamplerAddressModeToString(address_mode), ResultToString(result));
      return nullptr;  // the destructor destroys those already made
    }
  }
  return samplers;
}

UISamplers::~UISamplers() {
  const VulkanDevice::Functions& dfn = device_->functions();
  for (VkSampler& sampler : samplers_) {
    util::DestroyAndNullHandle(dfn.vkDestroySampler, device_->device(), sampler);
  }
}

}  // namespace qov::ui::vulkan
