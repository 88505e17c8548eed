#pragma once

// The Vulkan mirror of guest physical memory: one buffer of 0x20000000 bytes that guest vertex
// and index data, textures, resolve destinations and memory exports address by guest physical
// address. Sparse where the device can bind sparse buffers (blocks of at least 4 MiB backed on
// first use), else one full allocation. Stale pages are uploaded through a pool of 2 MiB
// host-visible pages with copy commands in the command processor's recorded stream, one copy per
// run of regions from one upload page; each part is marked valid before its bytes are copied, so
// a guest store racing the copy invalidates it again. Uses of the buffer are ordered by buffer
// barriers queued with the command processor, recorded only when the use changes or the last use
// wrote a range.
//
// Threads: the GPU command thread only. The base's bitmaps are shared with guest write faults
// under the global critical region; this class takes no lock of its own.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/cvar.h"
#include "graphics/shared_memory.h"
#include "graphics/vulkan/vulkan_command_processor_services.h"
#include "ui/vulkan/vulkan_upload_buffer_pool.h"

// Category "GPU/Vulkan"; read once by Initialize.
QOV_DECLARE_BOOL(vulkan_sparse_shared_memory);

namespace qov::graphics {
class TraceWriter;
}

namespace qov::graphics::vulkan {

class VulkanSharedMemory : public SharedMemory {
 public:
  // The use the buffer is put to; each has the stages and accesses of both barrier sides.
  enum class BufferUsage : uint32_t {
    kReadOnly = 0,
    kDrawReadWrite = 1,
    kComputeReadWrite = 2,
    kTransferWrite = 3,
  };

  static constexpr VkBufferUsageFlags kBufferUsageFlags =
      VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  static constexpr uint32_t kMinSparseBlockSizeLog2 = 22;
  // An alignment above 2^28 leaves too few blocks for sparse binding to pay.
  static constexpr uint32_t kMaxSparseAlignmentLog2 = 28;
  static constexpr uint32_t kUploadPageSize = 0x200000;
  // The GPU-timing bucket of uploads.
  static constexpr uint32_t kUploadTimingBucket = 8;

  // `guest_shader_stages`: the pipeline stages that run guest shaders.
  VulkanSharedMemory(VulkanCommandProcessorServices& command_processor, memory::Memory& memory,
                     TraceWriter& trace_writer, VkPipelineStageFlags guest_shader_stages);
  ~VulkanSharedMemory() override;

  // Creates the buffer, its memory and the upload pool; false (after Shutdown) when the buffer
  // cannot be made.
  bool Initialize();
  // Releases the trace download, the pool, the buffer and every allocation; may initialise again.
  void Shutdown(bool from_destructor = false);

  VkBuffer buffer() const { return buffer_; }
  // The memory type of the buffer's memory (-1 before initialisation).
  int32_t buffer_memory_type() const { return buffer_memory_type_; }
  size_t allocation_count() const { return buffer_memory_.size(); }
  BufferUsage last_usage() const { return last_usage_; }

  // Queues the barrier that the new use needs: on a change of use one over the whole buffer, else
  // one over the range the last use wrote. `written_range` packs the byte offset in its low and
  // the length in its high 32 bits, clamped to the buffer.
  void TransitionUsage(BufferUsage usage, uint64_t written_range = 0);
  void TransitionUsage(BufferUsage usage, uint32_t written_offset, uint32_t written_length) {
    TransitionUsage(usage, uint64_t{written_offset} | (uint64_t{written_length} << 32));
  }
  static std::pair<VkPipelineStageFlags, VkAccessFlags> GetBarrierMasks(
      BufferUsage usage, VkPipelineStageFlags guest_shader_stages);
  std::pair<VkPipelineStageFlags, VkAccessFlags> GetBarrierMasks(BufferUsage usage) const {
    return GetBarrierMasks(usage, guest_shader_stages_);
  }

  // Submission hooks of the command processor.
  void CompletedSubmissionUpdated();
  void EndSubmission();

  // Frame-trace read-back of the GPU-written pages: the first half records the copy into a
  // read-back buffer (false when nothing was GPU-written or the buffer cannot be made); after the
  // command processor submitted and awaited it, the second half writes the bytes to the trace as
  // memory reads and releases the buffer.
  bool InitializeTraceSubmitDownloads();
  void InitializeTraceCompleteDownloads();
  void ReleaseTraceDownload();
  VkBuffer trace_download_buffer() const { return trace_download_buffer_; }

 protected:
  bool AllocateSparseHostGpuMemoryRange(uint32_t first_granule, uint32_t granule_count) override;
  bool UploadRanges(const std::vector<Range>& upload_page_ranges) override;
  // Between marking a part of an upload valid and copying its guest bytes (a seam for tests).
  virtual void OnUploadPartMarkedValid(uint32_t address, uint32_t length) {}

 private:
  // Records one copy from `source` into the buffer with the pending regions, and clears them.
  void RecordUploadCopy(VkBuffer source);

  VulkanCommandProcessorServices& command_processor_;
  TraceWriter& trace_writer_;
  VkPipelineStageFlags guest_shader_stages_;

  VkBuffer buffer_ = VK_NULL_HANDLE;
  int32_t buffer_memory_type_ = -1;
  std::vector<VkDeviceMemory> buffer_memory_;

  BufferUsage last_usage_ = BufferUsage::kTransferWrite;
  uint32_t last_written_offset_ = 0;
  uint32_t last_written_length_ = 0;

  std::unique_ptr<ui::vulkan::VulkanUploadBufferPool> upload_buffer_pool_;
  std::vector<VkBufferCopy> upload_regions_;

  VkBuffer trace_download_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory trace_download_memory_ = VK_NULL_HANDLE;
  uint32_t trace_download_memory_type_ = 0;
  VkDeviceSize trace_download_memory_size_ = 0;
};

}  // namespace qov::graphics::vulkan
