#pragma once

// Pieces of the device's start-up report, visible for tests.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <string>

namespace qov::ui::vulkan {

// The sample-count mask as text: "{ 1 | 4 }", "{ 1 }", "{}" (bits above 64 are ignored).
std::string SampleCountsText(VkSampleCountFlags counts);
// One info record on the core logger: the raw driver version decoded by the numbering scheme of
// the driver (driver id, 0 without driver properties) or, without one, of the vendor.
void LogDecodedDriverVersion(uint32_t driver_id, uint32_t vendor_id, uint32_t driver_version);

}  // namespace qov::ui::vulkan
