// Colour writes of interlock-path pixel shaders drawn on lavapipe with the interlock stripped:
// four colour targets of different formats written by one rectangle into an EDRAM buffer seeded
// by the test, compared word for word with the CPU model of the EDRAM's colours, at 1 and 4
// samples, with and without blending, with write masks, 64bpp targets and a target wrapping
// past the end of the EDRAM. The clamp and keep-mask constants are the render target cache's. On
// a device with the interlock, overlapping fragments also draw with it and must come out ordered.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "graphics/pipeline/render_target/cache.h"
#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/support/edram_color_model.h"
#include "graphics/pipeline/shader/support/edram_draw.h"
#include "graphics/pipeline/shader/support/edram_model.h"
#include "graphics/pipeline/shader/support/fragment_programs.h"
#include "graphics/pipeline/shader/support/spirv_tools.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "graphics/pipeline/shader/system_constants.h"
#include "graphics/xenos.h"

namespace qov::graphics {
namespace {

using test::EdramColor;
using tools::ucode_asm::Const;
using S = QovSystemConstants;

constexpr uint32_t kAlphaAlways =
    S::kSysFlagAlphaPassIfLess | S::kSysFlagAlphaPassIfEqual | S::kSysFlagAlphaPassIfGreater;
constexpr uint32_t kNoBlending = 0x00010001;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

constexpr uint32_t BlendControl(uint32_t color_source, uint32_t color_op, uint32_t color_dest,
                                uint32_t alpha_source, uint32_t alpha_op, uint32_t alpha_dest) {
  return color_source | (color_op << 5) | (color_dest << 8) | (alpha_source << 16) |
         (alpha_op << 21) | (alpha_dest << 24);
}

// One colour target of a draw.
struct TargetCase {
  uint32_t format;
  uint32_t write_mask = 0xF;
  uint32_t blend_control = kNoBlending;
  EdramColor color{};
  // In tiles; the wrap case puts it in the last tile.
  uint32_t base_tiles = 0;
};

struct DrawCase {
  std::string name;
  uint32_t samples = 1;
  // The guest's sample count code; two guest samples are drawn with four host samples.
  uint32_t msaa = 0;
  // The pipeline's sample mask (host samples).
  uint32_t host_sample_mask = 0xF;
  // The resolution scale on both axes.
  uint32_t scale = 1;
  std::array<TargetCase, 4> targets;
  EdramColor blend_constant{};
};

constexpr uint32_t kWidth = 48, kHeight = 8;

// Colour targets 0-3 from float constants 0-3.
std::vector<uint32_t> FourTargetProgram() {
  return test::PixelProgram({test::ExportOf(0, Const(0)), test::ExportOf(1, Const(1)),
                             test::ExportOf(2, Const(2)), test::ExportOf(3, Const(3))},
                            4);
}

class SpirvFsiColorDrawTest : public test::EdramDrawTest {
 protected:
  // The four-target shader at a resolution scale, translated once per test.
  VkShaderModule Fragment(uint32_t scale) {
    VkShaderModule& module = fragments_[scale];
    if (!module) {
      module = InterlockPixelShader(FourTargetProgram(), 0, false, scale, scale);
    }
    return module;
  }

  // Draws the case over an EDRAM of pseudo-random words and compares every word with the model.
  void RunCase(const DrawCase& c) {
    SCOPED_TRACE(c.name);
    const uint32_t msaa = c.msaa;
    test::EdramModel model(c.scale, c.scale);
    const uint32_t tile_dwords = model.tile_dwords();
    const uint32_t edram_dwords = model.size_dwords();
    // The surface pitch in tiles: its width in samples rounded up to 80.
    const uint32_t pitch_tiles = (kWidth * (msaa >= 2 ? 2 : 1) + 79) / 80;
    const uint32_t width = kWidth * c.scale, height = kHeight * c.scale;
    SetRectangleTriangles(0, width, height, 0, 0, width, height, 0.5f, false);
    const VkShaderModule fragment = Fragment(c.scale);
    ASSERT_TRUE(fragment);

    DrawInputs inputs;
    S& constants = inputs.system_constants;
    constants.flags = kAlphaAlways | (msaa << S::kSysFlagMsaaSamplesLog2Shift);
    constants.edram_32bpp_tile_pitch_dwords_scaled = pitch_tiles * tile_dwords;
    std::array<EdramColor, 4> clamps;
    std::array<test::EdramColorDwords, 4> keeps;
    for (uint32_t n = 0; n < 4; ++n) {
      const TargetCase& t = c.targets[n];
      constants.color_exp_bias[n] = 1.0f;
      constants.edram_rt_base_dwords_scaled[n] = t.base_tiles * tile_dwords;
      constants.edram_rt_format_flags[n] = SpirvShaderTranslator::FsiColorFormatWithFlags(t.format);
      constants.edram_rt_blend_factors_ops[n] = t.blend_control;
      RenderTargetCache::GetInterlockColorFormatInfo(
          xenos::ColorRenderTargetFormat(t.format), t.write_mask, clamps[n][0], clamps[n][1],
          clamps[n][2], clamps[n][3], keeps[n][0], keeps[n][1]);
      constants.edram_rt_keep_mask[n][0] = keeps[n][0];
      constants.edram_rt_keep_mask[n][1] = keeps[n][1];
      for (uint32_t i = 0; i < 4; ++i) {
        constants.edram_rt_clamp[n][i] = clamps[n][i];
      }
      inputs.pixel_float_constants[n] = {
          std::bit_cast<uint32_t>(t.color[0]), std::bit_cast<uint32_t>(t.color[1]),
          std::bit_cast<uint32_t>(t.color[2]), std::bit_cast<uint32_t>(t.color[3])};
    }
    for (uint32_t i = 0; i < 4; ++i) {
      constants.edram_blend_constant[i] = c.blend_constant[i];
    }

    const std::vector<uint32_t>& seed = Seed(edram_dwords);
    std::vector<uint32_t> edram = seed;
    std::vector<uint32_t> expected = edram;
    // Words a float target may leave NaN in: their NaN's bits are the driver's.
    std::set<uint32_t> float_words;

    // The host coverage has a bit for each host sample only.
    const uint32_t guest_mask = test::EdramModel::GuestSampleMask(
        c.host_sample_mask & ((1u << c.samples) - 1), msaa, false);
    for (uint32_t n = 0; n < 4; ++n) {
      const TargetCase& t = c.targets[n];
      const uint32_t word = test::EdramColorFormatWord(t.format);
      const bool is_64bpp = (word & 0x10) != 0;
      const test::EdramBlendState blend{t.blend_control, clamps[n], c.blend_constant};
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
          const test::EdramModel::PixelAddresses addresses =
              model.Addresses(x, y, msaa, pitch_tiles * tile_dwords, 0);
          const uint32_t address = (t.base_tiles * tile_dwords +
                                    (is_64bpp ? addresses.color_64bpp : addresses.color_32bpp)) %
                                   edram_dwords;
          for (uint32_t i = 0; i < 4; ++i) {
            if (!(guest_mask & (1u << i))) {
              continue;
            }
            const uint32_t a = model.SampleAddress(address, i, is_64bpp);
            const test::EdramColorDwords old = {expected[a], is_64bpp ? expected[a + 1] : 0};
            const test::EdramColorDwords written =
                test::EdramWriteColorSample(word, blend, keeps[n], t.color, old);
            expected[a] = written[0];
            if (is_64bpp) {
              expected[a + 1] = written[1];
            }
            if ((t.format == 14 || t.format == 15) && written != old) {
              float_words.insert(a);
              float_words.insert(a + 1);
            }
          }
        }
      }
    }

    ASSERT_TRUE(
        DrawIntoEdram(fragment, inputs, {width, height, c.samples, c.host_sample_mask}, 6, edram));
    uint32_t mismatches = 0, changed = 0;
    for (uint32_t a = 0; a < edram_dwords; ++a) {
      const bool same = edram[a] == expected[a] ||
                        (float_words.count(a) && std::isnan(std::bit_cast<float>(edram[a])) &&
                         std::isnan(std::bit_cast<float>(expected[a])));
      if (!same && ++mismatches <= 8) {
        ADD_FAILURE() << std::hex << "dword 0x" << a << ": 0x" << edram[a] << " instead of 0x"
                      << expected[a];
      }
      changed += expected[a] != seed[a] ? 1 : 0;
    }
    EXPECT_EQ(mismatches, 0u);
    last_changed_ = changed;
    last_edram_ = std::move(edram);
  }

  // The EDRAM before each draw: words that are moderate normal floats (no NaN, infinity or
  // denormal in a float target) and whose low half is no half-float NaN or infinity either; as
  // bytes and fields they vary.
  const std::vector<uint32_t>& Seed(uint32_t dwords) {
    std::vector<uint32_t>& words = seeds_[dwords];
    if (words.empty()) {
      words.resize(dwords);
      uint32_t state = 0x2545F491;
      for (uint32_t& word : words) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        word = ((96 + (state >> 26)) << 23) | (state & 0x807FBFFF);
      }
    }
    return words;
  }

  std::map<uint32_t, VkShaderModule> fragments_;
  std::map<uint32_t, std::vector<uint32_t>> seeds_;
  uint32_t last_changed_ = 0;
  std::vector<uint32_t> last_edram_;
};

// Without blending at one sample: the known codes of four formats in every pixel of their
// targets (k_8_8_8_8 0x000080FF, the k_2_10_10_10_FLOAT fields, 0x7FFFEC00 for k_16_16 and the
// largest half for 1e6 in k_16_16_FLOAT), the right half of the tile row included.
TEST_F(SpirvFsiColorDrawTest, KnownCodesWithoutBlending) {
  DrawCase c{"one sample, no blending"};
  c.targets = {TargetCase{0, 0xF, kNoBlending, {1.0f, 0.5f, 0.0f, kNaN}, 0},
               TargetCase{3, 0xF, kNoBlending, {40.0f, 1.0f, 0.25f, 1.0f}, 4},
               TargetCase{4, 0xF, kNoBlending, {-5.0f, 32.5f, 0.0f, 0.0f}, 8},
               TargetCase{6, 0xF, kNoBlending, {1e6f, -0.5f, 0.0f, 0.0f}, 12}};
  RunCase(c);
  ASSERT_FALSE(last_edram_.empty());
  // Pixel (45, 3) lies in the right half: dword 3 x 80 + 5 + 40 of each target's tile.
  const uint32_t pixel = 3 * 80 + 5 + 40;
  EXPECT_EQ(last_edram_[0 * 1280 + pixel], 0x000080FFu);
  EXPECT_EQ(last_edram_[4 * 1280 + pixel], 0x3FFu | (0x180u << 10) | (0x080u << 20) | (3u << 30));
  EXPECT_EQ(last_edram_[8 * 1280 + pixel], 0x7FFFEC00u);
  EXPECT_EQ(last_edram_[12 * 1280 + pixel], 0xB8007BFFu);
  EXPECT_EQ(last_changed_, 4 * kWidth * kHeight);
}

// The draws that read the EDRAM: blending on each format, write masks that keep bits, a mask of
// 0 that touches nothing even while blending, 64bpp targets keeping a dword, and four samples of
// which the pipeline's mask leaves three.
TEST_F(SpirvFsiColorDrawTest, BlendingAndWriteMasksAgainstTheModel) {
  const uint32_t over = BlendControl(6, 0, 7, 1, 0, 7);
  std::vector<DrawCase> cases;
  {
    DrawCase c{"four samples, host mask 0b1011"};
    c.samples = 4;
    c.msaa = 2;
    c.host_sample_mask = 0xB;
    c.blend_constant = {0.25f, 0.5f, 2.0f, 0.75f};
    c.targets = {
        TargetCase{1, 0xF, over, {0.9f, 0.4f, 0.1f, 0.6f}, 0},
        // Red and green off: the low dword kept whole, the high one blended.
        TargetCase{5, 0xC, BlendControl(1, 0, 1, 12, 4, 1), {3.0f, -2.0f, 5.0f, -40.0f}, 4},
        // k_32_FLOAT reads alpha 1: destination-alpha factors keep the colour terms whole.
        TargetCase{14, 0x1, BlendControl(10, 0, 11, 1, 0, 0), {1.5f, 0.0f, 0.0f, 0.0f}, 8},
        // Nothing written, although the state blends.
        TargetCase{2, 0x0, over, {0.5f, 0.5f, 0.5f, 0.5f}, 12}};
    cases.push_back(c);
  }
  {
    DrawCase c{"one sample, factor 16, minimum and maximum, NaN sources"};
    c.blend_constant = {0.5f, 0.5f, 0.5f, 0.5f};
    c.targets = {// Alpha factor 16 on the source and blue and alpha kept.
                 TargetCase{0, 0x3, BlendControl(1, 0, 1, 16, 0, 1), {0.2f, 0.3f, 0.4f, 0.8f}, 0},
                 // Minimum on colour, maximum on alpha, both with factors 0 that they ignore.
                 TargetCase{7, 0xF, BlendControl(0, 2, 0, 0, 3, 0), {0.5f, -3.0f, 100.0f, 2.0f}, 4},
                 // A fixed-point format blends a NaN source as 0.
                 TargetCase{10, 0xF, BlendControl(1, 0, 1, 1, 0, 1), {kNaN, kNaN, kNaN, kNaN}, 8},
                 // A float format passes it on.
                 TargetCase{15, 0xF, BlendControl(1, 0, 1, 1, 0, 1), {kNaN, 1.0f, 0.0f, 0.0f}, 12}};
    cases.push_back(c);
  }
  {
    // Guest sample 1 of two is host sample 3; host samples 1 and 2 mean nothing.
    DrawCase c{"two samples on four host samples, host mask 0b1110"};
    c.samples = 4;
    c.msaa = 1;
    c.host_sample_mask = 0xE;
    c.targets = {
        TargetCase{0, 0xF, over, {0.9f, 0.4f, 0.1f, 0.6f}, 0},
        TargetCase{15, 0x2, kNoBlending, {1.0f, 2.0f, 0.0f, 0.0f}, 4},
        TargetCase{6, 0xF, BlendControl(5, 1, 4, 1, 4, 1), {0.5f, 8.0f, 0.0f, 0.0f}, 8},
        // Colour (1, add, 0) but alpha (1, add, 1): not the no-blending word, so the alphas
        // add up.
        TargetCase{12, 0xF, BlendControl(1, 0, 0, 1, 0, 1), {0.5f, 31.875f, 0.125f, 0.5f}, 12}};
    cases.push_back(c);
  }
  {
    DrawCase c{"scale 2 x 2, four samples"};
    c.scale = 2;
    c.samples = 4;
    c.msaa = 2;
    c.blend_constant = {0.25f, 0.5f, 0.75f, 1.0f};
    c.targets = {TargetCase{0, 0xF, over, {0.9f, 0.4f, 0.1f, 0.6f}, 0},
                 TargetCase{7, 0x5, BlendControl(13, 4, 1, 14, 0, 9), {2.0f, 3.0f, 4.0f, 0.5f}, 4},
                 TargetCase{3, 0xF, BlendControl(1, 0, 1, 1, 1, 1), {1.0f, 4.0f, 30.0f, 0.5f}, 8},
                 TargetCase{14, 0xF, kNoBlending, {-7.25f, 0.0f, 0.0f, 0.0f}, 12}};
    cases.push_back(c);
  }
  for (const DrawCase& c : cases) {
    RunCase(c);
  }
}

// A target whose base lies in the last tile: its 64bpp pixels past that tile wrap to the start of
// the EDRAM, at resolution scales 1 and 2 x 2 (where the EDRAM and its tiles are four times as
// large), and nothing else moves (the other targets' write masks are 0).
TEST_F(SpirvFsiColorDrawTest, TargetWrapsPastTheEndOfTheEdram) {
  for (uint32_t scale : {1u, 2u}) {
    DrawCase c{"wrap at scale " + std::to_string(scale)};
    c.scale = scale;
    const uint32_t last_tile = xenos::GetEdramTileCount() - 1;
    c.targets = {TargetCase{7, 0xF, kNoBlending, {1.0f, 2.0f, 3.0f, 4.0f}, last_tile},
                 TargetCase{0, 0x0, kNoBlending, {}, 0}, TargetCase{4, 0x0, kNoBlending, {}, 0},
                 TargetCase{15, 0x0, kNoBlending, {}, 0}};
    RunCase(c);
    ASSERT_FALSE(last_edram_.empty());
    // Host pixel (40 x scale, 0) is the first of the second tile of the row, which is tile 0.
    EXPECT_EQ(last_edram_[0], 0x40003C00u);
    EXPECT_EQ(last_edram_[1], 0x44004200u);
    EXPECT_EQ(last_changed_, 2 * kWidth * kHeight * scale * scale);
  }
}

// With the interlock itself, on a device that has it: overlapping rectangles drawn in one draw,
// each with its colour (of 0s and 1s, which interpolation keeps exactly), tested against depth
// "less" and written to a k_8_8_8_8 target: per sample the nearest rectangle's colour wins, as in
// the model applied in primitive order.
TEST_F(SpirvFsiColorDrawTest, InterlockOrdersOverlappingDepthAndColour) {
  if (!device().properties().fragmentShaderSampleInterlock &&
      !device().properties().fragmentShaderPixelInterlock) {
    GTEST_SKIP() << "no fragment shader interlock on this device";
  }
  // Colour target 0 from interpolator 0.
  const VkShaderModule module = InterlockPixelShader(
      test::PixelProgram({test::ExportOf(0, tools::ucode_asm::Reg(0))}),
      PixelShaderModification().Set(PixelShaderModification::kInterpolatorMask, 1).value, false, 1,
      1, true, /*keep_interlock=*/true);
  ASSERT_TRUE(module);
  constexpr uint32_t kColorBaseTiles = 16;
  test::EdramModel model;
  for (uint32_t& dword : model.dwords()) {
    // Depth 1.0 (and stencil 0) everywhere, and as colour an opaque grey.
    dword = 0xFFFFFF00;
  }
  std::vector<uint32_t> edram = model.dwords();
  test::DepthStencilFlags state;
  state.depth_function = 1;
  DrawInputs inputs;
  S& constants = inputs.system_constants;
  constants.flags = test::FsiFlags(state, 0);
  constants.edram_32bpp_tile_pitch_dwords_scaled = 1280;
  constants.color_exp_bias[0] = 1.0f;
  constants.edram_rt_base_dwords_scaled[0] = kColorBaseTiles * 1280;
  constants.edram_rt_format_flags[0] = SpirvShaderTranslator::FsiColorFormatWithFlags(0);
  constants.edram_rt_blend_factors_ops[0] = kNoBlending;
  EdramColor clamp;
  test::EdramColorDwords keep;
  RenderTargetCache::GetInterlockColorFormatInfo(xenos::ColorRenderTargetFormat::k_8_8_8_8, 0xF,
                                                 clamp[0], clamp[1], clamp[2], clamp[3], keep[0],
                                                 keep[1]);
  constants.edram_rt_keep_mask[0][0] = keep[0];
  constants.edram_rt_keep_mask[0][1] = keep[1];
  for (uint32_t n = 1; n < 4; ++n) {
    constants.edram_rt_keep_mask[n][0] = constants.edram_rt_keep_mask[n][1] = 0xFFFFFFFF;
  }
  const test::EdramBlendState blend{kNoBlending, clamp, {}};
  constexpr uint32_t kTargetWidth = 32, kTargetHeight = 16;
  const float depths[] = {0.75f, 0.25f, 0.5f, 0.125f};
  const EdramColor colors[] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 0}, {1, 1, 1, 1}};
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t x0 = 4 * i, y0 = 2 * i, x1 = 16 + 4 * i, y1 = 8 + 2 * i;
    SetRectangleTriangles(2 * i, kTargetWidth, kTargetHeight, x0, y0, x1, y1, depths[i], false,
                          colors[i]);
    for (uint32_t y = y0; y < y1; ++y) {
      for (uint32_t x = x0; x < x1; ++x) {
        if (!model.DepthStencil(constants, x, y, 1, depths[i], true, false)) {
          continue;
        }
        const uint32_t a =
            (kColorBaseTiles * 1280 + model.Addresses(x, y, 0, 1280, 0).color_32bpp) %
            model.size_dwords();
        model.dwords()[a] = test::EdramWriteColorSample(test::EdramColorFormatWord(0), blend, keep,
                                                        colors[i], {model.dwords()[a], 0})[0];
      }
    }
  }
  ASSERT_TRUE(
      DrawIntoEdram(module, inputs, {kTargetWidth, kTargetHeight, 1, 0xFFFFFFFF}, 24, edram));
  uint32_t mismatches = 0;
  for (uint32_t a = 0; a < model.size_dwords(); ++a) {
    if (edram[a] != model.dwords()[a] && ++mismatches <= 8) {
      ADD_FAILURE() << std::hex << "dword 0x" << a << ": 0x" << edram[a] << " instead of 0x"
                    << model.dwords()[a];
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// The same four-target shader with the interlock, as a device with it gets it, below SPIR-V 1.3
// (the EDRAM a uniform block) and from it on, ordered per sample and per pixel, at resolution
// scales 1 and 2: each module passes the validator.
TEST(SpirvFsiColorValidation, InterlockedColourWritesValidate) {
  for (uint32_t version : {0x10000u, 0x10500u}) {
    for (bool sample_interlock : {false, true}) {
      for (uint32_t scale : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(version >> 8) + (sample_interlock ? " sample" : " pixel") +
                     " scale " + std::to_string(scale));
        SpirvShaderTranslator::Features features(true);
        features.spirv_version = version;
        features.fragment_shader_sample_interlock = sample_interlock;
        SpirvShaderTranslator translator(features, false, false, true, scale, scale);
        auto shader = test::AnalyzedShader(Shader::Type::kPixel, FourTargetProgram());
        Shader::Translation* translation = shader->GetOrCreateTranslation(0);
        ASSERT_TRUE(translator.TranslateAnalyzedShader(*translation));
        std::string messages;
        EXPECT_TRUE(test::ValidateSpirv(test::BytesToWords(translation->translated_binary()),
                                        SPV_ENV_VULKAN_1_3, true, &messages))
            << messages;
      }
    }
  }
}

}  // namespace
}  // namespace qov::graphics
