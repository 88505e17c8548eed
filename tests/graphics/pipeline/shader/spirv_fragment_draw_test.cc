// Translated pixel shaders drawn on lavapipe behind the fixed guest-vertex stage: kills, the
// generated pixel parameters, which invocations export to memory, the alpha test and alpha to
// coverage per sample, exponent bias and gamma, and float24 depth, read back pixel by pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/support/fragment_programs.h"
#include "graphics/pipeline/shader/support/spirv_draw.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "graphics/pipeline/shader/system_constants.h"
#include "graphics/xenos.h"

namespace qov::graphics {
namespace {

using test::Bits;
using tools::ucode_asm::AluInstr;
using tools::ucode_asm::Const;
using tools::ucode_asm::Reg;
using Features = SpirvShaderTranslator::Features;
using PKey = PixelShaderModification;
using Mode = PKey::DepthStencilMode;
using S = QovSystemConstants;

constexpr uint32_t kAlphaAlways =
    S::kSysFlagAlphaPassIfLess | S::kSysFlagAlphaPassIfEqual | S::kSysFlagAlphaPassIfGreater;
constexpr uint32_t kNaN = 0x7FC00000;
// The stream of the exporting programs: k_32_FLOAT elements from guest byte 0x10000.
constexpr uint32_t kStreamWord = 0x4000;
constexpr uint32_t kStreamFormat32Float = 36;

AluInstr Floor(uint32_t dest, tools::ucode_asm::AluSource source) {
  return test::VectorAlu(10, dest, source, source, 0xF, false);
}

// eA = r2.xxxx * c0 + c1 (c0 = (0, 1, 0, 0): the element r2.x of the stream in c1), then
// eM0 = c2.
std::vector<AluInstr> ExportToElementOfR2() {
  AluInstr address = test::MemoryExportAddress();
  address.src[0] = Reg(2, "xxxx");
  return {address,
          test::VectorAlu(2, tools::ucode_asm::kExportData0, Const(2), Const(2), 0xF, true)};
}

class SpirvFragmentDrawTest : public test::SpirvDrawTest {
 protected:
  void SetUp() override {
    SpirvDrawTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) {
      return;
    }
    // The fixed vertex stage writes four interpolators; the shaders here read fewer.
    AllowUnconsumedVertexOutputs();
    ASSERT_TRUE(PrepareGuestMemory());
  }

  // Vertex i at (x, y, z) in NDC with interpolators 0 and 1.
  void SetVertex(uint32_t i, float x, float y, float z, const std::array<float, 4>& i0,
                 const std::array<float, 4>& i1 = {}) {
    const uint32_t address = kFixedVertexAddress + 80 * i;
    const std::array<float, 4> position = {x, y, z, 1.0f};
    for (uint32_t c = 0; c < 4; ++c) {
      SetGuestWord(address + 4 * c, Bits(position[c]));
      SetGuestWord(address + 16 + 4 * c, Bits(i0[c]));
      SetGuestWord(address + 32 + 4 * c, Bits(i1[c]));
    }
  }

  // A triangle over the whole 8x8 target at depth z whose interpolator 0 is `origin` + px `dx` +
  // py `dy` at framebuffer position (px, py), so (x + 0.5) `dx` + (y + 0.5) `dy` more at the
  // centre of pixel (x, y). Front-facing is counter-clockwise in framebuffer space.
  void SetCoveringTriangle(bool back_facing, float z, const std::array<float, 4>& origin,
                           const std::array<float, 4>& dx, const std::array<float, 4>& dy) {
    std::array<float, 4> at_x{}, at_y{};
    for (uint32_t c = 0; c < 4; ++c) {
      at_x[c] = origin[c] + 16.0f * dx[c];
      at_y[c] = origin[c] + 16.0f * dy[c];
    }
    SetVertex(0, -1.0f, -1.0f, z, origin);
    SetVertex(back_facing ? 2 : 1, -1.0f, 3.0f, z, at_y);
    SetVertex(back_facing ? 1 : 2, 3.0f, -1.0f, z, at_x);
  }
  // Interpolator 0 at the centre of pixel (x, y) is (x + 0.5, y + 0.5, 0, 0).
  void SetPixelCoordinateTriangle(bool back_facing = false, float z = 0.5f) {
    SetCoveringTriangle(back_facing, z, {}, {1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f});
  }

  // A pixel shader translation kept for the test, with the fixed vertex stage in front.
  DrawStages PixelStages(const std::vector<uint32_t>& ucode, uint64_t key, const Features& features,
                         bool native_2x = false, uint32_t resolution_scale_x = 1) {
    shaders_.push_back(test::AnalyzedShader(Shader::Type::kPixel, ucode));
    SpirvShaderTranslator translator(features, native_2x, false, false, resolution_scale_x, 1);
    DrawStages stages;
    stages.vertex = FixedModule(FixedStage::kGuestVertices);
    stages.pixel_shader = shaders_.back().get();
    stages.fragment = TranslateToModule(translator, *shaders_.back(), key);
    return stages;
  }

  // What every draw here starts from: a triangle list of three vertices, exponent bias 1, the
  // alpha test passing always.
  static DrawInputs BaseInputs() {
    DrawInputs inputs;
    inputs.draw.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    inputs.draw.vertex_count = 3;
    inputs.system_constants.flags = kAlphaAlways;
    for (float& bias : inputs.system_constants.color_exp_bias) {
      bias = 1.0f;
    }
    return inputs;
  }

  uint32_t StreamWord(uint32_t element) const { return GuestWord(4 * (kStreamWord + element)); }
  void ClearStream(uint32_t elements) {
    for (uint32_t i = 0; i < elements; ++i) {
      SetGuestWord(4 * (kStreamWord + i), 0);
    }
  }

  std::vector<std::unique_ptr<Shader>> shaders_;
};

// kill_gt on x + 0.5 > 3 and kills_eq on floor(y + 0.5 - 4) == 0 discard exactly columns 3-7 and
// row 4, by demotion or, without it, by the kill flag and OpKill at the end; every pixel's export
// made before the kills reaches memory, the killed ones' too.
TEST_F(SpirvFragmentDrawTest, KillOpcodesDiscardTheirPixelsAfterExporting) {
  AluInstr kills_eq;
  kills_eq.scalar_op = 35;
  kills_eq.src[2] = Reg(2, "zzzz");
  std::vector<AluInstr> body = {Floor(2, Reg(0))};
  for (const AluInstr& instr : ExportToElementOfR2()) {
    body.push_back(instr);
  }
  body.push_back(test::VectorAlu(25, 0, Reg(0, "xxxx"), Const(3), 0, false));  // kill_gt
  body.push_back(kills_eq);
  body.push_back(test::ExportOf(0, Reg(0)));
  const auto ucode = test::PixelProgram(body, 1, true);
  // r0 = (x + 0.5, y + 0.5, y - 3.5, 0).
  SetCoveringTriangle(false, 0.5f, {0.0f, 0.0f, -4.0f, 0.0f}, {1.0f, 0.0f, 0.0f, 0.0f},
                      {0.0f, 1.0f, 1.0f, 0.0f});
  for (bool demote : {true, false}) {
    SCOPED_TRACE(demote ? "demotion" : "OpKill");
    Features features = device_features();
    ASSERT_TRUE(features.demote_to_helper_invocation);
    features.demote_to_helper_invocation = demote;
    const DrawStages stages =
        PixelStages(ucode, PKey().Set(PKey::kInterpolatorMask, 1).value, features);
    ASSERT_TRUE(stages.fragment);
    ClearStream(8);
    DrawInputs inputs = BaseInputs();
    inputs.pixel_float_constants[0] = {0, Bits(1.0f), 0, 0};
    inputs.pixel_float_constants[1] = test::ExportStream(kStreamWord, 0, kStreamFormat32Float, 8);
    inputs.pixel_float_constants[2] = {Bits(42.0f), 0, 0, 0};
    inputs.pixel_float_constants[3] = {Bits(3.0f), Bits(3.0f), Bits(3.0f), Bits(3.0f)};
    DrawTarget target;
    target.color_format = ColorFormat::kFloat16;
    target.depth = false;
    target.clear_color = {-1.0f, -1.0f, -1.0f, -1.0f};
    ASSERT_TRUE(Draw(stages, inputs, target));
    for (uint32_t y = 0; y < 8; ++y) {
      for (uint32_t x = 0; x < 8; ++x) {
        const bool kept = x < 3 && y != 4;
        EXPECT_EQ(Color(x, y)[0], kept ? float(x) + 0.5f : -1.0f) << x << ", " << y;
      }
    }
    for (uint32_t i = 0; i < 8; ++i) {
      EXPECT_EQ(StreamWord(i), Bits(42.0f)) << "column " << i;
    }
  }
}

// The parameters in r0 on a float16 target: x and y the guest pixel's position (the host one
// divided by the resolution scale), x negative on back faces of polygons, z -0.0 on lines; points:
// y negative whatever the facing, and the sprite coordinates clamped to [0, 1] in z and w.
TEST_F(SpirvFragmentDrawTest, GeneratedParametersFollowThePrimitive) {
  const auto ucode = test::PixelProgram({test::ExportOf(0, Reg(0))});
  const PKey key = PKey().Set(PKey::kParamGenEnable, 1).Set(PKey::kParamGenInterpolator, 0);
  const Features features = device_features();
  const DrawStages stages = PixelStages(ucode, key.value, features);
  const DrawStages point_stages =
      PixelStages(ucode, PKey(key).Set(PKey::kParamGenPoint, 1).value, features);
  ASSERT_TRUE(stages.fragment && point_stages.fragment);
  DrawTarget target;
  target.color_format = ColorFormat::kFloat16;
  target.depth = false;
  target.clear_color = {99.0f, 99.0f, 99.0f, 99.0f};
  auto expect_pixel = [&](uint32_t x, uint32_t y, std::array<float, 4> expected) {
    const std::array<float, 4> color = Color(x, y);
    for (uint32_t c = 0; c < 4; ++c) {
      EXPECT_EQ(color[c], expected[c]) << x << ", " << y << " component " << c;
      EXPECT_EQ(std::signbit(color[c]), std::signbit(expected[c]))
          << x << ", " << y << " component " << c;
    }
  };

  for (bool back_facing : {false, true}) {
    SCOPED_TRACE(back_facing ? "back-facing polygon" : "front-facing polygon");
    SetPixelCoordinateTriangle(back_facing);
    DrawInputs inputs = BaseInputs();
    inputs.system_constants.flags |= S::kSysFlagPrimitivePolygonal;
    ASSERT_TRUE(Draw(stages, inputs, target));
    for (uint32_t x : {0u, 5u}) {
      expect_pixel(x, 3, {back_facing ? -float(x) : float(x), 3.0f, 0.0f, 0.0f});
    }
  }
  {
    SCOPED_TRACE("resolution scale 2 on x");
    const DrawStages scaled = PixelStages(ucode, key.value, features, false, 2);
    ASSERT_TRUE(scaled.fragment);
    SetPixelCoordinateTriangle();
    ASSERT_TRUE(Draw(scaled, BaseInputs(), target));
    for (uint32_t x : {2u, 5u}) {
      expect_pixel(x, 6, {0.5f * float(x), 6.0f, 0.0f, 0.0f});
    }
  }
  {
    SCOPED_TRACE("line");
    // Along row 2, from the left edge to the right one.
    SetVertex(0, -1.0f, -0.375f, 0.5f, {});
    SetVertex(1, 1.0f, -0.375f, 0.5f, {});
    DrawInputs inputs = BaseInputs();
    inputs.draw.topology = VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    inputs.draw.vertex_count = 2;
    inputs.system_constants.flags |= S::kSysFlagPrimitiveLine;
    ASSERT_TRUE(Draw(stages, inputs, target));
    for (uint32_t x : {1u, 4u}) {
      expect_pixel(x, 2, {float(x), 2.0f, -0.0f, 0.0f});
    }
  }
  {
    SCOPED_TRACE("point");
    // The sprite coordinates from interpolator 0 (the input after no interpolators): (x + 0.5) /
    // 2 - 2 and 1.5 - (y + 0.5) / 4, below 0 and above 1 at the edges.
    SetCoveringTriangle(true, 0.5f, {-2.0f, 1.5f, 0.0f, 0.0f}, {0.5f, 0.0f, 0.0f, 0.0f},
                        {0.0f, -0.25f, 0.0f, 0.0f});
    DrawInputs inputs = BaseInputs();
    inputs.system_constants.flags |= S::kSysFlagPrimitivePolygonal;
    ASSERT_TRUE(Draw(point_stages, inputs, target));
    expect_pixel(0, 0, {0.0f, -0.0f, 0.0f, 1.0f});
    expect_pixel(4, 2, {4.0f, -2.0f, 0.25f, 0.875f});
    expect_pixel(7, 7, {7.0f, -7.0f, 1.0f, 0.0f});
  }
}

// At resolution scale 3 on x only host pixels with x mod 3 == 1 export, one per guest pixel.
TEST_F(SpirvFragmentDrawTest, ResolutionScaleExportsFromTheMiddleHostPixel) {
  std::vector<AluInstr> body = {Floor(2, Reg(0))};
  for (const AluInstr& instr : ExportToElementOfR2()) {
    body.push_back(instr);
  }
  body.push_back(test::ExportOf(0, Reg(0)));
  const auto ucode = test::PixelProgram(body, 1, true);
  SetPixelCoordinateTriangle();
  for (uint32_t scale : {1u, 3u}) {
    SCOPED_TRACE(scale);
    const DrawStages stages = PixelStages(ucode, PKey().Set(PKey::kInterpolatorMask, 1).value,
                                          device_features(), false, scale);
    ASSERT_TRUE(stages.fragment);
    ClearStream(8);
    DrawInputs inputs = BaseInputs();
    inputs.pixel_float_constants[0] = {0, Bits(1.0f), 0, 0};
    inputs.pixel_float_constants[1] = test::ExportStream(kStreamWord, 0, kStreamFormat32Float, 8);
    inputs.pixel_float_constants[2] = {Bits(42.0f), 0, 0, 0};
    DrawTarget target;
    target.depth = false;
    ASSERT_TRUE(Draw(stages, inputs, target));
    for (uint32_t i = 0; i < 8; ++i) {
      EXPECT_EQ(StreamWord(i), scale == 1 || i % 3 == 1 ? Bits(42.0f) : 0u) << "column " << i;
    }
  }
}

// A shader running per sample (float24 depth without the pixel-rate flag) exports from one sample
// of each pixel: host sample 3 with four guest samples and with two emulated on four host
// samples, sample 0 with one. Drawn with only that sample covered, every pixel exports; with every
// other sample covered, none does.
TEST_F(SpirvFragmentDrawTest, PerSampleShadersExportFromOneSample) {
  std::vector<AluInstr> body = {Floor(2, Reg(0))};
  for (const AluInstr& instr : ExportToElementOfR2()) {
    body.push_back(instr);
  }
  body.push_back(test::ExportOf(0, Reg(0)));
  const auto ucode = test::PixelProgram(body, 1, true);
  const DrawStages stages =
      PixelStages(ucode,
                  PKey()
                      .Set(PKey::kInterpolatorMask, 1)
                      .Set(PKey::kDepthStencilMode, uint32_t(Mode::kFloat24Truncating))
                      .value,
                  device_features());
  ASSERT_TRUE(stages.fragment);
  SetPixelCoordinateTriangle();
  struct Case {
    uint32_t samples_log2;
    uint32_t exporting_sample;
  };
  for (const Case& c : {Case{2, 3}, Case{1, 3}, Case{0, 0}}) {
    for (bool covered : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << "samples log2 " << c.samples_log2 << ", sample " << c.exporting_sample
                   << (covered ? "" : " not") << " covered");
      ClearStream(8);
      DrawInputs inputs = BaseInputs();
      inputs.draw.sample_mask =
          covered ? 1u << c.exporting_sample : 0xFu & ~(1u << c.exporting_sample);
      inputs.system_constants.flags |= c.samples_log2 << S::kSysFlagMsaaSamplesLog2Shift;
      inputs.pixel_float_constants[0] = {0, Bits(1.0f), 0, 0};
      inputs.pixel_float_constants[1] = test::ExportStream(kStreamWord, 0, kStreamFormat32Float, 8);
      inputs.pixel_float_constants[2] = {Bits(42.0f), 0, 0, 0};
      DrawTarget target;
      target.samples = 4;
      ASSERT_TRUE(Draw(stages, inputs, target));
      for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(StreamWord(i), covered ? Bits(42.0f) : 0u) << "column " << i;
      }
    }
  }
}

// The alpha test against 0.5 on alpha = floor(x) / 4 (0 to 1.75 across the columns), then with a
// NaN alpha: never, less or equal (NaN fails), not equal (NaN passes), always.
TEST_F(SpirvFragmentDrawTest, AlphaTestFunctionsAndNaN) {
  AluInstr alpha = test::VectorAlu(11, 0, Reg(2, "xxxx"), Const(0), 0xF, true);  // mad into oC0
  alpha.src[2] = Const(1);
  const auto ucode = test::PixelProgram({Floor(2, Reg(0)), alpha});
  const DrawStages stages =
      PixelStages(ucode, PKey().Set(PKey::kInterpolatorMask, 1).value, device_features());
  ASSERT_TRUE(stages.fragment);
  SetPixelCoordinateTriangle();
  struct Case {
    uint32_t function;
    // Columns passing, and whether a NaN alpha passes.
    uint32_t columns;
    bool nan_passes;
  };
  for (const Case& c :
       {Case{0, 0x00, false}, Case{3, 0x07, false}, Case{5, 0xFB, true}, Case{7, 0xFF, true}}) {
    for (bool nan : {false, true}) {
      SCOPED_TRACE(testing::Message() << "function " << c.function << (nan ? " NaN" : ""));
      DrawInputs inputs = BaseInputs();
      inputs.system_constants.flags = c.function << 16;
      inputs.system_constants.alpha_test_reference = 0.5f;
      inputs.pixel_float_constants[0] = {0, 0, 0, Bits(0.25f)};
      inputs.pixel_float_constants[1] = {0, 0, 0, nan ? kNaN : 0};
      DrawTarget target;
      target.color_format = ColorFormat::kFloat16;
      target.depth = false;
      target.clear_color = {1.0f, 1.0f, 1.0f, 1.0f};
      ASSERT_TRUE(Draw(stages, inputs, target));
      for (uint32_t x = 0; x < 8; ++x) {
        const bool passes = nan ? c.nan_passes : ((c.columns >> x) & 1) != 0;
        EXPECT_EQ(Color(x, 1)[0], passes ? 0.0f : 1.0f) << "column " << x;
      }
    }
  }
}

// Alpha to coverage at 4 host samples with the dither of alpha_to_mask 0xC0: 0 at quad positions
// 0-2, 3 at position 3 (odd x and y). Four guest samples: alpha 0.6 covers samples 1 and 2 (host
// mask 0x6), with dither 3 sample 0 too (0x7); alpha 0 leaves nothing (the fragment is killed).
// Two guest samples emulated on host samples 0 and 3: alpha 0.7 covers guest sample 0 (0x1), with
// dither 3 both (0x9). One guest sample (host sample 0): alpha 0.8 passes only with dither 3.
// Without alpha to coverage every sample is written.
TEST_F(SpirvFragmentDrawTest, AlphaToCoverageMasksPerSample) {
  const auto ucode = test::PixelProgram({test::ExportOf(0, Const(0))});
  const DrawStages stages = PixelStages(ucode, 0, device_features());
  ASSERT_TRUE(stages.fragment);
  SetPixelCoordinateTriangle();
  struct Case {
    uint32_t samples_log2;
    uint32_t alpha_to_mask;
    float alpha;
    uint32_t dither_0_mask;
    uint32_t dither_3_mask;
  };
  for (const Case& c :
       {Case{2, 0xC0, 0.6f, 0x6, 0x7}, Case{2, 0xC0, 0.0f, 0x0, 0x0}, Case{1, 0xC0, 0.7f, 0x1, 0x9},
        Case{0, 0xC0, 0.8f, 0x0, 0x1}, Case{2, 0, 0.0f, 0xF, 0xF}}) {
    SCOPED_TRACE(testing::Message() << "samples log2 " << c.samples_log2 << " alpha " << c.alpha
                                    << " dither " << c.alpha_to_mask);
    DrawInputs inputs = BaseInputs();
    inputs.system_constants.flags |= c.samples_log2 << S::kSysFlagMsaaSamplesLog2Shift;
    inputs.system_constants.alpha_to_mask = c.alpha_to_mask;
    inputs.pixel_float_constants[0] = {Bits(1.0f), Bits(1.0f), Bits(1.0f), Bits(c.alpha)};
    DrawTarget target;
    target.samples = 4;
    target.depth = false;
    ASSERT_TRUE(Draw(stages, inputs, target));
    for (auto [x, y, mask] : {std::array<uint32_t, 3>{2, 2, c.dither_0_mask},
                              std::array<uint32_t, 3>{3, 2, c.dither_0_mask},
                              std::array<uint32_t, 3>{5, 3, c.dither_3_mask}}) {
      for (uint32_t s = 0; s < 4; ++s) {
        EXPECT_EQ(Color(x, y, s)[0], (mask >> s) & 1 ? 1.0f : 0.0f)
            << x << ", " << y << " sample " << s;
      }
    }
  }
}

// Two guest samples on a native two-sample target lie on host samples 1 and 0 (the module's shape
// is checked without a device); lavapipe offers no two-sample colour targets.
TEST_F(SpirvFragmentDrawTest, AlphaToCoverageOnNativeTwoSamples) {
  if (!(device().properties().framebufferColorSampleCounts & VK_SAMPLE_COUNT_2_BIT)) {
    GTEST_SKIP() << "the device has no 2-sample colour attachments";
  }
  const auto ucode = test::PixelProgram({test::ExportOf(0, Const(0))});
  const DrawStages stages = PixelStages(ucode, 0, device_features(), true);
  ASSERT_TRUE(stages.fragment);
  SetPixelCoordinateTriangle();
  DrawInputs inputs = BaseInputs();
  inputs.system_constants.flags |= 1u << S::kSysFlagMsaaSamplesLog2Shift;
  inputs.system_constants.alpha_to_mask = 0xC0;
  inputs.pixel_float_constants[0] = {Bits(1.0f), Bits(1.0f), Bits(1.0f), Bits(0.7f)};
  DrawTarget target;
  target.samples = 2;
  target.depth = false;
  ASSERT_TRUE(Draw(stages, inputs, target));
  for (auto [x, y, mask] :
       {std::array<uint32_t, 3>{2, 2, 0x2}, std::array<uint32_t, 3>{5, 3, 0x3}}) {
    for (uint32_t s = 0; s < 2; ++s) {
      EXPECT_EQ(Color(x, y, s)[0], (mask >> s) & 1 ? 1.0f : 0.0f) << x << ", " << y << " " << s;
    }
  }
}

// A shader writing colour target 2 alone: multiplied by its exponent bias, converted to gamma
// when the target is a gamma one, and never alpha-tested (the function here is "never").
TEST_F(SpirvFragmentDrawTest, ExponentBiasAndGammaOnColourTarget2) {
  // Targets 0 and 1 of the pass stay unwritten, which the layer notes.
  ExpectValidationMessage("not written by fragment shader");
  const auto ucode = test::PixelProgram({test::ExportOf(2, Const(0))});
  const DrawStages stages = PixelStages(ucode, 0, device_features());
  ASSERT_TRUE(stages.fragment);
  SetPixelCoordinateTriangle();
  const std::array<float, 4> biased = {0.125f, 0.75f, 2.0f, 1.5f};
  for (bool gamma : {false, true}) {
    SCOPED_TRACE(gamma ? "gamma" : "linear");
    DrawInputs inputs = BaseInputs();
    inputs.system_constants.flags = gamma ? uint32_t(S::kSysFlagConvertColor2ToGamma) : 0u;
    inputs.system_constants.color_exp_bias[2] = 4.0f;
    inputs.pixel_float_constants[0] = {Bits(biased[0] / 4), Bits(biased[1] / 4),
                                       Bits(biased[2] / 4), Bits(biased[3] / 4)};
    DrawTarget target;
    target.color_format = ColorFormat::kFloat16;
    target.color_count = 3;
    target.depth = false;
    ASSERT_TRUE(Draw(stages, inputs, target));
    const std::array<float, 4> color = Color(4, 4, 0, 2);
    for (uint32_t c = 0; c < 3; ++c) {
      if (gamma) {
        EXPECT_NEAR(color[c], xenos::LinearToPwlGamma(std::min(biased[c], 1.0f)), 1.0f / 1024) << c;
      } else {
        EXPECT_EQ(color[c], biased[c]) << c;
      }
    }
    EXPECT_EQ(color[3], biased[3]);
  }
}

// Each target's own gamma flag and bias: the four targets from one colour, gamma on 1 and 3, the
// bias 1, 0.5, 2 and 0.25.
TEST_F(SpirvFragmentDrawTest, GammaAndBiasFollowEachTarget) {
  const auto ucode = test::PixelProgram({test::ExportOf(0, Const(0)), test::ExportOf(1, Const(0)),
                                         test::ExportOf(2, Const(0)), test::ExportOf(3, Const(0))},
                                        4);
  const DrawStages stages = PixelStages(ucode, 0, device_features());
  ASSERT_TRUE(stages.fragment);
  SetPixelCoordinateTriangle();
  DrawInputs inputs = BaseInputs();
  inputs.system_constants.flags |=
      S::kSysFlagConvertColor1ToGamma | S::kSysFlagConvertColor3ToGamma;
  const std::array<float, 4> biases = {1.0f, 0.5f, 2.0f, 0.25f};
  for (uint32_t i = 0; i < 4; ++i) {
    inputs.system_constants.color_exp_bias[i] = biases[i];
  }
  const std::array<float, 4> color = {0.25f, 0.375f, 0.5f, 0.75f};
  inputs.pixel_float_constants[0] = {Bits(color[0]), Bits(color[1]), Bits(color[2]),
                                     Bits(color[3])};
  DrawTarget target;
  target.color_format = ColorFormat::kFloat16;
  target.color_count = 4;
  target.depth = false;
  ASSERT_TRUE(Draw(stages, inputs, target));
  for (uint32_t i = 0; i < 4; ++i) {
    const std::array<float, 4> written = Color(1, 6, 0, i);
    for (uint32_t c = 0; c < 3; ++c) {
      const float linear = color[c] * biases[i];
      EXPECT_NEAR(written[c], i % 2 ? xenos::LinearToPwlGamma(std::min(linear, 1.0f)) : linear,
                  1.0f / 1024)
          << "target " << i << " component " << c;
    }
    EXPECT_EQ(written[3], color[3] * biases[i]) << "target " << i;
  }
}

// The empty pixel shader's float24 modes at 4 samples: host depth 0.25 (guest 0.5) is written as
// exactly 0.25, 0.3 as its truncated or rounded 20e4 value, and 0.5 and above as 0.5 (guest 1.0).
TEST_F(SpirvFragmentDrawTest, Float24DepthOfTheEmptyPixelShader) {
  SpirvShaderTranslator translator(device_features());
  for (uint32_t mode : {uint32_t(Mode::kFloat24Truncating), uint32_t(Mode::kFloat24Rounding)}) {
    for (bool pixel_rate : {false, true}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " pixel rate " << pixel_rate);
      DrawStages stages;
      stages.vertex = FixedModule(FixedStage::kGuestVertices);
      stages.fragment =
          CreateValidatedModule(translator.TranslateEmptyPixelShader(mode, pixel_rate));
      ASSERT_TRUE(stages.fragment);
      for (float z : {0.25f, 0.3f, 0.75f}) {
        SCOPED_TRACE(z);
        SetPixelCoordinateTriangle(false, z);
        DrawInputs inputs = BaseInputs();
        inputs.draw.depth_test = true;
        inputs.draw.depth_write = true;
        inputs.draw.depth_compare = VK_COMPARE_OP_ALWAYS;
        DrawTarget target;
        target.samples = 4;
        target.color_count = 0;
        ASSERT_TRUE(Draw(stages, inputs, target));
        const float guest = std::min(2.0f * z, 1.0f);
        const float expected = 0.5f * xenos::Float20e4To32(xenos::Float32To20e4(
                                          guest, mode == uint32_t(Mode::kFloat24Rounding)));
        for (uint32_t s = 0; s < 4; ++s) {
          EXPECT_EQ(Depth(6, 1, s), expected) << "sample " << s;
        }
      }
    }
  }
}

// A shader writing depth in the float24 modes: its depth, clamped to [0, 1], snapped to the 20e4
// grid by truncation or rounding (a value whose dropped bits are 6/8 of a step tells them apart),
// and halved into the host range.
TEST_F(SpirvFragmentDrawTest, Float24DepthOfTheShadersDepth) {
  const auto ucode =
      test::PixelProgram({test::ExportOf(0, Const(0)),
                          test::ExportOf(tools::ucode_asm::kExportDepth, Const(1), 0b0001)});
  SetPixelCoordinateTriangle();
  for (Mode mode : {Mode::kFloat24Truncating, Mode::kFloat24Rounding}) {
    const bool round = mode == Mode::kFloat24Rounding;
    SCOPED_TRACE(round ? "rounding" : "truncating");
    const DrawStages stages = PixelStages(
        ucode, PKey().Set(PKey::kDepthStencilMode, uint32_t(mode)).value, device_features());
    ASSERT_TRUE(stages.fragment);
    for (uint32_t depth_bits : {0x3F19999Eu, Bits(1.5f), Bits(-0.25f), 0x80000000u}) {
      SCOPED_TRACE(testing::Message() << std::hex << depth_bits);
      DrawInputs inputs = BaseInputs();
      inputs.draw.depth_test = true;
      inputs.draw.depth_write = true;
      inputs.pixel_float_constants[0] = {0, 0, 0, Bits(1.0f)};
      inputs.pixel_float_constants[1] = {depth_bits, 0, 0, 0};
      DrawTarget target;
      ASSERT_TRUE(Draw(stages, inputs, target));
      const float guest = std::clamp(std::bit_cast<float>(depth_bits), 0.0f, 1.0f);
      EXPECT_EQ(Depth(3, 3), 0.5f * xenos::Float20e4To32(xenos::Float32To20e4(guest, round)));
    }
  }
  EXPECT_NE(xenos::Float32To20e4(std::bit_cast<float>(0x3F19999Eu), false),
            xenos::Float32To20e4(std::bit_cast<float>(0x3F19999Eu), true));
}

}  // namespace
}  // namespace qov::graphics
