// The plan of a read-back of GPU-written memory: segments over the scaled resolve and unscaled
// written ranges with their row and word alignment, packed offsets and descriptor ranges, every
// bound with its message, and the clipping of guest-given ranges at the end of physical memory
// and of 32 bits.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "graphics/vulkan/gpu_written_readback.h"

namespace qov::graphics::vulkan {
namespace {

using Range = SharedMemory::Range;
using Scaled = TextureCache::ScaledResolveRange;
using Segment = GpuWrittenReadbackSegment;

// Checks a planner that turns dirty guest runs and two range lists, scaled and unscaled, into
// packed copy segments, plus the helpers that clip runs to a guest range and test them for overlap
// with scaled data. The planner is driven with small mapper callbacks in place of a real texture
// cache, so the scaled addresses, the failures and the descriptor offsets are chosen by the test.
// Expected segments are built by two helpers and compared whole, which pins order, alignment and
// offsets together. The first limit is the largest storage range in bytes, the second the
// descriptor offset alignment.
constexpr GpuWrittenReadbackLimits kLimits = {uint64_t{1} << 27, 256};

// A 2 x 2 scaled resolve buffer: each guest byte has four, at four times its address.
bool MapTimesFour(uint32_t start, uint32_t length, uint32_t, uint64_t& scaled_start,
                  uint64_t& scaled_length) {
  scaled_start = uint64_t{start} * 4;
  scaled_length = uint64_t{length} * 4;
  return true;
}

// Expected segment for plain bytes. The fields after the offset, which describe the scaled source,
// are left at their defaults.
Segment Unscaled(uint32_t start, uint32_t length, uint32_t aligned_start, uint32_t aligned_length,
                 uint32_t offset) {
  return {start, length, aligned_start, aligned_length, offset};
}

// Expected segment for scaled data under MapTimesFour. A row is 1024 pixels, so the row count is
// the aligned length shifted right by bpp_log2 + 10: 0x2000 bytes at 4 bytes per pixel give 2
// rows. The mask of 255 has to agree with the 256-byte alignment in kLimits.
Segment ScaledAt(uint32_t start, uint32_t length, uint32_t aligned_start, uint32_t aligned_length,
                 uint32_t offset, int32_t bpp_log2) {
  const uint64_t scaled_start = uint64_t{aligned_start} * 4;
  const uint64_t descriptor_start = scaled_start & ~uint64_t{255};
  return {start,
          length,
          aligned_start,
          aligned_length,
          offset,
          bpp_log2,
          aligned_length >> (bpp_log2 + 10),
          uint32_t(scaled_start - descriptor_start),
          descriptor_start,
          scaled_start - descriptor_start + uint64_t{aligned_length} * 4};
}

TEST(GpuWrittenReadbackTest, SegmentsOverBothListsInOrder) {
  struct Case {
    const char* name;
    std::vector<Range> runs;
    std::vector<Scaled> scaled;
    std::vector<Range> unscaled;
    std::vector<Segment> segments;
    uint32_t largest_scaled;
  };
  // Scaled ranges widen to rows of 1024 << bpp_log2 bytes: 0x100800 to 0x101800 at 4 bytes per
  // pixel becomes 0x100000 to 0x102000. Widening comes after clipping to the run, so a segment can
  // reach past its run, as the 8-byte pixel case does. Offsets continue from the previous aligned
  // length: 0, then 0x400, then 0x500.
  const Case cases[] = {
      {"a scaled range inside a run, widened to whole 1024-pixel rows",
       {{0x100000, 0x10000}},
       {{0x100800, 0x1000, 2}},
       {},
       {ScaledAt(0x100800, 0x1000, 0x100000, 0x2000, 0, 2)},
       0x2000},
      {"unscaled bytes widened to whole words",
       {{0x1000, 0x1000}},
       {},
       {{0x1001, 6}},
       {Unscaled(0x1001, 6, 0x1000, 8, 0)},
       0},
      {"equal starts: the scaled range first; parts in neither list are left out",
       {{0x200000, 0x20000}},
       {{0x208000, 0x400, 0}},
       {{0x208000, 0x100}, {0x210000, 0x10}},
       {ScaledAt(0x208000, 0x400, 0x208000, 0x400, 0, 0),
        Unscaled(0x208000, 0x100, 0x208000, 0x100, 0x400),
        Unscaled(0x210000, 0x10, 0x210000, 0x10, 0x500)},
       0x400},
      {"a range reaching over two runs serves both, clipped to each",
       {{0x300000, 0x1000}, {0x302000, 0x1000}},
       {{0x300000, 0x3000, 3}},
       {},
       {ScaledAt(0x300000, 0x1000, 0x300000, 0x2000, 0, 3),
        ScaledAt(0x302000, 0x1000, 0x302000, 0x2000, 0x2000, 3)},
       0x2000},
      {"ranges ending where the run starts, or starting where it ends, are not read",
       {{0x400000, 0x1000}},
       {{0x3FF000, 0x1000, 2}, {0x401000, 0x1000, 2}},
       {{0x3FFF00, 0x100}},
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GpuWrittenReadbackPlan plan;
    ASSERT_TRUE(
        PlanScaledGpuWrittenReadback(c.runs, c.scaled, c.unscaled, kLimits, MapTimesFour, plan));
    EXPECT_EQ(plan.segments, c.segments);
    // The total is the sum of the aligned lengths, not the requested ones; in the two-run case it
    // is 0x4000 although only 0x2000 bytes are dirty.
    uint64_t total = 0;
    for (const Segment& s : c.segments) {
      total += s.aligned_length;
    }
    EXPECT_EQ(plan.total, total);
    EXPECT_EQ(plan.largest_scaled_length, c.largest_scaled);
    EXPECT_TRUE(plan.error.empty());
  }
}

TEST(GpuWrittenReadbackTest, EveryBoundFailsWithItsMessage) {
  const auto map_fails = [](uint32_t, uint32_t, uint32_t, uint64_t&, uint64_t&) { return false; };
  // Reports success with a zero length, which the planner must treat like a failed mapping.
  const auto map_empty = [](uint32_t, uint32_t, uint32_t, uint64_t& s, uint64_t& l) {
    s = 0;
    l = 0;
    return true;
  };
  // A source 0xFF00 bytes past a 64 KiB descriptor alignment, in a 64 KiB storage range.
  const auto map_misaligned = [](uint32_t, uint32_t length, uint32_t, uint64_t& s, uint64_t& l) {
    // With 64 KiB alignment the descriptor starts at 0x10000 and the source lies 0xFF00 into it,
    // so 0x1000 bytes need a descriptor of 0x10F00 bytes.
    s = 0x1FF00;
    l = length;
    return true;
  };
  const auto map_far = [](uint32_t, uint32_t length, uint32_t, uint64_t& s, uint64_t& l) {
    // Under an alignment of 1 << 34 the descriptor start rounds down to 0, leaving an offset of
    // 0x100000100, too large for a 32-bit field.
    s = (uint64_t{1} << 32) + 0x100;
    l = length;
    return true;
  };
  struct Case {
    const char* name;
    std::vector<Range> runs;
    std::vector<Scaled> scaled;
    std::vector<Range> unscaled;
    GpuWrittenReadbackLimits limits;
    ScaledResolveRangeMapper map;
    std::string error;
  };
  // Each case is meant to trip a single bound, so the other inputs stay within range. The 32-bit
  // offset case raises the storage range to 1 << 40 so that the size check cannot be what rejects
  // it. Physical memory ends at 0x20000000: the run from 0x1FFFF000 crosses it by 0x1000 bytes,
  // the unscaled range from 0x1FFFFFFE by two.
  const Case cases[] = {
      {"128-bit pixels",
       {{0x1000, 0x1000}},
       {{0x1000, 0x1000, 4}},
       {},
       kLimits,
       MapTimesFour,
       "ReadbackGpuWrittenRange: unsupported scaled resolve pixel size 4"},
      {"a run past guest physical memory",
       {{0x1FFFF000, 0x2000}},
       {{0x1FFFF000, 0x2000, 2}},
       {},
       kLimits,
       MapTimesFour,
       "ReadbackGpuWrittenRange: scaled resolve tile range is out of bounds"},
      {"rows above the storage buffer range",
       {{0x1000, 0x4000}},
       {{0x1000, 0x4000, 2}},
       {},
       {0x1000, 256},
       MapTimesFour,
       "ReadbackGpuWrittenRange: downscale output exceeds the Vulkan storage range"},
      {"a failed mapping",
       {{0x100000, 0x1000}},
       {{0x100000, 0x1000, 2}},
       {},
       kLimits,
       map_fails,
       "ReadbackGpuWrittenRange: failed to map scaled resolve tiles at 00100000+4096"},
      {"an empty mapping",
       {{0x100000, 0x1000}},
       {{0x100400, 0x400, 0}},
       {},
       kLimits,
       map_empty,
       "ReadbackGpuWrittenRange: failed to map scaled resolve tiles at 00100400+1024"},
      {"a source offset that leaves the storage range",
       {{0x100000, 0x1000}},
       {{0x100000, 0x1000, 2}},
       {},
       {0x10000, 0x10000},
       map_misaligned,
       "ReadbackGpuWrittenRange: scaled resolve descriptor range is unsupported"},
      {"a source offset past 32 bits",
       {{0x100000, 0x1000}},
       {{0x100000, 0x1000, 2}},
       {},
       {uint64_t{1} << 40, uint64_t{1} << 34},
       map_far,
       "ReadbackGpuWrittenRange: scaled resolve descriptor range is unsupported"},
      {"unscaled bytes past guest physical memory fail without a message",
       {{0x1FFFF000, 0x2000}},
       {},
       {{0x1FFFFFFE, 4}},
       kLimits,
       MapTimesFour,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GpuWrittenReadbackPlan plan;
    EXPECT_FALSE(PlanScaledGpuWrittenReadback(c.runs, c.scaled, c.unscaled, c.limits, c.map, plan));
    EXPECT_EQ(plan.error, c.error);
  }

  // The same source offset inside a large enough range is bound from the aligned start.
  GpuWrittenReadbackPlan plan;
  // Doubling the storage range to 0x20000 is the only change from the failing case, and 0x10F00
  // now fits.
  ASSERT_TRUE(PlanScaledGpuWrittenReadback({{0x100000, 0x1000}}, {{0x100000, 0x1000, 2}}, {},
                                           {0x20000, 0x10000}, map_misaligned, plan));
  ASSERT_EQ(plan.segments.size(), 1u);
  EXPECT_EQ(plan.segments[0].descriptor_start, 0x10000u);
  EXPECT_EQ(plan.segments[0].source_offset, 0xFF00u);
  EXPECT_EQ(plan.segments[0].descriptor_size, 0xFF00u + 0x1000);
}

TEST(GpuWrittenReadbackTest, GuestRangesClipAtPhysicalMemoryAnd32Bits) {
  // The last run crosses the end of physical memory by 0x1000 bytes, so a bound at that end must
  // cut it in half.
  const std::vector<Range> runs = {{0x0, 0x1000}, {0x10000, 0x3000}, {0x1FFFF000, 0x2000}};
  struct Case {
    uint64_t start, end;
    std::vector<Range> clipped;
  };
  // Ranges are half open: 0x1000 to 0x10000 touches two runs and takes nothing from either. In 32
  // bits, 0x10000 + 0xFFFFFFFF would wrap to 0xFFFF, before its own start, and lose the runs.
  const Case cases[] = {
      {0, kGpuWrittenReadbackPhysicalEnd, {{0x0, 0x1000}, {0x10000, 0x3000}, {0x1FFFF000, 0x1000}}},
      {0x10800, 0x11800, {{0x10800, 0x1000}}},
      {0x1000, 0x10000, {}},
      // A guest range of 0xFFFFFFFF bytes from 0x10000: its end computed in 64 bits, then held at
      // the end of physical memory.
      {0x10000,
       std::min(uint64_t{0x10000} + 0xFFFFFFFF, kGpuWrittenReadbackPhysicalEnd),
       {{0x10000, 0x3000}, {0x1FFFF000, 0x1000}}},
      {0xFFFFFFFF, uint64_t{0xFFFFFFFF} + 0xFFFFFFFF, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(ClipGpuWrittenRuns(runs, c.start, c.end), c.clipped);
  }

  struct Overlap {
    std::vector<Scaled> scaled;
    bool overlaps;
  };
  // Touching is not overlapping. The middle run ends at 0x13000, so one byte at 0x12FFF counts and
  // a range from 0x13000 does not; 0x1FFFE000 + 0x1001 reaches one byte into the last run. A
  // zero-length range overlaps nothing, even at a run's start.
  const Overlap overlaps[] = {
      {{}, false},
      {{{0x1000, 0xF000, 2}}, false},
      {{{0x12FFF, 1, 0}}, true},
      {{{0x13000, 0x1000, 2}, {0x1FFFE000, 0x1000, 2}}, false},
      {{{0x13000, 0x1000, 2}, {0x1FFFE000, 0x1001, 2}}, true},
      {{{0x10000, 0, 2}}, false},
  };
  for (const Overlap& o : overlaps) {
    EXPECT_EQ(GpuWrittenRunsOverlapScaledResolve(runs, o.scaled), o.overlaps);
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan
