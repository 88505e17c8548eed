// Draw state from the register file: rasterisation, depth control, polygon offset, colour masks,
// the pixel shader's effect, the host viewport and scissor, and memory-export ranges.

#include "graphics/util/draw.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <vector>

#include "common/log_capture.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "graphics/register_names.h"

namespace qov::graphics::draw_util {
namespace {

uint32_t Bits(float value) {
  return std::bit_cast<uint32_t>(value);
}

class DrawStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    regs_.Set(reg::RB_MODECONTROL, 4);
    regs_.Set(reg::RB_SURFACE_INFO, 1280);
  }
  RegisterFile regs_;
};

TEST_F(DrawStateTest, CopyModeDisablesEverything) {
  regs_.Set(reg::RB_DEPTHCONTROL, 0x6);
  regs_.Set(reg::RB_COLOR_MASK, 0xFFFF);
  auto pixel_shader = test::AnalyzedShader(test::CorpusProgramNamed("sample_constant_ps"));
  ASSERT_NE(pixel_shader->writes_color_targets(), 0u);
  EXPECT_TRUE(IsRasterizationEnabled(regs_, true));
  EXPECT_TRUE(PixelShaderHasEffect(*pixel_shader, regs_, false));
  regs_.Set(reg::RB_MODECONTROL, 6);
  EXPECT_FALSE(IsRasterizationEnabled(regs_, true));
  EXPECT_EQ(GetEffectiveDepthControl(regs_), 0u);
  EXPECT_EQ(GetEffectiveColorMask(regs_, 0xF), 0u);
  EXPECT_FALSE(PixelShaderHasEffect(*pixel_shader, regs_, true));
  // Depth-only mode rasterises and keeps depth, but no pixel shader effect and no colour.
  regs_.Set(reg::RB_MODECONTROL, 5);
  EXPECT_TRUE(IsRasterizationEnabled(regs_, true));
  EXPECT_EQ(GetEffectiveDepthControl(regs_), 0x6u);
  EXPECT_FALSE(PixelShaderHasEffect(*pixel_shader, regs_, true));
  // Pitch 0, the multipass export mode and both faces culled (polygons only).
  regs_.Set(reg::RB_MODECONTROL, 4);
  regs_.Set(reg::PA_SU_SC_MODE_CNTL, 3);
  EXPECT_FALSE(IsRasterizationEnabled(regs_, true));
  EXPECT_TRUE(IsRasterizationEnabled(regs_, false));
  regs_.Set(reg::PA_SU_SC_MODE_CNTL, 0);
  regs_.Set(reg::SQ_PROGRAM_CNTL, 7u << 24);
  EXPECT_FALSE(IsRasterizationEnabled(regs_, false));
  regs_.Set(reg::SQ_PROGRAM_CNTL, 0);
  regs_.Set(reg::RB_SURFACE_INFO, 0x20000);
  EXPECT_FALSE(IsRasterizationEnabled(regs_, false));
}

TEST_F(DrawStateTest, DepthControlDropsATestThatAlwaysPassesWithoutWriting) {
  struct Case {
    uint32_t control, effective;
  };
  for (const Case& c : {Case{0x72, 0x70}, Case{0x73 | 0x100, 0x171}, Case{0x76, 0x76},
                        Case{0x62, 0x62}, Case{0x0, 0x0}}) {
    regs_.Set(reg::RB_DEPTHCONTROL, c.control);
    EXPECT_EQ(GetEffectiveDepthControl(regs_), c.effective) << std::hex << c.control;
  }
}

TEST_F(DrawStateTest, PolygonOffsetRules) {
  regs_.Set(reg::PA_SU_POLY_OFFSET_FRONT_SCALE, Bits(1.5f));
  regs_.Set(reg::PA_SU_POLY_OFFSET_FRONT_SCALE + 1, Bits(2.5f));
  regs_.Set(reg::PA_SU_POLY_OFFSET_FRONT_SCALE + 2, Bits(3.5f));
  regs_.Set(reg::PA_SU_POLY_OFFSET_FRONT_SCALE + 3, Bits(4.5f));
  struct Case {
    uint32_t mode;
    bool polygonal;
    float scale, offset;
  };
  const Case cases[] = {
      {1u << 11, true, 1.5f, 2.5f},
      // Front culled: the back values.
      {1u << 11 | 1u << 12 | 1u, true, 3.5f, 4.5f},
      // Front values win over the back ones.
      {1u << 11 | 1u << 12, true, 1.5f, 2.5f},
      {1u << 12 | 2u, true, 0.0f, 0.0f},
      {1u << 13, false, 1.5f, 2.5f},
      {1u << 11, false, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    regs_.Set(reg::PA_SU_SC_MODE_CNTL, c.mode);
    float scale = -1, offset = -1;
    GetPolygonOffset(regs_, c.polygonal, scale, offset);
    EXPECT_EQ(scale, c.scale) << std::hex << c.mode;
    EXPECT_EQ(offset, c.offset) << std::hex << c.mode;
  }
}

TEST_F(DrawStateTest, ColorMaskKeepsOnlyTheComponentsOfTheFormat) {
  regs_.Set(reg::RB_COLOR_INFO, 4u << 16);    // k_16_16
  regs_.Set(reg::RB_COLOR1_INFO, 14u << 16);  // k_32_FLOAT
  regs_.Set(reg::RB_COLOR2_INFO, 0);
  regs_.Set(reg::RB_COLOR3_INFO, 9u << 16);  // no format
  struct Case {
    uint32_t mask, written, effective;
  };
  const Case cases[] = {
      {0x0001, 1, 0x000D},
      {0x000C, 1, 0x0000},
      {0x0020, 2, 0x0000},
      {0x0010, 2, 0x00F0},
      {0x0700, 4, 0x0700},
      // Unwritten targets and targets without a format get nothing.
      {0xFFFF, 0b1000, 0x0000},
      {0xFFFF, 0b0110, 0x0FF0},
  };
  for (const Case& c : cases) {
    regs_.Set(reg::RB_COLOR_MASK, c.mask);
    EXPECT_EQ(GetEffectiveColorMask(regs_, c.written), c.effective) << std::hex << c.mask;
  }
}

TEST_F(DrawStateTest, PixelShaderEffectFromMasksAndAlphaTests) {
  auto pixel_shader = test::AnalyzedShader(test::CorpusProgramNamed("sample_constant_ps"));
  ASSERT_EQ(pixel_shader->writes_color_targets() & 1, 1u);
  ASSERT_FALSE(pixel_shader->kills_pixels());
  regs_.Set(reg::RB_COLOR_INFO, 4u << 16);  // k_16_16: red and green only
  regs_.Set(reg::RB_COLOR_MASK, 0xC);
  EXPECT_FALSE(PixelShaderHasEffect(*pixel_shader, regs_, false));
  regs_.Set(reg::RB_COLORCONTROL, 1u << 4);  // alpha to coverage
  EXPECT_TRUE(PixelShaderHasEffect(*pixel_shader, regs_, false));
  regs_.Set(reg::RB_COLORCONTROL, 1u << 3 | 7);  // alpha test that always passes
  EXPECT_FALSE(PixelShaderHasEffect(*pixel_shader, regs_, false));
  regs_.Set(reg::RB_COLORCONTROL, 1u << 3 | 3);
  EXPECT_TRUE(PixelShaderHasEffect(*pixel_shader, regs_, false));
  auto killing = test::AnalyzedShader(test::CorpusProgramNamed("exports_pixel"));
  regs_.Set(reg::RB_COLORCONTROL, 0);
  regs_.Set(reg::RB_COLOR_MASK, 0);
  EXPECT_TRUE(PixelShaderHasEffect(*killing, regs_, false));
}

class HostViewportTest : public DrawStateTest {
 protected:
  void SetViewport(float xs, float xo, float ys, float yo, float zs, float zo) {
    regs_.Set(reg::PA_CL_VTE_CNTL, 0x3F);
    regs_.Set(reg::PA_CL_VPORT_XSCALE, Bits(xs));
    regs_.Set(reg::PA_CL_VPORT_XOFFSET, Bits(xo));
    regs_.Set(reg::PA_CL_VPORT_YSCALE, Bits(ys));
    regs_.Set(reg::PA_CL_VPORT_YOFFSET, Bits(yo));
    regs_.Set(reg::PA_CL_VPORT_ZSCALE, Bits(zs));
    regs_.Set(reg::PA_CL_VPORT_ZOFFSET, Bits(zo));
  }
  HostViewport Compute(uint32_t scale, bool allow_reverse_z = false) {
    HostViewport viewport;
    ComputeHostViewport(regs_, scale, scale, false, 32768, 32768, allow_reverse_z, 0, false, false,
                        false, viewport);
    return viewport;
  }
};

TEST_F(HostViewportTest, ClippingOffCoversTheLargestGuestSurfaceScaled) {
  SetViewport(640, 640, -360, 360, 1, 0);
  regs_.Set(reg::PA_CL_CLIP_CNTL, 1u << 16);
  const HostViewport viewport = Compute(2);
  EXPECT_EQ(viewport.left, 0u);
  EXPECT_EQ(viewport.width, 16384u);
  EXPECT_EQ(viewport.height, 16384u);
  EXPECT_FLOAT_EQ(viewport.ndc_scale[0], 2.0f / 8192 * 640);
  // The half-pixel offset (0.5) is part of the window offset.
  EXPECT_FLOAT_EQ(viewport.ndc_offset[0], 2.0f / 8192 * (640 - 4096 + 0.5f));
  EXPECT_EQ(viewport.z_min, 0.0f);
  EXPECT_EQ(viewport.z_max, 1.0f);
}

TEST_F(HostViewportTest, NegativeOriginsZeroWidthAndReversedDepth) {
  cvars::half_pixel_offset = false;
  // X from -100 to 540: starts at 0. Y of zero height.
  SetViewport(320, 220, 0, 100, -1, 1);
  regs_.Set(reg::PA_CL_CLIP_CNTL, 1u << 19);
  HostViewport viewport = Compute(1);
  EXPECT_EQ(viewport.left, 0u);
  EXPECT_EQ(viewport.width, 540u);
  EXPECT_FLOAT_EQ(viewport.ndc_scale[0], 2.0f * 320 / 540);
  EXPECT_FLOAT_EQ(viewport.ndc_offset[0], 2.0f * (220 - 270.0f) / 540);
  EXPECT_EQ(viewport.height, 0u);
  EXPECT_EQ(viewport.ndc_scale[1], 1.0f);
  EXPECT_EQ(viewport.ndc_offset[1], 0.0f);
  // Z scale -1, offset 1 in Direct3D clip space: the depth transform is negated.
  EXPECT_EQ(viewport.z_min, 0.0f);
  EXPECT_EQ(viewport.z_max, 1.0f);
  EXPECT_EQ(viewport.ndc_scale[2], -1.0f);
  EXPECT_EQ(viewport.ndc_offset[2], 1.0f);
  // Allowed reversed depth keeps the range as the guest has it.
  viewport = Compute(1, true);
  EXPECT_EQ(viewport.z_min, 1.0f);
  EXPECT_EQ(viewport.z_max, 0.0f);
  EXPECT_EQ(viewport.ndc_scale[2], 1.0f);
  // A window offset is used as it is without the half-pixel offset; scale 2 doubles pixels.
  regs_.Set(reg::PA_SU_SC_MODE_CNTL, 1u << 16);
  regs_.Set(reg::PA_SC_WINDOW_OFFSET, 0x7FFF & uint32_t(-20));
  viewport = Compute(2);
  EXPECT_EQ(viewport.left, 0u);
  EXPECT_EQ(viewport.width, 2u * 520);
  cvars::half_pixel_offset = true;
}

TEST_F(DrawStateTest, ScissorWithinTheScreenScissor) {
  regs_.Set(reg::PA_SC_WINDOW_SCISSOR_TL, 10 | 20u << 16);
  regs_.Set(reg::PA_SC_WINDOW_SCISSOR_BR, 1000 | 700u << 16);
  regs_.Set(reg::PA_SC_SCREEN_SCISSOR_TL, 50 | 60u << 16);
  regs_.Set(reg::PA_SC_SCREEN_SCISSOR_BR, 900 | 600u << 16);
  Scissor scissor;
  GetScissor(regs_, scissor);
  EXPECT_EQ(scissor.left, 50u);
  EXPECT_EQ(scissor.top, 60u);
  EXPECT_EQ(scissor.width, 850u);
  EXPECT_EQ(scissor.height, 540u);
  // The window offset moves the window scissor unless it disables it.
  regs_.Set(reg::PA_SC_WINDOW_OFFSET, 100 | 0u << 16);
  GetScissor(regs_, scissor);
  EXPECT_EQ(scissor.left, 110u);
  regs_.Set(reg::PA_SC_WINDOW_SCISSOR_TL, 10 | 20u << 16 | 1u << 31);
  GetScissor(regs_, scissor);
  EXPECT_EQ(scissor.left, 50u);
  // The surface pitch limits X only; a right edge left of the left edge gives width 0.
  regs_.Set(reg::RB_SURFACE_INFO, 40);
  GetScissor(regs_, scissor);
  EXPECT_EQ(scissor.left, 40u);
  EXPECT_EQ(scissor.width, 0u);
  EXPECT_EQ(scissor.height, 540u);
  GetScissor(regs_, scissor, false);
  EXPECT_EQ(scissor.width, 850u);
}

TEST(MemExportRangesTest, MergesByBaseAndSkipsInvalidConstants) {
  RegisterFile regs;
  auto shader = test::AnalyzedShader(test::CorpusProgramNamed("memexport"));
  ASSERT_EQ(shader->memexport_stream_constants(), (std::set<uint32_t>{2}));
  regs.Set(reg::SQ_VS_CONST, 10);
  const uint32_t constant = 0x4000 + 4 * (10 + 2);
  auto set_stream = [&](uint32_t base_dword, uint32_t format, uint32_t elements) {
    regs.Set(constant, 0x40000000 | base_dword);
    regs.Set(constant + 2, 0x4B000000 | format << 8);
    regs.Set(constant + 3, 0x4B000000 | elements);
  };
  std::vector<MemExportRange> ranges;
  // k_8_8_8_8: 4 bytes an element; 16 then 64 elements at one base give one 256-byte range.
  set_stream(0x1000, 6, 16);
  AddMemExportRanges(regs, *shader, ranges);
  set_stream(0x1000, 6, 64);
  AddMemExportRanges(regs, *shader, ranges);
  set_stream(0x1000, 6, 8);
  AddMemExportRanges(regs, *shader, ranges);
  EXPECT_EQ(ranges, (std::vector<MemExportRange>{{0x1000, 256}}));
  // Zero elements, a bad x and a compressed format are skipped; the last logs.
  set_stream(0x2000, 6, 0);
  AddMemExportRanges(regs, *shader, ranges);
  regs.Set(constant, 0x80002000);
  regs.Set(constant + 3, 0x4B000010);
  AddMemExportRanges(regs, *shader, ranges);
  qov::test::LogCapture capture;
  set_stream(0x3000, 18, 16);
  AddMemExportRanges(regs, *shader, ranges);
  EXPECT_TRUE(capture.Has("Unsupported memexport format k_DXT1"));
  EXPECT_EQ(ranges.size(), 1u);
  // k_8_8_8_8_A is added after a warning.
  set_stream(0x4000, 14, 4);
  AddMemExportRanges(regs, *shader, ranges);
  EXPECT_TRUE(capture.Has("Memexport done to an unresearched format k_8_8_8_8_A"));
  EXPECT_EQ(ranges.back(), (MemExportRange{0x4000, 16}));
  // A shader that exports nothing adds nothing.
  auto plain = test::AnalyzedShader(test::CorpusProgramNamed("sample_passthrough_vs"));
  AddMemExportRanges(regs, *plain, ranges);
  EXPECT_EQ(ranges.size(), 2u);
}

}  // namespace
}  // namespace qov::graphics::draw_util
