#pragma once

// A stand-in for the Vulkan loader and one physical device: function pointers of the test that
// answer chosen versions, extensions, layers, features, queue families and memory types, and
// record what the code under test asked for. One fake is current at a time (FakeVulkan::Scope).

#include <vulkan/vulkan_core.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ui/vulkan/vulkan_instance.h"

namespace qov::ui::vulkan::testing {

struct FakeVulkan {
  // --- Loader and instance.
  bool has_enumerate_instance_version = true;
  uint32_t instance_version = VK_API_VERSION_1_3;
  std::vector<std::string> instance_extensions = {"VK_KHR_surface", "VK_KHR_xlib_surface",
                                                  "VK_EXT_debug_utils"};
  std::vector<std::string> layers;
  std::map<std::string, std::vector<std::string>> layer_extensions;
  // vkCreateInstance answers VK_ERROR_LAYER_NOT_PRESENT whenever a layer is requested.
  bool layers_fail_at_creation = false;
  // Names vkGetInstanceProcAddr and vkGetDeviceProcAddr answer null for.
  std::set<std::string> missing_functions;
  // Device functions vkGetDeviceProcAddr answers with the test's own (for entries outside the
  // device table, which a DeviceFunctionHook cannot reach).
  std::map<std::string, PFN_vkVoidFunction> device_functions;
  // Physical device counts answered by successive enumerations (the last repeats).
  std::vector<uint32_t> physical_device_counts = {1};

  struct CreateInstanceCall {
    std::vector<std::string> layers;
    std::vector<std::string> extensions;
    VkInstanceCreateFlags flags = 0;
    uint32_t api_version = 0;
  };
  std::vector<CreateInstanceCall> create_instance_calls;
  std::vector<std::chrono::steady_clock::time_point> enumeration_times;
  int messengers_created = 0;

  // --- The physical device.
  VkPhysicalDeviceProperties properties = {};
  VkPhysicalDeviceFeatures features = {};
  VkPhysicalDeviceVulkan12Features features_12 = {};
  VkPhysicalDeviceVulkan13Features features_13 = {};
  VkPhysicalDeviceDynamicRenderingFeatures dynamic_rendering = {};
  VkPhysicalDeviceFaultFeaturesEXT fault = {};
  // Answered when the device lists VK_EXT_fragment_shader_interlock.
  VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT interlock = {};
  std::vector<std::string> device_extensions;
  std::vector<VkQueueFamilyProperties> queue_families;
  // What vkGetDeviceFaultInfoEXT reports.
  std::string fault_description;
  std::vector<VkDeviceFaultAddressInfoEXT> fault_addresses;
  std::vector<VkDeviceFaultVendorInfoEXT> fault_vendor_infos;
  VkPhysicalDeviceMemoryProperties memory = {};
  // Answered in VkPhysicalDeviceVulkan12Properties (the other members stay as they were).
  VkSampleCountFlags framebuffer_integer_color_sample_counts = VK_SAMPLE_COUNT_1_BIT;
  // What vkGetPhysicalDeviceFormatProperties answers for every tiling and buffers; formats not
  // listed have no features.
  std::map<VkFormat, VkFormatFeatureFlags> format_features;

  // --- What device creation asked for.
  bool device_created = false;
  std::vector<std::string> enabled_device_extensions;
  VkPhysicalDeviceFeatures enabled_features = {};
  // sType of every structure in the device-create chain, with the dynamicRendering and
  // deviceFault members where present.
  std::vector<VkStructureType> create_chain;
  bool enabled_dynamic_rendering = false;
  bool enabled_device_fault = false;
  std::vector<std::pair<uint32_t, uint32_t>> queue_requests;  // family, count
  std::vector<std::string> device_lookups;
  std::vector<VkMappedMemoryRange> flushed_ranges;
  std::vector<VkMappedMemoryRange> invalidated_ranges;
  int devices_destroyed = 0;

  // A device that GPU emulation accepts: Vulkan 1.3, every needed feature, one family with
  // graphics, compute and transfer, one host-visible coherent memory type.
  FakeVulkan();

  VulkanInstance::LoaderEntryPoints entry_points() const;
  VkPhysicalDevice physical_device() const;

  // Makes a fake current for its lifetime.
  class Scope {
   public:
    explicit Scope(FakeVulkan& fake);
    ~Scope();
  };
};

}  // namespace qov::ui::vulkan::testing
