#include "ui/vulkan/vulkan_upload_buffer_pool.h"

#include <algorithm>

#include "core/logging.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::ui::vulkan {

namespace {

uint64_t RoundUpToAtom(const VulkanDevice& device, uint64_t size) {
  // Any positive atom, not only powers of two.
  const uint64_t atom = std::max<uint64_t>(device.properties().nonCoherentAtomSize, 1);
  return std::max<uint64_t>((size + atom - 1) / atom, 1) * atom;
}

}  // namespace

VulkanUploadBufferPool::VulkanPage::~VulkanPage() {
  const VulkanDevice::Functions& dfn = device->functions();
  dfn.vkDestroyBuffer(device->device(), buffer, nullptr);
  dfn.vkFreeMemory(device->device(), memory, nullptr);
}

VulkanUploadBufferPool::VulkanUploadBufferPool(const VulkanDevice& device, VkBufferUsageFlags usage,
                                               uint64_t page_size)
    : GraphicsUploadBufferPool(RoundUpToAtom(device, page_size)), device_(&device), usage_(usage) {}

VulkanUploadBufferPool::~VulkanUploadBufferPool() {
  ClearCache();
}

uint8_t* VulkanUploadBufferPool::Request(uint64_t submission, uint64_t size, uint64_t alignment,
                                         VkBuffer& buffer_out, VkDeviceSize& offset_out) {
  uint64_t offset;
  auto* page = static_cast<VulkanPage*>(
      GraphicsUploadBufferPool::Request(submission, size, alignment, offset));
  if (!page) {
    return nullptr;
  }
  buffer_out = page->buffer;
  offset_out = offset;
  return static_cast<uint8_t*>(page->mapping) + offset;
}

uint8_t* VulkanUploadBufferPool::RequestPartial(uint64_t submission, uint64_t size,
                                                uint64_t alignment, VkBuffer& buffer_out,
                                                VkDeviceSize& offset_out, VkDeviceSize& size_out) {
  uint64_t offset, obtained;
  auto* page = static_cast<VulkanPage*>(
      GraphicsUploadBufferPool::RequestPartial(submission, size, alignment, offset, obtained));
  if (!page) {
    return nullptr;
  }
  buffer_out = page->buffer;
  offset_out = offset;
  size_out = obtained;
  return static_cast<uint8_t*>(page->mapping) + offset;
}

GraphicsUploadBufferPool::Page* VulkanUploadBufferPool::CreatePageImplementation() {
  if (memory_type_ == kMemoryTypeUnavailable) {
    return nullptr;
  }
  const VulkanDevice::Functions& dfn = device_->functions();
  VkDevice vk_device = device_->device();

  VkBufferCreateInfo buffer_info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  buffer_info.size = page_size_;
  buffer_info.usage = usage_;
  buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer buffer;
  if (dfn.vkCreateBuffer(vk_device, &buffer_info, nullptr, &buffer) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogCore, "Failed to create a Vulkan upload buffer with {} bytes", page_size_);
    return nullptr;
  }

  if (memory_type_ == kMemoryTypeUnknown) {
    VkMemoryRequirements requirements;
    dfn.vkGetBufferMemoryRequirements(vk_device, buffer, &requirements);
    const int32_t memory_type =
        util::ChooseMemoryType(*device_, requirements.memoryTypeBits, util::MemoryPurpose::kUpload);
    if (memory_type < 0) {
      QOV_LOG_ERROR(kLogCore,
                    "No host-visible memory types can store an Vulkan upload buffer with {} bytes",
                    page_size_);
      memory_type_ = kMemoryTypeUnavailable;
      dfn.vkDestroyBuffer(vk_device, buffer, nullptr);
      return nullptr;
    }
    memory_type_ = memory_type;
    allocation_size_ = requirements.size;
    // The allocation is larger than asked anyway: use all of it when a buffer of that size
    // needs no more memory.
    if (allocation_size_ > page_size_) {
      VkBufferCreateInfo grown_info = buffer_info;
      grown_info.size = allocation_size_;
      VkBuffer grown_buffer;
      if (dfn.vkCreateBuffer(vk_device, &grown_info, nullptr, &grown_buffer) == VK_SUCCESS) {
        VkMemoryRequirements grown_requirements;
        dfn.vkGetBufferMemoryRequirements(vk_device, grown_buffer, &grown_requirements);
        const int32_t grown_memory_type = util::ChooseMemoryType(
            *device_, grown_requirements.memoryTypeBits, util::MemoryPurpose::kUpload);
        if (grown_requirements.size <= requirements.size && grown_memory_type >= 0) {
          page_size_ = requirements.size;
          allocation_size_ = grown_requirements.size;
          memory_type_ = grown_memory_type;
          dfn.vkDestroyBuffer(vk_device, buffer, nullptr);
          buffer = grown_buffer;
        } else {
          dfn.vkDestroyBuffer(vk_device, grown_buffer, nullptr);
        }
      }
    }
  }

  VkMemoryAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocate_info.allocationSize = allocation_size_;
  allocate_info.memoryTypeIndex = uint32_t(memory_type_);
  VkMemoryDedicatedAllocateInfo dedicated_info = {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
  if (device_->extensions().khr_dedicated_allocation) {
    dedicated_info.buffer = buffer;
    allocate_info.pNext = &dedicated_info;
  }
  VkDeviceMemory memory;
  if (dfn.vkAllocateMemory(vk_device, &allocate_info, nullptr, &memory) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogCore, "Failed to allocate {} bytes of Vulkan upload buffer memory",
                  allocation_size_);
    dfn.vkDestroyBuffer(vk_device, buffer, nullptr);
    return nullptr;
  }
  if (dfn.vkBindBufferMemory(vk_device, buffer, memory, 0) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogCore, "Failed to bind memory to a Vulkan upload buffer with {} bytes",
                  page_size_);
    dfn.vkDestroyBuffer(vk_device, buffer, nullptr);
    dfn.vkFreeMemory(vk_device, memory, nullptr);
    return nullptr;
  }
  void* mapping;
  if (dfn.vkMapMemory(vk_device, memory, 0, VK_WHOLE_SIZE, 0, &mapping) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogCore, "Failed to map {} bytes of Vulkan upload buffer memory",
                  allocation_size_);
    dfn.vkDestroyBuffer(vk_device, buffer, nullptr);
    dfn.vkFreeMemory(vk_device, memory, nullptr);
    return nullptr;
  }
  return new VulkanPage(*device_, buffer, memory, mapping);
}

void VulkanUploadBufferPool::FlushPageWrites(Page* page, uint64_t offset, uint64_t size) {
  util::FlushMappedMemoryRange(*device_, static_cast<VulkanPage*>(page)->memory,
                               uint32_t(memory_type_), offset, allocation_size_, size);
}

}  // namespace qov::ui::vulkan
