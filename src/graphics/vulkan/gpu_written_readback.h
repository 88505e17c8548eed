#pragma once

// The plan of a read-back of GPU-written guest memory: which bytes are copied from where into one
// packed host-readable buffer. The command processor records and waits; these functions only
// compute, so every bound is checked here, on values that come from the guest (the range asked
// for) and from the caches' range lists.
//
// At a draw resolution scale above 1 resolves wrote the scaled resolve buffer, scale x times
// scale y samples per pixel. A segment of such a range is shrunk to guest size by the
// resolve-downscale shader, one 1024-pixel row per workgroup, so its bounds are widened to whole
// rows (1024 pixels of its pixel size); a segment of memory the GPU wrote unscaled (memory exports,
// resolves at 1x) is copied from the shared memory buffer, its bounds widened to whole words.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "graphics/pipeline/texture/cache.h"
#include "graphics/shared_memory.h"

namespace qov::graphics::vulkan {

inline constexpr uint64_t kGpuWrittenReadbackPhysicalEnd = 0x20000000;

// [start, start + length) of each run clipped to [clip_start, clip_end) (computed in 64 bits, so
// that a range whose end passes 32 bits clips instead of wrapping); empty runs dropped.
std::vector<SharedMemory::Range> ClipGpuWrittenRuns(const std::vector<SharedMemory::Range>& runs,
                                                    uint64_t clip_start, uint64_t clip_end);

struct GpuWrittenReadbackSegment {
  // The guest bytes that reach guest memory.
  uint32_t start = 0;
  uint32_t length = 0;
  // The bytes copied into the read-back buffer, at `readback_offset`.
  uint32_t aligned_start = 0;
  uint32_t aligned_length = 0;
  uint32_t readback_offset = 0;
  // -1: copied from the shared memory buffer; 0 to 3: downscaled from the scaled resolve buffer.
  int32_t bpp_log2 = -1;
  // Downscaled segments: one workgroup a row, the source's offset inside its descriptor range,
  // and that range of the scaled resolve buffer.
  uint32_t workgroups = 0;
  uint32_t source_offset = 0;
  uint64_t descriptor_start = 0;
  uint64_t descriptor_size = 0;
  bool operator==(const GpuWrittenReadbackSegment&) const = default;
};

struct GpuWrittenReadbackLimits {
  uint64_t max_storage_buffer_range = 0;
  // A power of two.
  uint64_t min_storage_buffer_offset_alignment = 1;
};

// Maps the guest range to the scaled resolve buffer and commits the memory behind it: false when
// either fails. The scaled range's start and length are written on success.
using ScaledResolveRangeMapper =
    std::function<bool(uint32_t start, uint32_t length, uint32_t alignment_log2,
                       uint64_t& scaled_start, uint64_t& scaled_length)>;

struct GpuWrittenReadbackPlan {
  std::vector<GpuWrittenReadbackSegment> segments;
  // The read-back buffer's used bytes: the sum of the aligned lengths.
  uint64_t total = 0;
  // The largest aligned length of a downscaled segment (0: none), the downscale buffer's need.
  uint32_t largest_scaled_length = 0;
  // Why planning failed, for the error log; empty for a failure without a message.
  std::string error;
};

// The segments of the runs (sorted, disjoint) over the scaled resolve ranges and the unscaled
// written ranges (each sorted by start): one per overlap, the two lists walked together in order
// of start (the scaled range first on equal starts). Parts of a run in neither list are not read
// back. False with `plan.error` set on the first bound broken: a pixel size above 8 bytes, a row
// range past guest physical memory or a buffer offset past 32 bits, a row range above the
// device's storage buffer range, a failed mapping, or a descriptor range the device cannot bind.
bool PlanScaledGpuWrittenReadback(
    const std::vector<SharedMemory::Range>& runs,
    const std::vector<TextureCache::ScaledResolveRange>& scaled_ranges,
    const std::vector<SharedMemory::Range>& unscaled_ranges, const GpuWrittenReadbackLimits& limits,
    const ScaledResolveRangeMapper& map_scaled_range, GpuWrittenReadbackPlan& plan);

// Whether any run overlaps any scaled resolve range (both sorted).
bool GpuWrittenRunsOverlapScaledResolve(
    const std::vector<SharedMemory::Range>& runs,
    const std::vector<TextureCache::ScaledResolveRange>& scaled_ranges);

}  // namespace qov::graphics::vulkan
