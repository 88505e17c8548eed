#pragma once

// What the vulkaninfo tool (a program we did not write) reports for the first device, parsed
// from its text output, to check the instance's and device's findings against.

#include <map>
#include <set>
#include <string>

namespace qov::ui::vulkan::testing {

struct VulkanInfo {
  bool ran = false;
  std::set<std::string> instance_extensions;
  std::set<std::string> device_extensions;
  // Every "name = true|false" of the feature sections; true when any section says true.
  std::map<std::string, bool> features;
  // "name = value" of the VkPhysicalDeviceLimits section, the value as printed.
  std::map<std::string, std::string> limits;
};

// Runs vulkaninfo in the current environment (the fixture's lavapipe choice included).
VulkanInfo RunVulkanInfo();

}  // namespace qov::ui::vulkan::testing
