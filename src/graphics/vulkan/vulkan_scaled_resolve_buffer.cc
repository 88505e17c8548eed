/*
 * Holds the resolution-scaled counterpart of guest physical memory in one large storage buffer,
 * where guest byte offset N starts at N x scale x x scale y. After Initialize, a range is given
 * memory with Commit and located with MapToRange; UseForWriting goes before the GPU writes to it,
 * and MakeWritesVisible before later reads. With sparse residency, memory is bound page by page as
 * ranges are committed, tracked by a bitmap; otherwise the whole buffer is backed from the start.
 * The write barriers depend on a single pending range kept between calls.
 */
#include "graphics/vulkan/vulkan_scaled_resolve_buffer.h"

#include <algorithm>
#include <bit>

#include "core/bitmap.h"
#include "core/logging.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {

ScaledResolveBuffer::ScaledResolveBuffer(VulkanCommandProcessorServices& command_processor,
                                         uint32_t scale_x, uint32_t scale_y)
    : command_processor_(command_processor), scale_x_(scale_x), scale_y_(scale_y) {}

// Can be called again, since it first destroys what exists. `size_` is set only on success, so
// after a failure it stays 0 and MapToRange refuses every non-empty range.
bool ScaledResolveBuffer::Initialize() {
  Destroy();
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  // The multiplication is done in 64 bits: a 2x2 scale needs 4 x 512 MiB = 2 GiB, and 3x3 already
  // exceeds 32 bits with 4.5 GiB.
  const uint64_t size = uint64_t{scale_x_} * scale_y_ * kGuestPhysicalSize;
  auto log_failure = [size] {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanTextureCache: Failed to create a scaled resolve buffer with {} MB "
                  "address space",
                  size >> 20);
  };
  // A size the device reports it cannot hold is refused before any Vulkan call sees it.
  const VkDeviceSize max_buffer_size = device.properties().maxBufferSize;
  // A reported maximum of 0 is taken as no known limit, not as a limit of nothing.
  if (max_buffer_size != 0 && size > max_buffer_size) {
    log_failure();
    QOV_LOG_ERROR(kLogGpu, "VulkanTextureCache: The device's buffers hold at most {} MB",
                  max_buffer_size >> 20);
    return false;
  }

  // Failure of the sparse path is not fatal: it falls through to one dedicated allocation for the
  // full size. That memory goes into `allocations_` too, so Destroy frees both kinds alike.
  if (!device.properties().sparseResidencyBuffer || !InitializeSparse(size)) {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint32_t memory_type = 0;
    if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
            device, size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
            ui::vulkan::util::MemoryPurpose::kDeviceLocal, buffer_, memory, &memory_type)) {
      log_failure();
      return false;
    }
    allocations_.push_back(memory);
    memory_type_ = int32_t(memory_type);
    sparse_ = false;
    page_size_log2_ = -1;
    committed_pages_.clear();
  }
  size_ = size;
  write_pending_ = false;
  pending_write_start_ = 0;
  pending_write_length_ = 0;
  return true;
}

// Creates the buffer without any memory behind it. Members are assigned only once nothing can fail
// any more, and the local buffer is destroyed on the way out, so a false return leaves the
// fallback a clean start.
bool ScaledResolveBuffer::InitializeSparse(uint64_t size) {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  const VkDevice vk_device = device.device();

  VkBufferCreateInfo buffer_info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  buffer_info.flags = VK_BUFFER_CREATE_SPARSE_BINDING_BIT | VK_BUFFER_CREATE_SPARSE_RESIDENCY_BIT;
  buffer_info.size = size;
  buffer_info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer buffer;
  if (dfn.vkCreateBuffer(vk_device, &buffer_info, nullptr, &buffer) != VK_SUCCESS) {
    return false;
  }
  VkMemoryRequirements requirements;
  dfn.vkGetBufferMemoryRequirements(vk_device, buffer, &requirements);
  const int32_t memory_type = ui::vulkan::util::ChooseMemoryType(
      device, requirements.memoryTypeBits, ui::vulkan::util::MemoryPurpose::kDeviceLocal);
  if (memory_type < 0) {
    dfn.vkDestroyBuffer(vk_device, buffer, nullptr);
    return false;
  }

  // At most 1024 pages, each at least 4 MiB and at least the alignment, and never more than the
  // whole buffer.
  const uint32_t size_bits = uint32_t(std::bit_width(size - 1));
  const uint32_t alignment_log2 =
      uint32_t(std::countr_zero(std::bit_ceil(std::max(requirements.alignment, VkDeviceSize{1}))));
  // The page count cap also bounds the number of allocations, as each covers at least one page. At
  // 2x2, size_bits is 31, and 31 - 10 = 21 is raised to the 4 MiB minimum of 22, giving 512 pages.
  // At 3x3, size_bits is 33, giving 8 MiB pages, of which 576 are used.
  const uint32_t page_size_log2 =
      std::min(std::max(std::max(size_bits > kMaxPageCountLog2 ? size_bits - kMaxPageCountLog2 : 0u,
                                 alignment_log2),
                        kMinPageSizeLog2),
               size_bits);
  // One bit per page in 64-bit words, hence the 6. At 2x2 this is 31 - 22 - 6 = 3, so 8 words for
  // 512 pages; with fewer than 64 pages one word remains.
  const uint32_t word_count_log2 =
      size_bits >= page_size_log2 + 6 ? size_bits - page_size_log2 - 6 : 0;

  buffer_ = buffer;
  memory_type_ = memory_type;
  page_size_log2_ = int32_t(page_size_log2);
  committed_pages_.assign(size_t{1} << word_count_log2, 0);
  sparse_ = true;
  return true;
}

// Releases everything immediately rather than through deferred destruction, so the GPU must have
// finished with the buffer and its queued binds. The buffer goes before the memory bound to it.
void ScaledResolveBuffer::Destroy() {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  const VkDevice vk_device = device.device();
  if (buffer_ != VK_NULL_HANDLE) {
    dfn.vkDestroyBuffer(vk_device, buffer_, nullptr);
    buffer_ = VK_NULL_HANDLE;
  }
  for (VkDeviceMemory memory : allocations_) {
    dfn.vkFreeMemory(vk_device, memory, nullptr);
  }
  allocations_.clear();
  committed_pages_.clear();
  size_ = 0;
  sparse_ = false;
  memory_type_ = -1;
  page_size_log2_ = -1;
  write_pending_ = false;
  pending_write_start_ = 0;
  pending_write_length_ = 0;
}

// Translates a guest range into a byte range of this buffer. False means that the scale is 1x1 or
// the range does not fit, and the outputs are then left untouched. An empty range succeeds as 0, 0
// wherever it starts.
bool ScaledResolveBuffer::MapToRange(uint32_t start, uint32_t length, uint32_t alignment_log2,
                                     uint64_t& scaled_start, uint64_t& scaled_length) const {
  if (scale_x_ <= 1 && scale_y_ <= 1) {
    return false;
  }
  if (length == 0) {
    scaled_start = 0;
    scaled_length = 0;
    return true;
  }
  // Subtracting from the limit instead of adding start and length avoids a 32-bit wrap.
  if (start > kGuestPhysicalSize || length > kGuestPhysicalSize - start) {
    return false;
  }
  // At most 49 x 2^29 and a 32-bit alignment shift: well inside 64 bits.
  const uint64_t scale = uint64_t{scale_x_} * scale_y_;
  const uint64_t mapped_start = uint64_t{start} * scale;
  if (mapped_start > size_ || alignment_log2 >= 40) {
    return false;
  }
  const uint64_t alignment_mask = (uint64_t{1} << alignment_log2) - 1;
  // Only the length is rounded up, the start stays as mapped. At 2x2 with an alignment of 4096,
  // 100 guest bytes become 400 and then 4096. Rounding can push a range at the very end of the
  // buffer past it, which the next check refuses.
  const uint64_t mapped_length = (uint64_t{length} * scale + alignment_mask) & ~alignment_mask;
  if (mapped_length > size_ - mapped_start) {
    return false;
  }
  scaled_start = mapped_start;
  scaled_length = mapped_length;
  return true;
}

bool ScaledResolveBuffer::Commit(uint32_t start, uint32_t length, uint32_t alignment_log2) {
  if (scale_x_ <= 1 && scale_y_ <= 1) {
    return false;
  }
  if (length == 0) {
    return EnsureAllocated(0, 0);
  }
  uint64_t scaled_start, scaled_length;
  if (!MapToRange(start, length, alignment_log2, scaled_start, scaled_length)) {
    return false;
  }
  return EnsureAllocated(scaled_start, scaled_length);
}

// Takes scaled offsets, not guest addresses. Without sparse binding there is nothing to do, as the
// memory already exists in full.
bool ScaledResolveBuffer::EnsureAllocated(uint64_t start, uint64_t length) {
  if (length == 0 || !sparse_) {
    return true;
  }
  if (start >= size_ || length > size_ - start) {
    return false;
  }
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  const VkDevice vk_device = device.device();

  // The end is exclusive and derived from the last byte, so a range ending exactly on a page
  // boundary does not pull in the next page.
  const uint32_t page_end = uint32_t(((start + length - 1) >> page_size_log2_) + 1);
  uint32_t page = uint32_t(start >> page_size_log2_);
  while (page < page_end) {
    // Each pass covers one gap of uncommitted pages with one allocation. If pages 0-9 are wanted
    // and 3-4 are committed, the first pass binds 0-2 and the second 5-9. An empty run means that
    // the rest is already backed.
    const auto [run_start, run_length] =
        bitmap::FindFirstClearRun(committed_pages_.data(), page, page_end - page);
    if (run_length == 0) {
      return true;
    }
    VkMemoryAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate_info.allocationSize = VkDeviceSize{run_length} << page_size_log2_;
    allocate_info.memoryTypeIndex = uint32_t(memory_type_);
    VkDeviceMemory memory;
    if (dfn.vkAllocateMemory(vk_device, &allocate_info, nullptr, &memory) != VK_SUCCESS) {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanTextureCache: Failed to allocate sparse memory for the scaled resolve "
                    "buffer");
      // Runs bound by earlier passes stay committed and marked, so a later call for the same range
      // resumes with the pages still lacking memory.
      return false;
    }
    allocations_.push_back(memory);
    VkSparseMemoryBind bind = {};
    bind.resourceOffset = VkDeviceSize{run_start} << page_size_log2_;
    bind.size = allocate_info.allocationSize;
    bind.memory = memory;
    bind.memoryOffset = 0;
    command_processor_.QueueSparseBufferBinds(
        buffer_, 1, &bind, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT);
    // Marked only after the bind is queued, so a failed allocation never leaves a page recorded as
    // backed. Pages are not unbound individually; the bits last until Destroy or a new Initialize.
    for (uint32_t i = run_start; i < run_start + run_length; ++i) {
      committed_pages_[i / 64] |= uint64_t{1} << (i % 64);
    }
    page = run_start + run_length;
  }
  return true;
}

// Call before recording the write. The first write after reads waits on the whole buffer; each
// further one waits only on the range of the write just before it, since older ones were covered
// by the barriers in between.
void ScaledResolveBuffer::UseForWriting(uint64_t start, uint64_t length) {
  if (buffer_ == VK_NULL_HANDLE) {
    return;
  }
  // Clamping the start first keeps `size_ - start` from wrapping. A range wholly outside becomes
  // empty, and an empty pending range needs no barrier next time.
  start = std::min(start, size_);
  length = std::min(length, size_ - start);
  if (write_pending_) {
    // Write after write, within the previous write's range: the two sides are equal on purpose.
    if (pending_write_length_ != 0) {
      command_processor_.AddBufferBarrier(buffer_, pending_write_start_, pending_write_length_,
                                          kStages, kStages, kReadWriteAccess, kReadWriteAccess,
                                          VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, false);
    }
  } else {
    command_processor_.AddBufferBarrier(buffer_, 0, VK_WHOLE_SIZE, kStages, kStages, kReadAccess,
                                        kReadWriteAccess);
    write_pending_ = true;
  }
  pending_write_start_ = start;
  pending_write_length_ = length;
}

// Call before reading what was written. It covers the whole buffer because the pending range
// describes only the latest write, and does nothing when no write is pending, so repeated calls
// add no barriers. The next UseForWriting then starts again from the read state.
void ScaledResolveBuffer::MakeWritesVisible() {
  if (buffer_ == VK_NULL_HANDLE || !write_pending_) {
    return;
  }
  command_processor_.AddBufferBarrier(buffer_, 0, VK_WHOLE_SIZE, kStages, kStages, kReadWriteAccess,
                                      kReadAccess);
  write_pending_ = false;
  pending_write_start_ = 0;
  pending_write_length_ = 0;
}

}  // namespace qov::graphics::vulkan
