#pragma once

// Turns capabilities of a real device off for the mask's lifetime, so that the paths of devices
// that lack them run on lavapipe: enabled features (geometryShader, fullDrawIndexUint32, ...),
// bits of the memory-type masks (HOST_COHERENT: flushes and invalidations then happen), and
// format features that the instance's vkGetPhysicalDeviceFormatProperties reports. Everything is
// restored when the mask goes. Like DeviceFunctionHook, only tests change a device, and only
// while no other thread reads what they change; one mask per device at a time.
//
//   CapabilityMasks masks(device());
//   masks.DisableFeature(&VulkanDevice::Properties::geometryShader);
//   masks.HideMemoryTypeBits(MemoryTypeMask::kHostCoherent, ~0u);

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "ui/vulkan/vulkan_device.h"

namespace qov::ui::vulkan::testing {

enum class MemoryTypeMask { kDeviceLocal, kHostVisible, kHostCoherent, kHostCached };

class CapabilityMasks {
 public:
  explicit CapabilityMasks(const VulkanDevice& device);
  CapabilityMasks(const CapabilityMasks&) = delete;
  CapabilityMasks& operator=(const CapabilityMasks&) = delete;
  ~CapabilityMasks();

  // The feature reads false until the mask goes.
  void DisableFeature(bool VulkanDevice::Properties::*feature);
  // The limit (or any other member of the device's properties) reads `value` until the mask goes.
  template <typename T>
  void SetProperty(T VulkanDevice::Properties::*member, T value) {
    device_.properties_.*member = value;
  }
  // Clears `bits` of the mask (bit i: memory type i).
  void HideMemoryTypeBits(MemoryTypeMask mask, uint32_t bits);
  // Clears `features` of every tiling and of buffers for `format`.
  void HideFormatFeatures(VkFormat format, VkFormatFeatureFlags features);

 private:
  static void VKAPI_CALL FilteredFormatProperties(VkPhysicalDevice physical_device, VkFormat format,
                                                  VkFormatProperties* properties);
  uint32_t& MaskField(MemoryTypeMask mask);

  VulkanDevice& device_;
  VulkanDevice::Properties saved_properties_;
  uint32_t saved_masks_[4];
  PFN_vkGetPhysicalDeviceFormatProperties saved_format_properties_ = nullptr;
  static inline CapabilityMasks* current_ = nullptr;
  std::map<VkFormat, VkFormatFeatureFlags> hidden_format_features_;
};

}  // namespace qov::ui::vulkan::testing
