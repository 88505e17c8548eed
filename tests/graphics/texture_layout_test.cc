/*
 * Checks the guest texture layout code from the address of a single block up to the layout of a
 * whole texture. The tiling tests compare a few worked offsets, then sweep whole surfaces for
 * alignment, range and overlap. The fetch tests pack fields into the words of a fetch constant
 * through Encode and compare what the decoders read back. The packed-mip, layout and format tests
 * are tables of inputs and expected results, walked by one loop each. The tests share no state, so
 * they can run in any order.
 */
#include "graphics/texture_layout.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "graphics/texture_format.h"

namespace qov::graphics::texture_layout {
namespace {

using xenos::TextureDimension;
using xenos::TextureFetch;
using xenos::TextureFormat;

// The last argument is the log2 of the bytes per block: 2 means 4 bytes, so a full 64x64 surface
// ends at 64 * 64 * 4 = 16384 and four such slices at 65536. A zero extent in one direction gives
// a bound of 0, not the size of one tile.
TEST(TiledAddressTest, WorkedValues) {
  EXPECT_EQ(GetTiledOffset2D(5, 3, 64, 2), 308u);
  EXPECT_EQ(GetTiledAddressUpperBound2D(64, 64, 64, 2), 16384u);
  EXPECT_EQ(GetTiledOffset3D(5, 3, 1, 64, 64, 2), 1332u);
  EXPECT_EQ(GetTiledAddressUpperBound3D(64, 64, 4, 64, 64, 2), 65536u);
  EXPECT_EQ(GetTiledAddressUpperBound2D(0, 64, 64, 2), 0u);
  EXPECT_EQ(GetTiledAddressUpperBound3D(64, 64, 0, 64, 64, 2), 0u);
}

// Every block of a tiled surface gets its own block-aligned place below the upper bound, for
// every block size and for pitches that are not whole macro tiles.
TEST(TiledAddressTest, BlocksMapToDistinctPlacesBelowTheBound2D) {
  for (uint32_t b = 0; b <= 4; ++b) {
    // 32 and 64 are whole macro tiles wide; 40 and 100 leave a partly used tile at the end of each
    // row, which the bound must still cover.
    for (uint32_t pitch : {32u, 40u, 64u, 100u}) {
      // 70 rows are two full macro tile rows of 32 plus 6 rows of a third, so the bound is also
      // tried on a bottom row that is only partly filled.
      const uint32_t height = 70;
      const uint32_t bound = GetTiledAddressUpperBound2D(pitch, height, pitch, b);
      // A fresh set for each pitch and block size, since different surfaces reuse the same
      // offsets.
      std::set<uint32_t> seen;
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < pitch; ++x) {
          const uint32_t offset = GetTiledOffset2D(x, y, pitch, b);
          ASSERT_EQ(offset % (1u << b), 0u) << x << "," << y << " b=" << b;
          // Compares the end of the block, not its start: a block may finish exactly at the bound
          // but no byte may lie past it. ASSERT rather than EXPECT stops at the first bad block
          // instead of printing thousands.
          ASSERT_LE(offset + (1u << b), bound) << x << "," << y << " b=" << b << " p=" << pitch;
          // insert reports false in second when the offset is already there, which means two
          // coordinates share one place.
          ASSERT_TRUE(seen.insert(offset).second) << x << "," << y << " b=" << b;
        }
      }
    }
  }
}

// The volume form of the sweep above. Here the offset depends on the height as well as the pitch,
// so both go to the offset and to the bound, and one set spans all slices to catch a slice that
// overlaps another.
TEST(TiledAddressTest, BlocksMapToDistinctPlacesBelowTheBound3D) {
  for (uint32_t b = 0; b <= 4; ++b) {
    for (uint32_t pitch : {32u, 40u}) {
      // Neither 36 rows nor the 6 slices below fill their last tile: 36 is 32 + 4, and 6 is one
      // group of four slices plus two.
      const uint32_t height = 36;
      const uint32_t depth = 6;
      const uint32_t bound = GetTiledAddressUpperBound3D(pitch, height, depth, pitch, height, b);
      std::set<uint32_t> seen;
      for (uint32_t z = 0; z < depth; ++z) {
        for (uint32_t y = 0; y < height; ++y) {
          for (uint32_t x = 0; x < pitch; ++x) {
            const uint32_t offset = GetTiledOffset3D(x, y, z, pitch, height, b);
            ASSERT_EQ(offset % (1u << b), 0u);
            ASSERT_LE(offset + (1u << b), bound) << x << "," << y << "," << z << " b=" << b;
            ASSERT_TRUE(seen.insert(offset).second) << x << "," << y << "," << z << " b=" << b;
          }
        }
      }
    }
  }
}

// Coordinates are signed: a block 32 to the left of the row start is the last macro tile of the
// row above, as the guest GPU computes it (a logical shift would land gigabytes away).
TEST(TiledAddressTest, NegativeCoordinatesShiftWithSign) {
  const uint32_t pitch = 96;  // Three macro tiles a row.
  for (uint32_t b = 0; b <= 4; ++b) {
    for (int32_t k : {0, 5, 31}) {
      // Traced for k = 5: x is -27, which is macro tile column -1, and y = 39 is tile row 1, so
      // the tile index is 1 * 3 - 1 = 2. On the right, x = 69 is column 2 of row 0, again tile 2.
      // The position inside the tile is (5, 7) on both sides, so the offsets must match.
      EXPECT_EQ(GetTiledOffset2D(-32 + k, 32 + 7, pitch, b), GetTiledOffset2D(64 + k, 7, pitch, b))
          << "b=" << b << " k=" << k;
    }
  }
}

// The fetch constant fields the decoders read, encoded for the tests.
struct FetchFields {
  TextureDimension dimension = TextureDimension::k2D;
  // Sizes are held minus one, as in the fetch constant: 255 stands for 256 texels, and 0 is a size
  // of one, not an empty texture.
  uint32_t width_minus_1 = 0;
  uint32_t height_minus_1 = 0;
  // Slices of a 3D texture or layers of a stacked 2D one, also minus one. Encode drops it for 1D.
  uint32_t depth_minus_1 = 0;
  bool stacked = false;
  // Page 0 means there is no base level, and likewise for mip_page; the decoder adjusts the level
  // range to match.
  uint32_t base_page = 0;
  uint32_t mip_page = 0;
  uint32_t min_level = 0;
  uint32_t max_level = 0;
  // Words 0 and 3 are given whole, so the clamp and sign tests place their own bits.
  uint32_t word0 = 0;
  uint32_t word3 = 0;
};

// Packs the fields without masking them, so a value too wide for its field would spill into its
// neighbour; the cases must stay within the widths. The cases fill FetchFields by position, so its
// member order has to stay as it is.
TextureFetch Encode(const FetchFields& f) {
  TextureFetch fetch{};
  fetch.words[0] = f.word0;
  fetch.words[1] = (f.base_page << 12) | (f.stacked ? 1u << 10 : 0);
  // Word 2 is split differently for each dimension: one width for 1D, 13 + 13 + 6 bits for 2D and
  // cube, 11 + 11 + 10 bits for 3D. The same number therefore decodes to other sizes if the
  // dimension in word 5 does not agree.
  switch (f.dimension) {
    case TextureDimension::k1D:
      fetch.words[2] = f.width_minus_1;
      break;
    case TextureDimension::k2D:
    case TextureDimension::kCube:
      // The layer field is written whether or not stacked is set, which lets a case prove that the
      // decoder ignores it when the bit is clear.
      fetch.words[2] = f.width_minus_1 | (f.height_minus_1 << 13) | (f.depth_minus_1 << 26);
      break;
    case TextureDimension::k3D:
      fetch.words[2] = f.width_minus_1 | (f.height_minus_1 << 11) | (f.depth_minus_1 << 22);
      break;
  }
  fetch.words[3] = f.word3;
  fetch.words[4] = (f.min_level << 2) | (f.max_level << 6);
  fetch.words[5] = (static_cast<uint32_t>(f.dimension) << 9) | (f.mip_page << 12);
  return fetch;
}

TEST(FetchDecodingTest, Subresources) {
  // The fields to encode, then the eight values expected back. The expected levels are those after
  // clamping, not those encoded.
  struct Case {
    const char* name;
    FetchFields fields;
    uint32_t width_minus_1, height_minus_1, depth_minus_1;
    uint32_t base_page, mip_page, min_level, max_level;
  };
  // The highest level is limited by the largest side: 256 texels give log2(256) = 8 although 15
  // was asked for, and a 4x4x256 volume also gives 8. The 1D case is 2^24 wide and would allow 24,
  // so there the encoded 15 stands. With no mip page the range collapses to level 0, even if
  // levels 3 to 7 were encoded.
  const Case cases[] = {
      {"2D 256 with mips to 15",
       {TextureDimension::k2D, 255, 255, 0, false, 0x100, 0x200, 0, 15},
       255,
       255,
       0,
       0x100,
       0x200,
       0,
       8},
      {"no base page raises the lowest level",
       {TextureDimension::k2D, 255, 255, 0, false, 0, 0x200, 0, 15},
       255,
       255,
       0,
       0,
       0x200,
       1,
       8},
      {"lowest level above 0 drops the base",
       {TextureDimension::k2D, 255, 127, 0, false, 0x100, 0x200, 2, 5},
       255,
       127,
       0,
       0,
       0x200,
       2,
       5},
      {"no mip page: level 0 only",
       {TextureDimension::k2D, 255, 255, 0, false, 0x100, 0, 3, 7},
       255,
       255,
       0,
       0x100,
       0,
       0,
       0},
      {"highest below lowest is raised",
       {TextureDimension::k2D, 63, 63, 0, false, 0x100, 0x200, 4, 1},
       63,
       63,
       0,
       0,
       0x200,
       4,
       4},
      {"highest 0 drops the mip page",
       {TextureDimension::k2D, 63, 63, 0, false, 0x100, 0x200, 0, 0},
       63,
       63,
       0,
       0x100,
       0,
       0,
       0},
      {"stacked 2D layers",
       {TextureDimension::k2D, 31, 15, 6, true, 0x100, 0, 0, 0},
       31,
       15,
       6,
       0x100,
       0,
       0,
       0},
      {"layer field ignored without stacked",
       {TextureDimension::k2D, 31, 15, 6, false, 0x100, 0, 0, 0},
       31,
       15,
       0,
       0x100,
       0,
       0,
       0},
      {"cube depth 5",
       {TextureDimension::kCube, 127, 127, 0, false, 0x100, 0x300, 0, 15},
       127,
       127,
       5,
       0x100,
       0x300,
       0,
       7},
      {"3D depth counts for the levels",
       {TextureDimension::k3D, 3, 3, 255, false, 0x100, 0x300, 0, 15},
       3,
       3,
       255,
       0x100,
       0x300,
       0,
       8},
      {"1D 24-bit width",
       {TextureDimension::k1D, 0xFFFFFF, 0, 0, false, 0x100, 0x300, 0, 15},
       0xFFFFFF,
       0,
       0,
       0x100,
       0x300,
       0,
       15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t w, h, d, base, mip, min_level, max_level;
    const uint32_t result =
        GetSubresourcesFromFetch(Encode(c.fields), &w, &h, &d, &base, &mip, &min_level, &max_level);
    EXPECT_EQ(w, c.width_minus_1);
    EXPECT_EQ(h, c.height_minus_1);
    EXPECT_EQ(d, c.depth_minus_1);
    EXPECT_EQ(base, c.base_page);
    EXPECT_EQ(mip, c.mip_page);
    EXPECT_EQ(min_level, c.min_level);
    EXPECT_EQ(max_level, c.max_level);
    // The return value repeats the highest level, so a caller that needs nothing else can leave
    // out the pointers.
    EXPECT_EQ(result, c.max_level);
  }
  // Every output is optional.
  EXPECT_EQ(GetSubresourcesFromFetch(Encode(cases[0].fields)), 8u);
}

TEST(FetchDecodingTest, ClampModesByDimension) {
  // Three adjacent 3-bit fields for x, y and z, holding 1, 3 and 5. None of them is 2, the value
  // expected on axes the dimension does not use, so a field passed through by mistake shows up. A
  // cube gets 2 on all three axes whatever the word holds.
  const uint32_t word0 = (1u << 10) | (3u << 13) | (5u << 16);
  struct Case {
    TextureDimension dimension;
    uint32_t x, y, z;
  };
  for (const Case& c :
       {Case{TextureDimension::k1D, 1, 2, 2}, Case{TextureDimension::k2D, 1, 3, 2},
        Case{TextureDimension::k3D, 1, 3, 5}, Case{TextureDimension::kCube, 2, 2, 2}}) {
    FetchFields f;
    f.dimension = c.dimension;
    f.word0 = word0;
    uint32_t x, y, z;
    GetFetchClampModes(Encode(f), &x, &y, &z);
    EXPECT_EQ(x, c.x) << static_cast<int>(c.dimension);
    EXPECT_EQ(y, c.y) << static_cast<int>(c.dimension);
    EXPECT_EQ(z, c.z) << static_cast<int>(c.dimension);
  }
}

TEST(FetchDecodingTest, SwizzledSigns) {
  // Source signs X, Y, Z, W in word 0; swizzle selectors (4-7: constants) in word 3.
  auto signs = [](uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
    // Two bits per sign, starting at bit 2.
    return (x << 2) | (y << 4) | (z << 6) | (w << 8);
  };
  auto swizzle = [](uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
    // Three bits per selector, starting at bit 1: 0 to 3 pick a source component.
    return (x << 1) | (y << 4) | (z << 7) | (w << 10);
  };
  struct Case {
    const char* name;
    uint32_t word0, word3;
    // Two bits per result component, the first in the lowest bits. For the reordered case the
    // selectors 3, 2, 1, 0 pick the signs 1, 3, 0, 1, and 1 + (3 << 2) + (0 << 4) + (1 << 6) =
    // 0x4D.
    uint8_t expected;
  };
  // A constant is signed only if every source component that is selected has sign 1; unselected
  // ones do not count, as signs(1, 1, 0, 0) with two constants shows. When all four selectors are
  // constants, all four signs of word 0 decide instead. 0xFFFFFC03 sets each bit outside the sign
  // fields, bits 2 to 9, and must change nothing.
  const Case cases[] = {
      {"identity", signs(1, 0, 3, 1), swizzle(0, 1, 2, 3), 0x71},
      {"sources reordered", signs(1, 0, 3, 1), swizzle(3, 2, 1, 0), 0x4D},
      {"constants follow all-signed sources", signs(1, 1, 0, 0), swizzle(1, 0, 4, 5), 0x55},
      {"constants unsigned beside an unsigned source", signs(1, 0, 1, 1), swizzle(0, 1, 6, 7),
       0x01},
      {"constants unsigned beside a code-2 source", signs(2, 1, 1, 1), swizzle(0, 5, 5, 5), 0x02},
      {"four constants, all signed", signs(1, 1, 1, 1), swizzle(4, 5, 6, 7), 0x55},
      {"four constants, other word-0 bits", signs(1, 1, 1, 1) | 0xFFFFFC03u, swizzle(4, 4, 4, 4),
       0x55},
      {"four constants, one unsigned", signs(1, 1, 0, 1), swizzle(4, 5, 6, 7), 0x00},
  };
  for (const Case& c : cases) {
    FetchFields f;
    f.word0 = c.word0;
    f.word3 = c.word3;
    EXPECT_EQ(GetSwizzledSigns(Encode(f)), c.expected) << c.name;
  }
}

TEST(PackedMipOffsetTest, Cases) {
  struct Case {
    const char* name;
    uint32_t width, height, depth;
    TextureFormat format;
    uint32_t level;
    // The expected return value: whether the level lies in the packed tail.
    bool packed;
    // Offsets in blocks, not texels; z counts slices.
    uint32_t x, y, z;
  };
  // Packing starts once the shorter side is down to 16 texels: 256x64 is 128x32 at level 1 and not
  // packed, but 64x16 at level 2. For a 64x64 texture, level 2 sits at x = 16 and level 4 at x =
  // 4, while level 5 moves to y = 8. DXT1 divides the texel offset by 4, so 16 becomes 4.
  const Case cases[] = {
      {"not yet packed", 256, 64, 1, TextureFormat::k_8_8_8_8, 1, false, 0, 0, 0},
      {"wide: first tail level below", 256, 64, 1, TextureFormat::k_8_8_8_8, 2, true, 0, 16, 0},
      {"square: beside", 64, 64, 1, TextureFormat::k_8_8_8_8, 2, true, 16, 0, 0},
      {"square: third place", 64, 64, 1, TextureFormat::k_8_8_8_8, 4, true, 4, 0, 0},
      {"square: small levels along y", 64, 64, 1, TextureFormat::k_8_8_8_8, 5, true, 0, 8, 0},
      {"DXT1 offsets in 4x4 blocks", 64, 64, 1, TextureFormat::k_DXT1, 2, true, 4, 0, 0},
      {"DXT1 small level", 64, 64, 1, TextureFormat::k_DXT1, 6, true, 0, 1, 0},
      {"wide: small levels along x", 64, 16, 1, TextureFormat::k_8_8_8_8, 3, true, 32, 0, 0},
      {"tall", 16, 64, 1, TextureFormat::k_8_8_8_8, 0, true, 16, 0, 0},
      {"3D tiniest level: next slices", 16, 16, 16, TextureFormat::k_8, 5, true, 0, 2, 4},
      {"3D tiniest level of a deep volume", 16, 16, 256, TextureFormat::k_8, 5, true, 0, 2, 12},
      {"3D level before it", 16, 16, 16, TextureFormat::k_8, 4, true, 0, 4, 0},
  };
  for (const Case& c : cases) {
    // 99 is not an expected offset, so the check also proves that the outputs are set to 0 when
    // the level is not packed.
    uint32_t x = 99, y = 99, z = 99;
    EXPECT_EQ(GetPackedMipOffset(c.width, c.height, c.depth, c.format, c.level, &x, &y, &z),
              c.packed)
        << c.name;
    EXPECT_EQ(x, c.x) << c.name;
    EXPECT_EQ(y, c.y) << c.name;
    EXPECT_EQ(z, c.z) << c.name;
  }
}

using Level = GuestLayout::Level;

// row pitch, rows per slice, array stride, x, y, z extents, slice data extent, level data extent.
void ExpectLevel(const Level& level, const Level& expected, const std::string& what) {
  EXPECT_EQ(level.row_pitch_bytes, expected.row_pitch_bytes) << what;
  EXPECT_EQ(level.z_slice_stride_block_rows, expected.z_slice_stride_block_rows) << what;
  EXPECT_EQ(level.array_slice_stride_bytes, expected.array_slice_stride_bytes) << what;
  EXPECT_EQ(level.x_extent_blocks, expected.x_extent_blocks) << what;
  EXPECT_EQ(level.y_extent_blocks, expected.y_extent_blocks) << what;
  EXPECT_EQ(level.z_extent, expected.z_extent) << what;
  EXPECT_EQ(level.array_slice_data_extent_bytes, expected.array_slice_data_extent_bytes) << what;
  EXPECT_EQ(level.level_data_extent_bytes, expected.level_data_extent_bytes) << what;
}

TEST(GuestLayoutTest, Layouts) {
  struct Input {
    TextureDimension dimension;
    // The pitch is in units of 32 texels: 1 with a 4-byte format gives rows of 128 bytes.
    uint32_t pitch, width, height, depth;
    bool tiled;
    TextureFormat format;
    bool packed, base;
    uint32_t max_level;
  };
  struct Case {
    const char* name;
    Input in;
    uint32_t max_level, packed_level, array_size;
    Level base;
    // Mip records 0..5 and their offsets; the rest must be zero.
    Level mips[6];
    uint32_t offsets[6];
    uint32_t mips_total;
  };
  // A linear extent ends at the last texel used, not at the end of its row: 20x20 is 19 * 128 + 20
  // * 4 = 2512 bytes. Strides do cover whole rows, so level 2 starts at 8192 and the total is 8192
  // + 1044 = 9236. A 32-bit tail is 32x16 because a 16x16 level sits at x = 16. Empty inputs give
  // an all-zero layout whose packed_level is 0, not kNoPackedLevel, so that field alone does not
  // tell them from a texture wholly in the tail.
  const Case cases[] = {
      {"20x20 linear: mips rows rounded to 256, the base not",
       {TextureDimension::k2D, 1, 20, 20, 1, false, TextureFormat::k_8_8_8_8, false, true, 2},
       2,
       kNoPackedLevel,
       1,
       {128, 32, 4096, 20, 20, 1, 2512, 2512},
       {{}, {256, 32, 8192, 10, 10, 1, 2344, 2344}, {256, 32, 8192, 5, 5, 1, 1044, 1044}},
       {0, 0, 8192},
       9236},
      {"20x20 tiled",
       {TextureDimension::k2D, 1, 20, 20, 1, true, TextureFormat::k_8_8_8_8, false, true, 2},
       2,
       kNoPackedLevel,
       1,
       {128, 32, 4096, 20, 20, 1, 4096, 4096},
       {{}, {128, 32, 4096, 10, 10, 1, 4096, 4096}, {128, 32, 4096, 5, 5, 1, 4096, 4096}},
       {0, 0, 4096},
       8192},
      {"64x64 packed tail from level 2",
       {TextureDimension::k2D, 2, 64, 64, 1, true, TextureFormat::k_8_8_8_8, true, true, 15},
       6,
       2,
       1,
       {256, 64, 16384, 64, 64, 1, 16384, 16384},
       {{}, {128, 32, 4096, 32, 32, 1, 4096, 4096}, {128, 32, 4096, 32, 16, 1, 4096, 4096}},
       {0, 0, 4096},
       8192},
      {"DXT1 packed tail in 4x4 blocks",
       {TextureDimension::k2D, 2, 64, 64, 1, true, TextureFormat::k_DXT1, true, true, 15},
       6,
       2,
       1,
       {256, 32, 8192, 16, 16, 1, 8192, 8192},
       {{}, {256, 32, 8192, 8, 8, 1, 8192, 8192}, {256, 32, 8192, 8, 4, 1, 8192, 8192}},
       {0, 0, 8192},
       16384},
      {"16x16 all in the tail: the mips are record 0",
       {TextureDimension::k2D, 1, 16, 16, 1, true, TextureFormat::k_8_8_8_8, true, true, 4},
       4,
       0,
       1,
       {128, 32, 4096, 32, 16, 1, 4096, 4096},
       {{128, 32, 4096, 32, 16, 1, 4096, 4096}},
       {0},
       4096},
      {"cube: six layers a level",
       {TextureDimension::kCube, 1, 32, 32, 1, true, TextureFormat::k_8_8_8_8, false, true, 2},
       2,
       kNoPackedLevel,
       6,
       {128, 32, 4096, 32, 32, 1, 4096, 24576},
       {{}, {128, 32, 4096, 16, 16, 1, 4096, 24576}, {128, 32, 4096, 8, 8, 1, 4096, 24576}},
       {0, 0, 24576},
       49152},
      {"no base: mips only",
       {TextureDimension::k2D, 1, 32, 32, 1, true, TextureFormat::k_8_8_8_8, false, false, 1},
       1,
       kNoPackedLevel,
       1,
       {},
       {{}, {128, 32, 4096, 16, 16, 1, 4096, 4096}},
       {0, 0},
       4096},
      {"1D: one row whatever the height",
       {TextureDimension::k1D, 4, 100, 50, 9, false, TextureFormat::k_8, false, true, 0},
       0,
       kNoPackedLevel,
       1,
       {128, 1, 4096, 100, 1, 1, 100, 100},
       {},
       {},
       0},
      {"1-bit format: no bytes per block",
       {TextureDimension::k2D, 2, 64, 64, 1, false, TextureFormat::k_1, false, true, 0},
       0,
       kNoPackedLevel,
       1,
       {0, 64, 0, 64, 64, 1, 0, 0},
       {},
       {},
       0},
      {"zero width",
       {TextureDimension::k2D, 1, 0, 16, 1, true, TextureFormat::k_8, false, true, 4},
       0,
       0,
       0,
       {},
       {},
       {},
       0},
      {"2D without layers",
       {TextureDimension::k2D, 1, 16, 16, 0, true, TextureFormat::k_8, false, true, 4},
       0,
       0,
       0,
       {},
       {},
       {},
       0},
      {"3D of depth 0",
       {TextureDimension::k3D, 1, 16, 16, 0, true, TextureFormat::k_8, false, true, 4},
       0,
       0,
       0,
       {},
       {},
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Input& in = c.in;
    const GuestLayout layout =
        ComputeGuestLayout(in.dimension, in.pitch, in.width, in.height, in.depth, in.tiled,
                           in.format, in.packed, in.base, in.max_level);
    EXPECT_EQ(layout.max_level, c.max_level);
    EXPECT_EQ(layout.packed_level, c.packed_level);
    EXPECT_EQ(layout.array_size, c.array_size);
    ExpectLevel(layout.base, c.base, "base");
    // Runs over all records, not just the six in the table, so a stray write to a later one is
    // caught.
    for (uint32_t i = 0; i < kMaxLevelCount; ++i) {
      const std::string what = "mip " + std::to_string(i);
      ExpectLevel(layout.mips[i], i < 6 ? c.mips[i] : Level{}, what);
      EXPECT_EQ(layout.mip_offsets_bytes[i], i < 6 ? c.offsets[i] : 0u) << what;
    }
    EXPECT_EQ(layout.mips_total_extent_bytes, c.mips_total);
  }
}

// A fetch constant's maximum level may be 15; the records stop at 13.
TEST(GuestLayoutTest, LevelsBeyondTheRecordsAreClamped) {
  // A width of 2^20 would allow 20 levels below the base, so only the record count can bring the
  // requested 15 down to 13.
  const GuestLayout layout = ComputeGuestLayout(TextureDimension::k1D, 0x1FF, 1u << 20, 1, 1, false,
                                                TextureFormat::k_8, false, true, 15);
  EXPECT_EQ(layout.max_level, 13u);
  EXPECT_EQ(layout.mips[13].x_extent_blocks, (1u << 20) >> 13);
  // The last record must have its own place after the one before it, not share its offset.
  EXPECT_GT(layout.mip_offsets_bytes[13], layout.mip_offsets_bytes[12]);
}

TEST(TextureFormatInfoTest, Rows) {
  // The table is indexed by the format's value, so a row inserted or moved out of order would
  // describe the wrong format.
  for (uint32_t i = 0; i < xenos::kTextureFormatCount; ++i) {
    EXPECT_EQ(static_cast<uint32_t>(TextureFormatInfo::Get(i).format), i);
  }
  struct Case {
    TextureFormat format;
    const char* name;
    TextureFormatKind kind;
    uint32_t block_width, block_height, bits_per_pixel, bytes_per_block;
  };
  // Bytes per block are width * height * bits / 8: DXT1 has 4 * 4 * 4 / 8 = 8. The 1-bit format
  // comes to 0 by integer division, so code that divides by this value has to handle zero.
  const Case cases[] = {
      {TextureFormat::k_1_REVERSE, "k_1_REVERSE", TextureFormatKind::kSpecial, 1, 1, 1, 0},
      {TextureFormat::k_8_8_8_8, "k_8_8_8_8", TextureFormatKind::kUncompressed, 1, 1, 32, 4},
      {TextureFormat::k_Cr_Y1_Cb_Y0_REP, "k_Cr_Y1_Cb_Y0_REP", TextureFormatKind::kCompressed, 2, 1,
       16, 4},
      {TextureFormat::k_DXT1, "k_DXT1", TextureFormatKind::kCompressed, 4, 4, 4, 8},
      {TextureFormat::k_DXT4_5, "k_DXT4_5", TextureFormatKind::kCompressed, 4, 4, 8, 16},
      {TextureFormat::k_32_32_32_32_FLOAT, "k_32_32_32_32_FLOAT", TextureFormatKind::kUncompressed,
       1, 1, 128, 16},
      {TextureFormat::k_32_AS_8, "k_32_AS_8", TextureFormatKind::kCompressed, 4, 1, 8, 4},
      {TextureFormat::k_32_AS_8_8_INTERLACED, "k_32_AS_8_8_INTERLACED",
       TextureFormatKind::kCompressed, 1, 1, 16, 2},
      {TextureFormat::k_32_32_32_FLOAT, "k_32_32_32_FLOAT", TextureFormatKind::kSpecial, 1, 1, 96,
       12},
      {TextureFormat::k_2_10_10_10_FLOAT_EDRAM, "k_2_10_10_10_FLOAT_EDRAM",
       TextureFormatKind::kSpecial, 1, 1, 32, 4},
  };
  for (const Case& c : cases) {
    const TextureFormatInfo& info = TextureFormatInfo::Get(c.format);
    EXPECT_STREQ(info.name, c.name);
    EXPECT_EQ(info.kind, c.kind) << c.name;
    EXPECT_EQ(info.block_width, c.block_width) << c.name;
    EXPECT_EQ(info.block_height, c.block_height) << c.name;
    EXPECT_EQ(info.bits_per_pixel, c.bits_per_pixel) << c.name;
    EXPECT_EQ(info.bytes_per_block(), c.bytes_per_block) << c.name;
  }
  // Every format with blocks wider than a texel is of the compressed kind.
  for (uint32_t i = 0; i < xenos::kTextureFormatCount; ++i) {
    const TextureFormatInfo& info = TextureFormatInfo::Get(i);
    // The reverse does not hold: k_32_AS_8_8_INTERLACED is of the compressed kind with 1x1 blocks.
    if (info.block_width > 1) {
      EXPECT_EQ(info.kind, TextureFormatKind::kCompressed) << info.name;
    }
  }
  // A value from a wider field reads the row of its low 6 bits.
  EXPECT_EQ(&TextureFormatInfo::Get(64 + 18), &TextureFormatInfo::Get(TextureFormat::k_DXT1));
}

}  // namespace
}  // namespace qov::graphics::texture_layout
