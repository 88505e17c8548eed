/*
 * Serves a request from the freed indices first, then from the current pool, and only then from a
 * newly created pool. Each new set is appended to one list, and its position there is the index
 * callers keep; the list never shrinks, so later allocations do not shift an index. A pool is
 * either the current one or in the full list, never both, which is what lets the destructor
 * destroy each exactly once.
 */
#include "ui/vulkan/single_layout_descriptor_set_pool.h"

#include "core/logging.h"

namespace qov::ui::vulkan {

SingleLayoutDescriptorSetPool::SingleLayoutDescriptorSetPool(const VulkanDevice& device,
                                                             uint32_t sets_per_pool,
                                                             uint32_t pool_size_count,
                                                             const VkDescriptorPoolSize* pool_sizes,
                                                             VkDescriptorSetLayout layout)
    : device_(&device), sets_per_pool_(sets_per_pool), layout_(layout) {
  pool_sizes_.reserve(pool_size_count);
  for (uint32_t i = 0; i < pool_size_count; ++i) {
    // Vulkan counts descriptors for the whole pool, not per set: a layout with 3 sampled images
    // and 64 sets per pool needs a count of 192 here.
    pool_sizes_.push_back({pool_sizes[i].type, pool_sizes[i].descriptorCount * sets_per_pool});
  }
}

SingleLayoutDescriptorSetPool::~SingleLayoutDescriptorSetPool() {
  const VulkanDevice::Functions& dfn = device_->functions();
  VkDevice vk_device = device_->device();
  if (current_pool_ != VK_NULL_HANDLE) {
    dfn.vkDestroyDescriptorPool(vk_device, current_pool_, nullptr);
  }
  for (VkDescriptorPool pool : full_pools_) {
    dfn.vkDestroyDescriptorPool(vk_device, pool, nullptr);
  }
}

size_t SingleLayoutDescriptorSetPool::Allocate() {
  if (!free_indices_.empty()) {
    size_t index = free_indices_.back();
    free_indices_.pop_back();
    return index;
  }
  const VulkanDevice::Functions& dfn = device_->functions();
  VkDevice vk_device = device_->device();
  // A used-up pool is retired only when the next new set is asked for. It is kept, not destroyed,
  // because its sets are still in the list.
  if (current_pool_ != VK_NULL_HANDLE && !current_pool_sets_remaining_) {
    full_pools_.push_back(current_pool_);
    current_pool_ = VK_NULL_HANDLE;
  }
  if (current_pool_ == VK_NULL_HANDLE) {
    VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = sets_per_pool_;
    pool_info.poolSizeCount = uint32_t(pool_sizes_.size());
    pool_info.pPoolSizes = pool_sizes_.data();
    if (dfn.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &current_pool_) != VK_SUCCESS) {
      // Keeps the member null after a failed creation, so the next call tries again and the
      // destructor has nothing to destroy.
      current_pool_ = VK_NULL_HANDLE;
      QOV_LOG_ERROR(kLogCore, "SingleLayoutDescriptorSetPool: Failed to create a descriptor pool");
      return kInvalidIndex;
    }
    current_pool_sets_remaining_ = sets_per_pool_;
  }
  VkDescriptorSetAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocate_info.descriptorPool = current_pool_;
  allocate_info.descriptorSetCount = 1;
  allocate_info.pSetLayouts = &layout_;
  VkDescriptorSet set;
  if (dfn.vkAllocateDescriptorSets(vk_device, &allocate_info, &set) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogCore, "SingleLayoutDescriptorSetPool: Failed to allocate a descriptor set");
    // An untouched count means no set was ever taken from this pool, so destroying it invalidates
    // nothing.
    if (current_pool_sets_remaining_ == sets_per_pool_) {
      dfn.vkDestroyDescriptorPool(vk_device, current_pool_, nullptr);
    } else {
      // Its sets stay valid.
      full_pools_.push_back(current_pool_);
    }
    current_pool_ = VK_NULL_HANDLE;
    return kInvalidIndex;
  }
  --current_pool_sets_remaining_;
  sets_.push_back(set);
  return sets_.size() - 1;
}

}  // namespace qov::ui::vulkan
