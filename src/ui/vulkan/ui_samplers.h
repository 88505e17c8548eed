#pragma once

// The four samplers that the presenter and the overlay's immediate drawer share: nearest or
// linear filtering, repeating or clamped to the edge. Only the base level is ever sampled
// (LOD 0 to 0), without anisotropy or comparison, with normalised coordinates. Made once by the
// provider, with the device, when presentation is wanted; read from any thread.

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ui/vulkan/vulkan_device.h"

namespace qov::ui::vulkan {

class UISamplers {
 public:
  // Bit 1: linear filtering; bit 0: clamp to the edge instead of repeating.
  enum SamplerIndex : uint32_t {
    kNearestRepeat = 0,
    kNearestClampToEdge = 1,
    kLinearRepeat = 2,
    kLinearClampToEdge = 3,
    kSamplerCount = 4,
  };
  static constexpr SamplerIndex GetSamplerIndex(bool linear, bool repeat) {
    return SamplerIndex((uint32_t(linear) << 1) | uint32_t(!repeat));
  }

  // The four samplers, or null after an error record on the "core" logger naming the first
  // sampler that failed (those already made are destroyed).
  static std::unique_ptr<UISamplers> Create(const VulkanDevice& device);

  UISamplers(const UISamplers&) = delete;
  UISamplers& operator=(const UISamplers&) = delete;
  // Destroys the samplers; nothing that uses them may still be pending on the GPU.
  ~UISamplers();

  VkSampler GetSampler(SamplerIndex index) const { return samplers_[index]; }

 private:
  explicit UISamplers(const VulkanDevice& device) : device_(&device) {}

  const VulkanDevice* device_;
  VkSampler samplers_[kSamplerCount] = {};
};

}  // namespace qov::ui::vulkan
