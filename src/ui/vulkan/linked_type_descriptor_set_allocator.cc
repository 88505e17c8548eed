/*
 * Allocates descriptor sets from pools used as pages, counting by hand what each page has left of
 * every descriptor type. A pool is either the current page, a parked page that still has room, or
 * an entry in the full list, which is kept only so that the pool can be destroyed later. Allocate
 * tries the current page, then the parked ones, then makes a new pool; a set too large for a page
 * gets its own. Sets are not freed singly: Reset and the destructor release them with their pools.
 */
#include "ui/vulkan/linked_type_descriptor_set_allocator.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/logging.h"

namespace qov::ui::vulkan {

// The page sizes are copied, so the caller's array may go away afterwards; the device is kept by
// pointer and must outlive the allocator.
LinkedTypeDescriptorSetAllocator::LinkedTypeDescriptorSetAllocator(
    const VulkanDevice& device, const VkDescriptorPoolSize* page_sizes, uint32_t page_size_count,
    uint32_t sets_per_page)
    : device_(&device),
      page_sizes_(new VkDescriptorPoolSize[page_size_count]),
      page_size_count_(page_size_count),
      sets_per_page_(sets_per_page) {
  std::copy_n(page_sizes, page_size_count, page_sizes_.get());
}

LinkedTypeDescriptorSetAllocator::~LinkedTypeDescriptorSetAllocator() {
  Reset();
}

// Destroying a pool frees its sets, so no set handed out earlier may still be in use by the GPU or
// be used afterwards. The page sizes stay, and Allocate can start again with new pools.
void LinkedTypeDescriptorSetAllocator::Reset() {
  const VulkanDevice::Functions& dfn = device_->functions();
  VkDevice vk_device = device_->device();
  if (current_page_.pool != VK_NULL_HANDLE) {
    dfn.vkDestroyDescriptorPool(vk_device, current_page_.pool, nullptr);
  }
  current_page_ = Page();
  for (const auto& [key, page] : usable_pages_) {
    dfn.vkDestroyDescriptorPool(vk_device, page.pool, nullptr);
  }
  usable_pages_.clear();
  for (VkDescriptorPool pool : full_pages_) {
    dfn.vkDestroyDescriptorPool(vk_device, pool, nullptr);
  }
  full_pages_.clear();
}

int32_t LinkedTypeDescriptorSetAllocator::PageTypeIndex(VkDescriptorType type) const {
  for (uint32_t i = 0; i < page_size_count_; ++i) {
    if (page_sizes_[i].type == type) {
      return int32_t(i);
    }
  }
  return -1;
}

// Tells whether the page's counts cover the request, and through `exhausts` whether serving it
// would leave the page without sets or without descriptors of a requested type. With 8 left, a
// request for 8 fits and exhausts, one for 9 does not fit. `exhausts` means something only when
// the result is true. Remaining sets are not tested for zero, because an exhausted page is never
// kept for another request.
bool LinkedTypeDescriptorSetAllocator::Fits(const Page& page, const VkDescriptorPoolSize* counts,
                                            const int32_t* type_indices, uint32_t count_count,
                                            bool& exhausts) {
  exhausts = page.remaining_sets <= 1;
  for (uint32_t i = 0; i < count_count; ++i) {
    if (type_indices[i] < 0) {
      continue;  // no descriptors of the type
    }
    const uint32_t remaining = page.remaining[type_indices[i]].descriptorCount;
    if (remaining < counts[i].descriptorCount) {
      return false;
    }
    exhausts |= remaining == counts[i].descriptorCount;
  }
  return true;
}

// Call only after Fits has accepted the same request: the counts are unsigned and would wrap below
// zero.
void LinkedTypeDescriptorSetAllocator::Subtract(Page& page, const VkDescriptorPoolSize* counts,
                                                const int32_t* type_indices, uint32_t count_count) {
  for (uint32_t i = 0; i < count_count; ++i) {
    if (type_indices[i] >= 0) {
      page.remaining[type_indices[i]].descriptorCount -= counts[i].descriptorCount;
    }
  }
  --page.remaining_sets;
}

// Gives the key for a parked page. With 3, 40 and 7 descriptors left the key is 40, so a request
// needing more than 40 of one type cannot fit.
uint32_t LinkedTypeDescriptorSetAllocator::LargestRemaining(const Page& page, uint32_t type_count) {
  uint32_t largest = 0;
  for (uint32_t i = 0; i < type_count; ++i) {
    largest = std::max(largest, page.remaining[i].descriptorCount);
  }
  return largest;
}

void LinkedTypeDescriptorSetAllocator::ParkCurrentPage() {
  if (current_page_.pool != VK_NULL_HANDLE) {
    // The key is taken before the page is moved away. It stays correct while the page is parked,
    // because Allocate takes a page out of the map before allocating from it.
    const uint32_t key = LargestRemaining(current_page_, page_size_count_);
    usable_pages_.emplace(key, std::move(current_page_));
    // Drops the pool handle here, so that only the parked entry refers to the pool and Reset
    // destroys it once.
    current_page_ = Page();
  }
}

// Null means that the pool refused. This can happen even when the counts say there is room, so
// callers must handle it after a successful Fits.
VkDescriptorSet LinkedTypeDescriptorSetAllocator::AllocateFromPool(
    VkDescriptorPool pool, VkDescriptorSetLayout layout) const {
  VkDescriptorSetAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocate_info.descriptorPool = pool;
  allocate_info.descriptorSetCount = 1;
  allocate_info.pSetLayouts = &layout;
  VkDescriptorSet set;
  if (device_->functions().vkAllocateDescriptorSets(device_->device(), &allocate_info, &set) !=
      VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return set;
}

VkDescriptorPool LinkedTypeDescriptorSetAllocator::CreatePool(uint32_t max_sets,
                                                              const VkDescriptorPoolSize* sizes,
                                                              uint32_t size_count) const {
  // A pool size must have a positive count.
  std::vector<VkDescriptorPoolSize> nonzero;
  nonzero.reserve(size_count);
  std::copy_if(sizes, sizes + size_count, std::back_inserter(nonzero),
               [](const VkDescriptorPoolSize& size) { return size.descriptorCount != 0; });
  if (nonzero.empty()) {
    // A one-set pool for a layout without descriptors: sized like a page so that it is valid.
    nonzero.assign(page_sizes_.get(), page_sizes_.get() + page_size_count_);
  }
  VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pool_info.maxSets = max_sets;
  pool_info.poolSizeCount = uint32_t(nonzero.size());
  pool_info.pPoolSizes = nonzero.data();
  VkDescriptorPool pool;
  if (device_->functions().vkCreateDescriptorPool(device_->device(), &pool_info, nullptr, &pool) !=
      VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return pool;
}

VkDescriptorSet LinkedTypeDescriptorSetAllocator::Allocate(
    VkDescriptorSetLayout layout, const VkDescriptorPoolSize* descriptor_counts,
    uint32_t descriptor_count_count) {
  const VulkanDevice::Functions& dfn = device_->functions();
  VkDevice vk_device = device_->device();

  // 1. A set that no page could ever hold gets a pool of its own. The page-type index of every
  // entry is looked up once here (-1 for entries without descriptors).
  int32_t inline_type_indices[kInlineEntries];
  std::vector<int32_t> heap_type_indices;
  int32_t* type_indices = inline_type_indices;
  if (descriptor_count_count > kInlineEntries) {
    heap_type_indices.resize(descriptor_count_count);
    type_indices = heap_type_indices.data();
  }
  bool fits_page = true;
  bool uses_whole_type = false;
  uint32_t need = 0;
  for (uint32_t i = 0; i < descriptor_count_count; ++i) {
    const uint32_t count = descriptor_counts[i].descriptorCount;
    // Set before the checks so that Fits and Subtract skip entries with a zero count, even of a
    // type that pages do not have.
    type_indices[i] = -1;
    if (!count) {
      continue;
    }
    const int32_t type_index = PageTypeIndex(descriptor_counts[i].type);
    if (type_index < 0 || count > page_sizes_[type_index].descriptorCount) {
      fits_page = false;
      // The remaining indices may be left unset, as the dedicated path below does not read them.
      break;
    }
    type_indices[i] = type_index;
    // Only equality can get here, since larger counts have left the loop. A set taking all 16 of a
    // page's 16 descriptors of a type would exhaust a new page at once.
    uses_whole_type |= count >= page_sizes_[type_index].descriptorCount;
    need = std::max(need, count);
  }
  if (!fits_page) {
    VkDescriptorPool pool = CreatePool(1, descriptor_counts, descriptor_count_count);
    if (pool == VK_NULL_HANDLE) {
      QOV_LOG_ERROR(kLogCore,
                    "LinkedTypeDescriptorSetAllocator: Failed to create a dedicated descriptor "
                    "pool for a descriptor set that is too large for a pool page");
      return VK_NULL_HANDLE;
    }
    VkDescriptorSet set = AllocateFromPool(pool, layout);
    if (set == VK_NULL_HANDLE) {
      QOV_LOG_ERROR(kLogCore,
                    "LinkedTypeDescriptorSetAllocator: Failed to allocate descriptors in a "
                    "dedicated pool");
      dfn.vkDestroyDescriptorPool(vk_device, pool, nullptr);
      return VK_NULL_HANDLE;
    }
    // A dedicated pool has nothing more to give, so it goes straight to the full list, which keeps
    // it alive until Reset.
    full_pages_.push_back(pool);
    return set;
  }

  // 2. The current page first; one that cannot serve the request keeps its place.
  bool exhausts;
  if (current_page_.pool != VK_NULL_HANDLE &&
      Fits(current_page_, descriptor_counts, type_indices, descriptor_count_count, exhausts)) {
    VkDescriptorSet set = AllocateFromPool(current_page_.pool, layout);
    // An exhausted page skips Subtract, because nobody reads its counts again. A page whose pool
    // refused despite its counts is retired too, and the search goes on below.
    if (set != VK_NULL_HANDLE && !exhausts) {
      Subtract(current_page_, descriptor_counts, type_indices, descriptor_count_count);
      return set;
    }
    full_pages_.push_back(current_page_.pool);
    current_page_ = Page();
    if (set != VK_NULL_HANDLE) {
      return set;
    }
  }

  // 3. The partly used pages, the fullest remaining count first.
  for (auto it = usable_pages_.end(); it != usable_pages_.begin();) {
    --it;
    // The key is the page's largest count of any type. Below `need` this page cannot fit, nor can
    // those still to come, whose keys are no larger.
    if (it->first < need) {
      break;
    }
    if (!Fits(it->second, descriptor_counts, type_indices, descriptor_count_count, exhausts)) {
      continue;
    }
    Page page = std::move(it->second);
    // Erasing gives the following entry, so the decrement at the top of the loop moves on to the
    // next lower key without skipping one.
    it = usable_pages_.erase(it);
    VkDescriptorSet set = AllocateFromPool(page.pool, layout);
    if (set == VK_NULL_HANDLE) {
      full_pages_.push_back(page.pool);
      continue;
    }
    if (exhausts) {
      full_pages_.push_back(page.pool);
    } else {
      Subtract(page, descriptor_counts, type_indices, descriptor_count_count);
      // The page just used becomes current and the former current page is parked under a fresh
      // key, so it remains available.
      ParkCurrentPage();
      current_page_ = std::move(page);
    }
    return set;
  }

  // 4. A new page, or a single-use pool for a set that would use up a page's count of a type.
  const bool single_use = sets_per_page_ == 1 || uses_whole_type;
  // A single-use pool is sized to the request alone, so no descriptors of other types are reserved
  // that could never be handed out.
  VkDescriptorPool pool = single_use
                              ? CreatePool(1, descriptor_counts, descriptor_count_count)
                              : CreatePool(sets_per_page_, page_sizes_.get(), page_size_count_);
  if (pool == VK_NULL_HANDLE) {
    QOV_LOG_ERROR(kLogCore, "LinkedTypeDescriptorSetAllocator: Failed to create a descriptor pool");
    return VK_NULL_HANDLE;
  }
  VkDescriptorSet set = AllocateFromPool(pool, layout);
  if (set == VK_NULL_HANDLE) {
    QOV_LOG_ERROR(kLogCore, "LinkedTypeDescriptorSetAllocator: Failed to allocate descriptors");
    dfn.vkDestroyDescriptorPool(vk_device, pool, nullptr);
    return VK_NULL_HANDLE;
  }
  if (single_use) {
    full_pages_.push_back(pool);
    return set;
  }
  // The old current page is parked only after the new pool has delivered a set, so a failure above
  // leaves the pages as they were.
  ParkCurrentPage();
  current_page_.pool = pool;
  current_page_.remaining.reset(new VkDescriptorPoolSize[page_size_count_]);
  std::copy_n(page_sizes_.get(), page_size_count_, current_page_.remaining.get());
  current_page_.remaining_sets = sets_per_page_;
  // The counts start at the full page size, so the set already allocated has to be taken off: with
  // 64 sets per page, 63 remain.
  Subtract(current_page_, descriptor_counts, type_indices, descriptor_count_count);
  return set;
}

}  // namespace qov::ui::vulkan
