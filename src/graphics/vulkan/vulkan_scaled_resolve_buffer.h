#pragma once

// The resolution-scaled resolve buffer of the Vulkan texture cache: at a draw resolution scale
// above 1, resolves write their output here instead of into shared memory, and texture loads and
// read-backs read it. It covers the whole guest physical memory times scale X times scale Y
// (up to 7 x 7 x 512 MiB), so where the device allows it is sparse and memory is committed only
// for the pages resolves touch (at least 4 MiB each, at most 1024 of them). Otherwise it is one
// fully backed buffer, refused when the device cannot hold it.
//
// Writes and reads alternate through a pending-write state: the first write after a read waits
// for every read of the whole buffer, consecutive writes are ordered against the previous write's
// range, and the next read makes everything visible at once.
//
// Everything runs on the GPU command thread, with no locks.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <vector>

#include "graphics/vulkan/vulkan_command_processor_services.h"

namespace qov::graphics::vulkan {

class ScaledResolveBuffer {
 public:
  // Guest physical memory: what the buffer covers, unscaled.
  static constexpr uint64_t kGuestPhysicalSize = uint64_t{1} << 29;
  // The smallest sparse page, and the most pages a sparse buffer has.
  static constexpr uint32_t kMinPageSizeLog2 = 22;
  static constexpr uint32_t kMaxPageCountLog2 = 10;
  // Stages and access of the buffer's use, by shaders only.
  static constexpr VkPipelineStageFlags kStages = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
  static constexpr VkAccessFlags kReadAccess = VK_ACCESS_SHADER_READ_BIT;
  static constexpr VkAccessFlags kReadWriteAccess =
      VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;

  // Nothing Vulkan is created here. Scales are 1 to 7.
  ScaledResolveBuffer(VulkanCommandProcessorServices& command_processor, uint32_t scale_x,
                      uint32_t scale_y);
  ~ScaledResolveBuffer() { Destroy(); }
  ScaledResolveBuffer(const ScaledResolveBuffer&) = delete;
  ScaledResolveBuffer& operator=(const ScaledResolveBuffer&) = delete;

  // Creates the buffer: sparse where the device has sparse buffer residency and a device-local
  // memory type for it, else fully backed. A size above the device's buffer limit, or a fully
  // backed buffer that cannot be made, is logged and gives false with nothing left created.
  bool Initialize();
  // Destroys the buffer and frees its memory; the next Initialize starts afresh.
  void Destroy();

  // The range of the buffer holding the unscaled guest range [start, start + length), its length
  // aligned up to 2^alignment_log2. False at scale 1 x 1, for a guest range outside guest
  // physical memory and for a scaled range outside the buffer. An empty range gives (0, 0).
  bool MapToRange(uint32_t start, uint32_t length, uint32_t alignment_log2, uint64_t& scaled_start,
                  uint64_t& scaled_length) const;
  // Maps the guest range and commits the buffer's memory behind it; false at scale 1 x 1, when the
  // mapping fails or memory could not be committed (pages committed so far stay).
  bool Commit(uint32_t start, uint32_t length, uint32_t alignment_log2);
  // Commits the pages of a sparse buffer behind [start, start + length) that are not yet, one
  // allocation and one bind (queued for the next submission) per run of uncommitted pages. True
  // at once for an empty range or a fully backed buffer; false for a range outside the buffer or
  // a failed allocation.
  bool EnsureAllocated(uint64_t start, uint64_t length);

  // Before a shader writes [start, start + length): the barrier that orders the write after the
  // earlier reads (the first write since a read) or after the previous write.
  void UseForWriting(uint64_t start, uint64_t length);
  // Before any read: makes every pending write visible to compute shader reads.
  void MakeWritesVisible();

  VkBuffer buffer() const { return buffer_; }
  uint64_t size() const { return size_; }
  bool is_sparse() const { return sparse_; }
  // -1 for a fully backed buffer.
  int32_t page_size_log2() const { return page_size_log2_; }
  int32_t memory_type() const { return memory_type_; }
  size_t allocation_count() const { return allocations_.size(); }
  size_t committed_page_word_count() const { return committed_pages_.size(); }
  bool IsPageCommitted(uint32_t page) const {
    return page / 64 < committed_pages_.size() &&
           ((committed_pages_[page / 64] >> (page % 64)) & 1) != 0;
  }
  bool write_pending() const { return write_pending_; }
  uint64_t pending_write_start() const { return pending_write_start_; }
  uint64_t pending_write_length() const { return pending_write_length_; }

 private:
  bool InitializeSparse(uint64_t size);

  VulkanCommandProcessorServices& command_processor_;
  uint32_t scale_x_;
  uint32_t scale_y_;

  VkBuffer buffer_ = VK_NULL_HANDLE;
  uint64_t size_ = 0;
  bool sparse_ = false;
  int32_t memory_type_ = -1;
  // One for a fully backed buffer, one per committed run of a sparse one.
  std::vector<VkDeviceMemory> allocations_;
  int32_t page_size_log2_ = -1;
  // One bit per page, in a power of two of pages.
  std::vector<uint64_t> committed_pages_;

  bool write_pending_ = false;
  uint64_t pending_write_start_ = 0;
  uint64_t pending_write_length_ = 0;
};

}  // namespace qov::graphics::vulkan
