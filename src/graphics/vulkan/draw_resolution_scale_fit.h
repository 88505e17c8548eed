#pragma once

// The draw resolution scale a Vulkan device can hold. At a scale above 1 x 1 the texture cache
// needs a scaled resolve buffer of 512 MiB x scale X x scale Y, and its set-up refuses a size
// above the device's largest buffer. Rather than end the program there, the graphics system's
// set-up picks the scale before the caches exist: the one asked when it fits, else the first of
// 3 x 3, 2 x 2, 2 x 1 and 1 x 1 that is no larger along either axis and fits (1 x 1 always does).

#include <vulkan/vulkan_core.h>

#include <cstdint>

namespace qov::ui::vulkan {
class VulkanDevice;
}

namespace qov::graphics::vulkan {

struct DrawResolutionScale {
  uint32_t x = 1;
  uint32_t y = 1;
  friend bool operator==(const DrawResolutionScale&, const DrawResolutionScale&) = default;
};

// The size of the scaled resolve buffer at `scale`; 0 at 1 x 1, which has none.
uint64_t ScaledResolveBufferSizeForScale(DrawResolutionScale scale);

// Whether a device whose largest buffer is `max_buffer_size` bytes holds the scaled resolve
// buffer of `scale` (0: the device reports no limit, so any scale is taken).
bool DeviceHoldsDrawResolutionScale(DrawResolutionScale scale, VkDeviceSize max_buffer_size);

// The largest scale of the steps above, starting at `asked`, that the device holds. Pure.
DrawResolutionScale FitDrawResolutionScale(DrawResolutionScale asked, VkDeviceSize max_buffer_size);

// FitDrawResolutionScale on the device's own limit; when the scale is lowered, logs one warning
// naming the scale asked, the scale used and the device's limit.
DrawResolutionScale FitDrawResolutionScaleToDevice(DrawResolutionScale asked,
                                                   const ui::vulkan::VulkanDevice& device);

}  // namespace qov::graphics::vulkan
