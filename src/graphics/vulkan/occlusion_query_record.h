#pragma once

// The guest's occlusion sample-count record and the arithmetic between a host query's result and
// the count the guest reads.
//
// The guest points RB_SAMPLE_COUNT_ADDR at a 32-byte record of eight 32-bit words. It asks for
// the count by storing the big-endian end marker 0xFFFFFEED into both words 4 and 5, or both
// words 2 and 3; the answer is the count in words 0 and 4 and zero in the other six, each word
// in little-endian byte order.

#include <cstdint>
#include <cstring>

namespace qov::graphics::vulkan::occlusion {

inline constexpr uint32_t kRecordSize = 32;
// The host query pool's size; the read-back buffer holds one 64-bit result per query.
inline constexpr uint32_t kQueryCount = 8192;
inline constexpr uint32_t kReadbackBufferSize = kQueryCount * sizeof(uint64_t);

// Whether the 32 bytes at `record` carry the end marker in words 4 and 5 or in words 2 and 3.
inline bool HasEndMarker(const uint8_t* record) {
  static constexpr uint8_t kMarker[4] = {0xFF, 0xFF, 0xFE, 0xED};
  auto marked = [&](uint32_t word) { return std::memcmp(record + word * 4, kMarker, 4) == 0; };
  return (marked(4) && marked(5)) || (marked(2) && marked(3));
}

// Zeroes the record and stores `count` into words 0 and 4, little-endian.
inline void WriteCount(uint8_t* record, uint32_t count) {
  std::memset(record, 0, kRecordSize);
  for (uint32_t byte = 0; byte < 4; ++byte) {
    record[byte] = uint8_t(count >> (byte * 8));
    record[16 + byte] = uint8_t(count >> (byte * 8));
  }
}

// A host count at the draw resolution scale brought back to guest samples: divided by the
// scale's area, rounded to nearest with halves up. Counts at any scale of 1 or an area of 0 are
// left as they are. Never overflows, whatever the count.
constexpr uint64_t ScaleSampleCount(uint64_t count, uint32_t scale_x, uint32_t scale_y) {
  const uint64_t area = uint64_t{scale_x} * scale_y;
  if (count == 0 || area <= 1) {
    return count;
  }
  // (count + area / 2) / area, without the sum.
  return count / area + (count % area + area / 2) / area;
}

// The guest's words hold 32 bits: larger counts saturate.
constexpr uint32_t ClampSampleCount(uint64_t count) {
  return count > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(count);
}

// The index a new query takes from the counter (which then becomes that index + 1): the
// counter's value while it is inside the pool, else 0 again.
constexpr uint32_t TakeQueryIndex(uint32_t counter) {
  return counter < kQueryCount ? counter : 0;
}

}  // namespace qov::graphics::vulkan::occlusion
