// A host-visible buffer in its own allocation, mapped for the test to fill or read. A buffer that
// could not be made has no handle and no mapping; the test's checks on it then fail.

#pragma once

#include <cstdint>

#include "ui/vulkan/vulkan_device.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan::testing {

class MappedBuffer {
 public:
  MappedBuffer(const ui::vulkan::VulkanDevice& device, VkDeviceSize size, VkBufferUsageFlags usage,
               ui::vulkan::util::MemoryPurpose purpose)
      : device_(device) {
    if (ui::vulkan::util::CreateDedicatedAllocationBuffer(device, size, usage, purpose, buffer_,
                                                          memory_)) {
      device.functions().vkMapMemory(device.device(), memory_, 0, VK_WHOLE_SIZE, 0, &mapping_);
    }
  }
  ~MappedBuffer() {
    const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
    if (buffer_ != VK_NULL_HANDLE) {
      dfn.vkDestroyBuffer(device_.device(), buffer_, nullptr);
      dfn.vkFreeMemory(device_.device(), memory_, nullptr);
    }
  }
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  VkBuffer buffer() const { return buffer_; }
  VkDeviceMemory memory() const { return memory_; }
  uint8_t* bytes() const { return static_cast<uint8_t*>(mapping_); }

 private:
  const ui::vulkan::VulkanDevice& device_;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  void* mapping_ = nullptr;
};

}  // namespace qov::graphics::vulkan::testing
