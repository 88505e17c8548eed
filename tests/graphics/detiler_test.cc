/*
 * Compares Detile2D with a slow reference that swaps the whole source first and then copies one
 * block at a time. A parameterized case pairs a block size with a byte order and runs every region
 * in the table: it sizes the source to the exact extent, fills it with random bytes and builds the
 * expected destination. SourceOffset serves both the extent and the reference, so they agree on
 * where a block lies. A separate test spoils a valid request in one way per case and expects a
 * refusal that leaves the destination as it was.
 */
#include "graphics/detiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "graphics/texture_layout.h"

namespace qov::graphics {
namespace {

using xenos::Endian;

// Exact only for powers of two: the tested sizes 1 to 16 give 0 to 4.
uint32_t Log2(uint32_t block_bytes) {
  return std::countr_zero(block_bytes);
}

uint32_t SwapUnit(Endian endian) {
  return endian == Endian::kNone ? 1 : endian == Endian::k8in16 ? 2 : 4;
}

// The guest's view of its memory: the whole buffer swapped unit by unit.
std::vector<uint8_t> SwapWhole(const std::vector<uint8_t>& memory, Endian endian) {
  std::vector<uint8_t> out = memory;
  // A tail shorter than 4 bytes stays unswapped, so the caller pads the buffer first.
  for (size_t i = 0; i + 4 <= out.size(); i += 4) {
    uint8_t* p = out.data() + i;
    // Bytes 0 1 2 3 become 1 0 3 2 for 8in16, 3 2 1 0 for 8in32 and 2 3 0 1 for 16in32.
    switch (endian) {
      case Endian::kNone:
        break;
      case Endian::k8in16:
        std::swap(p[0], p[1]);
        std::swap(p[2], p[3]);
        break;
      case Endian::k8in32:
        std::reverse(p, p + 4);
        break;
      case Endian::k16in32:
        std::swap(p[0], p[2]);
        std::swap(p[1], p[3]);
        break;
    }
  }
  return out;
}

// The pitch counts blocks when tiled and bytes when linear. Widening to 64 bits first keeps the
// linear products from wrapping.
uint64_t SourceOffset(const Detile2DInfo& info, uint32_t x, uint32_t y) {
  return info.tiled ? texture_layout::GetTiledOffset2D(x, y, info.pitch, Log2(info.bytes_per_block))
                    : uint64_t{y} * info.pitch + uint64_t{x} * info.bytes_per_block;
}

// The bytes the region needs: the end of its farthest block, widened to the swap unit.
size_t ExactSourceSize(const Detile2DInfo& info) {
  uint64_t end = 0;
  for (uint32_t y = info.y; y < info.y + info.height; ++y) {
    for (uint32_t x = info.x; x < info.x + info.width; ++x) {
      // Every block is visited because in tiled order the bottom right one need not lie farthest.
      end = std::max(end, SourceOffset(info, x, y) + info.bytes_per_block);
    }
  }
  const uint32_t unit = SwapUnit(info.endian);
  // With 2-byte blocks, the last linear region has a pitch of 45 bytes and ends at 7 * 45 + 46 + 2
  // = 363, which swap units of 2 and 4 both round up to 364.
  return (end + unit - 1) / unit * unit;
}

// Block by block from the swapped memory: the naive loop the detiler must match.
std::vector<uint8_t> ReferenceDetile(const Detile2DInfo& info, const std::vector<uint8_t>& memory,
                                     size_t dest_size, uint8_t fill) {
  // Padded to whole 32-bit units, so the reference swap covers every byte of the source.
  std::vector<uint8_t> padded = memory;
  padded.resize((memory.size() + 3) / 4 * 4);
  const std::vector<uint8_t> swapped = SwapWhole(padded, info.endian);
  const size_t pitch =
      info.dest_row_pitch ? info.dest_row_pitch : size_t{info.width} * info.bytes_per_block;
  // The fill survives between padded rows, so the comparison also catches writes into the padding.
  std::vector<uint8_t> dest(dest_size, fill);
  for (uint32_t y = 0; y < info.height; ++y) {
    for (uint32_t x = 0; x < info.width; ++x) {
      std::memcpy(dest.data() + y * pitch + x * info.bytes_per_block,
                  swapped.data() + SourceOffset(info, info.x + x, info.y + y),
                  info.bytes_per_block);
    }
  }
  return dest;
}

struct Region {
  const char* name;
  bool tiled;
  uint32_t pitch;  // Blocks when tiled, else bytes; 0: the width's bytes rounded to 256.
  uint32_t x, y, width, height;
  uint32_t dest_padding;  // Bytes beyond each destination row.
};

const Region kRegions[] = {
    {"whole macro tiles", true, 64, 0, 0, 64, 64, 0},
    {"pitch not a multiple of 32, inner region", true, 40, 3, 5, 37, 27, 0},
    {"wide pitch, rows past a macro-tile row", true, 100, 0, 0, 100, 33, 0},
    {"single block at an odd place", true, 72, 45, 37, 1, 1, 0},
    {"padded destination rows", true, 48, 9, 2, 30, 40, 13},
    {"linear, 256-byte rows", false, 0, 0, 0, 50, 9, 0},
    {"linear, odd pitch and offset", false, 0, 3, 1, 21, 7, 5},
};

class DetilerTest : public ::testing::TestWithParam<std::tuple<uint32_t, Endian>> {};

// The detiler matches the naive loop for every region, reading no byte past the exact extent
// (the source vector has exactly that size, so AddressSanitizer sees any over-read), and refuses a
// source one byte shorter without writing anything.
TEST_P(DetilerTest, MatchesTheBlockByBlockReference) {
  const auto [block_bytes, endian] = GetParam();
  std::mt19937 random(block_bytes * 131 + static_cast<uint32_t>(endian));
  for (const Region& region : kRegions) {
    SCOPED_TRACE(region.name);
    Detile2DInfo info;
    info.bytes_per_block = block_bytes;
    info.tiled = region.tiled;
    info.pitch = region.pitch;
    // Linear pitches are in bytes and so depend on the block size: 50 blocks of 8 bytes take 400,
    // rounded up to 512.
    if (!region.tiled) {
      // An odd pitch for the second linear case: rows that start off the swap units.
      info.pitch = region.dest_padding ? region.width * block_bytes + 3
                                       : (region.width * block_bytes + 255) / 256 * 256;
    }
    info.endian = endian;
    info.x = region.x;
    info.y = region.y;
    info.width = region.width;
    info.height = region.height;
    info.dest_row_pitch =
        region.dest_padding ? size_t{region.width} * block_bytes + region.dest_padding : 0;

    std::vector<uint8_t> source(ExactSourceSize(info));
    for (uint8_t& b : source)
      b = static_cast<uint8_t>(random());
    if (region.tiled) {
      // The layout's own upper bound must cover the extent found block by block, or a buffer sized
      // by it would come up short.
      ASSERT_LE(source.size(), texture_layout::GetTiledAddressUpperBound2D(
                                   region.x + region.width, region.y + region.height, info.pitch,
                                   Log2(block_bytes)));
    }
    const size_t pitch = info.dest_row_pitch ? info.dest_row_pitch : region.width * block_bytes;
    // The last row carries no padding: 30 by 40 blocks of 4 bytes with 13 extra give 39 * 133 +
    // 120 = 5307 bytes.
    const size_t dest_size = (region.height - 1) * pitch + region.width * block_bytes;
    const std::vector<uint8_t> expected = ReferenceDetile(info, source, dest_size, 0xCD);

    std::vector<uint8_t> dest(dest_size, 0xCD);
    ASSERT_TRUE(Detile2D(info, source, dest));
    EXPECT_EQ(dest, expected);

    source.pop_back();
    std::vector<uint8_t> untouched(dest_size, 0xCD);
    EXPECT_FALSE(Detile2D(info, source, untouched));
    EXPECT_EQ(untouched, std::vector<uint8_t>(dest_size, 0xCD));
  }
}

std::string CaseName(const ::testing::TestParamInfo<DetilerTest::ParamType>& info) {
  // Indexed by the enum value, so the names must stay in enumerator order. Slot 2 with 4-byte
  // blocks gives 4Bytes8in32.
  static const char* const kEndians[] = {"None", "8in16", "8in32", "16in32"};
  return std::to_string(std::get<0>(info.param)) + "Bytes" +
         kEndians[static_cast<uint32_t>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(BlockSizesAndSwaps, DetilerTest,
                         ::testing::Combine(::testing::Values(1u, 2u, 4u, 8u, 16u),
                                            ::testing::Values(Endian::kNone, Endian::k8in16,
                                                              Endian::k8in32, Endian::k16in32)),
                         CaseName);

TEST(DetilerRefusalTest, BadRequestsCopyNothing) {
  std::vector<uint8_t> source(1 << 16, 0x11);
  std::vector<uint8_t> dest(64 * 64 * 4, 0xCD);
  Detile2DInfo good;
  good.bytes_per_block = 4;
  good.pitch = 64;
  good.width = 64;
  good.height = 64;
  // The unchanged request has to pass, or the refusals below would prove nothing about the change
  // each one makes.
  ASSERT_TRUE(Detile2D(good, source, dest));

  struct Case {
    const char* name;
    void (*change)(Detile2DInfo&);
    size_t dest_size;
  };
  // A packed row is 64 * 4 = 256 bytes, so a row pitch of 255 makes neighbouring rows share one
  // byte.
  const Case cases[] = {
      {"block size 3", [](Detile2DInfo& i) { i.bytes_per_block = 3; }, dest.size()},
      {"block size 0", [](Detile2DInfo& i) { i.bytes_per_block = 0; }, dest.size()},
      {"block size 32", [](Detile2DInfo& i) { i.bytes_per_block = 32; }, dest.size()},
      {"destination one byte short", [](Detile2DInfo&) {}, dest.size() - 1},
      {"destination rows overlap", [](Detile2DInfo& i) { i.dest_row_pitch = 255; }, dest.size()},
      {"region beyond signed coordinates",
       [](Detile2DInfo& i) {
         // The right edge, 0x7FFFFFF0 + 0x20 = 0x80000010, no longer fits a signed 32-bit value.
         i.x = 0x7FFFFFF0;
         i.width = 0x20;
         i.height = 1;
       },
       dest.size()},
      {"region at the far end of the coordinates",
       [](Detile2DInfo& i) {
         i.y = 0x7FFFFFFF;
         i.height = 1;
       },
       dest.size()},
      {"linear rows beyond the source",
       [](Detile2DInfo& i) {
         i.tiled = false;
         // Row 63 starts at 63 * 0xFFFFFFFF; worked out in 32 bits, its end 256 bytes later would
         // wrap to 193 and seem to fit the 65536-byte source.
         i.pitch = 0xFFFFFFFF;
       },
       dest.size()},
  };
  for (const Case& c : cases) {
    Detile2DInfo info = good;
    c.change(info);
    std::vector<uint8_t> out(c.dest_size, 0xCD);
    EXPECT_FALSE(Detile2D(info, source, out)) << c.name;
    EXPECT_EQ(out, std::vector<uint8_t>(c.dest_size, 0xCD)) << c.name;
  }

  // No rows need no bytes, so empty buffers are accepted and the call counts as a success.
  Detile2DInfo empty = good;
  empty.height = 0;
  EXPECT_TRUE(Detile2D(empty, {}, {}));
}

}  // namespace
}  // namespace qov::graphics
