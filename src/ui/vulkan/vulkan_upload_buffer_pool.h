#pragma once

// The upload buffer pool on Vulkan: every page is a VkBuffer with a memory allocation of its own
// (a dedicated one where the device has dedicated allocations), host-visible (preferably not
// host-cached), mapped once for its whole life. Only the written ranges of non-coherent memory
// are flushed, widened to the device's non-coherent atom. See graphics_upload_buffer_pool.h for
// the page cycle and the rules of use; nothing is created before the first request.

#include <vulkan/vulkan_core.h>

#include <cstdint>

#include "ui/graphics_upload_buffer_pool.h"
#include "ui/vulkan/vulkan_device.h"

namespace qov::ui::vulkan {

class VulkanUploadBufferPool final : public GraphicsUploadBufferPool {
 public:
  // `page_size` is rounded up to a multiple of the device's nonCoherentAtomSize (0 gives one
  // atom). The first page may grow it once to the memory requirement of its buffer, when the
  // device would allocate that much anyway.
  VulkanUploadBufferPool(const VulkanDevice& device, VkBufferUsageFlags usage,
                         uint64_t page_size = kDefaultPageSize);
  ~VulkanUploadBufferPool() override;

  // A region of `size` bytes at `alignment` for `submission`: the CPU pointer to it (valid until
  // the page is reclaimed for a later submission), with its buffer and offset in the buffer for
  // the recorded commands. Null when the size exceeds the page size or no page could be made.
  uint8_t* Request(uint64_t submission, uint64_t size, uint64_t alignment, VkBuffer& buffer_out,
                   VkDeviceSize& offset_out);
  // A piece of a large upload (see GraphicsUploadBufferPool::RequestPartial); `size_out` is the
  // amount obtained.
  uint8_t* RequestPartial(uint64_t submission, uint64_t size, uint64_t alignment,
                          VkBuffer& buffer_out, VkDeviceSize& offset_out, VkDeviceSize& size_out);

  // The memory type of the pages: -1 before the first page, -2 when the device has no usable
  // host-visible type (never retried).
  int32_t memory_type() const { return memory_type_; }

 protected:
  Page* CreatePageImplementation() override;
  void FlushPageWrites(Page* page, uint64_t offset, uint64_t size) override;

 private:
  static constexpr int32_t kMemoryTypeUnknown = -1;
  static constexpr int32_t kMemoryTypeUnavailable = -2;

  struct VulkanPage final : public Page {
    VulkanPage(const VulkanDevice& device, VkBuffer buffer, VkDeviceMemory memory, void* mapping)
        : device(&device), buffer(buffer), memory(memory), mapping(mapping) {}
    // Destroys the buffer and frees the memory (which unmaps it).
    ~VulkanPage() override;
    const VulkanDevice* device;
    VkBuffer buffer;
    VkDeviceMemory memory;
    void* mapping;
  };

  const VulkanDevice* device_;
  // The size of every page's memory, from the first page's requirements.
  VkDeviceSize allocation_size_ = 0;
  int32_t memory_type_ = kMemoryTypeUnknown;
  VkBufferUsageFlags usage_;
};

}  // namespace qov::ui::vulkan
