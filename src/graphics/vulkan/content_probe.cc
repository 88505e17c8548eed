// The content probe's table, record and sampling.

#include "graphics/vulkan/content_probe.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "graphics/texture_layout.h"

namespace qov::graphics::vulkan {

namespace {

constexpr uint32_t kFnvOffsetBasis = 0x811C9DC5;
constexpr uint32_t kFnvPrime = 16777619;

const ContentProbeRegion* GetContentProbeRegion(uint32_t probe_id) {
  if (probe_id < 1 || probe_id > kContentProbeCount) {
    return nullptr;
  }
  return &kContentProbeRegions[probe_id - 1];
}

// No byte of the block at (x, y) lies below this offset, and it never decreases as x grows along
// a row or y grows down a column: blocks of 32 x 32 form macro tiles of 2^(b + 10) bytes laid out
// row by row, and below 32 bits per block two or four neighbouring macro tiles share 4 KiB. In
// 64 bits, so that it goes on growing where the 32-bit tiled offset wraps.
uint64_t TiledOffsetLowerBound(uint64_t x, uint64_t y, uint32_t pitch, uint32_t b) {
  const uint64_t macro_index = (y >> 5) * ((uint64_t{pitch} + 31) >> 5) + (x >> 5);
  return (macro_index << (b + 10)) & ~uint64_t{0xFFF};
}

}  // namespace

uint32_t FindContentProbe(uint32_t start, uint32_t end) {
  if (start >= end) {
    return 0;
  }
  for (const ContentProbeRegion& region : kContentProbeRegions) {
    if (start >= region.start && end <= region.end) {
      return region.id;
    }
  }
  return 0;
}

uint32_t GetContentProbeBase(uint32_t probe_id) {
  const ContentProbeRegion* region = GetContentProbeRegion(probe_id);
  return region ? region->start : 0;
}

bool IsContentProbeSize(uint32_t width, uint32_t height, uint32_t probe_id) {
  const ContentProbeRegion* region = GetContentProbeRegion(probe_id);
  return region && width == region->width && height == region->height;
}

bool ContentProbeClockFits(uint32_t width, uint32_t height) {
  return width > 1125 && height > 650;
}

void ResetContentProbeRecord(ContentProbeRecord& record) {
  record = ContentProbeRecord();
}

uint32_t SampleSurfaceLumaAndHash(uint32_t bytes_per_pixel_log2, std::span<const uint8_t> surface,
                                  uint32_t x0, uint32_t y0, uint32_t width, uint32_t height,
                                  uint32_t pitch, uint32_t step, uint32_t& average_out,
                                  uint32_t& hash_out) {
  average_out = 0;
  hash_out = 0;
  const uint32_t b = bytes_per_pixel_log2;
  if (!step || surface.empty() || !width || !height || !pitch || b == 1 || b > 3) {
    return 0;
  }
  const uint64_t length = surface.size();
  const uint32_t pixel_size = uint32_t{1} << b;
  // The tiled offset takes signed 32-bit coordinates.
  constexpr uint64_t kCoordinateLimit = uint64_t{std::numeric_limits<int32_t>::max()} + 1;
  const uint64_t x_end = std::min(uint64_t{x0} + width, kCoordinateLimit);
  const uint64_t y_end = std::min(uint64_t{y0} + height, kCoordinateLimit);
  uint64_t luma_sum = 0;
  uint64_t sample_count = 0;
  uint32_t hash = kFnvOffsetBasis;
  for (uint64_t y = y0; y < y_end; y += step) {
    if (TiledOffsetLowerBound(x0, y, pitch, b) >= length) {
      break;
    }
    for (uint64_t x = x0; x < x_end; x += step) {
      if (TiledOffsetLowerBound(x, y, pitch, b) >= length) {
        break;
      }
      const uint64_t offset = texture_layout::GetTiledOffset2D(int32_t(x), int32_t(y), pitch, b);
      if (offset + pixel_size > length) {
        continue;
      }
      const uint8_t* p = surface.data() + offset;
      uint32_t hashed_bytes;
      switch (b) {
        case 0:
          luma_sum += p[0];
          hashed_bytes = 1;
          break;
        case 2:
          luma_sum +=
              (uint32_t{299} * p[0] + uint32_t{587} * p[1] + uint32_t{114} * p[2]) * 256 / 1000;
          hashed_bytes = 3;
          break;
        default:
          // The high bytes of the four 16-bit channels.
          luma_sum += ((uint32_t{p[1]} + p[3] + p[5] + p[7]) / 4) * 256;
          hashed_bytes = 8;
          break;
      }
      for (uint32_t i = 0; i < hashed_bytes; ++i) {
        hash = (hash ^ p[i]) * kFnvPrime;
      }
      ++sample_count;
    }
  }
  if (!sample_count) {
    return 0;
  }
  average_out = uint32_t(luma_sum / sample_count);
  hash_out = hash;
  return average_out;
}

}  // namespace qov::graphics::vulkan
