/*
 * Keeps mapped buffers that GPU copies are read back from, two slots per key. Use finds or makes
 * an entry, EnsureSlotBuffer then gives a slot enough capacity, and InvalidateSlot has to come
 * before the CPU reads the mapping. Evict compares the submission numbers of both slots with the
 * completed one before it lets an entry go. Replaced, evicted and cleared buffers all pass through
 * ReleaseSlot, which leaves their destruction to the services.
 */
#include "graphics/vulkan/vulkan_readback_buffer_cache.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {

// Coarse steps let a range that grows a little keep its buffer: 0x40001 bytes round up to 0x80000
// and 5 MiB to 16 MiB, while 0 stays 0.
uint64_t ReadbackBufferCache::RoundSize(uint64_t length) {
  if (length < 0x100000) {
    return (length + 0x3FFFF) & ~uint64_t{0x3FFFF};
  }
  if (length < 0x400000) {
    return (length + 0xFFFFF) & ~uint64_t{0xFFFFF};
  }
  return (length + 0xFFFFFF) & ~uint64_t{0xFFFFFF};
}

ReadbackBufferCache::Entry& ReadbackBufferCache::Use(uint64_t key) {
  Entry& entry = entries_[key];
  entry.last_used_frame = services_.GetCurrentFrame();
  return entry;
}

bool ReadbackBufferCache::EnsureSlotBuffer(Slot& slot, uint64_t size) {
  if (IsSlotReadable(slot, size) && slot.memory != VK_NULL_HANDLE) {
    return true;
  }
  const ui::vulkan::VulkanDevice& device = services_.GetVulkanDevice();
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint32_t memory_type = 0;
  VkDeviceSize memory_size = 0;
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          device, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
          ui::vulkan::util::MemoryPurpose::kReadback, buffer, memory, &memory_type, &memory_size)) {
    return false;
  }
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  void* mapping = nullptr;
  if (dfn.vkMapMemory(device.device(), memory, 0, VK_WHOLE_SIZE, 0, &mapping) != VK_SUCCESS) {
    dfn.vkDestroyBuffer(device.device(), buffer, nullptr);
    dfn.vkFreeMemory(device.device(), memory, nullptr);
    return false;
  }
  // The old buffer goes only now that nothing further can fail. ReleaseSlot also zeroes the slot's
  // submission, so the new buffer doesn't count as holding a completed copy.
  ReleaseSlot(slot);
  slot.buffer = buffer;
  slot.memory = memory;
  slot.mapping = mapping;
  slot.capacity = size;
  slot.memory_type = memory_type;
  slot.memory_size = memory_size;
  return true;
}

void ReadbackBufferCache::InvalidateSlot(const Slot& slot) const {
  // The range is the allocation's size, not the capacity, because Vulkan restricts where a range
  // in non-coherent memory may end.
  ui::vulkan::util::InvalidateMappedMemoryRange(services_.GetVulkanDevice(), slot.memory,
                                                slot.memory_type, 0, slot.memory_size);
}

void ReadbackBufferCache::ReleaseSlot(Slot& slot) {
  if (slot.memory != VK_NULL_HANDLE && slot.mapping) {
    const ui::vulkan::VulkanDevice& device = services_.GetVulkanDevice();
    device.functions().vkUnmapMemory(device.device(), slot.memory);
  }
  if (slot.buffer != VK_NULL_HANDLE) {
    services_.DestroyBufferAfterSubmission(slot.buffer);
  }
  if (slot.memory != VK_NULL_HANDLE) {
    services_.FreeMemoryAfterSubmission(slot.memory);
  }
  slot = Slot{};
}

void ReadbackBufferCache::Evict() {
  const uint64_t current_frame = services_.GetCurrentFrame();
  const uint64_t oldest_kept_frame =
      current_frame > kMaxUnusedFrames ? current_frame - kMaxUnusedFrames : 0;
  const uint64_t completed = services_.GetCompletedSubmission();
  auto evictable = [completed](const Entry& entry) {
    // A slot without a copy has submission 0 and so never holds its entry back.
    return entry.slots[0].submission <= completed && entry.slots[1].submission <= completed;
  };
  auto release = [this](Entry& entry) {
    ReleaseSlot(entry.slots[0]);
    ReleaseSlot(entry.slots[1]);
  };
  for (auto it = entries_.begin(); it != entries_.end();) {
    // At frame 100 the oldest kept frame is 40: an entry last used in frame 39 goes, one from
    // frame 40 stays.
    if (it->second.last_used_frame < oldest_kept_frame && evictable(it->second)) {
      release(it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (entries_.size() <= kMaxEntries) {
    return;
  }
  // Beyond the limit, the least recently used entries go first.
  std::vector<std::pair<uint64_t, uint64_t>> candidates;  // (last used frame, key)
  candidates.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) {
    if (evictable(entry)) {
      candidates.emplace_back(entry.last_used_frame, key);
    }
  }
  // Pairs sort by frame, then by key. Entries with copies in flight aren't among them, so the map
  // may stay above kMaxEntries.
  std::sort(candidates.begin(), candidates.end());
  for (const auto& candidate : candidates) {
    if (entries_.size() <= kMaxEntries) {
      break;
    }
    auto it = entries_.find(candidate.second);
    release(it->second);
    entries_.erase(it);
  }
}

void ReadbackBufferCache::Clear() {
  for (auto& [key, entry] : entries_) {
    ReleaseSlot(entry.slots[0]);
    ReleaseSlot(entry.slots[1]);
  }
  entries_.clear();
}

}  // namespace qov::graphics::vulkan
