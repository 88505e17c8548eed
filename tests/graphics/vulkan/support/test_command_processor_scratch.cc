// The test command processor's scratch buffer: one device-local buffer held by one user at a
// time, grown in 16 MiB steps, the buffer it replaces destroyed once its last use completed.

#include "core/logging.h"
#include "graphics/vulkan/support/test_command_processor.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan::testing {

namespace {
// Must stay a power of two, since the rounding in AcquireScratchGpuBuffer masks with this value
// minus one.
constexpr uint64_t kScratchGranularity = uint64_t{1} << 24;
}  // namespace

ScratchGpuBufferHandle TestCommandProcessor::AcquireScratchGpuBuffer(
    uint64_t size, VkPipelineStageFlags stage_mask, VkAccessFlags access_mask) {
  // An empty handle means refusal: no submission is open, nothing was asked for, or the previous
  // user has not released the buffer yet.
  if (!submission_open_ || size == 0 || scratch_.acquired) {
    return {};
  }
  if (scratch_.buffer != VK_NULL_HANDLE && scratch_.size >= size) {
    // Orders the new user after the previous one, using the masks the last release left. A newly
    // created buffer has no earlier use and skips this.
    AddBufferBarrier(scratch_.buffer, 0, VK_WHOLE_SIZE, scratch_.last_stage_mask, stage_mask,
                     scratch_.last_access_mask, access_mask, VK_QUEUE_FAMILY_IGNORED,
                     VK_QUEUE_FAMILY_IGNORED, true);
    scratch_.acquired = true;
    return ScratchGpuBufferHandle(*this, scratch_.buffer, stage_mask, access_mask);
  }
  // Refuses sizes whose rounding up would wrap past 64 bits to a tiny buffer.
  if (size > UINT64_MAX - (kScratchGranularity - 1)) {
    return {};
  }
  // Rounds up to whole steps: 1 byte becomes 16 MiB, exactly 16 MiB stays, and one byte more
  // becomes 32 MiB.
  const uint64_t new_size = (size + kScratchGranularity - 1) & ~(kScratchGranularity - 1);
  VkBuffer buffer;
  VkDeviceMemory memory;
  // The replacement is created before the old buffer is touched, so a failure here leaves the old
  // one in place for smaller requests.
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          device_, new_size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
          ui::vulkan::util::MemoryPurpose::kDeviceLocal, buffer, memory)) {
    QOV_LOG_ERROR(kLogGpu, "VulkanCommandProcessor: Failed to create a {} MB scratch GPU buffer",
                  new_size >> 20);
    return {};
  }
  if (scratch_.buffer != VK_NULL_HANDLE) {
    // The old buffer is not held at this point, so last_submission, set at its release, covers its
    // final use. If that submission is still running, destruction is deferred.
    if (scratch_.last_submission <= GetCompletedSubmission()) {
      const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
      dfn.vkDestroyBuffer(device_.device(), scratch_.buffer, nullptr);
      dfn.vkFreeMemory(device_.device(), scratch_.memory, nullptr);
    } else {
      DestroyBufferAfterSubmission(scratch_.buffer);
      FreeMemoryAfterSubmission(scratch_.memory);
    }
  }
  scratch_.buffer = buffer;
  scratch_.memory = memory;
  scratch_.size = new_size;
  scratch_.acquired = true;
  return ScratchGpuBufferHandle(*this, buffer, stage_mask, access_mask);
}

void TestCommandProcessor::ReleaseScratchGpuBuffer(VkBuffer buffer, VkPipelineStageFlags stage_mask,
                                                   VkAccessFlags access_mask) {
  // A release naming a replaced buffer, or repeated after the first, is ignored and cannot end
  // another user's hold.
  if (buffer != scratch_.buffer || !scratch_.acquired) {
    return;
  }
  scratch_.last_stage_mask = stage_mask;
  scratch_.last_access_mask = access_mask;
  scratch_.last_submission = GetCurrentSubmission();
  scratch_.acquired = false;
}

// Destroys immediately, without deferral, so the GPU must have finished with the buffer by then.
TestCommandProcessor::ScratchBuffer::~ScratchBuffer() {
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  if (buffer != VK_NULL_HANDLE) {
    dfn.vkDestroyBuffer(device.device(), buffer, nullptr);
  }
  if (memory != VK_NULL_HANDLE) {
    dfn.vkFreeMemory(device.device(), memory, nullptr);
  }
}

}  // namespace qov::graphics::vulkan::testing
