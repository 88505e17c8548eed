// The capability masks on lavapipe: features, memory-type bits and format features read as off
// while a mask lives and as the device reports them afterwards.

#include "graphics/vulkan/support/capability_masks.h"

#include <gtest/gtest.h>

#include "ui/vulkan/support/vulkan_test_fixture.h"

namespace qov::ui::vulkan::testing {
namespace {

class CapabilityMasksTest : public VulkanTest {
 protected:
  CapabilityMasksTest() : VulkanTest(Options{false, true, false}) {}

  // Queries through the instance's function table on each call and stores nothing, so the same
  // helper can be compared before, during and after the masks' lifetime.
  VkFormatProperties FormatProperties(VkFormat format) const {
    VkFormatProperties properties = {};
    instance().functions().vkGetPhysicalDeviceFormatProperties(device().physical_device(), format,
                                                               &properties);
    return properties;
  }
};

TEST_F(CapabilityMasksTest, MaskedWhileAliveRestoredAfter) {
  // A copy, not a reference: a reference could change along with the masked properties, and the
  // comparison at the end would then prove nothing.
  const VulkanDevice::Properties properties = device().properties();
  const uint32_t coherent = device().memory_types_host_coherent();
  const uint32_t device_local = device().memory_types_device_local();
  const VkFormatProperties format = FormatProperties(VK_FORMAT_R8G8B8A8_UNORM);
  const VkFormatProperties other = FormatProperties(VK_FORMAT_R8_UNORM);
  // Both capabilities must be there to begin with, or the masked checks below would pass without
  // anything having been hidden.
  ASSERT_NE(coherent, 0u);
  ASSERT_NE(format.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT, 0u);
  {
    // The inner scope ends the masks' lifetime before the last group of checks, which depends on
    // the destructor having run.
    CapabilityMasks masks(device());
    masks.DisableFeature(&VulkanDevice::Properties::geometryShader);
    masks.DisableFeature(&VulkanDevice::Properties::fullDrawIndexUint32);
    // ~0u covers all 32 possible memory types, so nothing host-coherent may remain. The
    // device-local bits must not change, even for a type that has both properties.
    masks.HideMemoryTypeBits(MemoryTypeMask::kHostCoherent, ~0u);
    masks.HideFormatFeatures(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT);
    EXPECT_FALSE(device().properties().geometryShader);
    EXPECT_FALSE(device().properties().fullDrawIndexUint32);
    EXPECT_EQ(device().memory_types_host_coherent(), 0u);
    EXPECT_EQ(device().memory_types_device_local(), device_local);
    const VkFormatProperties masked = FormatProperties(VK_FORMAT_R8G8B8A8_UNORM);
    // Only the hidden bit may go; the format's other optimal-tiling features have to stay.
    EXPECT_EQ(masked.optimalTilingFeatures,
              format.optimalTilingFeatures &
                  ~VkFormatFeatureFlags(VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT));
    EXPECT_EQ(masked.linearTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT, 0u);
    EXPECT_EQ(FormatProperties(VK_FORMAT_R8_UNORM).optimalTilingFeatures,
              other.optimalTilingFeatures);
  }
  // Compared with the saved values rather than with true, since a device may lack either feature.
  EXPECT_EQ(device().properties().geometryShader, properties.geometryShader);
  EXPECT_EQ(device().properties().fullDrawIndexUint32, properties.fullDrawIndexUint32);
  EXPECT_EQ(device().memory_types_host_coherent(), coherent);
  EXPECT_EQ(FormatProperties(VK_FORMAT_R8G8B8A8_UNORM).optimalTilingFeatures,
            format.optimalTilingFeatures);
}

}  // namespace
}  // namespace qov::ui::vulkan::testing
