// The EDRAM model: tile ranges as render target pixels, rectangle subtraction, key descriptions,
// render target heights and the interlock colour format information.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/fresh_process.h"
#include "graphics/flags.h"
#include "graphics/pipeline/render_target/cache.h"
#include "graphics/pipeline/render_target/fake_render_target_cache.h"
#include "graphics/xenos.h"

namespace qov::graphics {
namespace {

using Rectangle = RenderTargetCache::Transfer::Rectangle;
using xenos::MsaaSamples;

// Checks GetRangeRectangles on a pixel bitmap of the render target: every pixel of a tile in
// [start, end) outside the cutout is covered exactly once, and nothing else is.
void CheckRangeOnBitmap(uint32_t start, uint32_t end, uint32_t base, uint32_t pitch_tiles,
                        MsaaSamples msaa, bool is_64bpp, const Rectangle* cutout) {
  const uint32_t tile_count = xenos::GetEdramTileCount();
  // A tile is 80 pixels wide at 32bpp. 4x halves that and 64bpp halves it again, so a 64bpp 4x
  // tile is 20 pixels wide; 2x leaves the width alone and only halves the height.
  const uint32_t tile_width = (80u >> (msaa == MsaaSamples::k4X ? 1 : 0)) >> (is_64bpp ? 1 : 0);
  const uint32_t tile_height = msaa == MsaaSamples::k1X ? 16 : 8;
  const uint32_t width = pitch_tiles * tile_width;
  // Rounded up, plus one spare row in which no pixel may be covered: 2048 tiles at a pitch of 16
  // give 128 + 1 rows. A rectangle that runs a row too far then shows up as wrong pixels.
  const uint32_t rows = (tile_count + pitch_tiles - 1) / pitch_tiles + 1;
  const uint32_t height = rows * tile_height;
  // Up to three rectangles (head, whole rows, tail), each cut into at most four pieces by the
  // cutout.
  Rectangle rectangles[12];
  const uint32_t count = RenderTargetCache::GetRangeRectangles(start, end, base, pitch_tiles, msaa,
                                                               is_64bpp, rectangles, cutout);
  ASSERT_LE(count, cutout != nullptr ? 12u : 3u);
  // With a null output the function only counts, and must arrive at the same number, cutout
  // included.
  EXPECT_EQ(RenderTargetCache::GetRangeRectangles(start, end, base, pitch_tiles, msaa, is_64bpp,
                                                  nullptr, cutout),
            count);
  // One counter per pixel rather than a flag, so that overlapping rectangles show up as 2. At most
  // 12 rectangles are counted, so a byte cannot overflow.
  std::vector<uint8_t> covered(size_t{width} * height);
  for (uint32_t i = 0; i < count; ++i) {
    const Rectangle& r = rectangles[i];
    ASSERT_GT(r.width, 0u);
    ASSERT_GT(r.height, 0u);
    // These bounds must be fatal checks: the loops below index the bitmap with the rectangle's own
    // coordinates.
    ASSERT_LE(r.x + r.width, width);
    ASSERT_LE(r.y + r.height, height);
    for (uint32_t y = r.y; y < r.y + r.height; ++y) {
      for (uint32_t x = r.x; x < r.x + r.width; ++x) {
        ++covered[size_t{y} * width + x];
      }
    }
  }
  uint32_t wrong = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // The mapping in reverse, from pixel to tile. With base 100, pitch 16 and 1x, pixel (400, 0)
      // has offset 5 and is tile 105; offsets that pass the last tile continue from tile 0.
      const uint32_t offset = (y / tile_height) * pitch_tiles + x / tile_width;
      const uint32_t tile = (base + offset) % tile_count;
      const bool in_cutout = cutout != nullptr && x >= cutout->x && x < cutout->x + cutout->width &&
                             y >= cutout->y && y < cutout->y + cutout->height;
      // The offset test leaves out the spare row and the unused end of a partial last row. Without
      // it the modulo would name the same tiles a second time: from base 0, offset 2048 would be
      // tile 0 again.
      const bool expected = offset < tile_count && tile >= start && tile < end && !in_cutout;
      // The short circuit raises `wrong` for mismatches only. The first three are printed and the
      // rest just counted, which keeps a badly broken range from flooding the log.
      if (covered[size_t{y} * width + x] != (expected ? 1 : 0) && ++wrong <= 3) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") tile " << tile << " covered "
                      << int(covered[size_t{y} * width + x]) << " times";
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(RenderTargetRangeRectanglesTest, CoverEveryTileOfTheRangeOnceAcrossModes) {
  struct Case {
    uint32_t start, end, base, pitch_tiles;
    MsaaSamples msaa;
    bool is_64bpp;
    bool with_cutout;
    Rectangle cutout;
  };
  // In the first case tiles 105 to 139 are offsets 5 to 39 from the base: 11 tiles of row 0, all
  // of row 1 and 8 tiles of row 2. For a range below the base the tile count is added first: tiles
  // 0 to 59 from base 2000 are offsets 48 to 107.
  const Case cases[] = {
      // Head, one middle row and tail.
      {105, 140, 100, 16, MsaaSamples::k1X, false, false, {}},
      // Whole rows; inside one row.
      {100, 148, 100, 16, MsaaSamples::k1X, false, false, {}},
      {103, 107, 100, 16, MsaaSamples::k2X, false, false, {}},
      {100, 101, 100, 16, MsaaSamples::k4X, false, false, {}},
      // 64bpp rows of 32 tiles at 2x and 4x.
      {130, 500, 100, 32, MsaaSamples::k2X, true, false, {}},
      {101, 2048, 100, 32, MsaaSamples::k4X, true, false, {}},
      // After the wrap: below the base.
      {0, 60, 2000, 20, MsaaSamples::k1X, false, false, {}},
      {10, 1999, 2000, 7, MsaaSamples::k4X, false, false, {}},
      // Cutouts: inside, across the edges, covering everything.
      {105, 140, 100, 16, MsaaSamples::k1X, false, true, {100, 4, 300, 20}},
      {105, 140, 100, 16, MsaaSamples::k1X, false, true, {0, 0, 1280, 48}},
      {110, 900, 100, 24, MsaaSamples::k2X, true, true, {37, 13, 211, 77}},
      {0, 2048, 0, 16, MsaaSamples::k4X, false, true, {8, 8, 64, 4000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << ".." << c.end << " base " << c.base << " pitch "
                                      << c.pitch_tiles << " msaa " << int(c.msaa) << " 64bpp "
                                      << c.is_64bpp << " cutout " << c.with_cutout);
    CheckRangeOnBitmap(c.start, c.end, c.base, c.pitch_tiles, c.msaa, c.is_64bpp,
                       c.with_cutout ? &c.cutout : nullptr);
  }
  // Random ranges, bases and cutouts.
  std::mt19937 random(77);
  // The fixed seed makes these the same 24 cases on each run, so a failing case number can be
  // reproduced.
  for (int i = 0; i < 24; ++i) {
    const uint32_t pitch = 1 + random() % 64;
    const uint32_t base = random() % 2048;
    // `a` is a first tile and `b` an exclusive end, so only `b` may reach 2048. Equal values stay
    // in as empty ranges, for which no pixel may be covered.
    uint32_t a = random() % 2048;
    uint32_t b = random() % 2049;
    if (a > b)
      std::swap(a, b);
    // A range lies wholly on one side of the base: before the wrap or after it.
    if (a < base)
      b = std::min(b, base);
    const auto msaa = static_cast<MsaaSamples>(random() % 3);
    const bool wide = random() % 2 != 0;
    // The cutout may have no width or height, or lie partly or wholly outside the render target.
    const Rectangle cutout{uint32_t(random() % 2000), uint32_t(random() % 3000),
                           uint32_t(random() % 600), uint32_t(random() % 600)};
    SCOPED_TRACE(::testing::Message() << "random case " << i);
    // Only odd cases use the cutout, though its numbers are drawn in each.
    CheckRangeOnBitmap(a, b, base, pitch, msaa, wide, i % 2 ? &cutout : nullptr);
  }
  EXPECT_EQ(RenderTargetCache::GetRangeRectangles(5, 5, 0, 16, MsaaSamples::k1X, false, nullptr),
            0u);
}

// With 4096 tiles a render target runs on into the upper half, and a range after the wrap is
// measured from the base plus 4096.
TEST(RenderTargetRangeRectanglesTest, CoverEveryTileOfTheRangeOnceWith4096Tiles) {
  qov::testing::ExpectInFreshProcess([] {
    cvars::edram_tiles = 4096;
    // CheckRangeOnBitmap takes whatever tile count is in force, so without this check the ranges
    // could be tested against the wrong EDRAM size.
    if (xenos::GetEdramTileCount() != 4096)
      return std::string("tile count not 4096");
    const Rectangle cutout{100, 2000, 700, 300};
    // Offsets 40 to 2095 from the base, so the range passes offset 2048 without wrapping.
    CheckRangeOnBitmap(2040, 4096, 2000, 16, MsaaSamples::k1X, false, nullptr);
    CheckRangeOnBitmap(0, 1500, 2000, 32, MsaaSamples::k2X, true, &cutout);
    CheckRangeOnBitmap(3000, 3100, 100, 7, MsaaSamples::k4X, false, nullptr);
    // The helper reports through gtest inside the child, so its failures have to be turned into
    // the returned text.
    return std::string(::testing::Test::HasFailure() ? "bitmap check failed" : "");
  });
}

TEST(RenderTargetRangeRectanglesTest, SubtractLeavesFourPiecesOrNothing) {
  const Rectangle rectangle{10, 20, 100, 50};
  const Rectangle middle{40, 30, 20, 10};
  Rectangle out[4];
  // The pieces above and below keep the full width; left and right are only as high as the cut.
  // The areas add up: 1000 + 300 + 500 + 3000 = 5000 - 20 * 10.
  ASSERT_EQ(rectangle.Subtract(&middle, out), 4u);
  EXPECT_EQ(out[0], (Rectangle{10, 20, 100, 10}));  // above
  EXPECT_EQ(out[1], (Rectangle{10, 30, 30, 10}));   // left
  EXPECT_EQ(out[2], (Rectangle{60, 30, 50, 10}));   // right
  EXPECT_EQ(out[3], (Rectangle{10, 40, 100, 30}));  // below
  EXPECT_EQ(rectangle.Subtract(&rectangle, out), 0u);
  const Rectangle larger{0, 0, 500, 500};
  EXPECT_EQ(rectangle.Subtract(&larger, nullptr), 0u);
  // No cut: a null, an empty or a disjoint cutout (touching edges do not overlap).
  const Rectangle empty{40, 30, 0, 10};
  // Starts at x = 110, the exclusive right edge (10 + 100) of the rectangle.
  const Rectangle touching{110, 20, 5, 5};
  for (const Rectangle* cutout : {static_cast<const Rectangle*>(nullptr), &empty, &touching}) {
    ASSERT_EQ(rectangle.Subtract(cutout, out), 1u);
    EXPECT_EQ(out[0], rectangle);
  }
}

TEST(RenderTargetKeyTest, DerivedValuesAndDescriptions) {
  EXPECT_EQ(DescribeRenderTargetKey({}), "none");
  // 1280 pixels at 1x: 16 tiles of 80; at 4x the same pixels take 32 tiles.
  const auto color = RenderTargetKey::Make(100, 16, MsaaSamples::k1X, false, 0);
  EXPECT_EQ(color.width(), 1280u);
  EXPECT_EQ(color.pitch_tiles(), 16u);
  // A 64bpp format doubles the pitch in tiles, from 16 to 32, while the key still stores the 32bpp
  // pitch.
  const auto wide = RenderTargetKey::Make(100, 16, MsaaSamples::k2X, false, 7);
  EXPECT_TRUE(wide.is_64bpp());
  EXPECT_EQ(DescribeRenderTargetKey(wide),
            fmt::format("key=0x{:08X} base_tiles=100 pitch_tiles_32=16 pitch_tiles=32 msaa=2 "
                        "format=7(k_16_16_16_16_FLOAT) role=color",
                        wide.key));
  // The pitch passed in already counts tiles at the key's sample count: 32 tiles of 40 pixels at
  // 4x are 1280 pixels.
  const auto depth = RenderTargetKey::Make(5, 32, MsaaSamples::k4X, true, 1);
  EXPECT_FALSE(depth.is_64bpp());
  EXPECT_EQ(depth.width(), 1280u);
  EXPECT_EQ(DescribeRenderTargetKey(depth),
            fmt::format("key=0x{:08X} base_tiles=5 pitch_tiles_32=32 pitch_tiles=32 msaa=4 "
                        "format=1(kD24FS8) role=depth",
                        depth.key));
  // The 64bpp formats are not one run of numbers: 6 lies between two of them and is 32bpp.
  for (uint32_t format : {5u, 7u, 15u}) {
    EXPECT_TRUE(RenderTargetKey::Make(0, 1, MsaaSamples::k1X, false, format).is_64bpp());
  }
  for (uint32_t format : {0u, 4u, 6u, 13u, 14u}) {
    EXPECT_FALSE(RenderTargetKey::Make(0, 1, MsaaSamples::k1X, false, format).is_64bpp());
  }
  // Fields are masked to their widths.
  EXPECT_EQ(RenderTargetKey::Make(0xFFFFFFFF, 0xFFFFFFFF, MsaaSamples::k1X, false, 0xFFFFFFFF).key,
            0x03C7FFFFu);
}

TEST(RenderTargetKeyTest, HeightIsAllOfEdramWithinTheHostLimit) {
  // Declared before the caches so that it is destroyed after them, as they hold references into
  // it.
  test::CacheEnvironment environment;
  auto cache = environment.MakeCache();
  EXPECT_EQ(cache->ComputeRenderTargetHeight(0, MsaaSamples::k1X), 0u);
  // 2048 tiles of 16 a row: 128 rows of 16 pixels (8 at 2x).
  EXPECT_EQ(cache->ComputeRenderTargetHeight(16, MsaaSamples::k1X), 2048u);
  EXPECT_EQ(cache->ComputeRenderTargetHeight(16, MsaaSamples::k2X), 1024u);
  // ceil(2048 / 300) rows.
  EXPECT_EQ(cache->ComputeRenderTargetHeight(300, MsaaSamples::k1X), 7u * 16);
  // EDRAM's own height rounds a partial row up, since six rows of 300 would hold only 1800 tiles.
  // The host limit rounds down instead, to whole tile rows that fit.
  test::FakeRenderTargetCache::Limits small;
  small.max_height = 1000;
  small.scale_y = 2;
  auto limited = environment.MakeCache(small);
  // 1000 scaled rows are 500 guest rows: 31 whole tile rows.
  EXPECT_EQ(limited->ComputeRenderTargetHeight(16, MsaaSamples::k1X), 31u * 16);
  // 500 guest rows hold 62 whole tile rows of 8, which is 496 rows, the same as at 1x.
  EXPECT_EQ(limited->ComputeRenderTargetHeight(16, MsaaSamples::k4X), 62u * 8);
}

TEST(RenderTargetInterlockFormatTest, KeepMasksAndClampRanges) {
  struct Case {
    xenos::ColorRenderTargetFormat format;
    uint32_t mask;
    uint32_t keep_low, keep_high;
  };
  using F = xenos::ColorRenderTargetFormat;
  // Mask bit 0 is red and bit 3 alpha; a set keep bit belongs to a channel that is not written.
  // Gamma 8_8_8_8 with 0b1010 writes green and alpha, so red and blue stay: 0x00FF00FF. Both words
  // are all ones when nothing is written, also when the mask names only channels the format lacks,
  // as for k_16_16_FLOAT with 0b1100. Otherwise a 32bpp format has 0 in the high word.
  const Case cases[] = {
      {F::k_8_8_8_8, 0b0111, 0xFF000000, 0},
      {F::k_8_8_8_8, 0, 0xFFFFFFFF, 0xFFFFFFFF},
      {F::k_8_8_8_8_GAMMA, 0b1010, 0x00FF00FF, 0},
      {F::k_16_16_16_16, 0b1100, 0xFFFFFFFF, 0},
      {F::k_16_16_16_16_FLOAT, 0b0110, 0xFFFF, 0xFFFF0000},
      {F::k_2_10_10_10, 0b1000, 0x3FFFFFFF, 0},
      {F::k_2_10_10_10_FLOAT_AS_16_16_16_16, 0b0111, 0xC0000000, 0},
      {F::k_16_16, 0b0001, 0xFFFF0000, 0},
      {F::k_16_16_FLOAT, 0b1100, 0xFFFFFFFF, 0xFFFFFFFF},
      {F::k_32_FLOAT, 0b1110, 0xFFFFFFFF, 0xFFFFFFFF},
      {F::k_32_FLOAT, 0b0001, 0, 0},
      {F::k_32_32_FLOAT, 0b0010, 0xFFFFFFFF, 0},
      {F::k_32_32_FLOAT, 0b0001, 0, 0xFFFFFFFF},
      {static_cast<F>(9), 0b1111, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "format " << uint32_t(c.format) << " mask " << c.mask);
    float rgb_low = 0, alpha_low = 0, rgb_high = 0, alpha_high = 0;
    // No case expects 1, so an output the function leaves unwritten fails the comparison.
    uint32_t keep_low = 1, keep_high = 1;
    RenderTargetCache::GetInterlockColorFormatInfo(c.format, c.mask, rgb_low, alpha_low, rgb_high,
                                                   alpha_high, keep_low, keep_high);
    EXPECT_EQ(keep_low, c.keep_low);
    EXPECT_EQ(keep_high, c.keep_high);
  }
  float rgb_low, alpha_low, rgb_high, alpha_high;
  uint32_t keep_low, keep_high;
  RenderTargetCache::GetInterlockColorFormatInfo(F::k_2_10_10_10_FLOAT, 0xF, rgb_low, alpha_low,
                                                 rgb_high, alpha_high, keep_low, keep_high);
  // The largest 7e3 float is (1 + 127/128) * 16 = 31.875; the two-bit alpha is normalised and ends
  // at 1.
  EXPECT_EQ(rgb_high, 31.875f);
  EXPECT_EQ(alpha_high, 1.0f);
  RenderTargetCache::GetInterlockColorFormatInfo(F::k_16_16_FLOAT, 0xF, rgb_low, alpha_low,
                                                 rgb_high, alpha_high, keep_low, keep_high);
  // Half floats are signed, so the lower bound is the negative of their largest finite value.
  EXPECT_EQ(rgb_low, -65504.0f);
  RenderTargetCache::GetInterlockColorFormatInfo(F::k_32_32_FLOAT, 0xF, rgb_low, alpha_low,
                                                 rgb_high, alpha_high, keep_low, keep_high);
  // NaN is not equal even to itself, so EXPECT_EQ could not check these bounds.
  EXPECT_TRUE(std::isnan(rgb_low) && std::isnan(alpha_high));
}

}  // namespace
}  // namespace qov::graphics
