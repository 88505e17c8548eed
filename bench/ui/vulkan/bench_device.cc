/*
 * Builds a Vulkan device on the first physical device the instance lists and caches the outcome
 * either way: a failed attempt is not retried, so later calls return null without a second
 * message.
 */
#include "bench_device.h"

#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "ui/vulkan/vulkan_instance.h"

namespace qov::ui::vulkan::bench {

const VulkanDevice* BenchDevice() {
  // Declared before the device, so that at exit it is destroyed after it: a VkDevice must not
  // outlive its instance.
  static std::unique_ptr<VulkanInstance> instance;
  static std::unique_ptr<VulkanDevice> device = [] {
    // Lavapipe unless the environment chose a driver.
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    std::unique_ptr<VulkanDevice> created;
    instance = VulkanInstance::Create(false, false);
    if (instance) {
      std::vector<VkPhysicalDevice> physical_devices;
      instance->EnumeratePhysicalDevices(physical_devices);
      if (!physical_devices.empty()) {
        created =
            VulkanDevice::CreateIfSupported(instance.get(), physical_devices.front(), true, false);
      }
    }
    if (!created) {
      std::fputs("no Vulkan device for the benchmarks\n", stderr);
    }
    return created;
  }();
  return device.get();
}

}  // namespace qov::ui::vulkan::bench
