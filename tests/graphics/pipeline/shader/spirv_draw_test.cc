// The offscreen draws of the shader harness: with its fixed stages, what a draw clears and covers
// reads back at the right pixels and samples, in both colour formats and at 1 and 4 samples, so
// that the translated stages' tests can trust the read-back; and a translated vertex and pixel
// shader pair draws together.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/support/export_programs.h"
#include "graphics/pipeline/shader/support/spirv_draw.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics {
namespace {

using test::Bits;

class SpirvDrawHarnessTest : public test::SpirvDrawTest {
 protected:
  // Vertex i of the fixed guest-vertex stage at (x, y) in NDC, interpolator 0 `color`.
  void SetVertex(uint32_t i, float x, float y, std::array<float, 4> color, float z = 0.5f) {
    const uint32_t address = kFixedVertexAddress + 80 * i;
    const std::array<float, 4> position = {x, y, z, 1.0f};
    for (uint32_t c = 0; c < 4; ++c) {
      SetGuestWord(address + 4 * c, Bits(position[c]));
      SetGuestWord(address + 16 + 4 * c, Bits(color[c]));
    }
  }
};

TEST_F(SpirvDrawHarnessTest, CoverageAndColourReadBack) {
  ASSERT_TRUE(PrepareGuestMemory());
  // The left half of the target, as a strip.
  const std::array<float, 4> color = {0.25f, 0.5f, 0.75f, 1.0f};
  SetVertex(0, -1.0f, -1.0f, color);
  SetVertex(1, -1.0f, 1.0f, color);
  SetVertex(2, 0.0f, -1.0f, color);
  SetVertex(3, 0.0f, 1.0f, color);
  DrawStages stages;
  stages.vertex = FixedModule(FixedStage::kGuestVertices);
  stages.fragment = FixedModule(FixedStage::kFragmentInterpolators);
  ASSERT_TRUE(stages.vertex && stages.fragment);
  struct Case {
    uint32_t samples;
    ColorFormat format;
    float tolerance;
  };
  for (const Case& c :
       {Case{1, ColorFormat::kUnorm8, 1.0f / 255}, Case{4, ColorFormat::kUnorm8, 1.0f / 255},
        Case{1, ColorFormat::kFloat16, 0.0f}, Case{4, ColorFormat::kFloat16, 0.0f}}) {
    SCOPED_TRACE(testing::Message() << c.samples << " samples, format " << int(c.format));
    DrawInputs inputs;
    inputs.draw.depth_test = true;
    inputs.draw.depth_write = true;
    DrawTarget target;
    target.samples = c.samples;
    target.color_format = c.format;
    target.color_count = 4;
    ASSERT_TRUE(Draw(stages, inputs, target));
    for (uint32_t s = 0; s < c.samples; ++s) {
      for (uint32_t x : {0u, 3u}) {
        const std::array<float, 4> covered = Color(x, 5, s);
        for (uint32_t i = 0; i < 4; ++i) {
          EXPECT_NEAR(covered[i], color[i], c.tolerance);
        }
        EXPECT_EQ(Depth(x, 5, s), 0.5f);
      }
      EXPECT_EQ(Color(4, 5, s), (std::array<float, 4>{}));
      EXPECT_EQ(Depth(7, 0, s), 1.0f);
    }
  }
}

// A sample mask of 0x6 leaves samples 0 and 3 as cleared: the read-back sees each sample, where
// a resolve would show the same average for 0x9.
TEST_F(SpirvDrawHarnessTest, SamplesReadBackOneByOne) {
  ASSERT_TRUE(PrepareGuestMemory());
  const std::array<float, 4> white = {1.0f, 1.0f, 1.0f, 1.0f};
  SetVertex(0, -1.0f, -1.0f, white);
  SetVertex(1, -1.0f, 3.0f, white);
  SetVertex(2, 3.0f, -1.0f, white);
  DrawStages stages;
  stages.vertex = FixedModule(FixedStage::kGuestVertices);
  stages.fragment = FixedModule(FixedStage::kFragmentInterpolators);
  for (uint32_t mask : {0x6u, 0x9u}) {
    DrawInputs inputs;
    inputs.draw.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    inputs.draw.vertex_count = 3;
    inputs.draw.sample_mask = mask;
    DrawTarget target;
    target.samples = 4;
    target.depth = false;
    target.color_count = 4;
    ASSERT_TRUE(Draw(stages, inputs, target));
    for (uint32_t s = 0; s < 4; ++s) {
      EXPECT_EQ(Color(2, 2, s)[0], (mask >> s) & 1 ? 1.0f : 0.0f)
          << "mask " << mask << " sample " << s;
    }
  }
}

// A translated vertex shader feeding a translated pixel shader: the vertex shader places guest
// vertex v at constant 10 + v with interpolator 0 from constant 20 + v (through a0), the pixel
// shader writes its r0, interpolator 0, to colour 0, and the modules' interfaces match without a
// word from the validation layer.
TEST_F(SpirvDrawHarnessTest, TranslatedVertexAndPixelShadersDrawTogether) {
  namespace uasm = tools::ucode_asm;
  auto indexed_move = [](uint32_t dest, uint32_t constant) {
    uasm::AluInstr instr =
        test::VectorAlu(2, dest, uasm::Const(constant), uasm::Const(constant), 0xF, true);
    instr.index_by_a0 = instr.const_0_indexed = instr.const_1_indexed = true;
    return instr;
  };
  uasm::Assembler vertex_program;
  vertex_program.Alloc(uasm::Assembler::AllocKind::kPosition);
  vertex_program.Exec(true)
      .Alu(test::VectorAlu(29, 1, uasm::Reg(0, "xxxx"), uasm::Reg(0), 0xF, false))
      .Alu(indexed_move(uasm::kExportPosition, 10))
      .Alu(indexed_move(0, 20));
  uasm::Assembler pixel_program;
  pixel_program.Exec(true).Alu(test::VectorAlu(2, 0, uasm::Reg(0), uasm::Reg(0), 0xF, true));
  std::string error;
  const std::vector<uint32_t> vertex_words = vertex_program.Words(&error);
  ASSERT_FALSE(vertex_words.empty()) << error;
  const std::vector<uint32_t> pixel_words = pixel_program.Words(&error);
  ASSERT_FALSE(pixel_words.empty()) << error;
  auto vertex_shader = test::AnalyzedShader(Shader::Type::kVertex, vertex_words);
  auto pixel_shader = test::AnalyzedShader(Shader::Type::kPixel, pixel_words, 0xDEF);

  SpirvShaderTranslator translator(device_features());
  const uint64_t vertex_key =
      VertexShaderModification(translator.GetDefaultVertexShaderModification(
                                   vertex_shader->register_static_address_bound(), 0))
          .Set(VertexShaderModification::kInterpolatorMask, 1)
          .value;
  const uint64_t pixel_key =
      PixelShaderModification(translator.GetDefaultPixelShaderModification(
                                  pixel_shader->register_static_address_bound()))
          .Set(PixelShaderModification::kInterpolatorMask, 1)
          .value;
  DrawStages stages;
  stages.vertex_shader = vertex_shader.get();
  stages.vertex = TranslateToModule(translator, *vertex_shader, vertex_key);
  stages.pixel_shader = pixel_shader.get();
  stages.fragment = TranslateToModule(translator, *pixel_shader, pixel_key);
  ASSERT_TRUE(stages.vertex && stages.fragment);

  // The left half of the target; positions pass through unchanged (XY and Z divided by W, W as
  // it is, NDC scale 1).
  DrawInputs inputs;
  const std::array<std::array<float, 2>, 4> corners = {{{-1, -1}, {-1, 1}, {0, -1}, {0, 1}}};
  for (uint32_t v = 0; v < 4; ++v) {
    inputs.float_constants[10 + v] = {Bits(corners[v][0]), Bits(corners[v][1]), Bits(0.5f),
                                      Bits(1.0f)};
    inputs.float_constants[20 + v] = {Bits(0.25f), Bits(0.5f), Bits(0.75f), Bits(1.0f)};
  }
  QovSystemConstants& system = inputs.system_constants;
  // The alpha test passes always and the colour keeps its exponent (a bias factor of 1).
  system.flags =
      QovSystemConstants::kSysFlagXYDividedByW | QovSystemConstants::kSysFlagZDividedByW |
      QovSystemConstants::kSysFlagWNotReciprocal | QovSystemConstants::kSysFlagAlphaPassIfLess |
      QovSystemConstants::kSysFlagAlphaPassIfEqual | QovSystemConstants::kSysFlagAlphaPassIfGreater;
  for (float& scale : system.ndc_scale) {
    scale = 1.0f;
  }
  for (float& bias : system.color_exp_bias) {
    bias = 1.0f;
  }
  system.line_loop_closing_index = 0xFFFFFFFF;
  DrawTarget target;
  target.depth = false;
  target.color_format = ColorFormat::kFloat16;
  ASSERT_TRUE(Draw(stages, inputs, target));
  EXPECT_EQ(Color(3, 6), (std::array<float, 4>{0.25f, 0.5f, 0.75f, 1.0f}));
  EXPECT_EQ(Color(4, 6), (std::array<float, 4>{}));
}

}  // namespace
}  // namespace qov::graphics
