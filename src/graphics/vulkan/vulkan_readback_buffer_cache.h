#pragma once

// Host-visible read-back buffers kept per guest range, two per range (double buffering): a copy
// of this execution goes into the current slot while the other still holds the previous one,
// which the CPU may read without waiting once the GPU completed it. Entries that were not used
// for 60 frames, and the least recently used ones beyond 256 entries, are released at a frame
// start, though only once the GPU completed both of their slots' copies.
//
// GPU command thread only.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <unordered_map>

#include "graphics/vulkan/vulkan_command_processor_services.h"

namespace qov::graphics::vulkan {

class ReadbackBufferCache {
 public:
  static constexpr size_t kMaxEntries = 256;
  static constexpr uint64_t kMaxUnusedFrames = 60;

  struct Slot {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapping = nullptr;
    uint64_t capacity = 0;
    uint32_t memory_type = 0;
    uint64_t memory_size = 0;
    // The submission that recorded the slot's last copy (0: none yet), and its length.
    uint64_t submission = 0;
    uint32_t length = 0;
  };
  struct Entry {
    Slot slots[2];
    uint32_t current_slot = 0;
    uint64_t last_used_frame = 0;
  };

  explicit ReadbackBufferCache(VulkanCommandProcessorServices& services) : services_(services) {}
  ~ReadbackBufferCache() { Clear(); }
  ReadbackBufferCache(const ReadbackBufferCache&) = delete;
  ReadbackBufferCache& operator=(const ReadbackBufferCache&) = delete;

  // Buffer capacity for `length` bytes: whole 256 KiB below 1 MiB, whole MiB below 4 MiB, whole
  // 16 MiB from there on.
  static uint64_t RoundSize(uint64_t length);

  // The entry of `key`, made when missing, marked used in the current frame.
  Entry& Use(uint64_t key);
  // Gives `slot` a mapped buffer of at least `size` bytes (a smaller one it held is released
  // after its last use); false, with the slot unchanged, when one cannot be made or mapped.
  bool EnsureSlotBuffer(Slot& slot, uint64_t size);
  bool IsSlotCompleted(const Slot& slot) const {
    return slot.submission != 0 && slot.submission <= services_.GetCompletedSubmission();
  }
  static bool IsSlotReadable(const Slot& slot, uint64_t length) {
    return slot.buffer != VK_NULL_HANDLE && slot.mapping && slot.capacity >= length;
  }
  // The slot's whole mapping made visible to the host.
  void InvalidateSlot(const Slot& slot) const;

  // The frame start's eviction.
  void Evict();
  // Every buffer released through the deferred destruction.
  void Clear();

  size_t size() const { return entries_.size(); }
  bool contains(uint64_t key) const { return entries_.contains(key); }

 private:
  void ReleaseSlot(Slot& slot);

  VulkanCommandProcessorServices& services_;
  std::unordered_map<uint64_t, Entry> entries_;
};

}  // namespace qov::graphics::vulkan
