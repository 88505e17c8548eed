/*
 * Keeps a GPU buffer in step with guest physical memory, using the same byte addresses on both
 * sides. Initialize tries a sparse buffer first and falls back to a fully backed one; in the
 * sparse case AllocateSparseHostGpuMemoryRange later adds memory block by block. UploadRanges
 * copies guest pages into pooled upload memory and records buffer copies, while TransitionUsage
 * remembers the last use and its written range so that the next use gets the barrier it needs.
 * Frame tracing runs the other way in two halves, with a submission that must finish between them.
 * Upload pages return to the pool as submissions complete.
 */
#include "graphics/vulkan/vulkan_shared_memory.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/logging.h"
#include "graphics/trace_writer.h"
#include "ui/vulkan/vulkan_util.h"

QOV_DEFINE_BOOL(vulkan_sparse_shared_memory, true, "Use sparse shared memory on Vulkan",
                "GPU/Vulkan");
QOV_CVAR_LIFECYCLE(vulkan_sparse_shared_memory, qov::cvar::FlagLifecycle::kRequiresRestart);

namespace qov::graphics::vulkan {

namespace {

// Used only in log messages: 0x20000000 >> 20 gives 512.
constexpr uint32_t kBufferSizeMb = SharedMemory::kBufferSize >> 20;

// Reads guest pages while guest threads may store into them. That race is the design: the pages
// were marked valid and their write watches armed before the copy, so a store the copy may miss
// faults and invalidates them again. ThreadSanitizer is told to ignore exactly this function, so
// it stays a frame of its own.
[[gnu::noinline]] void CopyGuestPagesRacingGuestStores(uint8_t* dest, const uint8_t* guest,
                                                       size_t length) {
  std::memcpy(dest, guest, length);
}

}  // namespace

VulkanSharedMemory::VulkanSharedMemory(VulkanCommandProcessorServices& command_processor,
                                       memory::Memory& memory, TraceWriter& trace_writer,
                                       VkPipelineStageFlags guest_shader_stages)
    : SharedMemory(memory),
      command_processor_(command_processor),
      trace_writer_(trace_writer),
      guest_shader_stages_(guest_shader_stages) {}

VulkanSharedMemory::~VulkanSharedMemory() {
  Shutdown(true);
}

// Page tracking is set up first because the upload pool size below depends on page_size_log2().
// Every failure path goes through Shutdown(), which undoes the tracking and whatever was created
// up to that point.
bool VulkanSharedMemory::Initialize() {
  InitializePageTracking();

  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  const VkDevice vk_device = device.device();

  VkBufferCreateInfo buffer_info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  buffer_info.flags = VK_BUFFER_CREATE_SPARSE_BINDING_BIT | VK_BUFFER_CREATE_SPARSE_RESIDENCY_BIT;
  buffer_info.size = kBufferSize;
  buffer_info.usage = kBufferUsageFlags;
  buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;

  // Picks the lowest-numbered memory type that is both allowed for the buffer and device-local, or
  // -1 if there is none. With candidate bits 0b1010 the result is type 1.
  auto choose_memory_type = [&](uint32_t type_bits) -> int32_t {
    const uint32_t types = type_bits & device.memory_types_device_local();
    return types ? int32_t(std::countr_zero(types)) : -1;
  };

  if (cvars::vulkan_sparse_shared_memory && device.properties().sparseResidencyBuffer) {
    // A failure in the sparse path does not fail Initialize. Each one leaves buffer_ null, which
    // is what sends control to the fully backed path below.
    if (dfn.vkCreateBuffer(vk_device, &buffer_info, nullptr, &buffer_) != VK_SUCCESS) {
      buffer_ = VK_NULL_HANDLE;
      QOV_LOG_ERROR(kLogGpu, "Shared memory: Failed to create the {} MB Vulkan sparse buffer",
                    kBufferSizeMb);
    } else {
      VkMemoryRequirements requirements;
      dfn.vkGetBufferMemoryRequirements(vk_device, buffer_, &requirements);
      buffer_memory_type_ = choose_memory_type(requirements.memoryTypeBits);
      if (buffer_memory_type_ < 0) {
        QOV_LOG_ERROR(kLogGpu,
                      "Shared memory: Failed to get a device-local Vulkan memory type for the "
                      "sparse buffer");
        ui::vulkan::util::DestroyAndNullHandle(dfn.vkDestroyBuffer, vk_device, buffer_);
      } else {
        // Vulkan alignments are powers of two, so the bit width minus one is the exact log2; the
        // max with 1 keeps a zero from underflowing. An alignment of 65536 gives 16, which is then
        // raised to 22, making the blocks 4 MiB.
        const uint32_t alignment_log2 =
            uint32_t(std::bit_width(std::max<VkDeviceSize>(requirements.alignment, 1)) - 1);
        if (alignment_log2 > kMaxSparseAlignmentLog2) {
          ui::vulkan::util::DestroyAndNullHandle(dfn.vkDestroyBuffer, vk_device, buffer_);
          buffer_memory_type_ = -1;
        } else {
          EnableSparseAllocation(std::max(alignment_log2, kMinSparseBlockSizeLog2));
        }
      }
    }
  }

  // Reached with a null buffer when sparse use is turned off or unsupported, when creation failed,
  // when no memory type fits, or when the alignment is too large.
  if (buffer_ == VK_NULL_HANDLE) {
    QOV_LOG_INFO(kLogGpu,
                 "Vulkan sparse binding is not used for shared memory emulation - video memory "
                 "usage may increase significantly because a full {} MB buffer will be created",
                 kBufferSizeMb);
    // The create info is reused from the sparse attempt, so the sparse flags must be cleared, or
    // the buffer could not be bound with vkBindBufferMemory.
    buffer_info.flags = 0;
    if (dfn.vkCreateBuffer(vk_device, &buffer_info, nullptr, &buffer_) != VK_SUCCESS) {
      buffer_ = VK_NULL_HANDLE;
      QOV_LOG_ERROR(kLogGpu, "Shared memory: Failed to create the {} MB Vulkan buffer",
                    kBufferSizeMb);
      Shutdown();
      return false;
    }
    VkMemoryRequirements requirements;
    dfn.vkGetBufferMemoryRequirements(vk_device, buffer_, &requirements);
    buffer_memory_type_ = choose_memory_type(requirements.memoryTypeBits);
    if (buffer_memory_type_ < 0) {
      QOV_LOG_ERROR(
          kLogGpu, "Shared memory: Failed to get a device-local Vulkan memory type for the buffer");
      Shutdown();
      return false;
    }
    VkMemoryAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    // The size comes from the requirements and not from kBufferSize, since the driver may ask for
    // more than the buffer's own size.
    allocate_info.allocationSize = requirements.size;
    allocate_info.memoryTypeIndex = uint32_t(buffer_memory_type_);
    VkMemoryDedicatedAllocateInfo dedicated_info = {
        VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
    // A dedicated allocation belongs to this one buffer and must be bound at offset 0, as is done
    // below.
    if (device.extensions().khr_dedicated_allocation) {
      dedicated_info.buffer = buffer_;
      allocate_info.pNext = &dedicated_info;
    }
    VkDeviceMemory memory;
    if (dfn.vkAllocateMemory(vk_device, &allocate_info, nullptr, &memory) != VK_SUCCESS) {
      QOV_LOG_ERROR(kLogGpu,
                    "Shared memory: Failed to allocate {} MB of memory for the Vulkan buffer",
                    kBufferSizeMb);
      Shutdown();
      return false;
    }
    // Stored before the bind so that Shutdown frees the memory if binding fails.
    buffer_memory_.push_back(memory);
    if (dfn.vkBindBufferMemory(vk_device, buffer_, memory, 0) != VK_SUCCESS) {
      QOV_LOG_ERROR(kLogGpu, "Shared memory: Failed to bind memory to the Vulkan buffer");
      Shutdown();
      return false;
    }
  }

  // Starting as a transfer write with an empty range means a first upload needs no barrier, while
  // any other first use gets one over the whole buffer. Set again here because the object can be
  // initialised more than once.
  last_usage_ = BufferUsage::kTransferWrite;
  last_written_offset_ = 0;
  last_written_length_ = 0;

  const uint64_t page_size = uint64_t{1} << page_size_log2();
  // Rounds the upload page up to a whole number of tracking pages, so that one upload page can
  // hold complete tracking pages. With 4 KiB pages 2 MiB stays as it is; a tracking page larger
  // than 2 MiB would become the upload page size.
  upload_buffer_pool_ = std::make_unique<ui::vulkan::VulkanUploadBufferPool>(
      device, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
      (uint64_t{kUploadPageSize} + page_size - 1) / page_size * page_size);
  return true;
}

// Works on a partly initialised object too, as handles are nulled and the allocation list is
// emptied. Nothing here waits for the GPU, so submitted work that uses these objects must have
// completed before the call.
void VulkanSharedMemory::Shutdown(bool from_destructor) {
  ReleaseTraceDownload();
  upload_buffer_pool_.reset();

  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  const VkDevice vk_device = device.device();
  ui::vulkan::util::DestroyAndNullHandle(dfn.vkDestroyBuffer, vk_device, buffer_);
  for (VkDeviceMemory memory : buffer_memory_) {
    dfn.vkFreeMemory(vk_device, memory, nullptr);
  }
  buffer_memory_.clear();
  buffer_memory_type_ = -1;
  last_written_offset_ = 0;
  last_written_length_ = 0;

  if (!from_destructor) {
    ShutdownPageTracking();
  }
}

// The same masks serve as the source side when leaving a use and as the destination side when
// entering it. Only the read-only use and the transfer write include the transfer stage, so copies
// out of the buffer need kReadOnly and copies into it need kTransferWrite.
std::pair<VkPipelineStageFlags, VkAccessFlags> VulkanSharedMemory::GetBarrierMasks(
    BufferUsage usage, VkPipelineStageFlags guest_shader_stages) {
  switch (usage) {
    case BufferUsage::kReadOnly:
      return {guest_shader_stages | VK_PIPELINE_STAGE_VERTEX_INPUT_BIT |
                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
              VK_ACCESS_INDEX_READ_BIT | VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT};
    case BufferUsage::kDrawReadWrite:
      return {guest_shader_stages | VK_PIPELINE_STAGE_VERTEX_INPUT_BIT,
              VK_ACCESS_INDEX_READ_BIT | VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT};
    case BufferUsage::kComputeReadWrite:
      return {VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
              VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT};
    case BufferUsage::kTransferWrite:
      return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
  }
  // Reached only by a value outside the enumeration.
  return {0, 0};
}

// Repeating a use that wrote nothing queues no barrier, so consecutive read-only uses cost
// nothing. The range passed in describes what the new use is about to write; it matters only to
// the call after this one.
void VulkanSharedMemory::TransitionUsage(BufferUsage usage, uint64_t written_range) {
  if (usage != last_usage_ || last_written_length_ != 0) {
    const auto [src_stages, src_access] = GetBarrierMasks(last_usage_);
    const auto [dst_stages, dst_access] = GetBarrierMasks(usage);
    VkDeviceSize offset = 0;
    VkDeviceSize size = VK_WHOLE_SIZE;
    // A change of use covers the whole buffer, because last_written_* describes only the latest
    // use and earlier writes of the same kind may lie elsewhere. Repeating the use needs to order
    // only against the range just written, since older ranges were handled by earlier calls.
    if (usage != last_usage_) {
      last_usage_ = usage;
    } else {
      offset = last_written_offset_;
      size = last_written_length_;
    }
    command_processor_.AddBufferBarrier(buffer_, offset, size, src_stages, dst_stages, src_access,
                                        dst_access, VK_QUEUE_FAMILY_IGNORED,
                                        VK_QUEUE_FAMILY_IGNORED, false);
  }
  // Clamping the offset first keeps the subtraction below from wrapping. Offset 0x1FFFF000 with
  // length 0x2000 is cut to length 0x1000, and an offset at or past the end gives length 0, which
  // counts as no write.
  const uint32_t offset = std::min(uint32_t(written_range), kBufferSize);
  last_written_offset_ = offset;
  last_written_length_ = std::min(kBufferSize - offset, uint32_t(written_range >> 32));
}

void VulkanSharedMemory::CompletedSubmissionUpdated() {
  // The pool exists only between a successful Initialize and Shutdown, so the hook does nothing
  // outside that time.
  if (upload_buffer_pool_) {
    upload_buffer_pool_->Reclaim(command_processor_.GetCompletedSubmission());
  }
}

void VulkanSharedMemory::EndSubmission() {
  if (upload_buffer_pool_) {
    // Guest bytes were written through mapped pointers, and the recorded copies read them on the
    // GPU, so they have to be flushed before the submission runs.
    upload_buffer_pool_->FlushWrites();
  }
}

// Backs a run of blocks with one allocation and one bind, so the cost depends on the number of
// runs and not of blocks. The memory is never released per block; it stays in buffer_memory_ until
// Shutdown.
bool VulkanSharedMemory::AllocateSparseHostGpuMemoryRange(uint32_t first_granule,
                                                          uint32_t granule_count) {
  if (granule_count == 0) {
    return true;
  }
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const VkDeviceSize block_size = VkDeviceSize{1} << sparse_granularity_log2();
  VkMemoryAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocate_info.allocationSize = granule_count * block_size;
  allocate_info.memoryTypeIndex = uint32_t(buffer_memory_type_);
  VkDeviceMemory memory;
  if (device.functions().vkAllocateMemory(device.device(), &allocate_info, nullptr, &memory) !=
      VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu, "Shared memory: Failed to allocate sparse buffer memory");
    return false;
  }
  buffer_memory_.push_back(memory);

  VkSparseMemoryBind bind = {};
  // Granules are counted from the start of the buffer: with 4 MiB blocks, granule 3 binds at 12
  // MiB. The bind's memory offset stays 0 because the allocation serves this run alone.
  bind.resourceOffset = first_granule * block_size;
  bind.size = allocate_info.allocationSize;
  bind.memory = memory;
  // The bind is queued, not done here, so the stages that might touch the new memory are told to
  // wait for it.
  VkPipelineStageFlags wait_stages =
      VK_PIPELINE_STAGE_VERTEX_INPUT_BIT | VK_PIPELINE_STAGE_VERTEX_SHADER_BIT |
      VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT |
      VK_PIPELINE_STAGE_TRANSFER_BIT;
  // Vulkan allows tessellation stages in a mask only when the tessellation feature is enabled.
  if (device.properties().tessellationShader) {
    wait_stages |= VK_PIPELINE_STAGE_TESSELLATION_EVALUATION_SHADER_BIT;
  }
  command_processor_.QueueSparseBufferBinds(buffer_, 1, &bind, wait_stages);
  return true;
}

void VulkanSharedMemory::RecordUploadCopy(VkBuffer source) {
  // Also covers the first call from UploadRanges, where the source is still null and no region has
  // been gathered.
  if (upload_regions_.empty()) {
    return;
  }
  // The recorded command supplies the region array, which is filled in place.
  VkBufferCopy* regions = command_processor_.recorded_command_buffer().AppendCopyBuffer(
      source, buffer_, uint32_t(upload_regions_.size()));
  std::memcpy(regions, upload_regions_.data(), upload_regions_.size() * sizeof(VkBufferCopy));
  upload_regions_.clear();
}

bool VulkanSharedMemory::UploadRanges(const std::vector<Range>& upload_page_ranges) {
  if (upload_page_ranges.empty()) {
    return true;
  }
  command_processor_.SetGpuTimingBucket(kUploadTimingBucket);
  const uint32_t page_size_log2 = this->page_size_log2();
  const uint32_t page_size = uint32_t{1} << page_size_log2;
  const Range& first = upload_page_ranges.front();
  const Range& last = upload_page_ranges.back();
  // One range spans from the first page to the end of the last, gaps included, which relies on the
  // ranges being in ascending order. With 4 KiB pages, runs (16, 2) and (32, 1) give offset
  // 0x10000 and length 0x11000.
  TransitionUsage(BufferUsage::kTransferWrite, first.first << page_size_log2,
                  (last.first + last.second - first.first) << page_size_log2);
  // The barrier must be in the command stream ahead of the copies it protects.
  command_processor_.FlushPendingBarriers();

  const uint64_t submission = command_processor_.GetCurrentSubmission();
  upload_regions_.clear();
  VkBuffer previous_source = VK_NULL_HANDLE;
  bool result = true;
  for (const Range& range : upload_page_ranges) {
    uint32_t start = range.first;
    uint32_t remaining = range.second;
    if (trace_writer_.is_open()) {
      trace_writer_.WriteMemoryRead(start << page_size_log2, remaining << page_size_log2);
    }
    // A request may be met only in part, so a long run is split over several upload pages. Each
    // pass advances by the whole pages obtained.
    while (remaining != 0) {
      VkBuffer source;
      VkDeviceSize source_offset;
      VkDeviceSize obtained;
      uint8_t* mapping =
          upload_buffer_pool_->RequestPartial(submission, uint64_t{remaining} << page_size_log2,
                                              page_size, source, source_offset, obtained);
      if (mapping == nullptr) {
        QOV_LOG_ERROR(kLogGpu, "Shared memory: Failed to get a Vulkan upload buffer");
        result = false;
        break;
      }
      const uint32_t obtained_pages = uint32_t(obtained >> page_size_log2);
      const uint32_t address = start << page_size_log2;
      const uint32_t length = obtained_pages << page_size_log2;
      // Valid before the copy: a guest store after this point invalidates the pages again.
      MarkRangeValid(address, length, false);
      OnUploadPartMarkedValid(address, length);
      CopyGuestPagesRacingGuestStores(mapping, memory().PhysicalToHost(address), length);
      // One copy command has a single source buffer. When the source changes, the gathered regions
      // are recorded first, before the new region is added, or it would be read from the wrong
      // buffer.
      if (source != previous_source) {
        RecordUploadCopy(previous_source);
        previous_source = source;
      }
      // The destination offset is the guest physical address itself.
      upload_regions_.push_back({source_offset, address, length});
      start += obtained_pages;
      remaining -= obtained_pages;
    }
    if (!result) {
      break;
    }
  }
  // Runs after a failure as well: the parts gathered so far are already marked valid, so without
  // their copies the buffer would hold stale bytes that no later upload replaces.
  RecordUploadCopy(previous_source);
  return result;
}

bool VulkanSharedMemory::InitializeTraceSubmitDownloads() {
  // Must come before the ranges are collected, since releasing also clears them.
  ReleaseTraceDownload();
  CollectTraceDownloadRanges();
  const uint32_t page_count = trace_download_page_count();
  if (page_count == 0) {
    ClearTraceDownloadRanges();
    return false;
  }
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const VkDeviceSize size = VkDeviceSize{page_count} << page_size_log2();
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          device, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
          ui::vulkan::util::MemoryPurpose::kReadback, trace_download_buffer_,
          trace_download_memory_, &trace_download_memory_type_, &trace_download_memory_size_)) {
    QOV_LOG_ERROR(kLogGpu,
                  "Shared memory: Failed to create a {} KB GPU-written memory download buffer for "
                  "frame tracing",
                  size >> 10);
    ReleaseTraceDownload();
    return false;
  }
  // The read-only use includes transfer reads, so this makes earlier GPU writes visible to the
  // copy; the flush puts the barrier ahead of it.
  TransitionUsage(BufferUsage::kReadOnly);
  command_processor_.FlushPendingBarriers();
  const std::vector<Range>& ranges = trace_download_ranges();
  // Unlike upload ranges, these hold byte addresses and byte lengths, so they are not shifted.
  // They are packed without gaps: lengths 0x1000 and 0x3000 land at offsets 0 and 0x1000.
  VkBufferCopy* regions = command_processor_.recorded_command_buffer().AppendCopyBuffer(
      buffer_, trace_download_buffer_, uint32_t(ranges.size()));
  VkDeviceSize download_offset = 0;
  for (const Range& range : ranges) {
    *regions++ = {range.first, download_offset, range.second};
    download_offset += range.second;
  }
  // Makes the copied bytes available to host reads. It is only queued here, so it still has to be
  // recorded before the submission ends.
  command_processor_.AddBufferBarrier(trace_download_buffer_, 0, VK_WHOLE_SIZE,
                                      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT,
                                      VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, false);
  return true;
}

void VulkanSharedMemory::InitializeTraceCompleteDownloads() {
  // No memory means the first half had nothing to copy or failed.
  if (trace_download_memory_ == VK_NULL_HANDLE) {
    return;
  }
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  void* mapping;
  if (device.functions().vkMapMemory(device.device(), trace_download_memory_, 0, VK_WHOLE_SIZE, 0,
                                     &mapping) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu,
                  "Shared memory: Failed to map the GPU-written memory download buffer for frame "
                  "tracing");
  } else {
    // The device wrote the memory: a type that is not host-coherent must be invalidated before
    // the host reads it, or the trace could hold stale bytes.
    ui::vulkan::util::InvalidateMappedMemoryRange(device, trace_download_memory_,
                                                  trace_download_memory_type_, 0,
                                                  trace_download_memory_size_);
    const uint8_t* bytes = static_cast<const uint8_t*>(mapping);
    VkDeviceSize offset = 0;
    // Walks the same ranges in the same order as the first half, as the packed offsets are
    // recomputed and not stored. The ranges must therefore stay unchanged between the two halves.
    for (const Range& range : trace_download_ranges()) {
      trace_writer_.WriteMemoryRead(range.first, range.second, bytes + offset);
      offset += range.second;
    }
    device.functions().vkUnmapMemory(device.device(), trace_download_memory_);
  }
  // Also reached when mapping failed, so the download is dropped and not retried.
  ReleaseTraceDownload();
}

// Can be called repeatedly, because destroyed handles become null. A recorded copy into this
// buffer must have finished on the GPU first.
void VulkanSharedMemory::ReleaseTraceDownload() {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  ui::vulkan::util::DestroyAndNullHandle(device.functions().vkDestroyBuffer, device.device(),
                                         trace_download_buffer_);
  ui::vulkan::util::DestroyAndNullHandle(device.functions().vkFreeMemory, device.device(),
                                         trace_download_memory_);
  trace_download_memory_size_ = 0;
  ClearTraceDownloadRanges();
}

}  // namespace qov::graphics::vulkan
