#pragma once

// The one lavapipe device of the Vulkan benchmarks, made on first use and kept for the process.

#include "ui/vulkan/vulkan_device.h"

namespace qov::ui::vulkan::bench {

// Null (after a message on standard error) when no device could be made.
const VulkanDevice* BenchDevice();

}  // namespace qov::ui::vulkan::bench
