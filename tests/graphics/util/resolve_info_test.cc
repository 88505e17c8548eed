// Resolve decoding from registers and guest vertices, the copy shader choice and the EDRAM tile
// span of a resolve, with 2048 tiles and, in a fresh process, 4096.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "graphics/flags.h"
#include "graphics/register_names.h"
#include "graphics/trace_writer.h"
#include "graphics/util/draw.h"
#include "system/memory.h"

namespace qov::graphics::draw_util {
namespace {

constexpr uint32_t kVertexAddress = 0x00100000;

// A surface of 1280 pixels at 1x, colour 0 at tile 0 in k_8_8_8_8, a copy of it to k_8_8_8_8 at
// 0x00200000 of 1280 x 720, wide-open scissors, and the three vertices in guest memory.
class ResolveInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = std::make_unique<memory::Memory>();
    ASSERT_TRUE(memory_->Initialize());
    trace_ = std::make_unique<TraceWriter>(memory_->physical_membase());
    regs_.Set(reg::RB_SURFACE_INFO, 1280);
    regs_.Set(reg::RB_COLOR_INFO, 0);
    regs_.Set(reg::RB_COPY_CONTROL, 0);
    regs_.Set(reg::RB_COPY_DEST_BASE, 0x00200000);
    regs_.Set(reg::RB_COPY_DEST_PITCH, 1280 | 720u << 16);
    regs_.Set(reg::RB_COPY_DEST_INFO, 6u << 7);
    regs_.Set(reg::PA_SC_WINDOW_SCISSOR_BR, 8192 | 8192u << 16);
    regs_.Set(reg::PA_SC_SCREEN_SCISSOR_BR, 8192 | 8192u << 16);
    regs_.Set(reg::PA_SU_VTX_CNTL, 1);  // pixel centres at integers: no half-pixel offset
    SetVertexFetch(kVertexAddress);
  }
  void SetVertexFetch(uint32_t address, uint32_t size_words = 6) {
    regs_.Set(reg::SHADER_CONSTANT_FETCH_00_0, address | 3);
    regs_.Set(reg::SHADER_CONSTANT_FETCH_00_0 + 1, size_words << 2 | 2);
  }
  // Three vertices, stored big-endian as the fetch constant's endianness says.
  void Vertices(float x0, float y0, float x1, float y1, float x2, float y2) {
    const float values[6] = {x0, y0, x1, y1, x2, y2};
    for (uint32_t i = 0; i < 6; ++i) {
      const uint32_t word = __builtin_bswap32(std::bit_cast<uint32_t>(values[i]));
      std::memcpy(memory_->PhysicalToHost(kVertexAddress + 4 * i), &word, 4);
    }
  }
  void Box(float x0, float y0, float x1, float y1) { Vertices(x0, y0, x1, y0, x0, y1); }
  bool Resolve(ResolveInfo& info, uint32_t scale = 1) {
    return GetResolveInfo(regs_, *memory_, *trace_, scale, scale, false, false, info);
  }

  RegisterFile regs_;
  std::unique_ptr<memory::Memory> memory_;
  std::unique_ptr<TraceWriter> trace_;
};

TEST_F(ResolveInfoTest, VertexBoxRoundingAndAlignment) {
  struct Case {
    uint32_t vtx_cntl;
    float x0, y0, x1, y1;
    uint32_t width_div_8, height_div_8, x_offset_div_8;
  };
  const Case cases[] = {
      // Each coordinate + 0.5 rounds down: 0..64 x 0..32.
      {0, 0, 0, 64, 32, 8, 4, 0},
      // 1..65 x 1..33 before alignment, 0..72 x 0..40 after.
      {0, 0.5f, 0.5f, 64.5f, 32.5f, 9, 5, 0},
      // 3..13 is aligned to 0..16.
      {1, 3, 0, 13, 8, 2, 1, 0},
      // 16 pixels into the first tile: offset 2 in 8-pixel units.
      {1, 16, 0, 96, 8, 10, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x0 << ", " << c.y0 << " .. " << c.x1 << ", " << c.y1);
    regs_.Set(reg::PA_SU_VTX_CNTL, c.vtx_cntl);
    Box(c.x0, c.y0, c.x1, c.y1);
    ResolveInfo info;
    ASSERT_TRUE(Resolve(info));
    EXPECT_EQ(info.width_div_8(), c.width_div_8);
    EXPECT_EQ(info.height_div_8, c.height_div_8);
    EXPECT_EQ(info.x_offset_div_8(), c.x_offset_div_8);
    EXPECT_EQ(info.coordinates >> 16 & 7, 1u);
  }
}

TEST_F(ResolveInfoTest, PitchClampSampleSelectsAndFormats) {
  qov::test::LogCapture capture;
  ResolveInfo info;
  Box(1200, 0, 1290, 16);
  ASSERT_TRUE(Resolve(info));
  EXPECT_EQ(info.width_div_8(), 10u);  // 1200..1280
  EXPECT_TRUE(
      capture.Has("Resolve region 1200 <= x < 1296 is outside the surface pitch 1280 "
                  "(occurrence "));

  // 2x: sample select 5 is 4 for colour, 0 for depth.
  Box(0, 0, 64, 16);
  regs_.Set(reg::RB_SURFACE_INFO, 1280 | 1u << 16);
  regs_.Set(reg::RB_COPY_CONTROL, 5u << 4);
  ASSERT_TRUE(Resolve(info));
  EXPECT_EQ(info.dest_coordinates >> 28, 4u);
  EXPECT_TRUE(
      capture.Has("Incorrect resolve sample selected for 2-sample color: 5, treating like 4"));
  regs_.Set(reg::RB_COPY_CONTROL, 5u << 4 | 4);
  ASSERT_TRUE(Resolve(info));
  EXPECT_EQ(info.dest_coordinates >> 28, 0u);
  EXPECT_EQ(info.color_edram_info, 0u);
  EXPECT_EQ((info.dest_info >> 7) & 0x3F, 22u);  // k_24_8
  EXPECT_NE(info.depth_edram_info & (1u << 12), 0u);

  // k_8_B is written as k_8; one byte a pixel aligns to 128 x 128 blocks.
  regs_.Set(reg::RB_SURFACE_INFO, 1280);
  regs_.Set(reg::RB_COPY_CONTROL, 0);
  regs_.Set(reg::RB_COPY_DEST_INFO, 9u << 7);
  Box(200, 136, 264, 152);
  ASSERT_TRUE(Resolve(info));
  EXPECT_EQ((info.dest_info >> 7) & 0x3F, 2u);
  EXPECT_TRUE(capture.Has("Resolving to format k_8_B, which is untested - treating like k_8."));
  EXPECT_EQ((info.dest_coordinates >> 20) & 0xF, 9u);
  EXPECT_EQ((info.dest_coordinates >> 24) & 0xF, 1u);
  EXPECT_EQ(info.dest_coordinates & 0x3FF, 40u);
  EXPECT_EQ((info.dest_coordinates >> 10) & 0x3FF, 23u);
  EXPECT_GT(info.dest_range_length, 0u);
  EXPECT_LE(info.dest_range_start, info.dest_base + 0x4000);
}

TEST_F(ResolveInfoTest, HalfPixelFillBitAndRangeReducedBias) {
  Box(0, 0, 64, 16);
  regs_.Set(reg::PA_SU_VTX_CNTL, 0);
  regs_.Set(reg::RB_COPY_CONTROL, 1u << 9);  // colour copy with a depth clear: both words
  ResolveInfo info;
  ASSERT_TRUE(Resolve(info, 2));
  EXPECT_NE(info.color_edram_info & (1u << 29), 0u);
  EXPECT_NE(info.depth_edram_info & (1u << 29), 0u);
  ASSERT_TRUE(Resolve(info, 1));
  EXPECT_EQ(info.color_edram_info & (1u << 29), 0u);
  cvars::resolve_resolution_scale_fill_half_pixel_offset = false;
  ASSERT_TRUE(Resolve(info, 2));
  EXPECT_EQ(info.color_edram_info & (1u << 29), 0u);
  cvars::resolve_resolution_scale_fill_half_pixel_offset = true;
  // A k_16_16 source kept at -1..1 on the host gets 5 more exponent bias.
  regs_.Set(reg::RB_COLOR_INFO, 4u << 16);
  regs_.Set(reg::RB_COPY_DEST_INFO, 25u << 7 | 0x3Eu << 16);  // bias -2
  ASSERT_TRUE(GetResolveInfo(regs_, *memory_, *trace_, 1, 1, true, false, info));
  EXPECT_EQ((info.dest_info >> 16) & 0x3F, 3u);
}

TEST_F(ResolveInfoTest, DroppedAndEmptyResolves) {
  qov::test::LogCapture capture;
  ResolveInfo info;
  Box(0, 0, 64, 16);
  regs_.Set(reg::RB_COPY_CONTROL, 2u << 20);
  EXPECT_FALSE(Resolve(info));
  EXPECT_TRUE(
      capture.Has("Unsupported resolve copy command 2. Report the game to Ombrel developers"));
  regs_.Set(reg::RB_COPY_CONTROL, 0);
  SetVertexFetch(kVertexAddress, 8);
  EXPECT_FALSE(Resolve(info));
  EXPECT_TRUE(capture.Has("Unsupported resolve vertex buffer format"));
  // Vertices that would run past the end of physical memory drop the resolve.
  SetVertexFetch(0x1FFFFFF0);
  EXPECT_FALSE(Resolve(info));
  EXPECT_TRUE(capture.Has("run past the end of guest physical memory"));
  SetVertexFetch(0x1FFFFFE8);  // the last 24 bytes are fine
  EXPECT_TRUE(Resolve(info));
  SetVertexFetch(kVertexAddress);
  regs_.Set(reg::RB_SURFACE_INFO, 1280 | 3u << 16);
  EXPECT_FALSE(Resolve(info));
  EXPECT_TRUE(capture.Has("8x MSAA requested by the guest in a resolve"));
  regs_.Set(reg::RB_SURFACE_INFO, 1280);

  // A degenerate box (on an 8-pixel edge, so alignment keeps it empty) is an empty no-op,
  // logged once however often it repeats.
  capture.Clear();
  Box(96, 96, 96, 136);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Resolve(info));
    EXPECT_EQ(info.width_div_8(), 0u);
    EXPECT_EQ(info.height_div_8, 0u);
  }
  EXPECT_EQ(capture.Count("Empty resolve is a zero-pixel no-op; region became empty at "
                          "resolve alignment."),
            0u);
  EXPECT_EQ(capture.Count("Empty resolve is a zero-pixel no-op"), 1u);
  EXPECT_TRUE(capture.Has("region became empty at degenerate vertex coverage"));
  // Left of the scissor: the scissor clamp.
  regs_.Set(reg::PA_SC_SCREEN_SCISSOR_TL, 504);
  Box(0, 0, 64, 16);
  ASSERT_TRUE(Resolve(info));
  EXPECT_TRUE(capture.Has("region became empty at scissor clamp"));
}

// Regions past the surface pitch are logged for the first 16 occurrences and then every 4096th
// (the counter is process-wide: a fresh process counts from 1).
TEST_F(ResolveInfoTest, PitchOverflowLogsAreRateLimited) {
  qov::testing::ExpectInFreshProcess([this] {
    qov::testing::ChildChecks checks;
    qov::test::LogCapture capture;
    Box(1200, 0, 1290, 16);
    for (int i = 0; i < 4096; ++i) {
      ResolveInfo info;
      Resolve(info);
    }
    checks.Check(capture.Count("is outside the surface pitch 1280") == 17, "17 lines");
    checks.Check(capture.Has("(occurrence 16)") && !capture.Has("(occurrence 17)") &&
                     capture.Has("(occurrence 4096)"),
                 "occurrences 1-16 and 4096");
    return checks.failures();
  });
}

// Resolves on two threads share the process-wide diagnostics: one empty resolve repeated on both
// is logged once.
TEST_F(ResolveInfoTest, TwoThreadsShareTheDiagnostics) {
  qov::test::LogCapture capture;
  Box(200, 200, 200, 240);  // degenerate on an 8-pixel edge: empty after alignment
  auto run = [this] {
    RegisterFile regs;
    for (uint32_t index :
         {reg::RB_SURFACE_INFO, reg::RB_COPY_DEST_PITCH, reg::RB_COPY_DEST_INFO,
          reg::PA_SC_WINDOW_SCISSOR_BR, reg::PA_SC_SCREEN_SCISSOR_BR, reg::PA_SU_VTX_CNTL,
          reg::SHADER_CONSTANT_FETCH_00_0, reg::SHADER_CONSTANT_FETCH_00_0 + 1}) {
      regs.Set(index, regs_.Get(index));
    }
    TraceWriter trace(memory_->physical_membase());
    for (int i = 0; i < 200; ++i) {
      ResolveInfo info;
      EXPECT_TRUE(GetResolveInfo(regs, *memory_, trace, 1, 1, false, false, info));
      EXPECT_EQ(info.width_div_8(), 0u);
    }
  };
  std::thread first(run);
  std::thread second(run);
  first.join();
  second.join();
  EXPECT_EQ(capture.Count("Empty resolve is a zero-pixel no-op"), 1u);
}

TEST(ResolveCopyShaderTest, ChoiceConstantsAndGroupCounts) {
  struct Case {
    const char* name;
    uint32_t copy_control, color_format, msaa, dest_format, bias, sample_select;
    ResolveCopyShader shader;
  };
  using S = ResolveCopyShader;
  const Case cases[] = {
      {"depth 4x", 4, 0, 2, 22, 0, 0, S::kFast32bpp4xMSAA},
      {"depth 1x", 4, 0, 0, 22, 0, 0, S::kFast32bpp1x2xMSAA},
      {"8888 to 8888", 0, 0, 0, 6, 0, 0, S::kFast32bpp1x2xMSAA},
      {"8888 to 8888 with bias", 0, 0, 0, 6, 1, 0, S::kFull32bpp},
      {"8888 sample 4", 0, 0, 2, 6, 0, 4, S::kFull32bpp},
      {"16161616 float 2x", 0, 7, 1, 32, 0, 0, S::kFast64bpp1x2xMSAA},
      {"16161616 float 4x", 0, 7, 2, 32, 0, 0, S::kFast64bpp4xMSAA},
      {"16_16 to 16_16", 0, 4, 0, 25, 0, 0, S::kFull32bpp},
      {"8888 to k_8", 0, 0, 0, 2, 0, 0, S::kFull8bpp},
      {"8888 to 32_32_32_32 float", 0, 0, 0, 35, 0, 0, S::kFull128bpp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolveInfo info;
    info.rb_copy_control = c.copy_control;
    const bool wide = (c.color_format & 0xD) == 5 || c.color_format == 15;
    const uint32_t edram = c.msaa << 10 | c.color_format << 24 | uint32_t{wide} << 28;
    (c.copy_control & 4 ? info.depth_edram_info : info.color_edram_info) = edram;
    info.dest_info = c.dest_format << 7 | c.bias << 16;
    info.dest_coordinates = c.sample_select << 28;
    info.coordinates = (1280 / 8) << 5;
    info.height_div_8 = 720 / 8;
    ResolveCopyConstants constants;
    uint32_t groups_x = 0, groups_y = 0;
    EXPECT_EQ(info.GetCopyShader(2, 2, constants, groups_x, groups_y), c.shader);
    EXPECT_EQ(constants.edram_info, edram);
    EXPECT_EQ(groups_y, 180u);
    if (c.shader == S::kFull32bpp) {
      EXPECT_EQ(groups_x, 80u);  // 2560 pixels in groups of 32
    }
  }
  // 96 bits a pixel: no shader.
  qov::test::LogCapture capture;
  ResolveInfo info;
  info.dest_info = 57u << 7;
  info.coordinates = 8 << 5;
  info.height_div_8 = 1;
  ResolveCopyConstants constants;
  uint32_t groups_x = 1, groups_y = 1;
  EXPECT_EQ(info.GetCopyShader(1, 1, constants, groups_x, groups_y), ResolveCopyShader::kNone);
  EXPECT_EQ(groups_x, 0u);
  EXPECT_EQ(groups_y, 0u);
  EXPECT_TRUE(capture.Has("No resolve copy compute shader for the provided configuration"));
}

TEST(ResolveTileSpanTest, SkippedColumnsAndRows) {
  struct Case {
    uint32_t edram_info, coordinates, height_div_8;
    uint32_t first_tile, width_tiles, rows;
  };
  const uint32_t base = 100u << 13;
  const uint32_t pitch = 16;
  const Case cases[] = {
      // 1x, 16 pixels into the row and 8 rows down, 64 pixels wide and 16 high: tiles from the
      // base, ceil((2 + 8) * 8 / 80) = 1 wide, rows ceil((2 + 1) * 8 / 16) = 2.
      {base | pitch, 2 | 1u << 4 | 8u << 5, 2, 100, 1, 2},
      // 4x: 16-sample steps, 40 pixels a tile: 48 samples in is still the first tile.
      {base | pitch | 2u << 10, 3 | 10u << 5, 2, 100, 3, 2},
      // 64bpp 1x: 40 pixels a tile.
      {base | 32 | 1u << 28, 5 | 16u << 5, 1, 101, 4, 1},
      // A y offset at 2x skips a whole tile row.
      {base | pitch | 1u << 10, 1u << 4 | 4u << 5, 2, 100 + 16, 1, 2},
  };
  for (const Case& c : cases) {
    uint32_t first = 0, width = 0, rows = 0;
    ResolveTileSpan(c.edram_info, c.coordinates, c.height_div_8, first, width, rows);
    EXPECT_EQ(first, c.first_tile) << std::hex << c.edram_info;
    EXPECT_EQ(width, c.width_tiles) << std::hex << c.edram_info;
    EXPECT_EQ(rows, c.rows) << std::hex << c.edram_info;
  }
}

// With 4096 tiles a resolve in the upper half of EDRAM names its real tiles: the first tile is
// reduced modulo 4096 and its twelfth bit travels in bit 30 of both info words.
std::string CheckUpperHalfResolve() {
  qov::testing::ChildChecks checks;
  cvars::edram_tiles = 4096;
  checks.Check(xenos::GetEdramTileCount() == 4096, "4096 tiles");
  memory::Memory memory;
  if (!memory.Initialize())
    return "memory";
  TraceWriter trace(memory.physical_membase());
  RegisterFile regs;
  regs.Set(reg::RB_SURFACE_INFO, 1280);
  regs.Set(reg::RB_COLOR_INFO, 100);
  regs.Set(reg::RB_DEPTH_INFO, 100);
  regs.Set(reg::RB_COPY_CONTROL, 1u << 9);
  regs.Set(reg::RB_COPY_DEST_BASE, 0x00200000);
  regs.Set(reg::RB_COPY_DEST_PITCH, 1280 | 720u << 16);
  regs.Set(reg::RB_COPY_DEST_INFO, 6u << 7);
  regs.Set(reg::PA_SC_WINDOW_SCISSOR_BR, 8192 | 8192u << 16);
  regs.Set(reg::PA_SC_SCREEN_SCISSOR_BR, 8192 | 8192u << 16);
  regs.Set(reg::PA_SU_VTX_CNTL, 1);
  regs.Set(reg::SHADER_CONSTANT_FETCH_00_0, kVertexAddress | 3);
  regs.Set(reg::SHADER_CONSTANT_FETCH_00_0 + 1, 6u << 2 | 2);
  // Rows 2080..2096: tile row 130 of 16 tiles, tile 2080 + 100.
  const float values[6] = {0, 2080, 64, 2080, 0, 2096};
  for (uint32_t i = 0; i < 6; ++i) {
    const uint32_t word = __builtin_bswap32(std::bit_cast<uint32_t>(values[i]));
    std::memcpy(memory.PhysicalToHost(kVertexAddress + 4 * i), &word, 4);
  }
  ResolveInfo info;
  checks.Check(GetResolveInfo(regs, memory, trace, 1, 1, false, false, info), "resolve");
  checks.Check(EdramInfoBaseTiles(info.color_edram_info) == 2180,
               "colour first tile " + std::to_string(EdramInfoBaseTiles(info.color_edram_info)));
  checks.Check(EdramInfoBaseTiles(info.depth_edram_info) == 2180, "depth first tile");
  uint32_t first = 0, width = 0, rows = 0;
  ResolveTileSpan(info.color_edram_info, info.coordinates, info.height_div_8, first, width, rows);
  checks.Check(
      first == 2180 && width == 1 && rows == 1,
      "span " + std::to_string(first) + " " + std::to_string(width) + " " + std::to_string(rows));
  return checks.failures();
}

TEST(ResolveInfo4096Test, UpperHalfRectangleNamesItsRealTiles) {
  qov::testing::ExpectInFreshProcess(CheckUpperHalfResolve);
}

}  // namespace
}  // namespace qov::graphics::draw_util
