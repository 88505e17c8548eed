// Read-back of GPU-written guest memory into the CPU's view of it, and the downloads of a trace's
// start, on "GPU Commands".

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/logging.h"
#include "graphics/vulkan/swap_shaders.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "graphics/vulkan/vulkan_primitive_processor.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "graphics/vulkan/vulkan_resolve_readback.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "graphics/vulkan/vulkan_texture_cache.h"
#include "system/memory.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {

namespace {

// Applied to each run's start before it is added to the physical memory base, so the offset stays
// below 0x20000000. An address of 0xA0001000 would become 0x1000.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;
// GPU timing buckets: copies from the shared memory, and the downscale compute work.
constexpr uint32_t kReadbackCopyTimingBucket = 8;
constexpr uint32_t kReadbackDownscaleTimingBucket = 4;

// Once per run: the first scaled read-back.
std::atomic<bool> scaled_readback_active_logged{false};

// A host-readable buffer made, mapped, used and destroyed within one read-back.
class ReadbackBuffer {
 public:
  // Acquires nothing by itself: Create comes first, then Map, and the destructor copes with
  // stopping after either step.
  explicit ReadbackBuffer(const ui::vulkan::VulkanDevice& device) : device_(device) {}
  // Releases whatever was reached, so early returns need no cleanup of their own. It destroys at
  // once, so the device must be done with the buffer by then, or HandOver must have emptied this
  // object.
  ~ReadbackBuffer() {
    const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
    if (mapping_) {
      dfn.vkUnmapMemory(device_.device(), memory_);
    }
    if (buffer_ != VK_NULL_HANDLE) {
      dfn.vkDestroyBuffer(device_.device(), buffer_, nullptr);
    }
    if (memory_ != VK_NULL_HANDLE) {
      dfn.vkFreeMemory(device_.device(), memory_, nullptr);
    }
  }
  // The handles have a single owner; a copy would destroy them a second time.
  ReadbackBuffer(const ReadbackBuffer&) = delete;
  ReadbackBuffer& operator=(const ReadbackBuffer&) = delete;

  // Keeps the memory type and the allocation's size besides the handles, because Invalidate needs
  // both later.
  bool Create(VkDeviceSize size) {
    return ui::vulkan::util::CreateDedicatedAllocationBuffer(
        device_, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, ui::vulkan::util::MemoryPurpose::kReadback,
        buffer_, memory_, &memory_type_, &memory_size_);
  }
  bool Map() {
    // Maps the whole allocation, which Create must have made. The mapping stays until HandOver or
    // the destructor removes it.
    return device_.functions().vkMapMemory(device_.device(), memory_, 0, VK_WHOLE_SIZE, 0,
                                           &mapping_) == VK_SUCCESS;
  }
  // Before the host reads what the device wrote.
  const uint8_t* Invalidate() const {
    // In memory that is not host-coherent the CPU could otherwise read stale cache lines. It does
    // not wait for the device: the copy must have completed before this call.
    ui::vulkan::util::InvalidateMappedMemoryRange(device_, memory_, memory_type_, 0, memory_size_);
    return static_cast<const uint8_t*>(mapping_);
  }
  // When the device may still write it: destroyed after the submission instead.
  void HandOver(VulkanCommandProcessor& processor) {
    // Unmapped here because the destructor will no longer do it: with the pointer cleared, it
    // skips the unmap of memory it has given away.
    if (mapping_) {
      device_.functions().vkUnmapMemory(device_.device(), memory_);
      mapping_ = nullptr;
    }
    processor.DestroyBufferAfterSubmission(buffer_);
    processor.FreeMemoryAfterSubmission(memory_);
    // The processor owns both handles from here on. Nulling them turns the destructor into a
    // no-op.
    buffer_ = VK_NULL_HANDLE;
    memory_ = VK_NULL_HANDLE;
  }
  VkBuffer buffer() const { return buffer_; }

 private:
  const ui::vulkan::VulkanDevice& device_;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  uint32_t memory_type_ = 0;
  VkDeviceSize memory_size_ = 0;
  void* mapping_ = nullptr;
};

// Writes the barrier straight into the command stream at the current position, so its order
// against the dispatches and copies around it is exactly the order of the calls. The covered range
// starts at offset 0.
void AppendBufferBarrier(RecordedCommandBuffer& commands, VkBuffer buffer, VkDeviceSize size,
                         VkPipelineStageFlags src_stages, VkPipelineStageFlags dst_stages,
                         VkAccessFlags src_access, VkAccessFlags dst_access) {
  VkBufferMemoryBarrier barrier = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  barrier.srcAccessMask = src_access;
  barrier.dstAccessMask = dst_access;
  // Both indices ignored means a plain memory dependency, without a queue family ownership
  // transfer.
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.buffer = buffer;
  barrier.offset = 0;
  barrier.size = size;
  commands.AppendPipelineBarrier(src_stages, dst_stages, 0, 0, nullptr, 1, &barrier, 0, nullptr);
}

}  // namespace

// Collects the runs the GPU wrote within the range, copies them to a host-readable buffer, waits
// for the device and stores the bytes in guest memory. True means that nothing was left to fetch
// or that the bytes have arrived; on false the CPU's view may still be old. Ranges touching scaled
// resolves go through ReadbackScaledGpuWrittenRanges instead.
bool VulkanCommandProcessor::ReadbackGpuWrittenRange(uint32_t physical_address, uint32_t size) {
  if (!shared_memory_ || !memory() || size == 0) {
    // An empty range succeeds even without shared memory; a non-empty one without it fails.
    return size == 0;
  }
  // A member rather than a local, so its storage is reused from call to call. It has to be cleared
  // first to drop the last call's runs.
  std::vector<SharedMemory::Range>& runs = readback_runs_;
  runs.clear();
  shared_memory_->CollectGpuWrittenRanges(physical_address, size, runs);
  // With nothing written by the GPU there is no submission and no wait.
  if (runs.empty()) {
    return true;
  }
  // The range comes from the guest: its end in 64 bits, never past guest physical memory.
  const uint64_t range_end =
      std::min(uint64_t{physical_address} + size, kGpuWrittenReadbackPhysicalEnd);

  if (texture_cache_ && texture_cache_->IsDrawResolutionScaled()) {
    // One span from the first run's start to the last run's end, gaps included. Runs of 0x1000
    // bytes at 0x1000 and 0x800 bytes at 0x5000 give an end of 0x5800 and a length of 0x4800. The
    // end is computed in 64 bits so that it cannot wrap.
    const uint32_t span_start = runs.front().first;
    const uint64_t span_end = uint64_t{runs.back().first} + runs.back().second;
    const uint32_t span_length =
        uint32_t(std::min(span_end, kGpuWrittenReadbackPhysicalEnd) - span_start);
    texture_cache_->CollectScaledResolveRanges(span_start, span_length, readback_scaled_ranges_);
    texture_cache_->CollectUnscaledWrittenRanges(span_start, span_length,
                                                 readback_unscaled_ranges_);
    // Resolution scaling alone does not choose the scaled path. Unless a run overlaps a scaled
    // resolve, the plain copy below serves the request.
    if (GpuWrittenRunsOverlapScaledResolve(runs, readback_scaled_ranges_)) {
      const std::vector<SharedMemory::Range> clipped =
          ClipGpuWrittenRuns(runs, physical_address, range_end);
      // The scaled path gets the runs cut to the requested range, and nothing left after the cut
      // counts as success.
      return clipped.empty() || ReadbackScaledGpuWrittenRanges(clipped, readback_scaled_ranges_,
                                                               readback_unscaled_ranges_);
    }
  }

  // The shared memory's runs stop at the end of guest physical memory already; clipping again
  // keeps every copy inside the shared memory buffer and the host view whatever they hold.
  runs = ClipGpuWrittenRuns(runs, 0, kGpuWrittenReadbackPhysicalEnd);
  uint64_t total = 0;
  for (const SharedMemory::Range& run : runs) {
    total += run.second;
  }
  // Clipping may have removed every run, and Vulkan does not allow a buffer of size zero.
  if (runs.empty()) {
    return true;
  }

  bool result = false;
  ReadbackBuffer readback(device_);
  // Tells whether the command stream refers to the buffer yet, which decides who may destroy it at
  // the end.
  bool recorded = false;
  if (!readback.Create(total)) {
    QOV_LOG_ERROR(kLogGpu, "ReadbackGpuWrittenRange: failed to create a {} KB readback buffer",
                  total / 1024);
  } else if (readback.Map() && BeginSubmission(true)) {
    SetGpuTimingBucket(kReadbackCopyTimingBucket);
    // The transition must be flushed ahead of the copy, or the copy could read shared memory
    // before earlier GPU writes are visible to it.
    shared_memory_->TransitionUsage(VulkanSharedMemory::BufferUsage::kReadOnly);
    FlushPendingBarriers(true);
    // One copy command with a region per run, packed back to back.
    VkBufferCopy* regions = recorded_command_buffer_.AppendCopyBuffer(
        shared_memory_->buffer(), readback.buffer(), uint32_t(runs.size()));
    // Packs the runs without gaps: runs of 4096 and 512 bytes land at offsets 0 and 4096, for a
    // total of 4608.
    VkDeviceSize offset = 0;
    for (const SharedMemory::Range& run : runs) {
      *regions++ = {run.first, offset, run.second};
      offset += run.second;
    }
    // Waiting for a fence does not by itself make device writes visible to the host; this
    // dependency from transfer to host reads does.
    AddBufferBarrier(readback.buffer(), 0, total, VK_PIPELINE_STAGE_TRANSFER_BIT,
                     VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                     VK_ACCESS_HOST_READ_BIT);
    recorded = true;
    CheckSubmissionFenceAndDeviceLoss(GetCurrentSubmission());
    // Success is judged by state: no submission open and no fence in flight means the copy has
    // completed. Otherwise the buffer's contents must not be read.
    if (!submission_open_ && submissions_in_flight_fences_.empty()) {
      const uint8_t* bytes = readback.Invalidate();
      uint8_t* membase = memory()->physical_membase();
      // Walks the runs in the same order as the copy regions, so the offsets match again.
      offset = 0;
      for (const SharedMemory::Range& run : runs) {
        std::memcpy(membase + (run.first & kPhysicalMask), bytes + offset, run.second);
        offset += run.second;
      }
      result = true;
    }
  }
  // The commands naming the buffer may still be pending, so its destruction is deferred. After a
  // success the device is idle and the destructor can free it directly.
  if (recorded && !result) {
    readback.HandOver(*this);
  }
  QOV_LOG_INFO(kLogGpu, "ReadbackGpuWrittenRange: {:08X}+{}: {} runs, {} KB{}", physical_address,
               size, runs.size(), total / 1024, result ? "" : " (FAILED)");
  return result;
}

// Plans the runs as segments, each copied from shared memory or shrunk to guest size by a compute
// shader, and gathers them in one readback buffer. Segments may be wider than the bytes asked for;
// the surplus is dropped in the final copy to guest memory.
bool VulkanCommandProcessor::ReadbackScaledGpuWrittenRanges(
    const std::vector<SharedMemory::Range>& runs,
    const std::vector<TextureCache::ScaledResolveRange>& scaled_ranges,
    const std::vector<SharedMemory::Range>& unscaled_ranges) {
  if (!texture_cache_ || !shared_memory_ || !memory()) {
    return false;
  }
  const uint32_t first_start = runs.empty() ? 0 : runs.front().first;
  const uint32_t scale_x = texture_cache_->draw_resolution_scale_x();
  const uint32_t scale_y = texture_cache_->draw_resolution_scale_y();
  ScaledResolveBuffer& scaled_buffer = texture_cache_->scaled_resolve_buffer();
  // Scaled segments are bound as storage buffer ranges, so the plan has to respect the device's
  // limits on range size and offset alignment.
  GpuWrittenReadbackLimits limits;
  limits.max_storage_buffer_range = device_.properties().maxStorageBufferRange;
  limits.min_storage_buffer_offset_alignment = device_.properties().minStorageBufferOffsetAlignment;
  GpuWrittenReadbackPlan& plan = readback_plan_;
  const bool planned = PlanScaledGpuWrittenReadback(
      runs, scaled_ranges, unscaled_ranges, limits,
      [&](uint32_t start, uint32_t length, uint32_t alignment_log2, uint64_t& scaled_start,
          uint64_t& scaled_length) {
        // Commit runs only once the mapping has succeeded, and the planner receives false if
        // either step fails.
        return scaled_buffer.MapToRange(start, length, alignment_log2, scaled_start,
                                        scaled_length) &&
               scaled_buffer.Commit(start, length, alignment_log2);
      },
      plan);
  bool result = false;
  uint64_t total = plan.total;
  // Captures by reference, so it reports the result as it stands at the call: an exit before the
  // final copy logs a failure.
  auto log_result = [&]() {
    QOV_LOG_INFO(kLogGpu, "ReadbackGpuWrittenRange: scaled {:08X}: {} runs, {} KB{}", first_start,
                 runs.size(), total / 1024, result ? "" : " (FAILED)");
  };
  if (!planned) {
    if (!plan.error.empty()) {
      QOV_LOG_ERROR(kLogGpu, "{}", plan.error);
    }
    log_result();
    return false;
  }
  if (plan.segments.empty() || plan.total == 0) {
    return true;
  }
  // The exchange returns the previous value, so just one caller logs. Relaxed order is enough
  // because the flag publishes no other data.
  if (!scaled_readback_active_logged.exchange(true, std::memory_order_relaxed)) {
    QOV_LOG_INFO(kLogGpu, "ReadbackGpuWrittenRange: scaled resolve readback active ({}x{})",
                 scale_x, scale_y);
  }

  const uint64_t buffer_size = VulkanResolveReadback::RoundReadbackBufferSize(uint32_t(plan.total));
  ReadbackBuffer readback(device_);
  // Until the submission is begun, failures simply return: no command names the buffer yet and its
  // destructor frees it.
  if (!readback.Create(buffer_size)) {
    QOV_LOG_ERROR(kLogGpu,
                  "ReadbackGpuWrittenRange: failed to create a {} KB scaled readback buffer",
                  buffer_size / 1024);
    log_result();
    return false;
  }
  if (!readback.Map()) {
    QOV_LOG_ERROR(kLogGpu, "ReadbackGpuWrittenRange: failed to map the scaled readback buffer");
    log_result();
    return false;
  }
  // Zero means that all segments are plain copies, which then work without the downscale pipeline
  // and its buffer.
  const bool any_scaled = plan.largest_scaled_length != 0;
  VkPipeline downscale_pipeline = VK_NULL_HANDLE;
  VkPipelineLayout downscale_layout = VK_NULL_HANDLE;
  if (any_scaled) {
    // One intermediate buffer serves all segments in turn, so it is sized for the largest, not for
    // the sum. Growing it can wait for the GPU, which is settled before this read-back records
    // anything.
    if (!EnsureReadbackDownscaleBuffer(
            VulkanResolveReadback::RoundReadbackBufferSize(plan.largest_scaled_length))) {
      log_result();
      return false;
    }
    // Without the swap resources both handles stay null and the check below reports it.
    if (swap_resources_) {
      downscale_pipeline = swap_resources_->resolve_downscale_pipeline();
      downscale_layout = swap_resources_->resolve_downscale_layout();
    }
    if (readback_downscale_buffer_ == VK_NULL_HANDLE || downscale_pipeline == VK_NULL_HANDLE ||
        downscale_layout == VK_NULL_HANDLE) {
      QOV_LOG_ERROR(kLogGpu,
                    "ReadbackGpuWrittenRange: scaled resolve downscale resources are unavailable");
      log_result();
      return false;
    }
  }

  if (!BeginSubmission(true)) {
    log_result();
    return false;
  }
  // Prepares both possible sources, shared memory and the scaled buffer, then flushes their
  // barriers together ahead of the first segment.
  shared_memory_->TransitionUsage(VulkanSharedMemory::BufferUsage::kReadOnly);
  scaled_buffer.MakeWritesVisible();
  FlushPendingBarriers(true);
  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  // From here on the device may use the buffer: a failure hands it to the deferred destruction.
  bool recorded_ok = true;
  for (const GpuWrittenReadbackSegment& segment : plan.segments) {
    // A negative value marks a segment that has no scaled data: it is copied from shared memory as
    // is and skips the compute work.
    if (segment.bpp_log2 < 0) {
      SetGpuTimingBucket(kReadbackCopyTimingBucket);
      *recorded_command_buffer_.AppendCopyBuffer(shared_memory_->buffer(), readback.buffer(), 1) = {
          segment.aligned_start, segment.readback_offset, segment.aligned_length};
      continue;
    }
    // Each dispatch needs its own set. The commands execute later, so rewriting one shared set
    // would disturb the dispatches already recorded with it.
    VkDescriptorSet set =
        AllocateTransientDescriptorSet(TransientDescriptorSetLayout::kStorageBufferPairCompute);
    // Earlier segments may already be recorded, so this leaves the loop rather than returning, and
    // the common exit hands the buffer over.
    if (set == VK_NULL_HANDLE) {
      recorded_ok = false;
      break;
    }
    SetGpuTimingBucket(kReadbackDownscaleTimingBucket);
    // Binding 0 is the scaled source, binding 1 the intermediate buffer. The array must outlive
    // the update call below, which reads it through pointers.
    const VkDescriptorBufferInfo buffer_infos[2] = {
        {scaled_buffer.buffer(), segment.descriptor_start, segment.descriptor_size},
        {readback_downscale_buffer_, 0, segment.aligned_length},
    };
    VkWriteDescriptorSet writes[2];
    for (uint32_t i = 0; i < 2; ++i) {
      writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      writes[i].dstSet = set;
      writes[i].dstBinding = i;
      writes[i].descriptorCount = 1;
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      writes[i].pBufferInfo = &buffer_infos[i];
    }
    dfn.vkUpdateDescriptorSets(device_.device(), 2, writes, 0, nullptr);
    // The previous segment's copy out of the downscale buffer (or its shader's writes) before
    // this one's writes.
    AppendBufferBarrier(recorded_command_buffer_, readback_downscale_buffer_, VK_WHOLE_SIZE,
                        VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                        VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                        VK_ACCESS_SHADER_WRITE_BIT);
    BindComputePipeline(downscale_pipeline);
    // The half-pixel flag is 1 only if the option is on and at least one axis is scaled: a scale
    // of 2x1 can set it, 1x1 cannot.
    const ResolveDownscaleConstants constants = {
        scale_x,
        scale_y,
        uint32_t(segment.bpp_log2),
        segment.workgroups,
        segment.source_offset,
        uint32_t(cvars::readback_resolve_half_pixel_offset && (scale_x > 1 || scale_y > 1)),
    };
    // Header and payload are one allocation: the constants start right behind the header, at push
    // + 1.
    auto* push = static_cast<recorded::PushConstants*>(recorded_command_buffer_.AppendCommand(
        RecordedCommand::PushConstants, sizeof(recorded::PushConstants) + sizeof(constants)));
    push->layout = downscale_layout;
    push->stage_flags = VK_SHADER_STAGE_COMPUTE_BIT;
    push->offset = 0;
    push->size = sizeof(constants);
    std::memcpy(push + 1, &constants, sizeof(constants));
    // The set handles follow the header at an aligned offset, so the command's size is that offset
    // plus one handle rather than the sum of the two sizes.
    const size_t sets_offset = recorded::AlignArrayOffset(sizeof(recorded::BindDescriptorSets));
    auto* bind = static_cast<recorded::BindDescriptorSets*>(recorded_command_buffer_.AppendCommand(
        RecordedCommand::BindDescriptorSets, sets_offset + sizeof(VkDescriptorSet)));
    bind->bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
    bind->layout = downscale_layout;
    bind->first_set = 0;
    bind->set_count = 1;
    bind->dynamic_offset_count = 0;
    std::memcpy(reinterpret_cast<uint8_t*>(bind) + sets_offset, &set, sizeof(set));
    auto* dispatch =
        recorded_command_buffer_.AppendCommand<recorded::Dispatch>(RecordedCommand::Dispatch);
    // A one-dimensional dispatch; the shader receives the same group count in its constants.
    dispatch->group_count_x = segment.workgroups;
    dispatch->group_count_y = 1;
    dispatch->group_count_z = 1;
    // The shader's output must be visible to the copy that follows. Together with the barrier
    // ahead of the next dispatch, this lets segments reuse the intermediate buffer from offset 0.
    AppendBufferBarrier(recorded_command_buffer_, readback_downscale_buffer_, VK_WHOLE_SIZE,
                        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                        VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    *recorded_command_buffer_.AppendCopyBuffer(readback_downscale_buffer_, readback.buffer(), 1) = {
        0, segment.readback_offset, segment.aligned_length};
  }
  if (recorded_ok) {
    AddBufferBarrier(readback.buffer(), 0, plan.total, VK_PIPELINE_STAGE_TRANSFER_BIT,
                     VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                     VK_ACCESS_HOST_READ_BIT);
    CheckSubmissionFenceAndDeviceLoss(GetCurrentSubmission());
    // As in the unscaled path, only an idle device proves that the copies are complete.
    if (!submission_open_ && submissions_in_flight_fences_.empty()) {
      const uint8_t* bytes = readback.Invalidate();
      uint8_t* membase = memory()->physical_membase();
      for (const GpuWrittenReadbackSegment& segment : plan.segments) {
        // Skips the bytes added by alignment. With start 0x1004, aligned_start 0x1000 and
        // readback_offset 0x200, reading begins at 0x204 and writing at guest address 0x1004, so
        // neighbouring guest bytes stay untouched.
        std::memcpy(membase + (segment.start & kPhysicalMask),
                    bytes + segment.readback_offset + (segment.start - segment.aligned_start),
                    segment.length);
      }
      result = true;
    }
  }
  // Covers both a failed recording and an unfinished wait, since either can leave commands that
  // still write the buffer.
  if (!result) {
    readback.HandOver(*this);
  }
  log_result();
  return result;
}

// The buffer only grows: holding 64 KB, a request for 256 KB replaces it, and a later one for 128
// KB returns at once. Old contents are not carried over.
bool VulkanCommandProcessor::EnsureReadbackDownscaleBuffer(uint64_t size) {
  if (readback_downscale_buffer_ != VK_NULL_HANDLE && readback_downscale_size_ >= size) {
    return true;
  }
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  // The replacement is created before the old buffer is released, so a failure here leaves the old
  // one usable.
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          device_, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
          ui::vulkan::util::MemoryPurpose::kDeviceLocal, buffer, memory)) {
    QOV_LOG_ERROR(kLogGpu, "ReadbackGpuWrittenRange: failed to create a {} KB downscale buffer",
                  size / 1024);
    return false;
  }
  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  if (readback_downscale_buffer_ != VK_NULL_HANDLE) {
    // Earlier read-backs' submissions may still use the old buffer.
    if (!AwaitAllSubmissionsCompleted()) {
      // The new buffer has not been used by the device and can go at once; the old one stays in
      // place, as it may still be in use.
      dfn.vkDestroyBuffer(device_.device(), buffer, nullptr);
      dfn.vkFreeMemory(device_.device(), memory, nullptr);
      return false;
    }
    dfn.vkDestroyBuffer(device_.device(), readback_downscale_buffer_, nullptr);
    dfn.vkFreeMemory(device_.device(), readback_downscale_memory_, nullptr);
  }
  readback_downscale_buffer_ = buffer;
  readback_downscale_memory_ = memory;
  readback_downscale_size_ = size;
  return true;
}

// Destroys without waiting, so the caller must ensure that no submission still uses the buffer.
void VulkanCommandProcessor::ShutdownGpuWrittenReadback() {
  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  ui::vulkan::util::DestroyAndNullHandle(dfn.vkDestroyBuffer, device_.device(),
                                         readback_downscale_buffer_);
  ui::vulkan::util::DestroyAndNullHandle(dfn.vkFreeMemory, device_.device(),
                                         readback_downscale_memory_);
  readback_downscale_size_ = 0;
  ShutdownContentProbe();
}

// Submits the EDRAM and shared memory downloads together, waits once, then lets each owner finish
// its own. The caches are dropped last, when the GPU is known to be idle.
void VulkanCommandProcessor::InitializeTrace() {
  CommandProcessor::InitializeTrace();
  if (!BeginSubmission(true)) {
    return;
  }
  // Each flag remembers whether that owner submitted a download, as only then may its completion
  // step run.
  const bool edram_downloading =
      render_target_cache_ && render_target_cache_->InitializeTraceSubmitDownloads();
  const bool shared_memory_downloading =
      shared_memory_ && shared_memory_->InitializeTraceSubmitDownloads();
  CheckSubmissionFenceAndDeviceLoss(GetCurrentSubmission());
  // If the device has not finished, the downloads are not completed and the caches stay as they
  // are, since the GPU may still use what they hold.
  if (submission_open_ || !submissions_in_flight_fences_.empty()) {
    return;
  }
  if (edram_downloading) {
    render_target_cache_->InitializeTraceCompleteDownloads();
  }
  if (shared_memory_downloading) {
    shared_memory_->InitializeTraceCompleteDownloads();
  }
  // Everything the traced frames use must be fetched, and so recorded, again.
  ClearDescriptorReuseRings();
  // Resets the descriptor allocators, which is allowed only while no pending submission uses their
  // sets; the idle check above provides that. It also advances the descriptor generation, so
  // holders of older sets can tell they are gone.
  ClearDescriptorCaches();
  if (texture_cache_) {
    texture_cache_->ClearCache();
  }
  if (primitive_processor_) {
    primitive_processor_->ClearIndexPool();
  }
  if (shared_memory_) {
    shared_memory_->ClearCache();
  }
  // Clears the validity bits and residency records of the vertex fetch constants, which would
  // otherwise still vouch for ranges held before the shared memory was cleared.
  ResetVertexFetchState();
}

}  // namespace qov::graphics::vulkan
