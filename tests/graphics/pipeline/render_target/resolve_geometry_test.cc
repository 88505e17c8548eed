// The resolve side of the cache: resolve clears (render targets, rectangle, claims), the owners
// of a resolved area as runs and spans, and compute dispatch sizes.

#include <gtest/gtest.h>

#include <vector>

#include "common/log_capture.h"
#include "graphics/pipeline/render_target/cache.h"
#include "graphics/pipeline/render_target/fake_render_target_cache.h"
#include "graphics/util/draw.h"

namespace qov::graphics {
namespace {

using Rectangle = RenderTargetCache::Transfer::Rectangle;
using Transfer = RenderTargetCache::Transfer;
using xenos::MsaaSamples;

class ResolveGeometryTest : public ::testing::Test {
 protected:
  // A resolve of `width` x `height` pixels at (x, y) of a surface `pitch` tiles wide at 1x, with
  // colour at `color_base` (format `format`) and depth at `depth_base`.
  draw_util::ResolveInfo Info(uint32_t copy_control, uint32_t pitch, uint32_t x, uint32_t y,
                              uint32_t width, uint32_t height, uint32_t color_base, uint32_t format,
                              uint32_t depth_base) {
    draw_util::ResolveInfo info;
    info.rb_copy_control = copy_control;
    const uint32_t tile_offset = (y / 16) * pitch + x / 80;
    const bool wide = (format & 0xD) == 5 || format == 15;
    info.color_base_tile = color_base;
    info.depth_base_tile = depth_base;
    info.color_edram_info = (pitch << wide) | ((tile_offset << wide) + color_base) << 13 |
                            format << 24 | uint32_t{wide} << 28;
    info.depth_edram_info = pitch | 1u << 12 | (tile_offset + depth_base) << 13;
    info.coordinates = ((x % 80) / 8) | ((y % 16) / 8) << 4 | (width / 8) << 5;
    info.height_div_8 = height / 8;
    return info;
  }
  bool Clear(const draw_util::ResolveInfo& info) {
    return cache_->PrepareHostRenderTargetsResolveClear(info, rectangle_, depth_, depth_transfers_,
                                                        color_, color_transfers_);
  }

  test::CacheEnvironment environment_;
  std::unique_ptr<test::FakeRenderTargetCache> cache_ = environment_.MakeCache();
  Rectangle rectangle_;
  RenderTargetCache::RenderTarget* depth_ = nullptr;
  RenderTargetCache::RenderTarget* color_ = nullptr;
  std::vector<Transfer> depth_transfers_, color_transfers_;
};

TEST_F(ResolveGeometryTest, ClearRectanglesRenderTargetsAndClaims) {
  // Colour clear of 1280 x 720 at colour base 0.
  ASSERT_TRUE(Clear(Info(1u << 8, 16, 0, 0, 1280, 720, 0, 0, 500)));
  EXPECT_EQ(rectangle_, (Rectangle{0, 0, 1280, 720}));
  EXPECT_EQ(depth_, nullptr);
  ASSERT_NE(color_, nullptr);
  EXPECT_EQ(color_->key(), RenderTargetKey::Make(0, 16, MsaaSamples::k1X, false, 0));
  // 45 rows of 16 tiles.
  EXPECT_EQ(cache_->tile_owners().at(0).end_tiles, 720u);
  // A depth clear of the lower half after it: no transfer for what the clear overwrites.
  ASSERT_TRUE(Clear(Info(1u << 9 | 4, 16, 0, 0, 1280, 720, 0, 0, 0)));
  ASSERT_NE(depth_, nullptr);
  EXPECT_EQ(color_, nullptr);
  EXPECT_TRUE(depth_transfers_.empty());
  RenderTargetCache::RenderTarget* depth = depth_;
  // A clear of part of a row: the rest of its tiles need the old contents.
  ASSERT_TRUE(Clear(Info(1u << 8, 16, 40, 0, 16, 16, 0, 0, 0)));
  EXPECT_EQ(rectangle_, (Rectangle{40, 0, 16, 16}));
  ASSERT_EQ(color_transfers_.size(), 1u);
  EXPECT_EQ(color_transfers_[0].start_tiles, 0u);
  EXPECT_EQ(color_transfers_[0].end_tiles, 1u);
  EXPECT_EQ(color_transfers_[0].source, depth);

  // 64bpp colour with 1280 pixels: 16 tiles a row in the geometry, twice the tiles claimed.
  cache_->ResetOwnershipRanges();
  ASSERT_TRUE(Clear(Info(1u << 8, 16, 0, 0, 1280, 32, 1000, 7, 0)));
  EXPECT_EQ(rectangle_, (Rectangle{0, 0, 1280, 32}));
  EXPECT_EQ(color_->key(), RenderTargetKey::Make(1000, 16, MsaaSamples::k1X, false, 7));
  EXPECT_EQ(cache_->tile_owners().at(1000).end_tiles, 1064u);

  // Depth and colour areas at the same absolute tile: nothing.
  EXPECT_FALSE(Clear(Info(3u << 8, 16, 0, 0, 1280, 32, 200, 0, 200)));
  // An x offset past the end of the row (15 x 8 pixels into the row's last tile): width 0.
  draw_util::ResolveInfo past_the_edge = Info(1u << 8, 16, 1200, 0, 64, 16, 0, 0, 0);
  past_the_edge.coordinates |= 15;
  EXPECT_FALSE(Clear(past_the_edge));
  // No clear, a colour clear of a depth copy, pitch 0.
  EXPECT_FALSE(Clear(Info(0, 16, 0, 0, 64, 16, 0, 0, 0)));
  EXPECT_FALSE(Clear(Info(1u << 8 | 4, 16, 0, 0, 64, 16, 0, 0, 0)));
  EXPECT_FALSE(Clear(Info(1u << 8, 0, 0, 0, 64, 16, 0, 0, 0)));
}

TEST_F(ResolveGeometryTest, ClearFailuresLogTheirLimits) {
  qov::test::LogCapture capture;
  EXPECT_FALSE(Clear(Info(1u << 8, 104, 0, 0, 64, 16, 0, 0, 0)));
  EXPECT_TRUE(
      capture.Has("Surface pitch in 80-sample groups 104 at 1x MSAA larger than the "
                  "maximum texture width 8192 specified by the guest in a resolve"));
  test::FakeRenderTargetCache::Limits narrow;
  narrow.max_width = 1000;
  cache_ = environment_.MakeCache(narrow);
  EXPECT_FALSE(Clear(Info(1u << 8, 16, 0, 0, 64, 16, 0, 0, 0)));
  EXPECT_TRUE(
      capture.Has("Surface pitch aligned to EDRAM tiles and resolution-scaled 1280 larger "
                  "than the maximum host render target width 1000 in a resolve"));
}

TEST_F(ResolveGeometryTest, SourceRunsInEdramOrder) {
  const auto a = RenderTargetKey::Make(0, 16, MsaaSamples::k1X, false, 0);
  const auto b = RenderTargetKey::Make(40, 16, MsaaSamples::k1X, false, 0);
  auto* target_a = cache_->GetOrCreateRenderTarget(a);
  auto* target_b = cache_->GetOrCreateRenderTarget(b);
  std::vector<RenderTargetCache::ResolveSourceRun> runs;
  // Nobody owns anything yet.
  cache_->GetResolveSourceRanges(0, 16, 5, 16, runs);
  EXPECT_TRUE(runs.empty());
  // a owns tiles 0-39, b 40-79: an area of 5 rows of 10 tiles (of 16) splits in two.
  cache_->ChangeOwnership(a, 0, 40, nullptr);
  cache_->ChangeOwnership(b, 0, 40, nullptr);
  cache_->GetResolveSourceRanges(0, 10, 5, 16, runs);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].render_target, target_a);
  EXPECT_EQ(runs[0].row_first, 0u);
  EXPECT_EQ(runs[0].row_count, 3u);
  EXPECT_EQ(runs[0].first_row_column_start, 0u);
  EXPECT_EQ(runs[0].last_row_column_end, 8u);
  // b begins at column 8 of row 2: inside the resolved 10 columns.
  EXPECT_EQ(runs[1].render_target, target_b);
  EXPECT_EQ(runs[1].row_first, 2u);
  EXPECT_EQ(runs[1].first_row_column_start, 8u);
  // A run that begins right of the resolved width starts at the next row.
  cache_->GetResolveSourceRanges(0, 6, 5, 16, runs);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].row_first, 3u);
  EXPECT_EQ(runs[1].first_row_column_start, 0u);

  // Across the last tile: the part before the wrap first.
  cache_->ResetOwnershipRanges();
  const auto c = RenderTargetKey::Make(2040, 16, MsaaSamples::k1X, false, 0);
  auto* target_c = cache_->GetOrCreateRenderTarget(c);
  cache_->ChangeOwnership(c, 0, 8, nullptr);
  cache_->ChangeOwnership(a, 0, 100, nullptr);
  cache_->GetResolveSourceRanges(2040, 16, 3, 16, runs);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].render_target, target_c);
  EXPECT_EQ(runs[0].row_count, 1u);
  EXPECT_EQ(runs[0].last_row_column_end, 8u);
  EXPECT_EQ(runs[1].render_target, target_a);
  EXPECT_EQ(runs[1].row_first, 0u);
  EXPECT_EQ(runs[1].first_row_column_start, 8u);
  EXPECT_EQ(runs[1].row_count, 3u);
}

TEST_F(ResolveGeometryTest, RunsSplitIntoRowSpans) {
  using Span = RenderTargetCache::ResolveSourceSpan;
  const auto a = RenderTargetKey::Make(0, 10, MsaaSamples::k1X, false, 0);
  const auto b = RenderTargetKey::Make(0, 11, MsaaSamples::k1X, false, 0);
  cache_->GetOrCreateRenderTarget(a);
  cache_->GetOrCreateRenderTarget(b);
  // b owns from the middle of row 2 to the middle of row 5 (rows of 10 tiles).
  cache_->ChangeOwnership(a, 0, 100, nullptr);
  cache_->ChangeOwnership(b, 25, 30, nullptr);
  std::vector<RenderTargetCache::ResolveSourceRun> runs;
  std::vector<RenderTargetCache::ResolveSourceRectangle> rectangles;
  cache_->GetResolveSourceRectangles(0, 10, 10, 10, runs, rectangles);
  ASSERT_EQ(runs.size(), 3u);
  std::vector<Span> b_spans, a_spans;
  for (const auto& rectangle : rectangles) {
    (rectangle.run_index == 1 ? b_spans : a_spans).push_back(rectangle.span);
  }
  EXPECT_EQ(b_spans, (std::vector<Span>{{25, 5, 1}, {30, 10, 2}, {50, 5, 1}}));
  // a before: rows 0-1 whole and row 2's head; after: row 5's tail and rows 6-9.
  EXPECT_EQ(a_spans, (std::vector<Span>{{0, 10, 2}, {20, 5, 1}, {55, 5, 1}, {60, 10, 4}}));
  // One row.
  cache_->GetResolveSourceRectangles(22, 2, 1, 10, runs, rectangles);
  ASSERT_EQ(rectangles.size(), 1u);
  EXPECT_EQ(rectangles[0].span, (Span{0, 2, 1}));
}

TEST_F(ResolveGeometryTest, DispatchSizes) {
  test::FakeRenderTargetCache::Limits scaled;
  scaled.scale_x = 2;
  scaled.scale_y = 3;
  cache_ = environment_.MakeCache(scaled);
  uint32_t packed = 0, groups_x = 0, groups_y = 0;
  cache_->GetEdramRectangleDispatchInfo({16, 8, 1280, 720}, MsaaSamples::k4X, packed, groups_x,
                                        groups_y);
  EXPECT_EQ(packed, 2u | 1u << 10 | 159u << 20);
  EXPECT_EQ(groups_x, 80u);   // 1280 x 2 x 2 samples / 64
  EXPECT_EQ(groups_y, 540u);  // 720 x 3 x 2 / 8
}

}  // namespace
}  // namespace qov::graphics
