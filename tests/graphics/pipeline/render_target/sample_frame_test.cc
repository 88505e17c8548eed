// The sample title's render targets, draws and copy end to end: its guest functions write them
// into a block of guest memory, the title's submit function puts them in the ring, the command
// processor's worker executes them, and the recording back end's draw hook runs the render target
// cache's update over the fake back end for each draw and decodes each copy, as a real back end's
// draw does.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "cpu_shared_memory.h"
#include "graphics/pipeline/render_target/cache.h"
#include "graphics/pipeline/render_target/fake_render_target_cache.h"
#include "graphics/register_names.h"
#include "graphics/util/draw.h"
#include "kernel_harness.h"
#include "recording_graphics_system.h"
#include "sample_ring_harness.h"
#include "sample_title.h"
#include "system/memory.h"

namespace qov::graphics {
namespace {

using recording::DrawRecord;
using xenos::MsaaSamples;

constexpr uint32_t kVerticesOffset = 0xB100;

using RenderTargetSampleTest = test::SampleRingHarness;

// What the hook saw of one draw.
struct Seen {
  bool copy = false;
  bool updated = false;
  RenderTargetKey depth, color0;
  std::vector<std::pair<uint32_t, RenderTargetKey>> ranges;  // start tile, owner
  size_t transfers = 0;
  bool resolved = false;
  draw_util::ResolveInfo resolve;
};

TEST_F(RenderTargetSampleTest, SampleTargetsDrawsAndCopyThroughTheRing) {
  auto* cp = graphics_->recorder();
  ASSERT_NE(cp, nullptr);
  uint32_t physical = 0;
  const uint32_t block = SetUpRing(physical);
  ASSERT_NE(block, 0u);

  // The cache lives on the worker, inside the hook; its draw extent is the window scissor's
  // bottom, as the estimator gives it for these draws (clipping on, viewport not set).
  test::FakeRenderTargetCache cache(cp->register_file(), *memory(), cp->trace_writer(), {});
  cache.SetDrawExtentEstimate([](bool, const Shader*) { return 720u; });
  std::mutex mutex;
  std::vector<Seen> seen;
  cp->set_on_draw([&](const DrawRecord& record) {
    const RegisterFile& regs = cp->register_file();
    Seen s;
    s.copy = (regs.Get(reg::RB_MODECONTROL) & 7) == 6;
    if (s.copy) {
      s.resolved = draw_util::GetResolveInfo(regs, *memory(), cp->trace_writer(), 1, 1, false,
                                             false, s.resolve);
    } else {
      const bool polygonal = record.primitive_type >= 4;
      s.updated = cache.Update(draw_util::IsRasterizationEnabled(regs, polygonal),
                               draw_util::GetEffectiveDepthControl(regs),
                               draw_util::GetEffectiveColorMask(regs, 1), nullptr);
      auto* const* bound = cache.draw_render_targets();
      s.depth = bound[0] ? bound[0]->key() : RenderTargetKey{};
      s.color0 = bound[1] ? bound[1]->key() : RenderTargetKey{};
      for (const auto& [start, range] : cache.tile_owners()) {
        s.ranges.push_back({start, range.owner});
      }
      for (uint32_t i = 0; i < RenderTargetCache::kSlotCount; ++i) {
        s.transfers += cache.draw_transfers(i).size();
      }
    }
    std::lock_guard lock(mutex);
    seen.push_back(s);
    return true;
  });

  // [render targets][the four primitive draws][the copy], as a frame lays them out.
  const uint32_t words = block + kWordsOffset;
  const uint32_t draws = words + 4 * sample::kFrameTargetWords;
  const uint32_t copy = draws + 4 * sample::kFrameDrawWords;
  ASSERT_EQ(ExecuteGuest(sample::kFrameTargets, {words, copy, block + kVerticesOffset}),
            sample::kFrameTargetWords);
  ASSERT_EQ(ExecuteGuest(sample::kFrameDraws, {draws, block + kIndicesOffset}),
            sample::kFrameDrawWords);
  const uint32_t total =
      sample::kFrameTargetWords + sample::kFrameDrawWords + sample::kFrameCopyWords;
  ASSERT_EQ(ExecuteGuest(sample::kGpuSubmit, {block, 0, words, total, kRingWords}), total);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return seen.size() == 5;
  }));
  cp->set_on_draw(nullptr);

  std::lock_guard lock(mutex);
  const RenderTargetKey color = RenderTargetKey::Make(0, 16, MsaaSamples::k1X, false, 0);
  const RenderTargetKey depth =
      RenderTargetKey::Make(sample::kFrameDepthBaseTiles, 16, MsaaSamples::k1X, true, 0);
  // Every draw binds colour 0 and depth and claims 45 rows of 16 tiles for each; only the first
  // finds anything to change, and nobody owned the tiles before it.
  const std::vector<std::pair<uint32_t, RenderTargetKey>> ranges = {
      {0, color}, {720, depth}, {1440, RenderTargetKey{}}};
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(seen[i].copy);
    EXPECT_TRUE(seen[i].updated);
    EXPECT_EQ(seen[i].color0, color);
    EXPECT_EQ(seen[i].depth, depth);
    EXPECT_EQ(seen[i].ranges, ranges);
    EXPECT_EQ(seen[i].transfers, 0u);
  }
  EXPECT_EQ(cache.create_calls, 2u);

  // The copy: 64x32 pixels of colour 0 from tile 0 to the copy buffer (pitch 64 = 2 x 32,
  // height 32), with the fast 32bpp shader.
  ASSERT_TRUE(seen[4].copy);
  ASSERT_TRUE(seen[4].resolved);
  const draw_util::ResolveInfo& info = seen[4].resolve;
  EXPECT_EQ(info.width_div_8(), 8u);
  EXPECT_EQ(info.height_div_8, 4u);
  EXPECT_EQ(info.x_offset_div_8(), 0u);
  EXPECT_EQ(info.color_edram_info, 16u);
  EXPECT_EQ(draw_util::EdramInfoBaseTiles(info.color_edram_info), 0u);
  EXPECT_EQ(info.depth_edram_info, 0u);
  EXPECT_EQ(info.dest_base, sample::kFrameCopyDestination & 0x1FFFFFFF);
  EXPECT_EQ(info.dest_range_start, sample::kFrameCopyDestination & 0x1FFFFFFF);
  EXPECT_EQ(info.dest_range_length, 64u * 32 * 4);
  EXPECT_EQ(info.dest_coordinates, 2u | 1u << 10);
  EXPECT_EQ(info.dest_info, 6u << 7 | 2);
  // It clears the colour it copied, and only the colour.
  EXPECT_TRUE(info.color_clear_enable());
  EXPECT_FALSE(info.depth_clear_enable());
  EXPECT_EQ(info.color_clear, sample::kFrameCopyClearColor);
  draw_util::ResolveCopyConstants constants;
  uint32_t groups_x = 0, groups_y = 0;
  EXPECT_EQ(info.GetCopyShader(1, 1, constants, groups_x, groups_y),
            draw_util::ResolveCopyShader::kFast32bpp1x2xMSAA);
  EXPECT_EQ(groups_x, 1u);
  EXPECT_EQ(groups_y, 4u);
  // The copy reads tile 0 and the one below it: one tile wide, two rows of 16 pixels.
  uint32_t first = 0, width = 0, rows = 0;
  draw_util::ResolveTileSpan(info.color_edram_info, info.coordinates, info.height_div_8, first,
                             width, rows);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(width, 1u);
  EXPECT_EQ(rows, 2u);
}

}  // namespace
}  // namespace qov::graphics
