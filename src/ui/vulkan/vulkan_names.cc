/*
 * Turns Vulkan enumerators into log text by casting the C value to its vulkan.hpp counterpart and
 * calling vk::to_string, while driver ids first pass a local table and range check.
 */
#include "ui/vulkan/vulkan_names.h"

#include <fmt/format.h>

#include <vulkan/vulkan.hpp>
#include <vulkan/vulkan_to_string.hpp>

namespace qov::ui::vulkan {

std::string InvalidEnumText(uint32_t value) {
  return fmt::format("invalid ( {:x} )", value);
}

std::string ResultToString(VkResult result) {
  return vk::to_string(static_cast<vk::Result>(result));
}

// Only 1 to 25 reach vk::to_string, and 26 to 28 are answered here. Id 0 gives "invalid ( 0 )" and
// id 255 gives "invalid ( ff )".
std::string DriverIdToString(uint32_t driver_id) {
  // Ids newer than the packaged headers, spelled the way the headers spell their neighbours.
  switch (driver_id) {
    case 26:
      return "MesaHoneykrisp";
    case 27:
      return "VulkanScEmulationOnVulkan";
    case 28:
      return "MesaKosmickrisp";
    default:
      if (driver_id < 1 || driver_id > 25) {
        return InvalidEnumText(driver_id);
      }
      return vk::to_string(static_cast<vk::DriverId>(driver_id));
  }
}

// Expects exactly one severity bit. A combined mask matches no enumerator and comes out in the
// invalid form.
std::string DebugMessageSeverityToString(VkDebugUtilsMessageSeverityFlagBitsEXT severity) {
  return vk::to_string(static_cast<vk::DebugUtilsMessageSeverityFlagBitsEXT>(severity));
}

std::string DebugMessageTypesToString(VkDebugUtilsMessageTypeFlagsEXT types) {
  return vk::to_string(vk::DebugUtilsMessageTypeFlagsEXT(types));
}

std::string ObjectTypeToString(VkObjectType type) {
  return vk::to_string(static_cast<vk::ObjectType>(type));
}

std::string FilterToString(VkFilter filter) {
  return vk::to_string(static_cast<vk::Filter>(filter));
}

std::string SamplerAddressModeToString(VkSamplerAddressMode mode) {
  return vk::to_string(static_cast<vk::SamplerAddressMode>(mode));
}

}  // namespace qov::ui::vulkan
