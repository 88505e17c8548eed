// The device on lavapipe under the validation layer, checked against what vulkaninfo reports.

#include "ui/vulkan/vulkan_device.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/vulkan_test_fixture.h"
#include "vulkaninfo.h"

namespace qov::ui::vulkan {
namespace {

using testing::RunVulkanInfo;
using testing::VulkanInfo;

// Lines of the device report that start with "* ", without the prefix.
std::vector<std::string> ReportItems(const qov::test::LogCapture& log) {
  std::vector<std::string> items;
  bool in_report = false;
  for (const std::string& line : log.Lines()) {
    // Latches at the report's heading and never clears, so starred lines logged before it are
    // skipped and all later ones are taken. If the heading was not logged, the result is empty.
    in_report |= line == "[info] [core] Enabled Vulkan device extensions:";
    if (in_report && line.starts_with("[info] [core] * ")) {
      // 16 is the length of the prefix tested above, so "[info] [core] * geometryShader" becomes
      // "geometryShader". The two have to change together.
      items.push_back(line.substr(16));
    }
  }
  return items;
}

// Matches the whole item. A limit has to be given with its value, as "name: value", because the
// name alone would not be found.
bool HasItem(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

class VulkanDeviceOnLavapipe : public testing::VulkanTest {};

TEST_F(VulkanDeviceOnLavapipe, EmulationDeviceAgreesWithVulkanInfo) {
  VulkanInfo info = RunVulkanInfo();
  // Everything below is compared with this output. If the tool did not run, missing entries would
  // read as unsupported and the failures would mislead.
  ASSERT_TRUE(info.ran);
  const VulkanDevice::Properties& p = device().properties();
  const VulkanDevice::Extensions& ext = device().extensions();
  std::vector<std::string> items = ReportItems(log());

  EXPECT_GE(p.api_version, VK_API_VERSION_1_3);
  EXPECT_TRUE(HasItem(items, "driverID: MesaLlvmpipe"));
  EXPECT_EQ(p.driver_id, uint32_t(VK_DRIVER_ID_MESA_LLVMPIPE));
  EXPECT_TRUE(
      log().Has("[info] [core] VulkanDriverVersion: vendor=0x10005 driver_id=13 "
                "scheme=VK_MAKE_VERSION"));
  for (const char* limit : {"maxImageDimension2D", "maxImageDimension3D", "maxStorageBufferRange",
                            "maxPerStageResources", "maxFramebufferWidth"}) {
    // Has to come before the lookup in the next line, because operator[] would insert an empty
    // string for an unknown limit.
    ASSERT_TRUE(info.limits.count(limit)) << limit;
    EXPECT_TRUE(HasItem(items, std::string(limit) + ": " + info.limits[limit])) << limit;
  }
  // The loop only checked the report's text. This checks the recorded property against the same
  // source.
  EXPECT_EQ(std::to_string(p.maxImageDimension2D), info.limits["maxImageDimension2D"]);
  EXPECT_TRUE(HasItem(items, "framebufferColorSampleCounts: { 1 | 4 }"));

  // The optional extensions that are not core in 1.3 are enabled exactly when offered.
  std::set<std::string> expected_enabled;
  // The expected set is this list cut down to what vulkaninfo saw. An optional extension newly
  // enabled by the device must be added here, or the comparison below fails wherever the driver
  // offers it.
  for (const char* name : {"VK_KHR_swapchain", "VK_EXT_memory_budget", "VK_EXT_device_fault",
                           "VK_KHR_portability_subset", "VK_EXT_shader_stencil_export",
                           "VK_EXT_fragment_shader_interlock", "VK_EXT_non_seamless_cube_map",
                           "VK_EXT_custom_border_color", "VK_EXT_robustness2"}) {
    if (info.device_extensions.count(name)) {
      expected_enabled.insert(name);
    }
  }
  std::set<std::string> enabled;
  for (const std::string& item : items) {
    // Enabled extensions are logged as a bare name. An item such as
    // "VK_EXT_device_fault.deviceFault: true" also starts with VK_ but reports a feature, and the
    // colon keeps it out.
    if (item.starts_with("VK_") && item.find(':') == std::string::npos) {
      enabled.insert(item);
    }
  }
  // Comparing whole sets catches an extension enabled without being offered as well as one offered
  // but left out. A name logged twice would not show.
  EXPECT_EQ(enabled, expected_enabled);
  EXPECT_EQ(ext.khr_swapchain, info.device_extensions.count("VK_KHR_swapchain") == 1);
  EXPECT_EQ(ext.ext_memory_budget, info.device_extensions.count("VK_EXT_memory_budget") == 1);
  EXPECT_EQ(ext.ext_custom_border_color,
            info.device_extensions.count("VK_EXT_custom_border_color") == 1);
  EXPECT_EQ(ext.ext_robustness2, info.device_extensions.count("VK_EXT_robustness2") == 1);
  // Core in 1.3: set without being enabled.
  EXPECT_TRUE(ext.khr_dedicated_allocation && ext.khr_bind_memory2 && ext.khr_maintenance4 &&
              ext.khr_dynamic_rendering && ext.khr_spirv_1_4 && ext.khr_image_format_list);

  // Each recorded feature is what the device supports, and has its line exactly when true.
  struct Feature {
    const char* name;
    bool value;
  };
  const Feature kFeatures[] = {
      {"robustBufferAccess", p.robustBufferAccess},
      {"fullDrawIndexUint32", p.fullDrawIndexUint32},
      {"independentBlend", p.independentBlend},
      {"geometryShader", p.geometryShader},
      {"tessellationShader", p.tessellationShader},
      {"sampleRateShading", p.sampleRateShading},
      {"depthClamp", p.depthClamp},
      {"fillModeNonSolid", p.fillModeNonSolid},
      {"samplerAnisotropy", p.samplerAnisotropy},
      {"occlusionQueryPrecise", p.occlusionQueryPrecise},
      {"vertexPipelineStoresAndAtomics", p.vertexPipelineStoresAndAtomics},
      {"fragmentStoresAndAtomics", p.fragmentStoresAndAtomics},
      {"shaderClipDistance", p.shaderClipDistance},
      {"shaderCullDistance", p.shaderCullDistance},
      {"sparseBinding", p.sparseBinding},
      {"sparseResidencyBuffer", p.sparseResidencyBuffer},
      {"samplerMirrorClampToEdge", p.samplerMirrorClampToEdge},
      {"uniformBufferStandardLayout", p.uniformBufferStandardLayout},
      {"scalarBlockLayout", p.scalarBlockLayout},
      {"shaderDemoteToHelperInvocation", p.shaderDemoteToHelperInvocation},
      {"dynamicRendering", p.dynamicRendering},
      {"nonSeamlessCubeMap", p.nonSeamlessCubeMap},
      {"customBorderColors", p.customBorderColors},
      {"customBorderColorWithoutFormat", p.customBorderColorWithoutFormat},
      {"nullDescriptor", p.nullDescriptor},
      {"fragmentShaderSampleInterlock", p.fragmentShaderSampleInterlock},
  };
  for (const Feature& f : kFeatures) {
    // A feature that vulkaninfo does not list counts as unsupported. Testing count first also
    // keeps operator[] from inserting an entry.
    bool supported = info.features.count(f.name) && info.features[f.name];
    EXPECT_EQ(f.value, supported) << f.name;
    // Works in both directions: a true feature without its line fails, and so does a line for a
    // feature recorded as false.
    EXPECT_EQ(HasItem(items, f.name), f.value) << f.name;
  }
  EXPECT_TRUE(p.geometryShader);  // lavapipe has it, and the fake tests rely on the real one
  EXPECT_FALSE(p.sparseBinding);
  // Follows from the line above: without the sparseBinding feature no family is chosen, whatever
  // flags the families carry.
  EXPECT_EQ(device().queue_family_sparse_binding(), UINT32_MAX);
  EXPECT_TRUE(device()
                  .queue_families()[device().queue_family_graphics_compute()]
                  .potentially_supports_present);
  EXPECT_TRUE(log().Has("[info] [gpu] VulkanMemoryBudget: reason='startup' device='" +
                        std::string(p.device_name) + "'"));
  // One host-coherent, host-visible, device-local type.
  EXPECT_NE(device().memory_types_host_coherent() & device().memory_types_host_visible(), 0u);
  EXPECT_NE(device().functions().vkQueuePresentKHR, nullptr);
  EXPECT_NE(device().functions().vkCmdBeginRendering, nullptr);
}

class VulkanDeviceWithoutEmulation : public testing::VulkanTest {
 protected:
  // The options go through the base constructor with all three off. The test below relies on
  // getting a device with neither GPU emulation nor a swapchain.
  VulkanDeviceWithoutEmulation() : VulkanTest(Options{false, false, false}) {}
};

// The test above finds geometryShader on the same driver, so false here shows that features are
// held back and not that they are missing.
TEST_F(VulkanDeviceWithoutEmulation, EnablesNoFeature) {
  const VulkanDevice::Properties& p = device().properties();
  // A failure does not say which feature was on, and a feature added to Properties has to be added
  // here by hand. deviceFault can be enabled even without GPU emulation, so its place in this list
  // relies on lavapipe not supporting it.
  const bool any =
      p.robustBufferAccess || p.fullDrawIndexUint32 || p.independentBlend || p.geometryShader ||
      p.tessellationShader || p.sampleRateShading || p.depthClamp || p.fillModeNonSolid ||
      p.samplerAnisotropy || p.occlusionQueryPrecise || p.vertexPipelineStoresAndAtomics ||
      p.fragmentStoresAndAtomics || p.shaderClipDistance || p.shaderCullDistance ||
      p.sparseBinding || p.sparseResidencyBuffer || p.samplerMirrorClampToEdge ||
      p.uniformBufferStandardLayout || p.scalarBlockLayout || p.shaderDemoteToHelperInvocation ||
      p.dynamicRendering || p.nonSeamlessCubeMap || p.customBorderColors ||
      p.customBorderColorWithoutFormat || p.nullDescriptor || p.deviceFault ||
      p.fragmentShaderSampleInterlock || p.fragmentShaderPixelInterlock;
  EXPECT_FALSE(any);
  EXPECT_FALSE(device().extensions().khr_swapchain);
  EXPECT_EQ(device().functions().vkCreateSwapchainKHR, nullptr);
  // Only the graphics-compute family has a queue.
  for (uint32_t family = 0; family < device().queue_families().size(); ++family) {
    // No swapchain was asked for, so a family that could merely present gets no queue of its own.
    // The expected count is 1 for the chosen family and 0 for the others.
    EXPECT_EQ(device().queue_families()[family].queues.size(),
              family == device().queue_family_graphics_compute() ? 1u : 0u);
  }
  // The limits are copied all the same.
  EXPECT_GT(p.maxImageDimension2D, 4096u);
}

}  // namespace
}  // namespace qov::ui::vulkan
