#pragma once

// The GPU memory allocator of the texture cache: images and buffers placed in large blocks of
// device memory instead of one vkAllocateMemory each.
//
// What an owner does with it, all of it:
//   std::unique_ptr<VulkanMemoryAllocator> allocator = CreateVmaAllocator(device, true);
//   if (!allocator) fail the set-up;
//   VkImage image; VulkanMemoryAllocator::Allocation* allocation;
//   allocator->CreateImage(image_info, {MemoryPurpose::kDeviceLocal}, image, allocation);
//   allocator->GetAllocationInfo(allocation).size      // the memory the resource takes
//   allocator->DestroyImage(image, allocation);          // resource and memory together
//   allocator.reset();                                   // before the device is destroyed
// Buffers go the same way (CreateBuffer, DestroyBuffer); a host-visible allocation can be mapped
// (MapAllocation), flushed and invalidated.
//
// Placement: one list of blocks per memory type, each block one vkAllocateMemory. A resource is
// placed by best fit among a block's free ranges, honouring its alignment and the device's
// bufferImageGranularity: linear resources (buffers, linear-tiling images) and optimal-tiling
// images never share a granularity page. A resource gets an allocation of its own (a dedicated
// one through VK_KHR_dedicated_allocation when that is enabled) when its requirements prefer it,
// when the caller asks, or when it is larger than half a block. Empty blocks are freed, except one
// per memory type, kept for the next allocation.
//
// Threads: without kExternallySynchronized a mutex serialises every call; with it the owner
// serialises its calls itself (the texture cache uses it only on "GPU Commands").

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ui/vulkan/vulkan_device.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::ui::vulkan {

class VulkanMemoryAllocator {
 public:
  // Optional features, decided from what the device enabled (CreateVmaAllocator).
  enum CreateFlags : uint32_t {
    // Requirements through vkGet*MemoryRequirements2 with the dedicated-allocation query, and
    // dedicated allocations through VkMemoryDedicatedAllocateInfo.
    kDedicatedAllocation = 1u << 0,
    // Binding through vkBindBufferMemory2 and vkBindImageMemory2.
    kBindMemory2 = 1u << 1,
    // The heaps' budgets are read once at creation (VK_EXT_memory_budget); new blocks are made
    // smaller rather than go over them.
    kMemoryBudget = 1u << 2,
    // No internal lock: the owner serialises every call.
    kExternallySynchronized = 1u << 3,
  };

  struct CreateInfo {
    uint32_t flags = 0;
    // The size of a full block; 0: 256 MiB, or an eighth of a heap of 1 GiB or less. The first
    // blocks of a memory type are smaller (an eighth, a quarter, a half).
    VkDeviceSize preferred_block_size = 0;
    // Raises the device's bufferImageGranularity (for tests of the placement rule).
    VkDeviceSize min_buffer_image_granularity = 1;
  };

  struct AllocationCreateInfo {
    // kDeviceLocal prefers device-local memory and takes any allowed type otherwise; kUpload and
    // kReadback take host-visible memory only (preferably uncached, respectively cached).
    util::MemoryPurpose purpose = util::MemoryPurpose::kDeviceLocal;
    // An alignment the resource needs beyond its own requirement (a power of two, or 0).
    VkDeviceSize min_alignment = 0;
    // An allocation of its own, whatever the size.
    bool dedicated = false;
  };

  // Where an allocation lives.
  struct AllocationInfo {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    // The size the resource's requirements asked for.
    VkDeviceSize size = 0;
    uint32_t memory_type = 0;
    bool dedicated = false;
  };

  // An allocation handed out by the allocator; opaque to its users.
  struct Allocation;

  // Null when the device offers no memory type or the allocator cannot be built.
  static std::unique_ptr<VulkanMemoryAllocator> Create(const VulkanDevice& device,
                                                       const CreateInfo& create_info);

  VulkanMemoryAllocator(const VulkanMemoryAllocator&) = delete;
  VulkanMemoryAllocator& operator=(const VulkanMemoryAllocator&) = delete;
  // Frees every block. Allocations still alive at this point are reported (an error record on
  // the "gpu" logger) and their memory freed with the rest.
  ~VulkanMemoryAllocator();

  // Creates the resource from `create_info` as given and binds memory to it. On failure the
  // result of the failing call (VK_ERROR_OUT_OF_DEVICE_MEMORY when no memory type suits), both
  // outputs null and nothing left created.
  VkResult CreateBuffer(const VkBufferCreateInfo& create_info,
                        const AllocationCreateInfo& allocation_info, VkBuffer& buffer_out,
                        Allocation*& allocation_out);
  VkResult CreateImage(const VkImageCreateInfo& create_info,
                       const AllocationCreateInfo& allocation_info, VkImage& image_out,
                       Allocation*& allocation_out);
  // Destroy the resource, then release its memory; null handles are skipped.
  void DestroyBuffer(VkBuffer buffer, Allocation* allocation);
  void DestroyImage(VkImage image, Allocation* allocation);

  AllocationInfo GetAllocationInfo(const Allocation* allocation) const;
  // The CPU address of a host-visible allocation (its block is mapped once, on first use, and
  // stays mapped); null for other memory or when mapping failed.
  void* MapAllocation(Allocation* allocation);
  // Makes CPU writes of a mapped allocation visible to the device, or device writes visible to
  // the CPU; `size` may be VK_WHOLE_SIZE. Nothing for host-coherent memory.
  void FlushAllocation(const Allocation* allocation, VkDeviceSize offset, VkDeviceSize size);
  void InvalidateAllocation(const Allocation* allocation, VkDeviceSize offset, VkDeviceSize size);

  uint32_t flags() const { return flags_; }
  VkDeviceSize preferred_block_size() const { return preferred_block_size_; }
  VkDeviceSize buffer_image_granularity() const { return buffer_image_granularity_; }
  // The budget of `heap` read at creation (0 without kMemoryBudget).
  VkDeviceSize heap_budget(uint32_t heap) const;
  // Blocks and dedicated allocations currently held, for diagnostics and the tests.
  size_t block_count() const;
  size_t dedicated_allocation_count() const;

 private:
  struct Block;
  // Placement classes of the granularity rule.
  enum class Kind : uint8_t { kLinear, kOptimal };

  VulkanMemoryAllocator(const VulkanDevice& device, uint32_t flags);

  // Queries the requirements of the resource (one of `buffer` and `image`), places it and binds
  // the memory.
  VkResult AllocateAndBind(VkBuffer buffer, VkImage image, Kind kind,
                           const AllocationCreateInfo& allocation_info,
                           Allocation*& allocation_out);
  VkResult Bind(VkBuffer buffer, VkImage image, const Allocation& allocation) const;
  // A live copy of `placed` in the list of allocations.
  Allocation* TrackAllocation(const Allocation& placed);
  VkDeviceSize BlockSizeOfType(uint32_t memory_type) const;

  // Finds memory for a resource of `requirements` and fills `allocation` (under the lock).
  VkResult AllocateMemory(const VkMemoryRequirements& requirements, bool prefers_dedicated,
                          const AllocationCreateInfo& allocation_info, Kind kind,
                          VkBuffer dedicated_buffer, VkImage dedicated_image,
                          Allocation& allocation);
  VkResult AllocateDedicated(uint32_t memory_type, VkDeviceSize size, VkBuffer buffer,
                             VkImage image, Allocation& allocation);
  bool AllocateFromBlocks(uint32_t memory_type, VkDeviceSize size, VkDeviceSize alignment,
                          Kind kind, Allocation& allocation);
  // A new block of type `memory_type` that can hold `size` bytes; null when none could be made.
  Block* CreateBlock(uint32_t memory_type, VkDeviceSize size);
  void FreeMemory(Allocation* allocation);
  // The candidate memory types for `allowed_types`, best first.
  uint32_t CandidateTypes(uint32_t allowed_types, util::MemoryPurpose purpose,
                          uint32_t* types_out) const;
  void FlushOrInvalidate(const Allocation* allocation, VkDeviceSize offset, VkDeviceSize size,
                         bool flush);
  std::unique_lock<std::mutex> Lock() const;

  const VulkanDevice* device_;
  uint32_t flags_;
  VkDeviceSize preferred_block_size_ = 0;
  VkDeviceSize buffer_image_granularity_ = 1;
  VkPhysicalDeviceMemoryProperties memory_properties_ = {};
  VkDeviceSize heap_budget_[VK_MAX_MEMORY_HEAPS] = {};
  // What this allocator holds per heap, in bytes of device memory.
  VkDeviceSize heap_usage_[VK_MAX_MEMORY_HEAPS] = {};
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Block>> blocks_[VK_MAX_MEMORY_TYPES];
  size_t dedicated_count_ = 0;
  Allocation* allocations_ = nullptr;
  size_t live_allocations_ = 0;
};

// The allocator of one owner (the texture cache) for `device`, with dedicated allocations when
// the device has VK_KHR_get_memory_requirements2 and VK_KHR_dedicated_allocation, bind-memory-2
// with VK_KHR_bind_memory2, budgets when the instance has physical-device properties 2 and the
// device VK_EXT_memory_budget, and no internal lock when `externally_synchronized`. The caller
// owns it and destroys it before the device. Null on failure (nothing is logged).
std::unique_ptr<VulkanMemoryAllocator> CreateVmaAllocator(const VulkanDevice& device,
                                                          bool externally_synchronized);

}  // namespace qov::ui::vulkan
