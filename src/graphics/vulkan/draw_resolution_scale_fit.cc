/*
 * Lowers a requested draw resolution scale until its scaled resolve buffer fits the device's
 * largest buffer. The size calculation feeds the fit test, which the search applies first to the
 * request and then to a short list of smaller steps; the device variant supplies the real limit
 * and reports a change.
 */
#include "graphics/vulkan/draw_resolution_scale_fit.h"

#include <array>

#include "core/logging.h"
#include "graphics/vulkan/vulkan_scaled_resolve_buffer.h"
#include "ui/vulkan/vulkan_device.h"

namespace qov::graphics::vulkan {

uint64_t ScaledResolveBufferSizeForScale(DrawResolutionScale scale) {
  if (scale.x <= 1 && scale.y <= 1) {
    return 0;
  }
  // Widened before multiplying, since 3 x 3 already needs 4608 MiB, more than 32 bits can count.
  return uint64_t{scale.x} * scale.y * ScaledResolveBuffer::kGuestPhysicalSize;
}

bool DeviceHoldsDrawResolutionScale(DrawResolutionScale scale, VkDeviceSize max_buffer_size) {
  return max_buffer_size == 0 || ScaledResolveBufferSizeForScale(scale) <= max_buffer_size;
}

DrawResolutionScale FitDrawResolutionScale(DrawResolutionScale asked,
                                           VkDeviceSize max_buffer_size) {
  if (DeviceHoldsDrawResolutionScale(asked, max_buffer_size)) {
    return asked;
  }
  // Square steps first, since the guest's pictures are scaled alike along both axes; 2 x 1 keeps
  // twice the horizontal detail where 2 x 2 no longer fits.
  static constexpr std::array<DrawResolutionScale, 3> kSteps = {{{3, 3}, {2, 2}, {2, 1}}};
  for (const DrawResolutionScale& step : kSteps) {
    // Both axes must not grow: from 3 x 2 the first candidate is 2 x 2, and 1 x 3 has none. The
    // request itself is skipped, as it has just been refused.
    if (step.x <= asked.x && step.y <= asked.y && !(step == asked) &&
        DeviceHoldsDrawResolutionScale(step, max_buffer_size)) {
      return step;
    }
  }
  // The default 1 x 1 needs no buffer, so it fits any limit.
  return {};
}

DrawResolutionScale FitDrawResolutionScaleToDevice(DrawResolutionScale asked,
                                                   const ui::vulkan::VulkanDevice& device) {
  const VkDeviceSize max_buffer_size = device.properties().maxBufferSize;
  const DrawResolutionScale used = FitDrawResolutionScale(asked, max_buffer_size);
  if (!(used == asked)) {
    QOV_LOG_WARN(kLogGpu,
                 "The draw resolution scale {}x{} needs a {} MB scaled resolve buffer, beyond the "
                 "device's largest buffer of {} MB: using {}x{}",
                 asked.x, asked.y, ScaledResolveBufferSizeForScale(asked) >> 20,
                 max_buffer_size >> 20, used.x, used.y);
  }
  return used;
}

}  // namespace qov::graphics::vulkan
