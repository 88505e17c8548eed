/*
 * Gives buffers and images their device memory, either as ranges of large shared blocks or as
 * memory objects of their own. Creation runs from CreateBuffer or CreateImage through
 * AllocateAndBind to AllocateMemory, which tries the suitable memory types in order, then records
 * the result and binds it; a failing step undoes the earlier ones. The blocks, usage counters and
 * list of live allocations are shared state under one mutex, which the caller can replace by its
 * own synchronization. Mapping covers a whole memory object once and is shared by its allocations.
 * The device must outlive the allocator, whose destructor still calls it.
 */
#include "ui/vulkan/vulkan_memory_allocator.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <new>

#include "core/logging.h"

namespace qov::ui::vulkan {

namespace {

// 256 MiB, the full block size on heaps above the limit below, which is 1 GiB.
constexpr VkDeviceSize kLargeHeapBlockSize = VkDeviceSize(256) << 20;
constexpr VkDeviceSize kSmallHeapSize = VkDeviceSize(1) << 30;

// The alignment must be a power of two, since the mask is built from it: AlignUp(1500, 256) is
// 1536, and a value already aligned is unchanged.
VkDeviceSize AlignUp(VkDeviceSize value, VkDeviceSize alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// Creates a resource with `create` and gives it memory with `bind`; on failure the result of
// the failing step, the resource destroyed and both outputs null.
template <typename Handle, typename Info, typename Create, typename Destroy, typename Allocation,
          typename Bind>
VkResult CreateBound(VkDevice device, Create create, Destroy destroy, const Info& info,
                     Handle& handle_out, Allocation*& allocation_out, Bind bind) {
  // Both outputs are cleared first, so each early return below leaves them null. allocation_out is
  // set by `bind` alone, and only when it succeeds.
  handle_out = VK_NULL_HANDLE;
  allocation_out = nullptr;
  Handle handle;
  VkResult result = create(device, &info, nullptr, &handle);
  if (result != VK_SUCCESS) {
    return result;
  }
  // The new handle stays local until it has memory; a caller never receives an unbound resource.
  result = bind(handle);
  if (result != VK_SUCCESS) {
    destroy(device, handle, nullptr);
    return result;
  }
  handle_out = handle;
  return VK_SUCCESS;
}

// Whether byte offsets `a` and `b` lie in one page of `granularity` bytes.
bool OnSamePage(VkDeviceSize a, VkDeviceSize b, VkDeviceSize granularity) {
  // The granularity must be a power of two. With 1024, offsets 1499 and 1536 share the page
  // starting at 1024, while 2048 begins the next one.
  return (a & ~(granularity - 1)) == (b & ~(granularity - 1));
}

}  // namespace

// The record behind the pointer that callers hold. It is filled as a local value during placement,
// then copied into the live list by TrackAllocation; from then on its address identifies the
// allocation until FreeMemory deletes it.
struct VulkanMemoryAllocator::Allocation {
  // Null for an allocation of its own.
  Block* block = nullptr;
  // For an allocation in a block this is the block's memory object, shared with its neighbours,
  // and must not be freed through the allocation.
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;
  uint32_t memory_type = 0;
  // The mapping of an allocation of its own.
  void* dedicated_mapping = nullptr;
  // Every live allocation, so that the destructor can release what its owner left behind.
  Allocation* previous = nullptr;
  Allocation* next = nullptr;
};

// One memory object divided into ranges. `ranges` and `free_by_size` describe the same free space
// from two sides and must change together, which AddFree and the paired erasures in Take and
// Release take care of.
struct VulkanMemoryAllocator::Block {
  struct Range {
    VkDeviceSize size;
    bool free;
    // Meaningful only for a range in use. AddFree stores kLinear as a filler, and it is never
    // compared, because Place looks only at the neighbours of a free range and those are in use.
    Kind kind;
  };
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  uint32_t memory_type = 0;
  // Address of the block's first byte, null until MapAllocation is first called for an allocation
  // in it.
  void* mapping = nullptr;
  // Every byte of the block is in exactly one range, by offset; adjacent free ranges are merged,
  // so the neighbours of a free range are in use.
  std::map<VkDeviceSize, Range> ranges;
  // The free ranges by size (size to offset), for best fit.
  std::multimap<VkDeviceSize, VkDeviceSize> free_by_size;
  // The number of ranges in use. At zero the merging has left a single free range covering the
  // whole block, and FreeMemory may drop it.
  size_t allocation_count = 0;

  void AddFree(VkDeviceSize offset, VkDeviceSize range_size) {
    ranges.emplace(offset, Range{range_size, true, Kind::kLinear});
    free_by_size.emplace(range_size, offset);
  }
  void RemoveFreeBySize(VkDeviceSize offset, VkDeviceSize range_size) {
    // Several free ranges can have the same size, so the offset picks the right entry; erasing by
    // size alone would lose the others.
    auto [first, last] = free_by_size.equal_range(range_size);
    for (auto it = first; it != last; ++it) {
      if (it->second == offset) {
        free_by_size.erase(it);
        return;
      }
    }
  }

  // Finds the best-fitting place for `size` bytes at `alignment` of placement class `kind`;
  // false when no free range can take it.
  bool Place(VkDeviceSize alloc_size, VkDeviceSize alignment, Kind kind, VkDeviceSize granularity,
             VkDeviceSize& offset_out) {
    // Starts at the smallest free range that is long enough and moves on to larger ones, since
    // alignment or the page rules can make a range of sufficient size unusable.
    for (auto candidate = free_by_size.lower_bound(alloc_size); candidate != free_by_size.end();
         ++candidate) {
      const VkDeviceSize free_offset = candidate->second;
      const VkDeviceSize free_end = free_offset + candidate->first;
      auto range = ranges.find(free_offset);
      VkDeviceSize offset = AlignUp(free_offset, alignment);
      if (granularity > 1 && range != ranges.begin()) {
        // Another placement class in use on the page of the first byte: start on a new page.
        // Ranges further back on that page have the neighbour's class, since every page holds
        // only one class.
        const auto& [previous_offset, previous] = *std::prev(range);
        // With granularity 1024, an optimal image aligned to 256 behind a buffer whose last byte
        // is 1499 would start at 1536, on the buffer's page, so it moves to 2048. Both values are
        // powers of two, so the new offset still keeps the alignment.
        if (previous.kind != kind &&
            OnSamePage(previous_offset + previous.size - 1, offset, granularity)) {
          offset = AlignUp(offset, granularity);
        }
      }
      // The bytes skipped for alignment count too, so a range that was long enough by size may now
      // be too short.
      if (offset + alloc_size > free_end) {
        continue;
      }
      if (granularity > 1) {
        auto following = std::next(range);
        // The end is checked against the next range in the same way, but here moving further back
        // cannot help, so the candidate is given up.
        if (following != ranges.end() && following->second.kind != kind &&
            OnSamePage(offset + alloc_size - 1, following->first, granularity)) {
          continue;
        }
      }
      offset_out = offset;
      return true;
    }
    return false;
  }

  // Marks [offset, offset + size) as used by `kind`; it lies in one free range.
  void Take(VkDeviceSize offset, VkDeviceSize alloc_size, Kind kind) {
    // The range containing the offset is the last one that starts at or before it. Its bounds are
    // read before the entry is erased.
    auto range = std::prev(ranges.upper_bound(offset));
    const VkDeviceSize free_offset = range->first;
    const VkDeviceSize free_end = free_offset + range->second.size;
    RemoveFreeBySize(free_offset, range->second.size);
    ranges.erase(range);
    // The gap in front of an aligned start stays free instead of being charged to the allocation.
    // Taking 1000 bytes at 256 from a free range of 4096 leaves free ranges [0, 256) and [1256,
    // 4096).
    if (offset > free_offset) {
      AddFree(free_offset, offset - free_offset);
    }
    ranges.emplace(offset, Range{alloc_size, false, kind});
    if (offset + alloc_size < free_end) {
      AddFree(offset + alloc_size, free_end - (offset + alloc_size));
    }
    ++allocation_count;
  }

  // Frees the range in use at `offset`, merged with free neighbours.
  void Release(VkDeviceSize offset) {
    // The offset must be the exact start of a range in use, as Take stored it; the result of the
    // search is not checked.
    auto range = ranges.find(offset);
    VkDeviceSize start = range->first;
    VkDeviceSize end = start + range->second.size;
    // The free neighbours are absorbed one by one. Erasing a map entry leaves other iterators
    // valid, so `range` can still be used for the step to the following one. Releasing [256, 1256)
    // between two free ranges gives back one range [0, 4096).
    if (range != ranges.begin()) {
      auto previous = std::prev(range);
      if (previous->second.free) {
        start = previous->first;
        RemoveFreeBySize(previous->first, previous->second.size);
        ranges.erase(previous);
      }
    }
    auto following = std::next(range);
    if (following != ranges.end() && following->second.free) {
      end = following->first + following->second.size;
      RemoveFreeBySize(following->first, following->second.size);
      ranges.erase(following);
    }
    ranges.erase(range);
    AddFree(start, end - start);
    --allocation_count;
  }
};

VulkanMemoryAllocator::VulkanMemoryAllocator(const VulkanDevice& device, uint32_t flags)
    : device_(&device), flags_(flags) {}

// Settles the feature flags, reads the memory types, heaps and limits, and returns null when the
// allocator cannot be created or the device reports no memory types. All of it is done before the
// allocator is handed out, so none of it needs the lock.
std::unique_ptr<VulkanMemoryAllocator> VulkanMemoryAllocator::Create(
    const VulkanDevice& device, const CreateInfo& create_info) {
  const VulkanInstance::Functions& ifn = device.vulkan_instance()->functions();
  const VulkanDevice::Functions& dfn = device.functions();
  uint32_t flags = create_info.flags;
  // A feature whose entries the device table lacks cannot be used.
  if (!dfn.vkGetBufferMemoryRequirements2 || !dfn.vkGetImageMemoryRequirements2) {
    flags &= ~uint32_t(kDedicatedAllocation);
  }
  if (!dfn.vkBindBufferMemory2 || !dfn.vkBindImageMemory2) {
    flags &= ~uint32_t(kBindMemory2);
  }
  if (!ifn.vkGetPhysicalDeviceMemoryProperties2) {
    flags &= ~uint32_t(kMemoryBudget);
  }
  std::unique_ptr<VulkanMemoryAllocator> allocator(new (std::nothrow)
                                                       VulkanMemoryAllocator(device, flags));
  if (!allocator) {
    return nullptr;
  }
  VkPhysicalDeviceMemoryBudgetPropertiesEXT budget = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
  if (flags & kMemoryBudget) {
    VkPhysicalDeviceMemoryProperties2 properties2 = {
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
    properties2.pNext = &budget;
    ifn.vkGetPhysicalDeviceMemoryProperties2(device.physical_device(), &properties2);
    allocator->memory_properties_ = properties2.memoryProperties;
    // The budget is a snapshot taken here; CreateBlock compares it with what this allocator itself
    // has allocated since.
    std::copy_n(budget.heapBudget, VK_MAX_MEMORY_HEAPS, allocator->heap_budget_);
  } else {
    ifn.vkGetPhysicalDeviceMemoryProperties(device.physical_device(),
                                            &allocator->memory_properties_);
  }
  VkPhysicalDeviceMemoryProperties& memory = allocator->memory_properties_;
  // The counts are used as loop bounds and shift widths, so they are kept within the size of the
  // arrays they describe.
  memory.memoryTypeCount = std::min<uint32_t>(memory.memoryTypeCount, VK_MAX_MEMORY_TYPES);
  memory.memoryHeapCount = std::min<uint32_t>(memory.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
  if (!memory.memoryTypeCount) {
    return nullptr;
  }
  VkPhysicalDeviceProperties properties;
  ifn.vkGetPhysicalDeviceProperties(device.physical_device(), &properties);
  // The page tests mask with granularity - 1 and need a power of two. The floor of 1 also covers a
  // reported zero, and at 1 Place skips the page checks altogether.
  allocator->buffer_image_granularity_ = std::bit_ceil(std::max<VkDeviceSize>(
      {properties.limits.bufferImageGranularity, create_info.min_buffer_image_granularity, 1}));
  allocator->preferred_block_size_ = create_info.preferred_block_size;
  return allocator;
}

// Turns the extensions enabled on the device into allocator flags. Dedicated allocation needs both
// extensions, because the driver's preference is read through the newer requirements queries.
// Create may still clear a flag whose functions are missing.
std::unique_ptr<VulkanMemoryAllocator> CreateVmaAllocator(const VulkanDevice& device,
                                                          bool externally_synchronized) {
  const VulkanDevice::Extensions& extensions = device.extensions();
  VulkanMemoryAllocator::CreateInfo create_info;
  if (extensions.khr_get_memory_requirements2 && extensions.khr_dedicated_allocation) {
    create_info.flags |= VulkanMemoryAllocator::kDedicatedAllocation;
  }
  if (extensions.khr_bind_memory2) {
    create_info.flags |= VulkanMemoryAllocator::kBindMemory2;
  }
  if (device.vulkan_instance()->extensions().khr_get_physical_device_properties2 &&
      extensions.ext_memory_budget) {
    create_info.flags |= VulkanMemoryAllocator::kMemoryBudget;
  }
  if (externally_synchronized) {
    create_info.flags |= VulkanMemoryAllocator::kExternallySynchronized;
  }
  return VulkanMemoryAllocator::Create(device, create_info);
}

VulkanMemoryAllocator::~VulkanMemoryAllocator() {
  const VulkanDevice::Functions& dfn = device_->functions();
  VkDevice vk_device = device_->device();
  // The owners should have destroyed everything by now. Records still in the list are deleted, so
  // pointers to them become invalid.
  if (live_allocations_) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanMemoryAllocator: destroyed with {} allocations still alive; their memory "
                  "is freed",
                  live_allocations_);
  }
  while (allocations_) {
    Allocation* allocation = allocations_;
    allocations_ = allocation->next;
    // Only memory objects owned by a single allocation are freed here; those of blocks follow
    // below, once per block.
    if (!allocation->block) {
      dfn.vkFreeMemory(vk_device, allocation->memory, nullptr);
    }
    delete allocation;
  }
  for (auto& type_blocks : blocks_) {
    for (const std::unique_ptr<Block>& block : type_blocks) {
      dfn.vkFreeMemory(vk_device, block->memory, nullptr);
    }
  }
}

// Returns a lock that owns nothing when the caller synchronizes, so the code is the same in both
// modes. The mutex is not recursive: AllocateFromBlocks, CreateBlock and AllocateDedicated run
// with it held and must not call Lock themselves.
std::unique_lock<std::mutex> VulkanMemoryAllocator::Lock() const {
  if (flags_ & kExternallySynchronized) {
    return std::unique_lock<std::mutex>();
  }
  return std::unique_lock<std::mutex>(mutex_);
}

VkDeviceSize VulkanMemoryAllocator::heap_budget(uint32_t heap) const {
  return heap < VK_MAX_MEMORY_HEAPS ? heap_budget_[heap] : 0;
}

size_t VulkanMemoryAllocator::block_count() const {
  auto lock = Lock();
  size_t count = 0;
  for (const auto& type_blocks : blocks_) {
    count += type_blocks.size();
  }
  return count;
}

size_t VulkanMemoryAllocator::dedicated_allocation_count() const {
  auto lock = Lock();
  return dedicated_count_;
}

// The full block size of a type: the preferred size if one was given, else an eighth of the heap
// up to 1 GiB (64 MiB for a 512 MiB heap) and 256 MiB above that. The floor of 1 keeps a tiny heap
// from giving a size of zero.
VkDeviceSize VulkanMemoryAllocator::BlockSizeOfType(uint32_t memory_type) const {
  if (preferred_block_size_) {
    return preferred_block_size_;
  }
  const VkDeviceSize heap_size =
      memory_properties_.memoryHeaps[memory_properties_.memoryTypes[memory_type].heapIndex].size;
  return heap_size <= kSmallHeapSize ? std::max<VkDeviceSize>(heap_size / 8, 1)
                                     : kLargeHeapBlockSize;
}

// Writes the usable types in the order they should be tried, the preferred group first and each
// group by rising index, and returns their number. types_out needs room for VK_MAX_MEMORY_TYPES
// entries. Zero means that nothing fits the purpose.
uint32_t VulkanMemoryAllocator::CandidateTypes(uint32_t allowed_types, util::MemoryPurpose purpose,
                                               uint32_t* types_out) const {
  // Drops bits for types that do not exist: with 8 types the mask is 0xFF. Shifting a 32-bit value
  // by 32 is undefined, hence the separate case.
  allowed_types &= (memory_properties_.memoryTypeCount >= 32)
                       ? ~uint32_t(0)
                       : (uint32_t(1) << memory_properties_.memoryTypeCount) - 1;
  uint32_t preferred;
  switch (purpose) {
    case util::MemoryPurpose::kDeviceLocal:
      preferred = allowed_types & device_->memory_types_device_local();
      break;
    case util::MemoryPurpose::kUpload:
      // Host visibility is a requirement and not a preference here, as the CPU has to reach the
      // memory. Uploads are only written, so uncached types come first; readback is the opposite.
      allowed_types &= device_->memory_types_host_visible();
      preferred = allowed_types & ~device_->memory_types_host_cached();
      break;
    case util::MemoryPurpose::kReadback:
      allowed_types &= device_->memory_types_host_visible();
      preferred = allowed_types & device_->memory_types_host_cached();
      break;
    default:
      return 0;
  }
  uint32_t count = 0;
  // With allowed types 1, 2 and 3 and only type 2 preferred, the order is 2, 1, 3. `group & (group
  // - 1)` clears the lowest set bit, so each type appears once.
  for (uint32_t group : {preferred, allowed_types & ~preferred}) {
    for (; group; group &= group - 1) {
      types_out[count++] = uint32_t(std::countr_zero(group));
    }
  }
  return count;
}

VulkanMemoryAllocator::Block* VulkanMemoryAllocator::CreateBlock(uint32_t memory_type,
                                                                 VkDeviceSize size) {
  const uint32_t heap = memory_properties_.memoryTypes[memory_type].heapIndex;
  // The first blocks of a type are smaller, so that a little use takes little memory.
  const size_t existing = blocks_[memory_type].size();
  // With a full size of 256 MiB the blocks grow as 32, 64, 128 and then 256 MiB. The number counts
  // the blocks that exist now, so after blocks have been freed the sizes start lower again.
  VkDeviceSize block_size = BlockSizeOfType(memory_type) >> (existing < 3 ? 3 - existing : 0);
  // One resource must fit even in an early, reduced block: 100 MiB where 32 was planned gives a
  // 100 MiB block.
  block_size = std::max(block_size, size);
  if ((flags_ & kMemoryBudget) && heap_budget_[heap]) {
    // With a budget of 100 MiB and nothing used, 256 becomes 128 and then 64 MiB. The budget is a
    // guide and not a limit: once another halving would be too small for the resource, the
    // allocation is tried anyway.
    while (block_size / 2 >= size && heap_usage_[heap] + block_size > heap_budget_[heap]) {
      block_size /= 2;
    }
  }
  const VulkanDevice::Functions& dfn = device_->functions();
  VkMemoryAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocate_info.memoryTypeIndex = memory_type;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  // Smaller blocks when the driver refuses a large one, down to what the resource needs.
  for (;;) {
    allocate_info.allocationSize = block_size;
    if (dfn.vkAllocateMemory(device_->device(), &allocate_info, nullptr, &memory) == VK_SUCCESS) {
      break;
    }
    memory = VK_NULL_HANDLE;
    if (block_size / 2 < size) {
      return nullptr;
    }
    block_size /= 2;
  }
  auto block = std::make_unique<Block>();
  block->memory = memory;
  block->size = block_size;
  block->memory_type = memory_type;
  block->AddFree(0, block_size);
  heap_usage_[heap] += block_size;
  // The vector holds pointers, so its growth does not move the Block objects, and the `block`
  // pointers kept in allocations stay valid.
  blocks_[memory_type].push_back(std::move(block));
  return blocks_[memory_type].back().get();
}

// Takes the first block of the type with a fitting place and creates a new one only when none has
// it. Place changes nothing by itself, so Take has to follow with the same offset before the lock
// is released. On false, `allocation` is untouched.
bool VulkanMemoryAllocator::AllocateFromBlocks(uint32_t memory_type, VkDeviceSize size,
                                               VkDeviceSize alignment, Kind kind,
                                               Allocation& allocation) {
  Block* chosen = nullptr;
  VkDeviceSize offset = 0;
  for (const std::unique_ptr<Block>& block : blocks_[memory_type]) {
    if (block->Place(size, alignment, kind, buffer_image_granularity_, offset)) {
      chosen = block.get();
      break;
    }
  }
  if (!chosen) {
    chosen = CreateBlock(memory_type, size);
    // A fresh block starts at offset 0, which suits every alignment and class.
    if (!chosen || !chosen->Place(size, alignment, kind, buffer_image_granularity_, offset)) {
      return false;
    }
  }
  chosen->Take(offset, size, kind);
  allocation.block = chosen;
  allocation.memory = chosen->memory;
  allocation.offset = offset;
  allocation.size = size;
  allocation.memory_type = memory_type;
  return true;
}

// Gives one resource a memory object of its own, at offset 0. The caller passes either a buffer or
// an image and null for the other; the driver is told which one only when the feature is enabled,
// otherwise this is an ordinary allocation. On failure neither the counters nor `allocation`
// change.
VkResult VulkanMemoryAllocator::AllocateDedicated(uint32_t memory_type, VkDeviceSize size,
                                                  VkBuffer buffer, VkImage image,
                                                  Allocation& allocation) {
  VkMemoryAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocate_info.allocationSize = size;
  allocate_info.memoryTypeIndex = memory_type;
  VkMemoryDedicatedAllocateInfo dedicated_info = {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
  if (flags_ & kDedicatedAllocation) {
    dedicated_info.buffer = buffer;
    dedicated_info.image = image;
    allocate_info.pNext = &dedicated_info;
  }
  VkDeviceMemory memory;
  VkResult result =
      device_->functions().vkAllocateMemory(device_->device(), &allocate_info, nullptr, &memory);
  if (result != VK_SUCCESS) {
    return result;
  }
  heap_usage_[memory_properties_.memoryTypes[memory_type].heapIndex] += size;
  ++dedicated_count_;
  allocation.block = nullptr;
  allocation.memory = memory;
  allocation.offset = 0;
  allocation.size = size;
  allocation.memory_type = memory_type;
  return VK_SUCCESS;
}

VkResult VulkanMemoryAllocator::AllocateMemory(const VkMemoryRequirements& requirements,
                                               bool prefers_dedicated,
                                               const AllocationCreateInfo& allocation_info,
                                               Kind kind, VkBuffer dedicated_buffer,
                                               VkImage dedicated_image, Allocation& allocation) {
  uint32_t types[VK_MAX_MEMORY_TYPES];
  const uint32_t type_count =
      CandidateTypes(requirements.memoryTypeBits, allocation_info.purpose, types);
  // Placement masks with the alignment, so the larger of the two requests is rounded up to a power
  // of two.
  const VkDeviceSize alignment = std::bit_ceil(
      std::max<VkDeviceSize>({requirements.alignment, allocation_info.min_alignment, 1}));
  // The answer when CandidateTypes finds no type and the loop never runs.
  VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  auto lock = Lock();
  for (uint32_t i = 0; i < type_count; ++i) {
    const uint32_t memory_type = types[i];
    // The threshold uses the full block size, not the reduced size of the first blocks: at 256
    // MiB, resources above 128 MiB get their own memory.
    const bool dedicated = prefers_dedicated || allocation_info.dedicated ||
                           requirements.size > BlockSizeOfType(memory_type) / 2;
    if (!dedicated &&
        AllocateFromBlocks(memory_type, requirements.size, alignment, kind, allocation)) {
      return VK_SUCCESS;
    }
    // Also the last resort when no block of the type could take the resource.
    result = AllocateDedicated(memory_type, requirements.size, dedicated_buffer, dedicated_image,
                               allocation);
    if (result == VK_SUCCESS) {
      return VK_SUCCESS;
    }
  }
  return result;
}

// Undoes TrackAllocation and then the placement. The caller must no longer use the pointer, nor
// any address mapped through it; freeing a memory object also ends its mapping.
void VulkanMemoryAllocator::FreeMemory(Allocation* allocation) {
  const VulkanDevice::Functions& dfn = device_->functions();
  VkDevice vk_device = device_->device();
  auto lock = Lock();
  // Only the head of the list has no previous entry, so in that case the head moves on.
  if (allocation->previous) {
    allocation->previous->next = allocation->next;
  } else {
    allocations_ = allocation->next;
  }
  if (allocation->next) {
    allocation->next->previous = allocation->previous;
  }
  --live_allocations_;
  const uint32_t heap = memory_properties_.memoryTypes[allocation->memory_type].heapIndex;
  Block* block = allocation->block;
  if (!block) {
    dfn.vkFreeMemory(vk_device, allocation->memory, nullptr);
    heap_usage_[heap] -= allocation->size;
    --dedicated_count_;
    delete allocation;
    return;
  }
  block->Release(allocation->offset);
  delete allocation;
  if (block->allocation_count) {
    return;
  }
  // One empty block per type stays for the next allocation; more are freed.
  std::vector<std::unique_ptr<Block>>& type_blocks = blocks_[block->memory_type];
  // Keeping one empty block avoids freeing and allocating device memory again and again when a
  // single resource is repeatedly created and destroyed. This block is already empty here, so the
  // search has to exclude it.
  const bool another_empty = std::any_of(
      type_blocks.begin(), type_blocks.end(),
      [block](const auto& other) { return other.get() != block && !other->allocation_count; });
  if (another_empty) {
    dfn.vkFreeMemory(vk_device, block->memory, nullptr);
    heap_usage_[heap] -= block->size;
    // Erasing destroys the Block object, so its memory and size have to be used before this.
    type_blocks.erase(std::find_if(type_blocks.begin(), type_blocks.end(),
                                   [block](const auto& other) { return other.get() == block; }));
  }
}

// Takes the lock anew, as AllocateMemory has already released it. In between, the block cannot
// vanish: Take has raised its allocation_count, so another thread's FreeMemory will not find it
// empty.
VulkanMemoryAllocator::Allocation* VulkanMemoryAllocator::TrackAllocation(
    const Allocation& placed) {
  auto* allocation = new Allocation(placed);
  auto lock = Lock();
  allocation->previous = nullptr;
  allocation->next = allocations_;
  if (allocations_) {
    allocations_->previous = allocation;
  }
  allocations_ = allocation;
  ++live_allocations_;
  return allocation;
}

// Exactly one of the two handles is set, and a null buffer means the image is meant. A Vulkan
// resource can be bound only once, so this runs once for each resource.
VkResult VulkanMemoryAllocator::Bind(VkBuffer buffer, VkImage image,
                                     const Allocation& allocation) const {
  const VulkanDevice::Functions& dfn = device_->functions();
  VkDevice vk_device = device_->device();
  if (flags_ & kBindMemory2) {
    if (buffer != VK_NULL_HANDLE) {
      VkBindBufferMemoryInfo bind_info = {VK_STRUCTURE_TYPE_BIND_BUFFER_MEMORY_INFO};
      bind_info.buffer = buffer;
      bind_info.memory = allocation.memory;
      bind_info.memoryOffset = allocation.offset;
      return dfn.vkBindBufferMemory2(vk_device, 1, &bind_info);
    }
    VkBindImageMemoryInfo bind_info = {VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO};
    bind_info.image = image;
    bind_info.memory = allocation.memory;
    bind_info.memoryOffset = allocation.offset;
    return dfn.vkBindImageMemory2(vk_device, 1, &bind_info);
  }
  if (buffer != VK_NULL_HANDLE) {
    return dfn.vkBindBufferMemory(vk_device, buffer, allocation.memory, allocation.offset);
  }
  return dfn.vkBindImageMemory(vk_device, image, allocation.memory, allocation.offset);
}

VkResult VulkanMemoryAllocator::AllocateAndBind(VkBuffer buffer, VkImage image, Kind kind,
                                                const AllocationCreateInfo& allocation_info,
                                                Allocation*& allocation_out) {
  allocation_out = nullptr;
  const VulkanDevice::Functions& dfn = device_->functions();
  VkDevice vk_device = device_->device();
  VkMemoryRequirements requirements;
  bool prefers_dedicated = false;
  if (flags_ & kDedicatedAllocation) {
    VkMemoryDedicatedRequirements dedicated = {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
    VkMemoryRequirements2 requirements2 = {VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
    requirements2.pNext = &dedicated;
    if (buffer != VK_NULL_HANDLE) {
      VkBufferMemoryRequirementsInfo2 info = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2};
      info.buffer = buffer;
      dfn.vkGetBufferMemoryRequirements2(vk_device, &info, &requirements2);
    } else {
      VkImageMemoryRequirementsInfo2 info = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2};
      info.image = image;
      dfn.vkGetImageMemoryRequirements2(vk_device, &info, &requirements2);
    }
    requirements = requirements2.memoryRequirements;
    // A requirement and a mere preference are treated alike: either one makes AllocateMemory skip
    // the blocks.
    prefers_dedicated =
        dedicated.prefersDedicatedAllocation || dedicated.requiresDedicatedAllocation;
  } else if (buffer != VK_NULL_HANDLE) {
    dfn.vkGetBufferMemoryRequirements(vk_device, buffer, &requirements);
  } else {
    dfn.vkGetImageMemoryRequirements(vk_device, image, &requirements);
  }
  Allocation placed;
  VkResult result =
      AllocateMemory(requirements, prefers_dedicated, allocation_info, kind, buffer, image, placed);
  if (result != VK_SUCCESS) {
    return result;
  }
  // Recorded before binding, so that a failed bind can be undone by FreeMemory, which expects the
  // allocation in the list. CreateBound then destroys the resource.
  Allocation* allocation = TrackAllocation(placed);
  result = Bind(buffer, image, *allocation);
  if (result != VK_SUCCESS) {
    FreeMemory(allocation);
    return result;
  }
  allocation_out = allocation;
  return VK_SUCCESS;
}

VkResult VulkanMemoryAllocator::CreateBuffer(const VkBufferCreateInfo& create_info,
                                             const AllocationCreateInfo& allocation_info,
                                             VkBuffer& buffer_out, Allocation*& allocation_out) {
  const VulkanDevice::Functions& dfn = device_->functions();
  return CreateBound(device_->device(), dfn.vkCreateBuffer, dfn.vkDestroyBuffer, create_info,
                     buffer_out, allocation_out, [&](VkBuffer buffer) {
                       // Buffers always count as linear, so Place keeps them off pages that hold
                       // optimal images.
                       return AllocateAndBind(buffer, VK_NULL_HANDLE, Kind::kLinear,
                                              allocation_info, allocation_out);
                     });
}

VkResult VulkanMemoryAllocator::CreateImage(const VkImageCreateInfo& create_info,
                                            const AllocationCreateInfo& allocation_info,
                                            VkImage& image_out, Allocation*& allocation_out) {
  // Only linear tiling has a known linear layout; every other tiling counts as optimal.
  const Kind kind = create_info.tiling == VK_IMAGE_TILING_LINEAR ? Kind::kLinear : Kind::kOptimal;
  const VulkanDevice::Functions& dfn = device_->functions();
  return CreateBound(device_->device(), dfn.vkCreateImage, dfn.vkDestroyImage, create_info,
                     image_out, allocation_out, [&](VkImage image) {
                       return AllocateAndBind(VK_NULL_HANDLE, image, kind, allocation_info,
                                              allocation_out);
                     });
}

// Either argument may be null and is then skipped. The resource goes before its memory, and the
// GPU must have finished using it.
void VulkanMemoryAllocator::DestroyBuffer(VkBuffer buffer, Allocation* allocation) {
  if (buffer != VK_NULL_HANDLE) {
    device_->functions().vkDestroyBuffer(device_->device(), buffer, nullptr);
  }
  if (allocation) {
    FreeMemory(allocation);
  }
}

void VulkanMemoryAllocator::DestroyImage(VkImage image, Allocation* allocation) {
  if (image != VK_NULL_HANDLE) {
    device_->functions().vkDestroyImage(device_->device(), image, nullptr);
  }
  if (allocation) {
    FreeMemory(allocation);
  }
}

// Needs no lock, since the fields read here do not change once the allocation is recorded. The
// pointer must not be null.
VulkanMemoryAllocator::AllocationInfo VulkanMemoryAllocator::GetAllocationInfo(
    const Allocation* allocation) const {
  AllocationInfo info;
  info.memory = allocation->memory;
  info.offset = allocation->offset;
  info.size = allocation->size;
  info.memory_type = allocation->memory_type;
  info.dedicated = !allocation->block;
  return info;
}

// Maps the whole memory object on first use, because Vulkan does not allow one object to be mapped
// twice at a time and the allocations in a block share it. The mapping is kept, so later calls
// only add the offset: an allocation at 256 gets the block's address plus 256. Null means the type
// is not host visible or mapping failed.
void* VulkanMemoryAllocator::MapAllocation(Allocation* allocation) {
  if (!(device_->memory_types_host_visible() & (uint32_t(1) << allocation->memory_type))) {
    return nullptr;
  }
  auto lock = Lock();
  // Selects where the mapping is remembered. Its test and its update happen under one lock, so two
  // threads cannot both map the same block.
  void** mapping = allocation->block ? &allocation->block->mapping : &allocation->dedicated_mapping;
  if (!*mapping) {
    void* pointer;
    if (device_->functions().vkMapMemory(device_->device(), allocation->memory, 0, VK_WHOLE_SIZE, 0,
                                         &pointer) != VK_SUCCESS) {
      return nullptr;
    }
    *mapping = pointer;
  }
  return static_cast<uint8_t*>(*mapping) + allocation->offset;
}

// For after the CPU has written and before the GPU reads. Offset and size are relative to the
// allocation, not to its block.
void VulkanMemoryAllocator::FlushAllocation(const Allocation* allocation, VkDeviceSize offset,
                                            VkDeviceSize size) {
  FlushOrInvalidate(allocation, offset, size, true);
}

// The reverse direction: for after the GPU has written and before the CPU reads.
void VulkanMemoryAllocator::InvalidateAllocation(const Allocation* allocation, VkDeviceSize offset,
                                                 VkDeviceSize size) {
  FlushOrInvalidate(allocation, offset, size, false);
}

void VulkanMemoryAllocator::FlushOrInvalidate(const Allocation* allocation, VkDeviceSize offset,
                                              VkDeviceSize size, bool flush) {
  // Coherent memory needs neither operation. The offset test also keeps the subtraction below from
  // wrapping around.
  if ((device_->memory_types_host_coherent() & (uint32_t(1) << allocation->memory_type)) ||
      offset >= allocation->size || !size) {
    return;
  }
  // Clamped before anything is added to it, so VK_WHOLE_SIZE may be passed to mean the rest of the
  // allocation.
  size = std::min(size, allocation->size - offset);
  // Whole non-coherent atoms, within the memory object. Neighbours in a block may share an
  // atom: flushing or invalidating their bytes as well is harmless while they are not being
  // written by the other side at the same time.
  const VkDeviceSize atom = std::max<VkDeviceSize>(device_->properties().nonCoherentAtomSize, 1);
  const VkDeviceSize memory_size = allocation->block ? allocation->block->size : allocation->size;
  // Rounds outwards. With an atom of 64, an allocation at 256, offset 10 and size 100, bytes 266
  // to 366 become the range from 256 to 384.
  const VkDeviceSize start = (allocation->offset + offset) / atom * atom;
  const VkDeviceSize end =
      std::min((allocation->offset + offset + size + atom - 1) / atom * atom, memory_size);
  VkMappedMemoryRange range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
  range.memory = allocation->memory;
  range.offset = start;
  // Vulkan wants a size that is a multiple of the atom or a range reaching the end. A memory
  // object's size need not be such a multiple, so a range clamped to the end is given as
  // VK_WHOLE_SIZE.
  range.size = end == memory_size ? VK_WHOLE_SIZE : end - start;
  const VulkanDevice::Functions& dfn = device_->functions();
  if (flush) {
    dfn.vkFlushMappedMemoryRanges(device_->device(), 1, &range);
  } else {
    dfn.vkInvalidateMappedMemoryRanges(device_->device(), 1, &range);
  }
}

}  // namespace qov::ui::vulkan
