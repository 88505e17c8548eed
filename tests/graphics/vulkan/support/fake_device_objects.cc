/*
 * Fills a FakeVulkan with the limits, sample counts, memory flags and format features of a device
 * that supports fragment shader interlock. It writes only to the passed fake.
 */
#include "graphics/vulkan/support/fake_device_objects.h"

namespace qov::graphics::vulkan::testing {

void ConfigureInterlockDevice(ui::vulkan::testing::FakeVulkan& fake) {
  fake.device_extensions.push_back(VK_EXT_FRAGMENT_SHADER_INTERLOCK_EXTENSION_NAME);
  fake.interlock.fragmentShaderPixelInterlock = VK_TRUE;
  fake.features.sampleRateShading = VK_TRUE;
  VkPhysicalDeviceLimits& limits = fake.properties.limits;
  limits.standardSampleLocations = VK_TRUE;
  limits.maxPerStageDescriptorStorageBuffers = 8;
  limits.maxFramebufferWidth = 16384;
  limits.maxFramebufferHeight = 12000;
  // Every count mask gets the same two bits, so 2x and 8x are reported as unsupported for
  // attachments and sampled images alike.
  constexpr VkSampleCountFlags kOneFour = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
  for (VkSampleCountFlags* counts :
       {&limits.framebufferColorSampleCounts, &limits.framebufferDepthSampleCounts,
        &limits.framebufferStencilSampleCounts, &limits.framebufferNoAttachmentsSampleCounts,
        &limits.sampledImageColorSampleCounts, &limits.sampledImageIntegerSampleCounts,
        &limits.sampledImageDepthSampleCounts, &limits.sampledImageStencilSampleCounts}) {
    *counts = kOneFour;
  }
  // The bit is added to the flags already there, so the type keeps its other properties.
  fake.memory.memoryTypes[0].propertyFlags |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  constexpr VkFormatFeatureFlags kColor =
      VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
  for (VkFormat format :
       {VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16B16A16_SNORM, VK_FORMAT_R16G16_SFLOAT,
        VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16_UINT,
        VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32G32_UINT}) {
    // This replaces any features the format had; a format in neither this list nor the depth
    // assignment below keeps what the fake already holds.
    fake.format_features[format] = kColor;
  }
  fake.format_features[VK_FORMAT_D24_UNORM_S8_UINT] =
      VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
}

}  // namespace qov::graphics::vulkan::testing
