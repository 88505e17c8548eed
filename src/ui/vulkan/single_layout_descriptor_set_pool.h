#pragma once

// Descriptor sets of one layout, handed out as indices into the pool's own list of every set it
// ever allocated. An index given back (Free) is handed out again, last freed first, with the set
// unchanged: the caller rewrites its descriptors. Pools of a fixed number of sets are created as
// needed and destroyed only with the object.
//
// No lock: a pool belongs to one owner and is used on that owner's thread. Reusing a freed index
// makes no Vulkan call.

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ui/vulkan/vulkan_device.h"

namespace qov::ui::vulkan {

class SingleLayoutDescriptorSetPool {
 public:
  // What Allocate returns on failure.
  static constexpr size_t kInvalidIndex = SIZE_MAX;

  // `pool_sizes` (copied) are the descriptors of one set of `layout`, which is not owned and
  // must outlive the object; every pool holds `sets_per_pool` sets. No Vulkan call.
  SingleLayoutDescriptorSetPool(const VulkanDevice& device, uint32_t sets_per_pool,
                                uint32_t pool_size_count, const VkDescriptorPoolSize* pool_sizes,
                                VkDescriptorSetLayout layout);
  SingleLayoutDescriptorSetPool(const SingleLayoutDescriptorSetPool&) = delete;
  SingleLayoutDescriptorSetPool& operator=(const SingleLayoutDescriptorSetPool&) = delete;
  // Destroys every pool, and with them every set.
  ~SingleLayoutDescriptorSetPool();

  // The index of a set: the last freed one, else a new set. kInvalidIndex after an error record
  // on the "core" logger.
  size_t Allocate();
  VkDescriptorSet GetSet(size_t index) const { return sets_[index]; }
  // Gives `index` back for reuse; the GPU must be done with its set.
  void Free(size_t index) { free_indices_.push_back(index); }

 private:
  const VulkanDevice* device_;
  uint32_t sets_per_pool_;
  // The sizes of one set multiplied by the sets per pool.
  std::vector<VkDescriptorPoolSize> pool_sizes_;
  VkDescriptorSetLayout layout_;
  std::vector<VkDescriptorPool> full_pools_;
  VkDescriptorPool current_pool_ = VK_NULL_HANDLE;
  uint32_t current_pool_sets_remaining_ = 0;
  std::vector<VkDescriptorSet> sets_;
  std::vector<size_t> free_indices_;
};

}  // namespace qov::ui::vulkan
