// The content probe's capture after resolves and its once-a-second evaluation at swaps.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "core/logging.h"
#include "graphics/flags.h"
#include "graphics/texture_format.h"
#include "graphics/util/draw.h"
#include "graphics/vulkan/content_probe.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "graphics/vulkan/vulkan_resolve_readback.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {

namespace {

// Copies what selected resolves write to shared memory into mapped host buffers and, about once a
// second, traces luma and hash values sampled from them. ScheduleContentProbeReadback records one
// copy per armed probe into its current slot. EvaluateContentProbe reads the other slot, empties
// it, swaps the two and arms the probe again, so pixels captured in one interval are reported at
// the end of the next. The submission number stored with a copy tells whether the GPU has finished
// it. ShutdownContentProbe releases both slots of each probe.
constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;

struct ProbeResult {
  uint32_t base = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pitch = 0;
  uint32_t bpp = 0;
  uint32_t luma = 0;
  uint32_t hash = 0;
  uint32_t clock_luma = 0;
  uint32_t clock_hash = 0;
  // "frame:address" of the surface read, empty without one.
  std::string frames;
  // "count:first:last" of the qualifying resolves, empty without any.
  std::string resolves;
};

// The first 31 entries and, when there are more, the last one recorded (at most the 64th).
std::string FormatRegisterLog(const CommandProcessor::ContentProbe& probe, uint32_t index) {
  // The counter can run past the array, so it is clamped before it is used as an index.
  const uint32_t count =
      std::min(probe.log_count[index], CommandProcessor::ContentProbe::kLogEntries);
  std::string text;
  auto append = [&](const CommandProcessor::ContentProbe::LogEntry& entry) {
    if (!text.empty()) {
      text += ',';
    }
    text += fmt::format("{}:{:08X}", entry.submission, entry.value);
  };
  for (uint32_t i = 0; i < std::min(count, 31u); ++i) {
    append(probe.log[index][i]);
  }
  // With 32 entries nothing is left out: 0 to 30 come from the loop and 31 from here. With 40,
  // entries 31 to 38 are skipped and 39 is printed, which is why the report's overflow flags test
  // for more than 32.
  if (count > 31) {
    append(probe.log[index][count - 1]);
  }
  return text;
}

}  // namespace

void VulkanCommandProcessor::ScheduleContentProbeReadback(
    const draw_util::ResolveInfo& resolve_info) {
  if (!cvars::gpu_content_probe || !shared_memory_) {
    return;
  }
  // Added in 64 bits so that a range running past the 32-bit address space is rejected below
  // instead of wrapping to a small end address.
  const uint64_t range_end =
      uint64_t{resolve_info.dest_range_start} + resolve_info.dest_range_length;
  if (range_end > UINT32_MAX) {
    return;
  }
  // Probe ids start at 1 and 0 means no match, hence the id minus one when content_probes_ is
  // indexed.
  const uint32_t probe_id = FindContentProbe(resolve_info.dest_range_start, uint32_t(range_end));
  if (probe_id == 0) {
    return;
  }
  const uint32_t bits_per_pixel =
      TextureFormatInfo::Get((resolve_info.dest_info >> 7) & 0x3F).bits_per_pixel;
  const uint32_t width = resolve_info.width_div_8() * 8;
  const uint32_t height = resolve_info.height_div_8 * 8;
  // The record keeps the pixel size as a log2 of bytes, so only 8, 16, 32 and 64 bits can be
  // represented. The base is compared on its low 29 bits.
  if (bits_per_pixel < 8 || bits_per_pixel > 64 || !std::has_single_bit(bits_per_pixel) ||
      (resolve_info.dest_base & 0x1FFFFFFF) != GetContentProbeBase(probe_id) ||
      !IsContentProbeSize(width, height, probe_id)) {
    return;
  }
  ContentProbeState& probe = content_probes_[probe_id - 1];
  const uint64_t frame = GetCurrentFrame();
  // Counted before the armed check, so the report covers each qualifying resolve of the interval
  // although at most one of them is copied.
  if (probe.resolve_count++ == 0) {
    probe.first_resolve_frame = frame;
  }
  probe.last_resolve_frame = frame;
  if (!probe.armed) {
    return;
  }
  // Disarmed before anything can fail: if the allocation or the mapping below fails, this interval
  // has no capture and the next attempt waits for the evaluation to arm the probe again.
  probe.armed = false;
  ContentProbeSlot& slot = probe.slots[probe.current_slot];
  ContentProbeRecord& record = slot.record;
  record.pending = true;
  record.copy_scheduled = false;
  record.guest_address = GetContentProbeBase(probe_id);
  record.width = width;
  record.height = height;
  // The low ten bits hold the pitch in units of 32 pixels: 40 gives 1280.
  record.pitch = (resolve_info.dest_coordinates & 0x3FF) * 32;
  // 32 bits per pixel are 4 bytes, stored as 2; the evaluation turns that back into 4 with a
  // shift.
  record.bytes_per_pixel_log2 = uint32_t(std::countr_zero(bits_per_pixel / 8));
  record.length = resolve_info.dest_range_length;
  record.frame = frame;

  const uint64_t needed = VulkanResolveReadback::RoundReadbackBufferSize(record.length);
  // A slot keeps its buffer between captures and replaces it only when the rounded size no longer
  // fits.
  if (slot.buffer == VK_NULL_HANDLE || slot.capacity < needed) {
    // The new objects stay in locals until the mapping has succeeded, so a failure leaves the slot
    // with its previous buffer, memory and capacity intact.
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint32_t memory_type = 0;
    VkDeviceSize memory_size = 0;
    void* mapping = nullptr;
    if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
            device_, needed, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
            ui::vulkan::util::MemoryPurpose::kReadback, buffer, memory, &memory_type,
            &memory_size)) {
      ResetContentProbeRecord(record);
      return;
    }
    if (device_.functions().vkMapMemory(device_.device(), memory, 0, VK_WHOLE_SIZE, 0, &mapping) !=
        VK_SUCCESS) {
      // No command refers to the new buffer yet, so it can be destroyed at once, unlike the one
      // being replaced below.
      device_.functions().vkDestroyBuffer(device_.device(), buffer, nullptr);
      device_.functions().vkFreeMemory(device_.device(), memory, nullptr);
      ResetContentProbeRecord(record);
      return;
    }
    // The smaller buffer may still be the destination of a copy in flight.
    if (slot.buffer != VK_NULL_HANDLE) {
      device_.functions().vkUnmapMemory(device_.device(), slot.memory);
      DestroyBufferAfterSubmission(slot.buffer);
      FreeMemoryAfterSubmission(slot.memory);
    }
    slot.buffer = buffer;
    slot.memory = memory;
    slot.memory_type = memory_type;
    slot.memory_size = memory_size;
    slot.mapping = mapping;
    slot.capacity = needed;
  }
  // The copy reads what the resolve has just written, so the transition's barrier has to be in the
  // command stream before the copy command.
  shared_memory_->TransitionUsage(VulkanSharedMemory::BufferUsage::kReadOnly);
  FlushPendingBarriers();
  *recorded_command_buffer_.AppendCopyBuffer(shared_memory_->buffer(), slot.buffer, 1) = {
      resolve_info.dest_range_start, 0, record.length};
  // Makes the copied bytes available to host reads once the submission completes.
  AddBufferBarrier(slot.buffer, 0, record.length, VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_ACCESS_HOST_READ_BIT);
  // The evaluation compares this number with the completed submission before it touches the
  // mapping.
  slot.submission = GetCurrentSubmission();
  slot.copied_length = record.length;
  record.copy_scheduled = true;
}

void VulkanCommandProcessor::EvaluateContentProbe(uint64_t now_ns) {
  if (!cvars::gpu_content_probe) {
    return;
  }
  // The first call only sets the time base, so the first report comes at least one second later.
  if (!content_probe_started_) {
    content_probe_started_ = true;
    content_probe_last_report_ns_ = now_ns;
    QOV_LOG_TRACE(kLogGpu, "CONTENT_PROBE_START frame={}", GetCurrentFrame());
    return;
  }
  if (now_ns - content_probe_last_report_ns_ < kNanosecondsPerSecond) {
    return;
  }
  // Collects what completed without waiting: a copy gets a whole second to finish.
  CheckSubmissionFenceAndDeviceLoss(0);
  ProbeResult results[kContentProbeCount];
  for (uint32_t i = 0; i < kContentProbeCount; ++i) {
    ContentProbeState& probe = content_probes_[i];
    ContentProbeSlot& slot = probe.slots[probe.current_slot ^ 1];
    const ContentProbeRecord& record = slot.record;
    ProbeResult& result = results[i];
    // The geometry is reported even when the copy has not completed; luma and hash then stay 0,
    // which does not mean that the surface was black.
    if (record.pending) {
      result.base = record.guest_address;
      result.width = record.width;
      result.height = record.height;
      result.pitch = record.pitch;
      result.bpp = 1u << record.bytes_per_pixel_log2;
      result.frames = fmt::format("{}:{:08X}", record.frame, record.guest_address);
      if (record.copy_scheduled && slot.submission <= GetCompletedSubmission() && slot.mapping &&
          slot.capacity >= record.length && slot.copied_length >= record.length) {
        // Host caches may hold stale bytes if the memory type is not coherent, so the range is
        // invalidated before the mapping is read.
        ui::vulkan::util::InvalidateMappedMemoryRange(device_, slot.memory, slot.memory_type, 0,
                                                      slot.memory_size);
        // The bytes the resolve wrote, however large the guest's description of them.
        const std::span<const uint8_t> surface(static_cast<const uint8_t*>(slot.mapping),
                                               record.length);
        SampleSurfaceLumaAndHash(record.bytes_per_pixel_log2, surface, 0, 0, record.width,
                                 record.height, record.pitch, kContentProbeSampleStep, result.luma,
                                 result.hash);
        // Only the first probe, printed as fb, has a clock area, and it is sampled only if it lies
        // within the surface.
        if (i == 0 && ContentProbeClockFits(record.width, record.height)) {
          SampleSurfaceLumaAndHash(record.bytes_per_pixel_log2, surface, kContentProbeClockX,
                                   kContentProbeClockY, kContentProbeClockWidth,
                                   kContentProbeClockHeight, record.pitch, kContentProbeSampleStep,
                                   result.clock_luma, result.clock_hash);
        }
      }
    }
    // These counts belong to the interval that is ending, whereas the pixels above were captured
    // in the one before it.
    if (probe.resolve_count) {
      result.resolves = fmt::format("{}:{}:{}", probe.resolve_count, probe.first_resolve_frame,
                                    probe.last_resolve_frame);
    }
    // A copy that is still unfinished is given up here. Only the record is cleared; the slot's
    // buffer and mapping stay for the next capture.
    ResetContentProbeRecord(slot.record);
    // The slot just emptied becomes the capture target, and the one filled during this interval is
    // read next time.
    probe.current_slot ^= 1;
    probe.armed = true;
    probe.resolve_count = 0;
    probe.first_resolve_frame = 0;
    probe.last_resolve_frame = 0;
  }
  ContentProbe& counters = content_probe();
  // The report has fixed columns for three probes, so kContentProbeCount must be at least 3 and
  // the order of the probes must match these names.
  const ProbeResult& fb = results[0];
  const ProbeResult& s0 = results[1];
  const ProbeResult& s1 = results[2];
  QOV_LOG_TRACE(
      kLogGpu,
      "CONTENT_PROBE t={:.1f} frame={:06d} fb_base={:08X} fb_w={} fb_h={} fb_pitch={} fb_bpp={} "
      "fb_luma={:5} fb_hash={:08x} clock_luma={:5} clock_hash={:08x} s0_base={:08X} s0_w={} "
      "s0_h={} s0_pitch={} s0_bpp={} s0_luma={:5} s0_hash={:08x} s1_base={:08X} s1_w={} s1_h={} "
      "s1_pitch={} s1_bpp={} s1_luma={:5} s1_hash={:08x} clears={} rbcc={} rbcc_lo={} "
      "rbcc_zero={} draws={} rbcc_val={:08X} rbcc_lo_val={:08X} fb_frame={} s0_frame={} "
      "s1_frame={} rbcc_f={} rbcc_lo_f={} rbcc_f_ov={} rbcc_lo_f_ov={} fb_rf={} s0_rf={} s1_rf={}",
      double(now_ns - content_probe_last_report_ns_) / double(kNanosecondsPerSecond),
      GetCurrentFrame(), fb.base, fb.width, fb.height, fb.pitch, fb.bpp, fb.luma, fb.hash,
      fb.clock_luma, fb.clock_hash, s0.base, s0.width, s0.height, s0.pitch, s0.bpp, s0.luma,
      s0.hash, s1.base, s1.width, s1.height, s1.pitch, s1.bpp, s1.luma, s1.hash,
      counters.clear_count, counters.write_count[0], counters.write_count[1], counters.zero_count,
      counters.draw_count, counters.last_value[0], counters.last_value[1], fb.frames, s0.frames,
      s1.frames, FormatRegisterLog(counters, 0), FormatRegisterLog(counters, 1),
      counters.log_count[0] > 32 || counters.log_overflow[0],
      counters.log_count[1] > 32 || counters.log_overflow[1], fb.resolves, s0.resolves,
      s1.resolves);
  // The counters are cleared after printing, so each report covers only the time since the
  // previous one.
  counters = ContentProbe();
  // Taken from the current time, not advanced by exactly one second: swaps 1.5 s apart give a
  // report with t=1.5.
  content_probe_last_report_ns_ = now_ns;
}

// Destroys the buffers immediately instead of after a submission, so the GPU must have finished
// the copies before this is called.
void VulkanCommandProcessor::ShutdownContentProbe() {
  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  for (ContentProbeState& probe : content_probes_) {
    for (ContentProbeSlot& slot : probe.slots) {
      if (slot.mapping) {
        dfn.vkUnmapMemory(device_.device(), slot.memory);
      }
      if (slot.buffer != VK_NULL_HANDLE) {
        dfn.vkDestroyBuffer(device_.device(), slot.buffer, nullptr);
      }
      if (slot.memory != VK_NULL_HANDLE) {
        dfn.vkFreeMemory(device_.device(), slot.memory, nullptr);
      }
      // Clearing the handles lets a repeated call find nothing left to release.
      slot = ContentProbeSlot();
    }
    probe = ContentProbeState();
  }
  content_probe_started_ = false;
  content_probe_last_report_ns_ = 0;
}

}  // namespace qov::graphics::vulkan
