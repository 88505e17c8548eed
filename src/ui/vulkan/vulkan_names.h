#pragma once

// Names of Vulkan enumerators in the form of the set-up and diagnostic log texts: the enumerator
// without its prefix in CamelCase ("ErrorDeviceLost", "MesaLlvmpipe", "Validation"), and for a
// value without a name "invalid ( ", the value in lower-case hexadecimal and " )". Flag sets are
// written "{ General | Validation }", or "{}" when empty. (The utility functions' own result
// names, "VK_ERROR_DEVICE_LOST", are util::ResultName in vulkan_util.h.)

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <string>

namespace qov::ui::vulkan {

std::string ResultToString(VkResult result);
// Driver ids 1 to 28.
std::string DriverIdToString(uint32_t driver_id);
std::string DebugMessageSeverityToString(VkDebugUtilsMessageSeverityFlagBitsEXT severity);
std::string DebugMessageTypesToString(VkDebugUtilsMessageTypeFlagsEXT types);
std::string ObjectTypeToString(VkObjectType type);
std::string FilterToString(VkFilter filter);
std::string SamplerAddressModeToString(VkSamplerAddressMode mode);
// The invalid form of an unnamed value: "invalid ( 1d )".
std::string InvalidEnumText(uint32_t value);

}  // namespace qov::ui::vulkan
