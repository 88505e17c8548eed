// Interlock-path pixel shaders drawn on lavapipe with the interlock stripped, into an EDRAM buffer
// seeded by the test, compared word for word with the CPU model of the EDRAM: where each guest
// sample lies (scaled, multisampled, in either half of a tile, wrapping at the end of the
// buffer), which guest samples the host coverage gives, the depth encodings, the stencil
// operations and masks, polygon offset, and the early test of a killing shader, whose writes
// wait for the end of the shader.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/support/edram_draw.h"
#include "graphics/pipeline/shader/support/edram_model.h"
#include "graphics/pipeline/shader/support/fragment_programs.h"
#include "graphics/pipeline/shader/system_constants.h"
#include "graphics/xenos.h"

namespace qov::graphics {
namespace {

using test::Bits;
using test::DepthStencilFlags;
using test::EdramModel;
using tools::ucode_asm::Const;
using tools::ucode_asm::Reg;
using PKey = PixelShaderModification;
using S = QovSystemConstants;

// A 32bpp surface 96 samples wide takes two tiles per row of tiles.
constexpr uint32_t kPitchTwoTiles = 2 * 1280;

// Every dword different, with varied stencil bytes and depths.
void Seed(EdramModel& model) {
  std::vector<uint32_t>& dwords = model.dwords();
  for (size_t i = 0; i < dwords.size(); ++i) {
    dwords[i] = uint32_t(i) * 2654435761u;
  }
}

// The first differences, as text; empty when the draw left what the model did.
std::string Differences(const std::vector<uint32_t>& drawn, const EdramModel& model) {
  std::string text;
  uint32_t count = 0;
  for (size_t i = 0; i < drawn.size(); ++i) {
    if (drawn[i] != model.dwords()[i]) {
      if (++count <= 8) {
        char line[80];
        std::snprintf(line, sizeof(line), "dword %zu: drawn 0x%08X, model 0x%08X\n", i, drawn[i],
                      model.dwords()[i]);
        text += line;
      }
    }
  }
  if (count > 8) {
    text += std::to_string(count) + " dwords differ\n";
  }
  return text;
}

// No colour: only depth and stencil, tested early.
std::vector<uint32_t> DepthOnlyProgram() {
  return test::PixelProgram({test::VectorAlu(2, 1, Reg(0), Reg(0), 0xF, false)}, 0);
}
// The depth from c0.
std::vector<uint32_t> DepthFromConstantProgram() {
  return test::PixelProgram({test::ExportOf(tools::ucode_asm::kExportDepth, Const(0))}, 0);
}
// Kills where interpolator 0's x exceeds c1's, then (optionally) writes depth from c0.
std::vector<uint32_t> KillProgram(bool writes_depth) {
  std::vector<tools::ucode_asm::AluInstr> body = {
      test::VectorAlu(25, 1, Reg(0, "xxxx"), Const(1), 0, false)};
  if (writes_depth) {
    body.push_back(test::ExportOf(tools::ucode_asm::kExportDepth, Const(0)));
  }
  return test::PixelProgram(body, 0);
}

class SpirvFsiDepthTest : public test::EdramDrawTest {
 protected:
  static DrawInputs Inputs(uint32_t flags, uint32_t pitch = kPitchTwoTiles,
                           uint32_t depth_base = 0) {
    DrawInputs inputs;
    inputs.system_constants.flags = flags;
    inputs.system_constants.edram_32bpp_tile_pitch_dwords_scaled = pitch;
    inputs.system_constants.edram_depth_base_dwords_scaled = depth_base;
    // The colour targets that the shaders write are masked off, as a write mask of 0 leaves them,
    // so that only depth and stencil reach the EDRAM.
    for (auto& keep : inputs.system_constants.edram_rt_keep_mask) {
      keep[0] = keep[1] = 0xFFFFFFFF;
    }
    return inputs;
  }

  // A rectangle of host pixels drawn as its two triangles (six vertices from `first_vertex`),
  // and the same in the model: each pixel's guest samples from `host_coverage` through the model.
  void Rectangle(uint32_t first_triangle, const EdramTarget& target, uint32_t x0, uint32_t y0,
                 uint32_t x1, uint32_t y1, float z, bool back_facing, const DrawInputs& inputs,
                 EdramModel& model, bool native_2x = false, bool shader_depth = false,
                 float shader_z = 0.0f, const std::array<float, 4>& i0 = {}, bool discard = false) {
    SetRectangleTriangles(first_triangle, target.width, target.height, x0, y0, x1, y1, z,
                          back_facing, i0);
    const uint32_t msaa = (inputs.system_constants.flags >> S::kSysFlagMsaaSamplesLog2Shift) & 3;
    const uint32_t host = target.sample_mask & ((1u << target.samples) - 1);
    for (uint32_t y = y0; y < y1; ++y) {
      for (uint32_t x = x0; x < x1; ++x) {
        model.DepthStencil(inputs.system_constants, x, y,
                           EdramModel::GuestSampleMask(host, msaa, native_2x),
                           shader_depth ? shader_z : z, !back_facing, shader_depth, native_2x, 0.0f,
                           0.0f, discard);
      }
    }
  }
};

// The address example, with the model checked against it first: at scale 1, one sample and 16
// tiles per row, pixel (85, 20) is in the left half of its tile, so its colour lies at 22,085
// (43,850 at 64bpp) and its depth 40 dwords further at 22,125. A 96 x 24 rectangle then covers
// both halves of two tile rows and columns; every dword matches the model.
TEST_F(SpirvFsiDepthTest, SamplesLieWhereTheTileGeometrySays) {
  const EdramModel::PixelAddresses example = EdramModel(1, 1).Addresses(85, 20, 0, 16 * 1280, 0);
  EXPECT_EQ(example.color_32bpp, 22085u);
  EXPECT_EQ(example.depth, 22125u);
  EXPECT_EQ(example.color_64bpp, 43850u);
  // Right half (x 40-79 of a tile): the depth without the shift, the colour with it.
  const EdramModel::PixelAddresses right = EdramModel(1, 1).Addresses(45, 0, 0, 16 * 1280, 0);
  EXPECT_EQ(right.depth, 5u);
  EXPECT_EQ(right.color_32bpp, 45u);
  // Four samples: pixel (3, 5) is sample (6, 10); sample 1 a row down, sample 2 one to the right.
  const EdramModel model_4x(1, 1);
  const uint32_t sample_0 = model_4x.Addresses(3, 5, 2, 16 * 1280, 0).color_32bpp;
  EXPECT_EQ(sample_0, 10u * 80 + 6);
  EXPECT_EQ(model_4x.SampleAddress(sample_0, 1), sample_0 + 80);
  EXPECT_EQ(model_4x.SampleAddress(sample_0, 2), sample_0 + 1);
  EXPECT_EQ(model_4x.SampleAddress(sample_0, 2, true), sample_0 + 2);

  struct Case {
    uint32_t scale;
    uint32_t pitch_tiles;
  } cases[] = {{1, 16}, {2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("scale " + std::to_string(c.scale));
    VkShaderModule module = InterlockPixelShader(DepthOnlyProgram(), 0, false, c.scale, c.scale);
    ASSERT_TRUE(module);
    EdramModel model(c.scale, c.scale);
    Seed(model);
    std::vector<uint32_t> edram = model.dwords();
    const DrawInputs inputs = Inputs(test::FsiFlags({}, 0), c.pitch_tiles * model.tile_dwords());
    EdramTarget target;
    target.width = 96 * c.scale;
    target.height = 24 * c.scale;
    Rectangle(0, target, 0, 0, target.width, target.height, 0.5f, false, inputs, model);
    ASSERT_TRUE(DrawIntoEdram(module, inputs, target, 6, edram));
    EXPECT_EQ(Differences(edram, model), "");
    if (c.scale == 1) {
      EXPECT_EQ(edram[22125], (0x800000u << 8) | (model.dwords()[22125] & 0xFF));
    }
  }
}

// The guest samples that the host coverage gives, chosen through the pipeline's sample mask:
// with four samples host 0b0010 is guest 0b0100; two samples drawn at four host samples take
// host 0b1000 as guest 0b10 and host 0b0100 as nothing; native two-sample coverage, drawn here
// at four host samples, counts only host samples 0 and 1, host 0b01 being guest 0b10.
TEST_F(SpirvFsiDepthTest, HostCoverageBecomesTheGuestSampleMask) {
  struct Case {
    uint32_t samples_log2;
    bool native_2x;
    uint32_t host_mask;
    uint32_t guest_mask;
  } cases[] = {
      {2, false, 0xF, 0xF},  {2, false, 0b0010, 0b0100}, {1, false, 0b1000, 0b10},
      {1, false, 0b0100, 0}, {1, true, 0b0001, 0b10},    {1, true, 0b1110, 0b01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("samples log2 " + std::to_string(c.samples_log2) + (c.native_2x ? " native" : "") +
                 ", host mask " + std::to_string(c.host_mask));
    EXPECT_EQ(EdramModel::GuestSampleMask(c.host_mask, c.samples_log2, c.native_2x), c.guest_mask);
    VkShaderModule module = InterlockPixelShader(DepthOnlyProgram(), 0, c.native_2x);
    ASSERT_TRUE(module);
    EdramModel model;
    Seed(model);
    std::vector<uint32_t> edram = model.dwords();
    const DrawInputs inputs = Inputs(test::FsiFlags({}, c.samples_log2));
    EdramTarget target;
    target.width = 48;
    target.height = 12;
    target.samples = 4;
    target.sample_mask = c.host_mask;
    Rectangle(0, target, 0, 0, target.width, target.height, 0.25f, false, inputs, model,
              c.native_2x);
    ASSERT_TRUE(DrawIntoEdram(module, inputs, target, 6, edram));
    EXPECT_EQ(Differences(edram, model), "");
  }
}

// A depth surface whose base lies in the last tile wraps to the start of the buffer; so does any
// base at all, such as 0xFFFFFFFF, which the sum carries out of 32 bits.
TEST_F(SpirvFsiDepthTest, DepthNearTheEndOfTheEdramWrapsToItsStart) {
  VkShaderModule module = InterlockPixelShader(DepthOnlyProgram(), 0);
  ASSERT_TRUE(module);
  const uint32_t last_tile = EdramModel().size_dwords() - EdramModel().tile_dwords();
  for (uint32_t depth_base : {last_tile, 0xFFFFFFFFu}) {
    SCOPED_TRACE("depth base " + std::to_string(depth_base));
    EdramModel model;
    Seed(model);
    std::vector<uint32_t> edram = model.dwords();
    const DrawInputs inputs = Inputs(test::FsiFlags({}, 0), kPitchTwoTiles, depth_base);
    EdramTarget target;
    target.width = 96;
    target.height = 24;
    Rectangle(0, target, 0, 0, 96, 24, 0.75f, false, inputs, model);
    ASSERT_TRUE(DrawIntoEdram(module, inputs, target, 6, edram));
    EXPECT_EQ(Differences(edram, model), "");
    // Pixel (80, 0) of the second tile lands at the start of the buffer, in the left half's
    // place; with a base of 0xFFFFFFFF pixel (0, 0) lands one dword before that place in tile 0.
    EXPECT_EQ(edram[depth_base == last_tile ? 40 : 39] >> 8, EdramModel::DepthCode(0.75f, false));
  }
}

// Depth codes: unsigned normalised 0.5 is 0x800000 (8,388,607.5 to even) and 1.0 0xFFFFFF; 20e4
// 0.5 its float code; a NaN depth written by the shader is 0. Polygon offset moves a rasterised
// depth but never one the shader wrote.
TEST_F(SpirvFsiDepthTest, DepthCodesAndPolygonOffset) {
  EXPECT_EQ(EdramModel::DepthCode(0.5f, false), 0x800000u);
  EXPECT_EQ(EdramModel::DepthCode(1.0f, false), 0xFFFFFFu);
  EXPECT_EQ(EdramModel::DepthCode(std::numeric_limits<float>::quiet_NaN(), false), 0u);
  VkShaderModule rasterised = InterlockPixelShader(DepthOnlyProgram(), 0);
  VkShaderModule written = InterlockPixelShader(DepthFromConstantProgram(), 0);
  ASSERT_TRUE(rasterised && written);
  EdramTarget target;
  target.width = 16;
  target.height = 4;
  struct Case {
    const char* name;
    bool float24;
    bool shader_depth;
    float z;
    float shader_z;
    float offset;
    uint32_t code;
  } cases[] = {
      {"unorm 0.5", false, false, 0.5f, 0.0f, 0.0f, 0x800000},
      {"unorm 1.0", false, false, 1.0f, 0.0f, 0.0f, 0xFFFFFF},
      {"20e4 0.5", true, false, 0.5f, 0.0f, 0.0f, xenos::Float32To20e4(0.5f, true)},
      {"shader NaN", false, true, 0.5f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 0},
      {"offset 0.25 on 0.25", false, false, 0.25f, 0.0f, 0.25f, 0x800000},
      {"offset on shader 0.25", false, true, 0.5f, 0.25f, 0.25f, 0x400000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdramModel model;
    Seed(model);
    std::vector<uint32_t> edram = model.dwords();
    DepthStencilFlags state;
    state.float24 = c.float24;
    DrawInputs inputs = Inputs(test::FsiFlags(state, 0));
    inputs.system_constants.edram_poly_offset_front_offset = c.offset;
    inputs.system_constants.edram_poly_offset_front_scale = 4.0f;
    inputs.pixel_float_constants[0] = {Bits(c.shader_z), 0, 0, 0};
    Rectangle(0, target, 0, 0, 16, 4, c.z, false, inputs, model, false, c.shader_depth, c.shader_z);
    ASSERT_TRUE(DrawIntoEdram(c.shader_depth ? written : rasterised, inputs, target, 6, edram));
    EXPECT_EQ(Differences(edram, model), "");
    const uint32_t address = model.Addresses(0, 0, 0, kPitchTwoTiles, 0).depth;
    EXPECT_EQ(edram[address] >> 8, c.code);
  }
}

// A sloped primitive: each guest sample's depth is extrapolated from the pixel centre along the
// coarse slopes to its position (four samples, and two drawn at four host samples, native and
// not), and the polygon offset adds its scale times the larger slope. The slopes are powers of
// two so that every step is exact.
TEST_F(SpirvFsiDepthTest, SampleDepthsFollowTheSlopes) {
  EdramTarget target;
  target.width = 16;
  target.height = 8;
  target.samples = 4;
  // z = 1/4 + x / 64 + y / 128 in framebuffer pixels.
  auto z_at = [](float x, float y) { return 0.25f + x / 64.0f + y / 128.0f; };
  struct Case {
    uint32_t samples_log2;
    bool native_2x;
  } cases[] = {{2, false}, {1, false}, {1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("samples log2 " + std::to_string(c.samples_log2) + (c.native_2x ? " native" : ""));
    VkShaderModule module = InterlockPixelShader(DepthOnlyProgram(), 0, c.native_2x);
    ASSERT_TRUE(module);
    EdramModel model;
    Seed(model);
    std::vector<uint32_t> edram = model.dwords();
    DrawInputs inputs = Inputs(test::FsiFlags({}, c.samples_log2));
    inputs.system_constants.edram_poly_offset_front_scale = 0.5f;
    inputs.system_constants.edram_poly_offset_front_offset = 1.0f / 1024.0f;
    // One triangle over the whole target: framebuffer (0, 0), (0, 16), (32, 0).
    SetVertex(0, -1.0f, -1.0f, z_at(0, 0));
    SetVertex(1, -1.0f, 3.0f, z_at(0, 16));
    SetVertex(2, 3.0f, -1.0f, z_at(32, 0));
    const uint32_t host = c.samples_log2 == 2 ? 0xF : (c.native_2x ? 0x3 : 0x9);
    for (uint32_t y = 0; y < 8; ++y) {
      for (uint32_t x = 0; x < 16; ++x) {
        model.DepthStencil(inputs.system_constants, x, y,
                           EdramModel::GuestSampleMask(host, c.samples_log2, c.native_2x),
                           z_at(x + 0.5f, y + 0.5f), true, false, c.native_2x, 1.0f / 64.0f,
                           1.0f / 128.0f);
      }
    }
    ASSERT_TRUE(DrawIntoEdram(module, inputs, target, 3, edram));
    EXPECT_EQ(Differences(edram, model), "");
  }
}

// Stencil operations by facing (front on the left, back on the right): increment and decrement
// wrapping and clamping at 255 and 0 without touching the depth bits, a write mask of 0 keeping
// the stencil whatever the operation, the test failing through the read mask, the depth test
// failing into its own operation; and with depth/stencil disabled nothing at all changes.
TEST_F(SpirvFsiDepthTest, StencilOperationsMasksAndFunctions) {
  EXPECT_EQ(EdramModel::StencilOperation(6, 0xABCDEFFF, 0), 0u);
  EXPECT_EQ(EdramModel::StencilOperation(7, 0xABCDEF00, 0), 255u);
  EXPECT_EQ(EdramModel::StencilOperation(3, 0xABCDEFFF, 0), 255u);
  EXPECT_EQ(EdramModel::StencilOperation(4, 0xABCDEF00, 0), 0u);
  VkShaderModule module = InterlockPixelShader(DepthOnlyProgram(), 0);
  ASSERT_TRUE(module);
  EdramTarget target;
  target.width = 16;
  target.height = 8;
  struct Case {
    const char* name;
    uint32_t depth_function;
    uint32_t front_masks, front_ops, back_masks, back_ops;
    bool enabled = true;
  } cases[] = {
      {"increment and decrement wrapping", 7, test::StencilMasks(0, 0xFF, 0xFF),
       test::StencilOps(7, 0, 6, 0), test::StencilMasks(0, 0xFF, 0xFF),
       test::StencilOps(7, 0, 7, 0)},
      {"increment and decrement clamping", 7, test::StencilMasks(0, 0xFF, 0xFF),
       test::StencilOps(7, 0, 3, 0), test::StencilMasks(0, 0xFF, 0xFF),
       test::StencilOps(7, 0, 4, 0)},
      {"replace and invert", 7, test::StencilMasks(0x3C, 0xFF, 0x0F), test::StencilOps(7, 0, 2, 0),
       test::StencilMasks(0x3C, 0xFF, 0xF0), test::StencilOps(7, 0, 5, 0)},
      {"write mask 0", 7, test::StencilMasks(0x3C, 0xFF, 0), test::StencilOps(7, 1, 1, 1),
       test::StencilMasks(0, 0xFF, 0), test::StencilOps(7, 6, 6, 6)},
      {"functions through the read mask, depth less", 1, test::StencilMasks(0x80, 0xF0, 0xFF),
       test::StencilOps(1, 1, 2, 6), test::StencilMasks(0x80, 0xC0, 0xFF),
       test::StencilOps(6, 5, 7, 3)},
      {"disabled", 1, test::StencilMasks(0, 0xFF, 0xFF), test::StencilOps(0, 1, 1, 1),
       test::StencilMasks(0, 0xFF, 0xFF), test::StencilOps(0, 1, 1, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdramModel model;
    Seed(model);
    // Stencil 0 and 255 among the seeded values.
    for (uint32_t x = 0; x < 16; x += 4) {
      for (uint32_t y = 0; y < 8; ++y) {
        const uint32_t a = model.Addresses(x, y, 0, kPitchTwoTiles, 0).depth;
        model.dwords()[a] = (model.dwords()[a] & ~0xFFu) | (x & 4 ? 0xFF : 0x00);
      }
    }
    std::vector<uint32_t> edram = model.dwords();
    const std::vector<uint32_t> seeded = edram;
    DepthStencilFlags state;
    state.depth_function = c.depth_function;
    state.depth_write = false;
    state.stencil = true;
    DrawInputs inputs = Inputs(test::FsiFlags(state, 0));
    if (!c.enabled) {
      inputs.system_constants.flags &= ~S::kSysFlagFsiDepthStencil;
    }
    inputs.system_constants.edram_stencil_front[0] = c.front_masks;
    inputs.system_constants.edram_stencil_front[1] = c.front_ops;
    inputs.system_constants.edram_stencil_back[0] = c.back_masks;
    inputs.system_constants.edram_stencil_back[1] = c.back_ops;
    Rectangle(0, target, 0, 0, 8, 8, 0.5f, false, inputs, model);
    Rectangle(2, target, 8, 0, 16, 8, 0.5f, true, inputs, model);
    ASSERT_TRUE(DrawIntoEdram(module, inputs, target, 12, edram));
    EXPECT_EQ(Differences(edram, model), "");
    if (!c.enabled) {
      EXPECT_TRUE(edram == seeded);
    }
  }
}

// The early test of a killing shader defers its writes: the killed rectangle (interpolator 0's x
// above 0.5) keeps its dwords although its samples passed, the other is written at the end. The
// same with demotion and without, with the early-write flag set (which only a shader without
// kills may use) and clear; and late, in a shader that also writes depth, whose interlock begins
// before the branch on the narrowed mask.
TEST_F(SpirvFsiDepthTest, KilledSamplesWriteNothing) {
  const uint64_t key = PKey().Set(PKey::kInterpolatorMask, 1).value;
  EdramTarget target;
  target.width = 16;
  target.height = 8;
  struct Case {
    const char* name;
    bool writes_depth;
    bool demote;
    bool early_write;
  } cases[] = {
      {"early, demote", false, true, true},
      {"early, no demote", false, false, false},
      {"late, demote", true, true, true},
      {"late, no demote", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VkShaderModule module =
        InterlockPixelShader(KillProgram(c.writes_depth), key, false, 1, 1, c.demote);
    ASSERT_TRUE(module);
    EdramModel model;
    Seed(model);
    std::vector<uint32_t> edram = model.dwords();
    DepthStencilFlags state;
    state.early_write = c.early_write;
    DrawInputs inputs = Inputs(test::FsiFlags(state, 0));
    inputs.pixel_float_constants[0] = {Bits(0.125f), 0, 0, 0};
    inputs.pixel_float_constants[1] = {Bits(0.5f), Bits(0.5f), Bits(0.5f), Bits(0.5f)};
    Rectangle(0, target, 0, 0, 8, 8, 0.75f, false, inputs, model, false, c.writes_depth, 0.125f,
              {0.0f, 0.0f, 0.0f, 0.0f});
    Rectangle(2, target, 8, 0, 16, 8, 0.75f, false, inputs, model, false, c.writes_depth, 0.125f,
              {1.0f, 1.0f, 1.0f, 1.0f}, true);
    ASSERT_TRUE(DrawIntoEdram(module, inputs, target, 12, edram));
    EXPECT_EQ(Differences(edram, model), "");
    const uint32_t kept = model.Addresses(0, 0, 0, kPitchTwoTiles, 0).depth;
    EXPECT_EQ(edram[kept] >> 8, EdramModel::DepthCode(c.writes_depth ? 0.125f : 0.75f, false));
  }
}

// A shader exporting to memory tests depth and stencil late, at its end, and still exports.
TEST_F(SpirvFsiDepthTest, MemoryExportingShaderTestsLate) {
  constexpr uint32_t kStreamWord = 0x4000;
  const auto ucode = test::PixelProgram(
      {test::MemoryExportAddress(),
       test::VectorAlu(2, tools::ucode_asm::kExportData0, Const(2), Const(2), 0xF, true)},
      1, true);
  VkShaderModule module = InterlockPixelShader(ucode, 0);
  ASSERT_TRUE(module);
  SetGuestWord(4 * kStreamWord, 0);
  EdramModel model;
  Seed(model);
  std::vector<uint32_t> edram = model.dwords();
  DrawInputs inputs = Inputs(test::FsiFlags({}, 0));
  // Every pixel stores 42.0 into element 0 of a k_32_FLOAT stream.
  inputs.pixel_float_constants[0] = {0, 0, 0, 0};
  inputs.pixel_float_constants[1] = test::ExportStream(kStreamWord, 0, 36, 1);
  inputs.pixel_float_constants[2] = {Bits(42.0f), 0, 0, 0};
  EdramTarget target;
  target.width = 16;
  target.height = 8;
  Rectangle(0, target, 0, 0, 16, 8, 0.5f, false, inputs, model);
  ASSERT_TRUE(DrawIntoEdram(module, inputs, target, 6, edram));
  EXPECT_EQ(Differences(edram, model), "");
  EXPECT_EQ(GuestWord(4 * kStreamWord), Bits(42.0f));
}

// Colour 0's alpha narrows the mask of the early test before its deferred writes: an alpha test
// that never passes writes nothing; a NaN alpha fails "less" but passes "not equal"; alpha to
// coverage at four samples with alpha 0.6 and dither 0 keeps guest samples 1 (threshold 0.25)
// and 2 (0.5) and drops 0 (0.75) and 3 (1.0) with their deferred writes. With demotion and
// without; the early-write flag is clear, as the command processor leaves it with these tests.
TEST_F(SpirvFsiDepthTest, AlphaNarrowsTheDeferredWrites) {
  const auto ucode = test::PixelProgram({test::ExportOf(0, Const(0))});
  EdramTarget target;
  target.width = 16;
  target.height = 8;
  target.samples = 4;
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    uint32_t alpha_function;
    float alpha;
    uint32_t alpha_to_mask;
    uint32_t guest_mask;
  } cases[] = {
      {"never", 0, 1.0f, 0, 0},
      {"NaN less", 1, kNaN, 0, 0},
      {"NaN not equal", 5, kNaN, 0, 0xF},
      {"alpha to coverage 0.6", 7, 0.6f, 0x100, 0b0110},
  };
  for (bool demote : {true, false}) {
    VkShaderModule module = InterlockPixelShader(ucode, 0, false, 1, 1, demote);
    ASSERT_TRUE(module);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (demote ? ", demote" : ", no demote"));
      EdramModel model;
      Seed(model);
      std::vector<uint32_t> edram = model.dwords();
      DepthStencilFlags state;
      state.early_write = false;
      DrawInputs inputs = Inputs(test::FsiFlags(state, 2));
      inputs.system_constants.flags =
          (inputs.system_constants.flags & ~(7u << 16)) | (c.alpha_function << 16);
      inputs.system_constants.alpha_test_reference = 0.5f;
      inputs.system_constants.alpha_to_mask = c.alpha_to_mask;
      inputs.pixel_float_constants[0] = {0, 0, 0, Bits(c.alpha)};
      SetRectangleTriangles(0, target.width, target.height, 0, 0, 16, 8, 0.5f, false);
      for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
          model.DepthStencil(inputs.system_constants, x, y, c.guest_mask, 0.5f, true, false);
        }
      }
      ASSERT_TRUE(DrawIntoEdram(module, inputs, target, 6, edram));
      EXPECT_EQ(Differences(edram, model), "");
    }
  }
}

// With the interlock itself, on a device that has it: overlapping rectangles drawn in one draw
// are ordered per sample, the nearer one winning where the depth test is "less", as in the model
// applied in primitive order.
TEST_F(SpirvFsiDepthTest, InterlockOrdersOverlappingFragments) {
  if (!device().properties().fragmentShaderSampleInterlock &&
      !device().properties().fragmentShaderPixelInterlock) {
    GTEST_SKIP() << "no fragment shader interlock on this device";
  }
  VkShaderModule module =
      InterlockPixelShader(DepthOnlyProgram(), 0, false, 1, 1, true, /*keep_interlock=*/true);
  ASSERT_TRUE(module);
  EdramModel model;
  Seed(model);
  std::vector<uint32_t> edram = model.dwords();
  DepthStencilFlags state;
  state.depth_function = 1;
  const DrawInputs inputs = Inputs(test::FsiFlags(state, 0));
  EdramTarget target;
  target.width = 32;
  target.height = 16;
  const float depths[] = {0.75f, 0.25f, 0.5f, 0.125f};
  for (uint32_t i = 0; i < 4; ++i) {
    Rectangle(2 * i, target, 4 * i, 2 * i, 16 + 4 * i, 8 + 2 * i, depths[i], false, inputs, model);
  }
  ASSERT_TRUE(DrawIntoEdram(module, inputs, target, 24, edram));
  EXPECT_EQ(Differences(edram, model), "");
}

}  // namespace
}  // namespace qov::graphics
