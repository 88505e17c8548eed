#pragma once

// Descriptor sets of any layout whose descriptors come from one fixed family of descriptor types
// (linked types that share pool pages), without descriptor pool management by the caller.
//
// Pages are descriptor pools of one fixed size. Partly used pages are indexed by their largest
// remaining descriptor count, so a request visits only pages that can possibly hold it; a set
// that could never fit a page gets a dedicated pool, and one that would use up a fresh page's
// whole count of a type a single-use pool. Sets are never freed one by one (pools are created
// without VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT): the owner calls Reset once the GPU
// has finished every submission that used them.
//
// No lock: an allocator belongs to one owner and is used on that owner's thread. Constructing one
// makes no Vulkan call; vkCreateDescriptorPool is rare, since pages hold thousands of sets.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "ui/vulkan/vulkan_device.h"

namespace qov::ui::vulkan {

class LinkedTypeDescriptorSetAllocator {
 public:
  // `page_sizes` (copied): the descriptor counts of every regular page, each type at most once.
  LinkedTypeDescriptorSetAllocator(const VulkanDevice& device,
                                   const VkDescriptorPoolSize* page_sizes, uint32_t page_size_count,
                                   uint32_t sets_per_page);
  LinkedTypeDescriptorSetAllocator(const LinkedTypeDescriptorSetAllocator&) = delete;
  LinkedTypeDescriptorSetAllocator& operator=(const LinkedTypeDescriptorSetAllocator&) = delete;
  ~LinkedTypeDescriptorSetAllocator();

  // A set of `layout`, whose descriptors `descriptor_counts` describes exactly (each type at
  // most once; entries with a count of 0 take nothing). Null after an error record on the
  // "core" logger; a later call may try again with a new pool.
  VkDescriptorSet Allocate(VkDescriptorSetLayout layout,
                           const VkDescriptorPoolSize* descriptor_counts,
                           uint32_t descriptor_count_count);

  // Destroys every pool (current, partly used, full, single-use and dedicated): every set from
  // this allocator becomes invalid.
  void Reset();

  // Observers, for diagnostics and the tests: pools never allocated from again (exhausted,
  // single-use and dedicated), partly used pages, and whether there is a current page.
  size_t full_pool_count() const { return full_pages_.size(); }
  size_t usable_page_count() const { return usable_pages_.size(); }
  bool has_current_page() const { return current_page_.pool != VK_NULL_HANDLE; }

 private:
  struct Page {
    VkDescriptorPool pool = VK_NULL_HANDLE;
    // One per page type, in page-size order.
    std::unique_ptr<VkDescriptorPoolSize[]> remaining;
    uint32_t remaining_sets = 0;
  };

  // The index of `type` in the page sizes, or -1.
  int32_t PageTypeIndex(VkDescriptorType type) const;
  // Requests of up to this many entries need no heap memory.
  static constexpr uint32_t kInlineEntries = 16;

  // Whether `page` can serve the request (whose entries have the page-type indices
  // `type_indices`, -1 for none), and whether serving it would use the page up.
  static bool Fits(const Page& page, const VkDescriptorPoolSize* counts,
                   const int32_t* type_indices, uint32_t count_count, bool& exhausts);
  static void Subtract(Page& page, const VkDescriptorPoolSize* counts, const int32_t* type_indices,
                       uint32_t count_count);
  // The largest remaining count of `page` over its types: its key in the usable pages.
  static uint32_t LargestRemaining(const Page& page, uint32_t type_count);
  // Puts the current page, if any, into the usable pages.
  void ParkCurrentPage();
  // One set of `layout` from `pool`; null on failure.
  VkDescriptorSet AllocateFromPool(VkDescriptorPool pool, VkDescriptorSetLayout layout) const;
  // A pool of `max_sets` with `sizes`, zero counts left out; null on failure.
  VkDescriptorPool CreatePool(uint32_t max_sets, const VkDescriptorPoolSize* sizes,
                              uint32_t size_count) const;

  const VulkanDevice* device_;
  std::unique_ptr<VkDescriptorPoolSize[]> page_sizes_;
  uint32_t page_size_count_;
  uint32_t sets_per_page_;
  std::vector<VkDescriptorPool> full_pages_;
  std::multimap<uint32_t, Page> usable_pages_;
  Page current_page_;
};

}  // namespace qov::ui::vulkan
