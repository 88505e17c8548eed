// Memory-export read-back: the destinations a guest draw exported to, copied from the shared
// memory buffer back into guest memory for the CPU.

#include <algorithm>
#include <cstring>

#include "core/logging.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {

namespace {

// The GPU timing bucket of memory-export read-backs.
constexpr uint32_t kMemexportReadbackTimingBucket = 8;

}  // namespace

// Clips the ranges to what can be copied, then picks the fast or the full path. Each path returns
// true even when the read-back fails, so a failure is only logged and leaves guest memory as it
// was.
bool VulkanCommandProcessor::IssueDraw_MemexportReadback(
    std::span<const draw_util::MemExportRange> ranges) {
  const uint64_t total = ClipMemExportRanges(ranges, memexport_readback_ranges_);
  if (total == 0) {
    return true;
  }
  // The packed ranges go into one buffer and the cache keys hold a 32-bit total: overlapping
  // destinations summing past guest physical memory are not read back.
  if (total > kMemExportPhysicalSize) {
    // Logged once, since a draw like this may come back every frame.
    if (!memexport_readback_too_large_logged_) {
      memexport_readback_too_large_logged_ = true;
      QOV_LOG_WARN(kLogGpu,
                   "Memory-export read-back of {} bytes in {} ranges exceeds guest physical "
                   "memory, not read back",
                   total, memexport_readback_ranges_.size());
    }
    return true;
  }
  if (cvars::readback_memexport_fast) {
    return IssueDraw_MemexportReadbackFastPath(memexport_readback_ranges_, total);
  }
  return IssueDraw_MemexportReadbackFullPath(memexport_readback_ranges_, total);
}

// Records copies that pack the ranges one after another into the buffer, in the order given.
// CopyMemexportReadbackToGuest must get the same ranges in the same order to unpack them.
void VulkanCommandProcessor::RecordMemexportReadbackCopies(
    std::span<const ClippedMemExportRange> ranges, uint64_t total, VkBuffer buffer) {
  shared_memory_->TransitionUsage(VulkanSharedMemory::BufferUsage::kReadOnly);
  FlushPendingBarriers(true);
  VkBufferCopy* regions = recorded_command_buffer_.AppendCopyBuffer(
      shared_memory_->buffer(), buffer, uint32_t(ranges.size()));
  // Ranges of 0x100 bytes at 0x2000 and 0x40 bytes at 0x8000 land at packed offsets 0 and 0x100,
  // for a total of 0x140.
  VkDeviceSize packed_offset = 0;
  for (const ClippedMemExportRange& range : ranges) {
    *regions++ = {range.byte_offset, packed_offset, range.length};
    packed_offset += range.length;
  }
  // Makes the transfer's writes available to host reads; a wait on the fence alone does not do
  // that.
  AddBufferBarrier(buffer, 0, total, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                   VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
}

void VulkanCommandProcessor::CopyMemexportReadbackToGuest(
    std::span<const ClippedMemExportRange> ranges, const uint8_t* source) {
  if (!membase_) {
    return;
  }
  for (const ClippedMemExportRange& range : ranges) {
    std::memcpy(membase_ + range.byte_offset, source, range.length);
    source += range.length;
  }
}

// Avoids stalling by keeping two buffers per key: this execution's copy goes into one, while the
// guest receives what the previous execution left in the other. The data can therefore be one
// execution old. When the other slot is not ready, the full path supplies the data.
bool VulkanCommandProcessor::IssueDraw_MemexportReadbackFastPath(
    std::span<const ClippedMemExportRange> ranges, uint64_t total) {
  if (total == 0 || ranges.empty() || !shared_memory_) {
    return true;
  }
  SetGpuTimingBucket(kMemexportReadbackTimingBucket);
  // The cache's frame-start eviction, at the first read-back of a frame.
  if (memexport_readback_evicted_frame_ != GetCurrentFrame()) {
    memexport_readback_evicted_frame_ = GetCurrentFrame();
    memexport_readback_cache_.Evict();
  }

  // The first range's offset in dwords fills the high half and the total the low half. An offset
  // of 0x1000 with a total of 0x200 gives 0x0000040000000200.
  const uint64_t key = (uint64_t(ranges.front().byte_offset >> 2) << 32) | total;
  ReadbackBufferCache::Entry& entry = memexport_readback_cache_.Use(key);
  ReadbackBufferCache::Slot& slot = entry.slots[entry.current_slot];
  const uint64_t size = ReadbackBufferCache::RoundSize(total);
  if (!ReadbackBufferCache::IsSlotReadable(slot, size) || slot.memory == VK_NULL_HANDLE) {
    if (!memexport_readback_cache_.EnsureSlotBuffer(slot, size)) {
      return IssueDraw_MemexportReadbackFullPath(ranges, total);
    }
    // The buffer may be new, so the old submission and length must not vouch for its contents.
    slot.submission = 0;
    slot.length = 0;
  }
  RecordMemexportReadbackCopies(ranges, total, slot.buffer);
  // Tagged before the full path below can end the submission, so the slot carries the number of
  // the submission that holds its copies.
  slot.submission = GetCurrentSubmission();
  slot.length = uint32_t(total);

  CheckSubmissionFenceAndDeviceLoss(0);
  const ReadbackBufferCache::Slot& other = entry.slots[entry.current_slot ^ 1];
  if (ReadbackBufferCache::IsSlotReadable(other, total) && other.memory != VK_NULL_HANDLE &&
      other.length >= total && memexport_readback_cache_.IsSlotCompleted(other)) {
    // The previous execution of the same draw, whose copies the GPU has completed.
    memexport_readback_cache_.InvalidateSlot(other);
    CopyMemexportReadbackToGuest(ranges, static_cast<const uint8_t*>(other.mapping));
  } else {
    // This submits the slot's copies along with its own, so they are complete by the next
    // execution.
    IssueDraw_MemexportReadbackFullPath(ranges, total);
  }
  entry.current_slot ^= 1;
  return true;
}

// Copies into a temporary buffer, submits, waits for the GPU and reads the result at once. It
// gives current data at the price of a full stall.
bool VulkanCommandProcessor::IssueDraw_MemexportReadbackFullPath(
    std::span<const ClippedMemExportRange> ranges, uint64_t total) {
  if (total == 0 || ranges.empty() || !shared_memory_) {
    return true;
  }
  SetGpuTimingBucket(kMemexportReadbackTimingBucket);
  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  const VkDevice device = device_.device();
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint32_t memory_type = 0;
  VkDeviceSize memory_size = 0;
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          device_, total, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
          ui::vulkan::util::MemoryPurpose::kReadback, buffer, memory, &memory_type, &memory_size)) {
    QOV_LOG_ERROR(kLogGpu, "Failed to create a Vulkan memexport readback buffer");
    return true;
  }
  RecordMemexportReadbackCopies(ranges, total, buffer);
  // The copies must run before the buffer is read: submit them and wait for all work.
  if (!EndSubmission(false) || !AwaitAllSubmissionsCompleted() || submission_open_ ||
      !submissions_in_flight_fences_.empty()) {
    QOV_LOG_ERROR(kLogGpu, "Failed to await completion of Vulkan memexport readback");
    // Without a confirmed wait the GPU may still be writing to the buffer, so its destruction is
    // deferred. After a successful wait it is destroyed directly below.
    DestroyBufferAfterSubmission(buffer);
    FreeMemoryAfterSubmission(memory);
    return true;
  }
  void* mapping = nullptr;
  if (dfn.vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapping) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu, "Failed to map a Vulkan memexport readback buffer");
  } else {
    // Memory that is not host-coherent needs this before the CPU reads it, or the copy could take
    // stale cache contents.
    ui::vulkan::util::InvalidateMappedMemoryRange(device_, memory, memory_type, 0, memory_size,
                                                  total);
    CopyMemexportReadbackToGuest(ranges, static_cast<const uint8_t*>(mapping));
    dfn.vkUnmapMemory(device, memory);
  }
  dfn.vkDestroyBuffer(device, buffer, nullptr);
  dfn.vkFreeMemory(device, memory, nullptr);
  return true;
}

void VulkanCommandProcessor::ShutdownMemexportReadback() {
  memexport_readback_cache_.Clear();
  memexport_readback_evicted_frame_ = 0;
}

}  // namespace qov::graphics::vulkan
