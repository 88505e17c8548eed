// The plan of a read-back of GPU-written guest memory.

#include "graphics/vulkan/gpu_written_readback.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace qov::graphics::vulkan {

namespace {

// Turns runs of GPU-written guest memory into copy segments packed back to back in one read-back
// buffer. PlanScaledGpuWrittenReadback walks the runs against the scaled and unscaled range lists
// and passes each overlap to AddScaledSegment or AddUnscaledSegment, which widen it, check its
// bounds and append it at plan.total. A failed check stops the walk but keeps the segments
// appended so far, so a plan is complete only when the result is true.
constexpr uint64_t kMax32 = UINT32_MAX;

uint64_t RangeEnd(const SharedMemory::Range& range) {
  // Widened before the addition: 0xFFFFF000 + 0x2000 gives 0x100001000 here, where a 32-bit sum
  // would wrap to 0x1000 and lie before its own start.
  return uint64_t{range.first} + range.second;
}
uint64_t RangeEnd(const TextureCache::ScaledResolveRange& range) {
  return uint64_t{range.start} + range.length;
}

bool AddScaledSegment(uint64_t s, uint64_t e, uint32_t bpp_log2,
                      const GpuWrittenReadbackLimits& limits,
                      const ScaledResolveRangeMapper& map_scaled_range,
                      GpuWrittenReadbackPlan& plan) {
  if (bpp_log2 > 3) {
    plan.error =
        fmt::format("ReadbackGpuWrittenRange: unsupported scaled resolve pixel size {}", bpp_log2);
    return false;
  }
  // Whole rows of 1024 pixels, which is what one downscale workgroup does.
  const uint64_t row_mask = (uint64_t{1024} << bpp_log2) - 1;
  // With bpp_log2 2 a row is 4096 bytes, so [0x1100, 0x2010) becomes [0x1000, 0x3000): 0x2000
  // bytes, two workgroups.
  const uint64_t aligned_start = s & ~row_mask;
  const uint64_t aligned_end = (e + row_mask) & ~row_mask;
  const uint64_t aligned_length = aligned_end - aligned_start;
  // These bounds make the 32-bit casts below lossless, including the mapper's arguments and the
  // segment's readback_offset.
  if (aligned_end > kGpuWrittenReadbackPhysicalEnd || aligned_length > kMax32 ||
      plan.total + aligned_length > kMax32) {
    plan.error = "ReadbackGpuWrittenRange: scaled resolve tile range is out of bounds";
    return false;
  }
  if (aligned_length > limits.max_storage_buffer_range) {
    plan.error = "ReadbackGpuWrittenRange: downscale output exceeds the Vulkan storage range";
    return false;
  }
  uint64_t scaled_start = 0;
  uint64_t scaled_length = 0;
  if (!map_scaled_range(uint32_t(aligned_start), uint32_t(aligned_length), bpp_log2, scaled_start,
                        scaled_length) ||
      scaled_length == 0) {
    plan.error =
        fmt::format("ReadbackGpuWrittenRange: failed to map scaled resolve tiles at {:08X}+{}",
                    aligned_start, aligned_length);
    return false;
  }
  // At least 1, because an alignment of 0 would turn the mask below into 0 and move every
  // descriptor to offset 0.
  const uint64_t alignment = std::max<uint64_t>(limits.min_storage_buffer_offset_alignment, 1);
  // Vulkan requires the descriptor offset to be a multiple of the alignment, so the start is
  // rounded down and the remainder goes to the shader as source_offset. With alignment 256, 0x1234
  // splits into 0x1200 and 0x34. The mask only works for powers of two.
  const uint64_t descriptor_start = scaled_start & ~(alignment - 1);
  const uint64_t source_offset = scaled_start - descriptor_start;
  // The remainder in front of the data is bound too, so it counts against the range limit.
  if (source_offset > kMax32 || scaled_length > limits.max_storage_buffer_range ||
      source_offset + scaled_length > limits.max_storage_buffer_range) {
    plan.error = "ReadbackGpuWrittenRange: scaled resolve descriptor range is unsupported";
    return false;
  }
  GpuWrittenReadbackSegment& segment = plan.segments.emplace_back();
  segment.start = uint32_t(s);
  segment.length = uint32_t(e - s);
  segment.aligned_start = uint32_t(aligned_start);
  segment.aligned_length = uint32_t(aligned_length);
  // Two segments sharing a row each copy that whole row, so their aligned guest ranges may overlap
  // while their buffer offsets do not.
  segment.readback_offset = uint32_t(plan.total);
  segment.bpp_log2 = int32_t(bpp_log2);
  segment.workgroups = uint32_t(aligned_length >> (bpp_log2 + 10));
  segment.source_offset = uint32_t(source_offset);
  segment.descriptor_start = descriptor_start;
  segment.descriptor_size = source_offset + scaled_length;
  plan.total += aligned_length;
  plan.largest_scaled_length = std::max(plan.largest_scaled_length, uint32_t(aligned_length));
  return true;
}

bool AddUnscaledSegment(uint64_t s, uint64_t e, GpuWrittenReadbackPlan& plan) {
  // Whole words: buffer copies of the shared memory need 4-byte offsets and sizes on some
  // devices.
  const uint64_t aligned_start = s & ~uint64_t{3};
  // For example [0x1001, 0x1006) is copied as [0x1000, 0x1008): 8 bytes, 5 of them wanted.
  const uint64_t aligned_end = (e + 3) & ~uint64_t{3};
  const uint64_t aligned_length = aligned_end - aligned_start;
  // Leaves plan.error empty, so callers must go by the return value and not by the message.
  if (aligned_end > kGpuWrittenReadbackPhysicalEnd || plan.total + aligned_length > kMax32) {
    return false;
  }
  GpuWrittenReadbackSegment& segment = plan.segments.emplace_back();
  segment.start = uint32_t(s);
  segment.length = uint32_t(e - s);
  segment.aligned_start = uint32_t(aligned_start);
  segment.aligned_length = uint32_t(aligned_length);
  segment.readback_offset = uint32_t(plan.total);
  plan.total += aligned_length;
  return true;
}

}  // namespace

std::vector<SharedMemory::Range> ClipGpuWrittenRuns(const std::vector<SharedMemory::Range>& runs,
                                                    uint64_t clip_start, uint64_t clip_end) {
  std::vector<SharedMemory::Range> clipped;
  clipped.reserve(runs.size());
  for (const SharedMemory::Range& run : runs) {
    const uint64_t start = std::max<uint64_t>(run.first, clip_start);
    // A run at 0x1000 of length 0x1000 clipped to [0x1800, 0x3000) yields 0x1800 with length
    // 0x800.
    const uint64_t end = std::min(RangeEnd(run), clip_end);
    if (start < end) {
      clipped.emplace_back(uint32_t(start), uint32_t(end - start));
    }
  }
  return clipped;
}

bool GpuWrittenRunsOverlapScaledResolve(
    const std::vector<SharedMemory::Range>& runs,
    const std::vector<TextureCache::ScaledResolveRange>& scaled_ranges) {
  size_t i = 0;
  for (const SharedMemory::Range& run : runs) {
    while (i < scaled_ranges.size() && RangeEnd(scaled_ranges[i]) <= run.first) {
      ++i;
    }
    for (size_t j = i; j < scaled_ranges.size() && scaled_ranges[j].start < RangeEnd(run); ++j) {
      // An empty range inside the run would pass the end test alone. That test is still needed,
      // since ranges behind a long one at i may end before the run.
      if (scaled_ranges[j].length && RangeEnd(scaled_ranges[j]) > run.first) {
        return true;
      }
    }
  }
  return false;
}

bool PlanScaledGpuWrittenReadback(
    const std::vector<SharedMemory::Range>& runs,
    const std::vector<TextureCache::ScaledResolveRange>& scaled_ranges,
    const std::vector<SharedMemory::Range>& unscaled_ranges, const GpuWrittenReadbackLimits& limits,
    const ScaledResolveRangeMapper& map_scaled_range, GpuWrittenReadbackPlan& plan) {
  plan = GpuWrittenReadbackPlan();
  // The first range of each list that does not end at or before the current run: runs are sorted,
  // so these only advance, while a range reaching past a run's end stays for the next run.
  size_t scaled_first = 0;
  size_t unscaled_first = 0;
  for (const SharedMemory::Range& run : runs) {
    const uint64_t run_start = run.first;
    const uint64_t run_end = RangeEnd(run);
    while (scaled_first < scaled_ranges.size() &&
           RangeEnd(scaled_ranges[scaled_first]) <= run_start) {
      ++scaled_first;
    }
    while (unscaled_first < unscaled_ranges.size() &&
           RangeEnd(unscaled_ranges[unscaled_first]) <= run_start) {
      ++unscaled_first;
    }
    size_t si = scaled_first;
    size_t ui = unscaled_first;
    // Each pass consumes one range, so the loop ends once neither list has a range starting before
    // run_end.
    for (;;) {
      const bool scaled_left = si < scaled_ranges.size() && scaled_ranges[si].start < run_end;
      const bool unscaled_left = ui < unscaled_ranges.size() && unscaled_ranges[ui].first < run_end;
      if (!scaled_left && !unscaled_left) {
        break;
      }
      // For a run [0x1000, 0x4000), a scaled range [0, 0x2000) and an unscaled one [0x2000,
      // 0x3000), this emits a scaled segment [0x1000, 0x2000), then an unscaled [0x2000, 0x3000).
      // Bytes present in both lists get a segment from each.
      if (scaled_left && (!unscaled_left || scaled_ranges[si].start <= unscaled_ranges[ui].first)) {
        const TextureCache::ScaledResolveRange& range = scaled_ranges[si++];
        const uint64_t s = std::max<uint64_t>(run_start, range.start);
        const uint64_t e = std::min(run_end, RangeEnd(range));
        // Ranges that are empty or end before the run are skipped here; otherwise e - s would
        // wrap.
        if (s < e &&
            !AddScaledSegment(s, e, range.element_size_log2, limits, map_scaled_range, plan)) {
          return false;
        }
      } else {
        const SharedMemory::Range& range = unscaled_ranges[ui++];
        const uint64_t s = std::max<uint64_t>(run_start, range.first);
        const uint64_t e = std::min(run_end, RangeEnd(range));
        if (s < e && !AddUnscaledSegment(s, e, plan)) {
          return false;
        }
      }
    }
  }
  return true;
}

}  // namespace qov::graphics::vulkan
