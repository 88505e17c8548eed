// The per-draw update over the fake back end: binding rules, draw extents and the MRT clamp,
// claims and transfers, the interlock path's barriers, the accumulated set, failures and the
// debug lines.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/log_capture.h"
#include "graphics/pipeline/render_target/cache.h"
#include "graphics/pipeline/render_target/fake_render_target_cache.h"
#include "graphics/pipeline/shader/shader.h"
#include "graphics/register_names.h"

namespace qov::graphics {
namespace {

using xenos::MsaaSamples;
using RenderTarget = RenderTargetCache::RenderTarget;

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeCache({}); }
  void MakeCache(const test::FakeRenderTargetCache::Limits& limits) {
    cache_ = environment_.MakeCache(limits);
    cache_->SetDrawExtentEstimate([this](bool try_cpu, const Shader* shader) {
      ++estimate_calls_;
      last_try_cpu_ = try_cpu;
      return max_y_;
    });
  }
  void Surface(uint32_t pitch, uint32_t msaa = 0) {
    environment_.regs.Set(reg::RB_SURFACE_INFO, pitch | msaa << 16);
  }
  void ColorInfo(uint32_t index, uint32_t base, uint32_t format = 0) {
    static constexpr uint32_t kRegisters[] = {reg::RB_COLOR_INFO, reg::RB_COLOR1_INFO,
                                              reg::RB_COLOR2_INFO, reg::RB_COLOR3_INFO};
    environment_.regs.Set(kRegisters[index], base | format << 16);
  }
  void DepthInfo(uint32_t base, uint32_t format = 0) {
    environment_.regs.Set(reg::RB_DEPTH_INFO, base | format << 16);
  }
  bool Draw(uint32_t depth_control, uint32_t color_mask, bool rasterizes = true) {
    return cache_->Update(rasterizes, depth_control, color_mask, nullptr);
  }
  RenderTarget* Bound(uint32_t slot) const { return cache_->draw_render_targets()[slot]; }
  RenderTarget* Kept(uint32_t slot) const { return cache_->kept_render_targets()[slot]; }
  // The owner of a tile.
  RenderTargetKey OwnerOf(uint32_t tile) const {
    auto it = cache_->tile_owners().upper_bound(tile);
    return std::prev(it)->second.owner;
  }
  // Tiles from `start` (wrapping) owned by `key` in one run.
  uint32_t RunLength(RenderTargetKey key, uint32_t start) const {
    uint32_t length = 0;
    while (length < 2048 && OwnerOf((start + length) % 2048) == key)
      ++length;
    return length;
  }

  test::CacheEnvironment environment_;
  std::unique_ptr<test::FakeRenderTargetCache> cache_;
  uint32_t max_y_ = 0xFFFFFFFF;
  uint32_t estimate_calls_ = 0;
  bool last_try_cpu_ = false;
};

TEST_F(UpdateTest, SharedBasesLeaveOneRenderTargetPerBase) {
  Surface(1280);
  ColorInfo(0, 100);
  ColorInfo(1, 400);
  ColorInfo(2, 100);
  DepthInfo(400);
  ASSERT_TRUE(Draw(0x2, 0x0FFF));
  ASSERT_NE(Bound(1), nullptr);
  ASSERT_NE(Bound(2), nullptr);
  EXPECT_EQ(Bound(3), nullptr);  // colour 2 at colour 0's base
  EXPECT_EQ(Bound(0), nullptr);  // depth at colour 1's base
  EXPECT_EQ(Bound(1)->key(), RenderTargetKey::Make(100, 16, MsaaSamples::k1X, false, 0));
  // Without colour, depth binds; a masked-out colour target does not.
  ASSERT_TRUE(Draw(0x1, 0x0F00));
  ASSERT_NE(Bound(0), nullptr);
  EXPECT_EQ(Bound(0)->key(), RenderTargetKey::Make(400, 16, MsaaSamples::k1X, true, 0));
  EXPECT_EQ(Bound(1), nullptr);
  EXPECT_NE(Bound(3), nullptr);
}

TEST_F(UpdateTest, ClaimsReachTheEstimatedRowsAndTheMrtClamp) {
  struct Case {
    const char* name;
    uint32_t max_y;
    bool clamp;
    uint32_t depth_base;  // ~0: no depth
    uint32_t color_base;
    uint32_t color_format;
    uint32_t color1_base;  // ~0: no colour 1
    uint32_t depth_length, color_length, color1_length;
  };
  constexpr uint32_t kNone = ~0u;
  const Case cases[] = {
      // One render target: at most the rows reached (720 / 16 rows of 16 tiles) and at most T.
      {"one, 720 rows", 720, true, kNone, 100, 0, kNone, 0, 720, 0},
      {"one, whole", 0xFFFFFFFF, true, kNone, 100, 0, kNone, 0, 2048, 0},
      // Depth at 0, colour at 300: h = min(600, 3496); each at most h / 2 and its distance.
      {"depth and colour, clamp", 0xFFFFFFFF, true, 0, 300, 0, kNone, 300, 300, 0},
      {"depth and colour, no clamp", 0xFFFFFFFF, false, 0, 300, 0, kNone, 300, 1748, 0},
      // 64bpp then 32bpp 160 tiles later: 160 and 80 tiles.
      {"64bpp then 32bpp", 0xFFFFFFFF, true, kNone, 0, 7, 160, 0, 160, 80},
      {"64bpp then 32bpp, no clamp", 0xFFFFFFFF, false, kNone, 0, 7, 160, 0, 160, 1888},
      // The estimate bounds both (a 64bpp row is 32 tiles).
      {"64bpp, 32 rows", 32, true, kNone, 0, 7, 160, 0, 64, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvars::mrt_edram_used_range_clamp_to_min = c.clamp;
    MakeCache({});
    max_y_ = c.max_y;
    Surface(1280);
    ColorInfo(0, c.color_base, c.color_format);
    ColorInfo(1, c.color1_base == kNone ? 0 : c.color1_base);
    DepthInfo(c.depth_base == kNone ? 0 : c.depth_base);
    ASSERT_TRUE(Draw(c.depth_base == kNone ? 0 : 0x2, c.color1_base == kNone ? 0xF : 0xFF));
    EXPECT_TRUE(last_try_cpu_);
    if (c.depth_base != kNone) {
      ASSERT_NE(Bound(0), nullptr);
      EXPECT_EQ(RunLength(Bound(0)->key(), c.depth_base), c.depth_length);
    }
    ASSERT_NE(Bound(1), nullptr);
    EXPECT_EQ(RunLength(Bound(1)->key(), c.color_base), c.color_length);
    if (c.color1_base != kNone) {
      ASSERT_NE(Bound(2), nullptr);
      EXPECT_EQ(RunLength(Bound(2)->key(), c.color1_base), c.color1_length);
    }
  }
  cvars::mrt_edram_used_range_clamp_to_min = true;
}

// Without an estimate installed in its place, the cache's own draw extent estimator bounds the
// claim: with clipping on, a viewport whose bottom is row 720 claims 720 tiles of one render
// target, where a draw without a vertex shader claims the whole height.
TEST_F(UpdateTest, TheCachesOwnEstimatorBoundsTheClaim) {
  cache_ = environment_.MakeCache({});
  RegisterFile& regs = environment_.regs;
  regs.Set(reg::PA_SC_SCREEN_SCISSOR_BR, 8192u << 16 | 8192);
  regs.Set(reg::PA_SC_WINDOW_SCISSOR_BR, 8192u << 16 | 8192);
  regs.Set(reg::PA_SU_VTX_CNTL, 1);  // pixel centres at integers
  regs.Set(reg::PA_CL_VTE_CNTL, 0b1100);
  regs.SetFloat(reg::PA_CL_VPORT_YSCALE, -360.0f);
  regs.SetFloat(reg::PA_CL_VPORT_YOFFSET, 360.0f);
  Surface(1280);
  ColorInfo(0, 100);
  const uint32_t words[3] = {};
  const Shader vertex_shader(Shader::Type::kVertex, 0, words, 3, false);
  ASSERT_TRUE(cache_->Update(true, 0, 0xF, &vertex_shader));
  ASSERT_NE(Bound(1), nullptr);
  EXPECT_EQ(RunLength(Bound(1)->key(), 100), 720u);

  cache_ = environment_.MakeCache({});
  ASSERT_TRUE(Draw(0, 0xF));
  ASSERT_NE(Bound(1), nullptr);
  EXPECT_EQ(RunLength(Bound(1)->key(), 100), 2048u);
}

TEST_F(UpdateTest, TransfersComeFromThePreviousOwners) {
  Surface(1280);
  ColorInfo(0, 0);
  max_y_ = 64;  // 4 rows of 16 tiles
  ASSERT_TRUE(Draw(0, 0xF));
  EXPECT_TRUE(cache_->draw_transfers(1).empty());
  RenderTarget* first = Bound(1);
  // The same tiles as a 2x render target: one transfer from the first.
  Surface(1280, 1);
  max_y_ = 32;
  ASSERT_TRUE(Draw(0, 0xF));
  ASSERT_EQ(cache_->draw_transfers(1).size(), 1u);
  EXPECT_EQ(cache_->draw_transfers(1)[0].source, first);
  EXPECT_EQ(cache_->draw_transfers(1)[0].start_tiles, 0u);
  EXPECT_EQ(cache_->draw_transfers(1)[0].end_tiles, 64u);
  // The next draw empties the vectors first.
  ASSERT_TRUE(Draw(0, 0xF));
  EXPECT_TRUE(cache_->draw_transfers(1).empty());
}

TEST_F(UpdateTest, InterlockPathClaimsWithoutObjectsAndAsksForBarriers) {
  test::FakeRenderTargetCache::Limits interlock;
  interlock.path = RenderTargetCache::Path::kPixelShaderInterlock;
  MakeCache(interlock);
  cvars::execute_unclipped_draw_vs_on_cpu_for_psi_render_backend = false;
  Surface(1280);
  ColorInfo(0, 0, 7);
  max_y_ = 64;
  ASSERT_TRUE(Draw(0, 0xF));
  EXPECT_FALSE(last_try_cpu_);
  EXPECT_EQ(cache_->create_calls, 0u);
  EXPECT_EQ(cache_->barrier_calls, 0u);
  EXPECT_EQ(Bound(1), nullptr);
  // Keys on this path keep only the pixel size: 5 for a 64bpp format.
  EXPECT_EQ(OwnerOf(0), RenderTargetKey::Make(0, 16, MsaaSamples::k1X, false, 5));
  ASSERT_TRUE(Draw(0, 0xF));
  EXPECT_EQ(cache_->barrier_calls, 0u);  // its own tiles
  ColorInfo(0, 10, 0);
  ASSERT_TRUE(Draw(0, 0xF));
  EXPECT_EQ(cache_->barrier_calls, 1u);
  EXPECT_TRUE(cache_->draw_transfers(1).empty());
  cvars::execute_unclipped_draw_vs_on_cpu_for_psi_render_backend = true;
}

TEST_F(UpdateTest, AccumulatedSetKeepsCompatibleRenderTargets) {
  Surface(1280);
  ColorInfo(0, 200);
  DepthInfo(0);
  ASSERT_TRUE(Draw(0x2, 0xF));
  RenderTarget* depth = Bound(0);
  RenderTarget* color = Bound(1);
  ASSERT_TRUE(cache_->kept_render_targets_valid());
  EXPECT_EQ(Kept(0), depth);
  EXPECT_EQ(Kept(1), color);
  // Depth only: colour 0 stays in the set (same pitch and MSAA).
  ASSERT_TRUE(Draw(0x2, 0));
  EXPECT_EQ(Bound(1), nullptr);
  EXPECT_EQ(Kept(0), depth);
  EXPECT_EQ(Kept(1), color);
  // A different pitch replaces the set by this draw's render targets.
  Surface(640);
  ASSERT_TRUE(Draw(0x2, 0));
  EXPECT_NE(Kept(0), depth);
  EXPECT_EQ(Kept(0), Bound(0));
  EXPECT_EQ(Kept(1), nullptr);
  // A draw without render targets of another pitch invalidates and empties the set.
  Surface(1280);
  ASSERT_TRUE(Draw(0, 0, false));
  EXPECT_FALSE(cache_->kept_render_targets_valid());
  EXPECT_EQ(Kept(0), nullptr);
  // Pitch 0 binds nothing and counts as not rasterised.
  ASSERT_TRUE(Draw(0x2, 0xF));
  ASSERT_TRUE(cache_->kept_render_targets_valid());
  Surface(0);
  ASSERT_TRUE(Draw(0x2, 0xF));
  EXPECT_EQ(Bound(0), nullptr);
  EXPECT_EQ(Bound(1), nullptr);
  EXPECT_FALSE(cache_->kept_render_targets_valid());
  // BeginFrame restarts the accumulation.
  Surface(1280);
  ASSERT_TRUE(Draw(0x2, 0xF));
  cache_->BeginFrame();
  EXPECT_FALSE(cache_->kept_render_targets_valid());
}

TEST_F(UpdateTest, FailuresLeaveOwnershipAlone) {
  Surface(1280);
  ColorInfo(0, 0);
  ColorInfo(1, 500);
  const auto failing = RenderTargetKey::Make(500, 16, MsaaSamples::k1X, false, 0);
  cache_->failing_keys.insert(failing.key);
  qov::test::LogCapture capture;
  EXPECT_FALSE(Draw(0, 0xFF));
  EXPECT_FALSE(Draw(0, 0xFF));
  // Colour 0 created once, colour 1 tried once.
  EXPECT_EQ(cache_->create_calls, 2u);
  EXPECT_EQ(capture.Count("Failed to create a"), 1u);
  EXPECT_EQ(cache_->tile_owners().size(), 1u);
  EXPECT_EQ(OwnerOf(0).key, 0u);

  struct Case {
    uint32_t surface_info;
    const char* log;
  };
  test::FakeRenderTargetCache::Limits narrow;
  narrow.max_width = 1200;
  narrow.scale_x = 1;
  for (const Case& c :
       {Case{1280 | 3u << 16, "8x MSAA requested by the guest, Xenos only supports up to 4x"},
        Case{8200,
             "Surface pitch 8200 larger than the maximum texture width 8192 specified by "
             "the guest"}}) {
    environment_.regs.Set(reg::RB_SURFACE_INFO, c.surface_info);
    EXPECT_FALSE(Draw(0, 0xF));
    EXPECT_TRUE(capture.Has(c.log)) << c.log;
  }
  MakeCache(narrow);
  Surface(1210);
  EXPECT_FALSE(Draw(0, 0xF));
  EXPECT_TRUE(
      capture.Has("Surface pitch aligned to EDRAM tiles and resolution-scaled 1280 larger "
                  "than the maximum host render target width 1200"));
}

// Register words of all ones are masked to their fields: the last base tile, format 15, and
// claims that wrap past the last tile.
TEST_F(UpdateTest, AllOnesRegisterFieldsAreMasked) {
  Surface(1280);
  environment_.regs.Set(reg::RB_COLOR_INFO, 0xFFFFFFFF);
  max_y_ = 32;  // two rows of 32 tiles at 64bpp
  ASSERT_TRUE(Draw(0, 0xF));
  ASSERT_NE(Bound(1), nullptr);
  EXPECT_EQ(Bound(1)->key(), RenderTargetKey::Make(2047, 16, MsaaSamples::k1X, false, 15));
  EXPECT_EQ(OwnerOf(2047), Bound(1)->key());
  EXPECT_EQ(RunLength(Bound(1)->key(), 2047), 64u);
  EXPECT_EQ(OwnerOf(62), Bound(1)->key());
  EXPECT_EQ(OwnerOf(63).key, 0u);
}

TEST_F(UpdateTest, DebugLinesNumberDrawsFromOneEachFrame) {
  Surface(1280);
  ColorInfo(0, 0);
  environment_.regs.Set(reg::RB_MODECONTROL, 4);
  cvars::debug_rt_cache_ownership = true;
  qov::test::LogCapture capture;
  cache_->BeginFrame();
  ASSERT_TRUE(Draw(0, 0xF));
  ASSERT_TRUE(Draw(0, 0, false));
  EXPECT_TRUE(
      capture.Has("RT_CACHE draw=1 mode=color-depth(4) rasterization_done=true "
                  "color_mask=0x0000000F"));
  EXPECT_TRUE(capture.Has("RT_CACHE draw=1 bound role=color0 " +
                          DescribeRenderTargetKey(Bound(1) ? Bound(1)->key() : Kept(1)->key())));
  EXPECT_TRUE(capture.Has("RT_CACHE draw=1 bound role=depth none"));
  EXPECT_TRUE(capture.Has("RT_CACHE draw=2 bound role=color3 none"));
  cache_->BeginFrame();
  ASSERT_TRUE(Draw(0, 0xF));
  EXPECT_EQ(capture.Count("RT_CACHE draw=1 mode="), 2u);
  // With the setting off the numbers stay.
  cvars::debug_rt_cache_ownership = false;
  cache_->BeginFrame();
  EXPECT_EQ(cache_->debug_draw_index(), 1u);
}

}  // namespace
}  // namespace qov::graphics
