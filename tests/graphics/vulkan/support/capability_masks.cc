/*
 * Edits the capability fields of a live VulkanDevice in place and puts them back on destruction.
 * The constructor copies the properties and the four memory-type masks, and the hiding methods
 * then only ever clear bits or flags. Format features are different: they are hidden by swapping a
 * function pointer in the instance's table, whose replacement finds its mask through the static
 * current_.
 */
#include "capability_masks.h"

#include <gtest/gtest.h>

namespace qov::ui::vulkan::testing {

CapabilityMasks::CapabilityMasks(const VulkanDevice& device)
    : device_(const_cast<VulkanDevice&>(device)), saved_properties_(device.properties()) {
  EXPECT_EQ(current_, nullptr) << "one capability mask at a time";
  current_ = this;
  for (int i = 0; i < 4; ++i) {
    // The index follows the enumerators' order: 0 is kDeviceLocal, 3 is kHostCached. A new
    // enumerator needs a larger array and longer loops here and in the destructor.
    saved_masks_[i] = MaskField(MemoryTypeMask(i));
  }
}

CapabilityMasks::~CapabilityMasks() {
  device_.properties_ = saved_properties_;
  for (int i = 0; i < 4; ++i) {
    MaskField(MemoryTypeMask(i)) = saved_masks_[i];
  }
  // Null means HideFormatFeatures was never called, so the table still holds its own pointer.
  if (saved_format_properties_ != nullptr) {
    const_cast<VulkanInstance::Functions&>(device_.vulkan_instance()->functions())
        .vkGetPhysicalDeviceFormatProperties = saved_format_properties_;
  }
  current_ = nullptr;
}

uint32_t& CapabilityMasks::MaskField(MemoryTypeMask mask) {
  switch (mask) {
    case MemoryTypeMask::kDeviceLocal:
      return device_.memory_types_device_local_;
    case MemoryTypeMask::kHostVisible:
      return device_.memory_types_host_visible_;
    case MemoryTypeMask::kHostCoherent:
      return device_.memory_types_host_coherent_;
    case MemoryTypeMask::kHostCached:
      break;
  }
  return device_.memory_types_host_cached_;
}

void CapabilityMasks::DisableFeature(bool VulkanDevice::Properties::*feature) {
  device_.properties_.*feature = false;
}

void CapabilityMasks::HideMemoryTypeBits(MemoryTypeMask mask, uint32_t bits) {
  // Calls add up: a field of 0b0111 with bits 0b0010 becomes 0b0101, and ~0u leaves 0.
  MaskField(mask) &= ~bits;
}

void CapabilityMasks::HideFormatFeatures(VkFormat format, VkFormatFeatureFlags features) {
  hidden_format_features_[format] |= features;
  auto& functions = const_cast<VulkanInstance::Functions&>(device_.vulkan_instance()->functions());
  // Only the first call swaps the pointer; a second swap would save the filter as the original,
  // and it would call itself forever.
  if (saved_format_properties_ == nullptr) {
    saved_format_properties_ = functions.vkGetPhysicalDeviceFormatProperties;
    functions.vkGetPhysicalDeviceFormatProperties = FilteredFormatProperties;
  }
}

void VKAPI_CALL CapabilityMasks::FilteredFormatProperties(VkPhysicalDevice physical_device,
                                                          VkFormat format,
                                                          VkFormatProperties* properties) {
  current_->saved_format_properties_(physical_device, format, properties);
  auto it = current_->hidden_format_features_.find(format);
  if (it != current_->hidden_format_features_.end()) {
    properties->linearTilingFeatures &= ~it->second;
    properties->optimalTilingFeatures &= ~it->second;
    properties->bufferFeatures &= ~it->second;
  }
}

}  // namespace qov::ui::vulkan::testing
