/*
 * Runs a guest resolve and, when the mode asks for it, copies the written range of the shared
 * memory buffer back into guest memory through host-visible buffers. IssueCopy opens the
 * submission, then either only resolves or hands over to IssueCopyReadbackResolvePath, which
 * records the copy and decides which slot ReadSlot may read and whether to wait for the GPU first.
 * Each range owns two slots used in alternation, so the slot not being written still holds the
 * preceding copy of that range.
 */
#include "graphics/vulkan/vulkan_resolve_readback.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/logging.h"
#include "core/rate_census.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/vulkan/command_processor_phase_scope.h"
#include "graphics/vulkan/command_processor_switches.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "system/mmio_handler.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {

VulkanResolveReadback::VulkanResolveReadback(VulkanCommandProcessorServices& services,
                                             VulkanSharedMemory& shared_memory,
                                             const RegisterFile& registers, uint8_t* guest_membase,
                                             Resolver& resolver)
    : services_(services),
      shared_memory_(shared_memory),
      registers_(registers),
      guest_membase_(guest_membase),
      resolver_(resolver),
      cache_(services) {}

VulkanResolveReadback::~VulkanResolveReadback() {
  Shutdown();
}

// Returns false without resolving when no submission can be opened. Otherwise the result is the
// resolver's own, whatever happens to the read-back or the logging.
bool VulkanResolveReadback::IssueCopy(ReadbackResolveMode mode) {
  CommandProcessorPhaseScope phase(diagnostics::rate_census::kPhaseCopy);
  if (!services_.BeginSubmission(true)) {
    return false;
  }
  services_.SetGpuTimingBucket(kCopyTimingBucket);
  if (mode != ReadbackResolveMode::kNone) {
    return IssueCopyReadbackResolvePath(mode);
  }
  uint32_t written_address = 0;
  uint32_t written_length = 0;
  const bool result = resolver_.Resolve(written_address, written_length);
  LogResolveDiagnostic(written_address, written_length);
  // A minimum of zero turns the watch off. The watch is armed only on this path, where guest
  // memory does not receive the resolved data.
  const uint64_t read_watch_minimum = ReadWatchMinimumLength();
  if (read_watch_minimum != 0 && written_length >= read_watch_minimum && guest_membase_) {
    runtime::ReadWatchArm(guest_membase_, written_address, written_length);
  }
  return result;
}

void VulkanResolveReadback::LogResolveDiagnostic(uint32_t written_address,
                                                 uint32_t written_length) const {
  if (written_length == 0 || !IsResolveLogEnabled()) {
    return;
  }
  // The fields are unpacked for the log only. For example, a pitch register of 0x02D00500 gives
  // pitch 0x500 = 1280 from its low 14 bits and height 0x2D0 = 720 from bits 16-29.
  const uint32_t dest_info = registers_.Get(reg::RB_COPY_DEST_INFO);
  const uint32_t dest_pitch = registers_.Get(reg::RB_COPY_DEST_PITCH);
  QOV_LOG_INFO(kLogGpu,
               "[resolve] frame={} dest={:08X} len={} base={:08X} fmt={} pitch={} height={} "
               "array={} src_select={}",
               services_.GetCurrentFrame(), written_address, written_length,
               registers_.Get(reg::RB_COPY_DEST_BASE), (dest_info >> 7) & 0x3F, dest_pitch & 0x3FFF,
               (dest_pitch >> 16) & 0x3FFF, (dest_info >> 3) & 1,
               registers_.Get(reg::RB_COPY_CONTROL) & 7);
}

bool VulkanResolveReadback::IssueCopyReadbackResolvePath(ReadbackResolveMode mode) {
  uint32_t written_address = 0;
  uint32_t written_length = 0;
  const bool result = resolver_.Resolve(written_address, written_length);
  if (!result) {
    return false;
  }
  LogResolveDiagnostic(written_address, written_length);
  if (written_length == 0 || !ReadbackRangeAllows(written_address, written_length) ||
      !guest_membase_ || mode == ReadbackResolveMode::kNone) {
    return result;
  }
  // The shared memory buffer and the host view both cover guest physical memory only, and both
  // sides of the copy use the same physical address; a range that does not fit in it is not
  // read back at all rather than copied in part.
  const uint32_t physical_address = written_address & kGuestPhysicalMask;
  // The sum is taken in 64 bits because a large length could wrap a 32-bit one. Address 0x1FFFF000
  // with length 0x2000 ends at 0x20001000, so it is refused.
  if (uint64_t(physical_address) + written_length > kGuestPhysicalSize) {
    if (!out_of_range_logged_) {
      out_of_range_logged_ = true;
      QOV_LOG_WARN(kLogGpu,
                   "Resolve read-back of {} bytes at {:08X} ends past guest physical memory, not "
                   "read back",
                   written_length, written_address);
    }
    return result;
  }
  if (resolution_scale_x_ > 1 || resolution_scale_y_ > 1) {
    if (!scaled_readback_logged_) {
      scaled_readback_logged_ = true;
      QOV_LOG_WARN(kLogGpu,
                   "Resolve read-back at a draw resolution scale above 1 is not supported yet");
    }
    return result;
  }

  // The key holds the unmasked address, so two addresses that differ only above bit 28 get
  // separate entries although they name the same physical bytes.
  Entry& entry = cache_.Use(CacheKey(written_address, written_length));
  Slot& slot = entry.slots[entry.current_slot];
  if (!EnsureSlotBuffer(slot, RoundReadbackBufferSize(written_length))) {
    return result;
  }

  // The resolve has just written this buffer, so its barrier must be recorded ahead of the copy
  // that reads it; flushing here fixes that order.
  shared_memory_.TransitionUsage(VulkanSharedMemory::BufferUsage::kReadOnly);
  services_.FlushPendingBarriers();
  *services_.recorded_command_buffer().AppendCopyBuffer(shared_memory_.buffer(), slot.buffer, 1) = {
      physical_address, 0, written_length};
  services_.AddBufferBarrier(slot.buffer, 0, written_length, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                             VK_ACCESS_HOST_READ_BIT);
  // Remembered so that later resolves can tell whether this copy has completed and how many bytes
  // of the slot are valid.
  slot.submission = services_.GetCurrentSubmission();
  slot.length = written_length;

  const Slot& other = entry.slots[entry.current_slot ^ 1];
  const bool other_usable = ReadbackBufferCache::IsSlotReadable(other, written_length);
  if (mode == ReadbackResolveMode::kSome && other_usable) {
    // Only the first resolve of the range is read back.
  } else if (mode == ReadbackResolveMode::kFast && other_usable && cache_.IsSlotCompleted(other)) {
    // The previous resolve of the range, whose copy the GPU has completed.
    ReadSlot(other, physical_address, written_length);
  } else {
    // The copy just recorded must run before its slot is read: submit it and wait for all work.
    if (!services_.EndSubmission(false) || !services_.AwaitAllSubmissionsCompleted()) {
      return result;
    }
    ReadSlot(slot, physical_address, written_length);
  }
  // The slot just written becomes the "other" one for the next resolve of this range: in fast mode
  // resolve 1 fills slot 0 and waits, resolve 2 fills slot 1 and reads slot 0 if that copy is
  // complete. A failed wait returns before this flip, so the next resolve reuses the same slot.
  entry.current_slot ^= 1;
  return result;
}

bool VulkanResolveReadback::EnsureSlotBuffer(Slot& slot, uint64_t size) {
  if (cache_.EnsureSlotBuffer(slot, size)) {
    return true;
  }
  QOV_LOG_ERROR(kLogGpu, "Failed to create a {} MB Vulkan resolve readback buffer", size >> 20);
  return false;
}

// `guest_address` must already be masked to physical and range-checked, as it is added straight to
// the host base. The invalidation has to precede the memcpy, or the CPU could read stale cached
// bytes from non-coherent memory.
void VulkanResolveReadback::ReadSlot(const Slot& slot, uint32_t guest_address, uint32_t length) {
  if (!ReadbackBufferCache::IsSlotReadable(slot, length)) {
    return;
  }
  cache_.InvalidateSlot(slot);
  std::memcpy(guest_membase_ + guest_address, slot.mapping, length);
}

void VulkanResolveReadback::EvictReadbackBuffers() {
  cache_.Evict();
}

void VulkanResolveReadback::Shutdown() {
  cache_.Clear();
}

}  // namespace qov::graphics::vulkan
