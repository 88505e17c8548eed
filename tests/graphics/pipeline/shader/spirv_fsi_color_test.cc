// The interlock path's colour conversions and blending, run on lavapipe over tables of inputs in
// compute kernels and compared with the CPU model of the EDRAM's colours and with the formats'
// known codes. The clamp ranges come from the render target cache, as the command processor
// takes them for the system constants.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphics/pipeline/render_target/cache.h"
#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/support/edram_color_model.h"
#include "graphics/pipeline/shader/support/spirv_tools.h"
#include "graphics/pipeline/shader/support/spirv_word_kernel.h"
#include "graphics/xenos.h"

namespace qov::graphics {
namespace {

using test::EdramColor;
using test::WordKernelLayout;

uint32_t Bits(float value) {
  return std::bit_cast<uint32_t>(value);
}
float Float(uint32_t bits) {
  return std::bit_cast<float>(bits);
}
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The guest colour formats with a name, and a few without.
constexpr uint32_t kNamedFormats[] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 12, 14, 15};

// Equal bits, or both NaN (the payload of a NaN that arithmetic made is the driver's).
bool SameFloat(uint32_t a, uint32_t b) {
  return a == b || (std::isnan(Float(a)) && std::isnan(Float(b)));
}

// The render target cache's clamp range of a format for every channel written.
EdramColor ClampOf(uint32_t color_format) {
  EdramColor clamp;
  uint32_t keep_low, keep_high;
  RenderTargetCache::GetInterlockColorFormatInfo(xenos::ColorRenderTargetFormat(color_format), 0xF,
                                                 clamp[0], clamp[1], clamp[2], clamp[3], keep_low,
                                                 keep_high);
  return clamp;
}

// A translator lending its builder and its types to a kernel, with its colour emitters public.
class FsiColorKernelTranslator : public SpirvShaderTranslator {
 public:
  using SpirvShaderTranslator::SpirvShaderTranslator;
  using Body =
      std::function<std::vector<spv::Id>(FsiColorKernelTranslator&, const std::vector<spv::Id>&)>;

  std::vector<uint8_t> Build(const WordKernelLayout& layout, const Body& body) {
    builder_ = std::make_unique<SpirvBuilder>(features().spirv_version, 1, nullptr);
    return test::BuildWordKernel(
        *builder_, features(), layout,
        [this, &body](SpirvBuilder& b, spv::Id glsl, const std::vector<spv::Id>& in) {
          ext_inst_glsl_std_450_ = glsl;
          type_bool_vectors_[0] = b.makeBoolType();
          type_int_vectors_[0] = b.makeIntType(32);
          type_uint_vectors_[0] = b.makeUintType(32);
          type_float_vectors_[0] = b.makeFloatType(32);
          for (int i = 1; i < 4; ++i) {
            type_bool_vectors_[i] = b.makeVectorType(type_bool_vectors_[0], i + 1);
            type_int_vectors_[i] = b.makeVectorType(type_int_vectors_[0], i + 1);
            type_uint_vectors_[i] = b.makeVectorType(type_uint_vectors_[0], i + 1);
            type_float_vectors_[i] = b.makeVectorType(type_float_vectors_[0], i + 1);
          }
          type_int4_ = type_int_vectors_[3];
          type_uint4_ = type_uint_vectors_[3];
          type_float2_ = type_float_vectors_[1];
          type_float3_ = type_float_vectors_[2];
          type_float4_ = type_float_vectors_[3];
          const_int_0_ = b.makeIntConstant(0);
          const_uint_0_ = b.makeUintConstant(0);
          for (int i = 0; i < 4; ++i) {
            const_float_vectors_0_[i] =
                i ? b.makeCompositeConstant(type_float_vectors_[i],
                                            std::vector<spv::Id>(i + 1, b.makeFloatConstant(0.0f)))
                  : b.makeFloatConstant(0.0f);
            const_float_vectors_1_[i] =
                i ? b.makeCompositeConstant(type_float_vectors_[i],
                                            std::vector<spv::Id>(i + 1, b.makeFloatConstant(1.0f)))
                  : b.makeFloatConstant(1.0f);
          }
          return body(*this, in);
        });
  }

  // A float4 of four input words' bits.
  spv::Id Float4(const std::vector<spv::Id>& in, size_t first) {
    std::vector<spv::Id> components;
    for (size_t i = 0; i < 4; ++i) {
      components.push_back(
          builder_->createUnaryOp(spv::OpBitcast, type_float_vectors_[0], in[first + i]));
    }
    return builder_->createCompositeConstruct(type_float4_, components);
  }

  spv::Id Component(spv::Id vector, uint32_t i) {
    return builder_->createCompositeExtract(vector, type_float_vectors_[0], i);
  }

  using SpirvShaderTranslator::FsiBlendSample;
  using SpirvShaderTranslator::FsiPackColor;
  using SpirvShaderTranslator::FsiPrepareBlending;
  using SpirvShaderTranslator::FsiUnpackColor;
};

class SpirvFsiColorTest : public test::SpirvWordKernelTest {
 protected:
  // The kernel built for the device, after the same kernel for SPIR-V 1.0 passed validation.
  std::vector<uint8_t> BuildKernel(const WordKernelLayout& layout,
                                   const FsiColorKernelTranslator::Body& body) {
    FsiColorKernelTranslator spirv_1_0((SpirvShaderTranslator::Features(false)));
    std::string messages;
    EXPECT_TRUE(test::ValidateSpirv(test::BytesToWords(spirv_1_0.Build(layout, body)),
                                    SPV_ENV_VULKAN_1_0, false, &messages))
        << messages;
    FsiColorKernelTranslator translator(device_features());
    return translator.Build(layout, body);
  }
};

// The format words the command processor takes from the translator are the model's table: the
// emitters switch on the whole word, so a flag out of place would pick the wrong case.
TEST(FsiColorFormatWords, MatchTheTableOfFormats) {
  for (uint32_t format = 0; format < 16; ++format) {
    EXPECT_EQ(SpirvShaderTranslator::FsiColorFormatWithFlags(format),
              test::EdramColorFormatWord(format))
        << format;
  }
  EXPECT_EQ(SpirvShaderTranslator::FsiColorFormatWithFlags(5), 0x75u);
  EXPECT_EQ(SpirvShaderTranslator::FsiColorFormatWithFlags(12), 0x4Cu);
}

// Rows of the conversion kernel: a format word, a colour to pack and two dwords to unpack.
struct ConversionRow {
  uint32_t format_word;
  EdramColor color;
  uint32_t low, high;
};

constexpr uint32_t kConversionInputs = 7, kConversionOutputs = 6;

// Every format word (and the unnamed formats, which take the one-float rows) over the formats'
// edge values and a spread of dwords: packing and unpacking agree bit for bit with the model,
// and the formats' known codes come out.
TEST_F(SpirvFsiColorTest, PackAndUnpackEveryFormat) {
  const WordKernelLayout layout{kConversionInputs, kConversionOutputs};
  const std::vector<uint8_t> module =
      BuildKernel(layout, [](FsiColorKernelTranslator& t, const std::vector<spv::Id>& in) {
        const std::array<spv::Id, 2> packed = t.FsiPackColor(t.Float4(in, 1), in[0]);
        const std::array<spv::Id, 4> unpacked = t.FsiUnpackColor(in[5], in[6], in[0]);
        return std::vector<spv::Id>{packed[0],   packed[1],   unpacked[0],
                                    unpacked[1], unpacked[2], unpacked[3]};
      });

  std::vector<uint32_t> format_words;
  for (uint32_t format : kNamedFormats) {
    format_words.push_back(test::EdramColorFormatWord(format));
  }
  // The unnamed formats, and words no format gives, as a zeroed or garbled constant would hold.
  format_words.insert(format_words.end(), {8, 9, 11, 13, 0, 0x70, 0xFFFFFFFF});
  const float values[] = {0.0f,    -0.0f,   1.0f,    0.5f,    -0.5f,  1.0f / 3.0f, 0.2f, 0.99f,
                          0.998f,  40.0f,   31.9f,   -5.0f,   32.5f,  -32.5f,      1e6f, -1e6f,
                          65519.f, 65520.f, 1e-7f,   6.1e-5f, 3e-8f,  0x1p-9f,     2.0f, kNaN,
                          kInf,    -kInf,   0.0314f, 0.75f,   255.0f, -0.00049f};
  const uint32_t dwords[] = {0,          0xFFFFFFFF, 0x7FFFEC00, 0x80008000, 0x000080FF,
                             0xC80603FF, 0x7BFF7C00, 0x7C01FC00, 0x3F800000, 0x00000001,
                             0x7FC00000, 0x12345678, 0x89ABCDEF, 0x3FF003FF};
  std::vector<ConversionRow> rows;
  for (uint32_t word : format_words) {
    for (size_t i = 0; i < std::size(values); ++i) {
      const float v = values[i];
      rows.push_back({word,
                      {v, values[(i + 7) % std::size(values)], values[(i + 13) % std::size(values)],
                       values[(i + 3) % std::size(values)]},
                      dwords[i % std::size(dwords)],
                      dwords[(i + 5) % std::size(dwords)]});
    }
    // A pseudo-random spread of dwords, and colours made of them.
    uint32_t state = 0x9E3779B9u ^ word;
    for (int i = 0; i < 48; ++i) {
      state = state * 1664525u + 1013904223u;
      const uint32_t low = state;
      state = state * 1664525u + 1013904223u;
      const uint32_t high = state;
      rows.push_back({word,
                      {float(int32_t(low)) * 0x1p-28f, float(low & 0xFFFF) / 65535.0f,
                       float(int32_t(high)) * 0x1p-20f, float(high >> 16) / 65535.0f},
                      low,
                      high});
    }
  }
  // The examples.
  const size_t examples = rows.size();
  rows.push_back({0x60, {1.0f, 0.5f, 0.0f, kNaN}, 0x000080FF, 0});
  rows.push_back({0x43, {40.0f, 1.0f, 0.25f, 1.0f}, 0xC80603FF, 0});
  rows.push_back({0x64, {-5.0f, 32.5f, 0.0f, 0.0f}, 0x7FFFEC00, 0});
  rows.push_back({0x64, {0.0f, 0.0f, 0.0f, 0.0f}, 0x00008000, 0});
  rows.push_back({0x06, {1e6f, -1e6f, 0.0f, 0.0f}, 0x3C00, 0});
  rows.push_back({0x0E, {0.25f, 7.0f, 7.0f, 7.0f}, Bits(0.25f), 0xFFFFFFFF});

  std::vector<uint32_t> inputs;
  for (const ConversionRow& row : rows) {
    inputs.insert(inputs.end(), {row.format_word, Bits(row.color[0]), Bits(row.color[1]),
                                 Bits(row.color[2]), Bits(row.color[3]), row.low, row.high});
  }
  std::vector<uint32_t> outputs;
  ASSERT_TRUE(RunWordKernel(module, layout, inputs, &outputs));

  uint32_t mismatches = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    const ConversionRow& row = rows[r];
    const uint32_t* out = &outputs[r * kConversionOutputs];
    const test::EdramColorDwords packed = test::EdramPackColor(row.format_word, row.color);
    const bool is_64bpp = (row.format_word & 0x10) != 0;
    const EdramColor unpacked =
        test::EdramUnpackColor(row.format_word, row.low, is_64bpp ? row.high : 0);
    bool same = out[0] == packed[0] && (!is_64bpp || out[1] == packed[1]);
    for (uint32_t i = 0; i < 4; ++i) {
      same = same && SameFloat(out[2 + i], Bits(unpacked[i]));
    }
    if (!same && ++mismatches <= 8) {
      ADD_FAILURE() << std::hex << "format 0x" << row.format_word << ", colour (" << row.color[0]
                    << ", " << row.color[1] << ", " << row.color[2] << ", " << row.color[3]
                    << ") packs to 0x" << out[0] << " 0x" << out[1] << " instead of 0x" << packed[0]
                    << " 0x" << packed[1] << "; dwords 0x" << row.low << " 0x" << row.high
                    << " unpack to " << Float(out[2]) << " " << Float(out[3]) << " "
                    << Float(out[4]) << " " << Float(out[5]) << " instead of " << unpacked[0] << " "
                    << unpacked[1] << " " << unpacked[2] << " " << unpacked[3];
    }
  }
  EXPECT_EQ(mismatches, 0u);

  const uint32_t* out = &outputs[examples * kConversionOutputs];
  // k_8_8_8_8: 0.5 x 255 + 0.5 is 128; a NaN alpha clamps to 0.
  EXPECT_EQ(out[0 * kConversionOutputs], 0x000080FFu);
  // k_2_10_10_10_FLOAT: red beyond the range to 0x3FF, green 0x180, blue 0x080, alpha 3.
  EXPECT_EQ(out[1 * kConversionOutputs], 0x3FFu | (0x180u << 10) | (0x080u << 20) | (3u << 30));
  EXPECT_EQ(Float(out[1 * kConversionOutputs + 2]), 31.875f);
  EXPECT_EQ(Float(out[1 * kConversionOutputs + 3]), 1.0f);
  EXPECT_EQ(Float(out[1 * kConversionOutputs + 4]), 0.25f);
  // k_16_16: -5.0 to -5120 and 32.5 clamped to 32767; read back as -5.00015 and 32.
  EXPECT_EQ(out[2 * kConversionOutputs], 0x7FFFEC00u);
  EXPECT_NEAR(Float(out[2 * kConversionOutputs + 2]), -5.00015f, 1e-5f);
  EXPECT_NEAR(Float(out[2 * kConversionOutputs + 3]), 32.0f, 1e-5f);
  EXPECT_EQ(Float(out[2 * kConversionOutputs + 4]), 0.0f);
  EXPECT_EQ(Float(out[2 * kConversionOutputs + 5]), 1.0f);
  // k_16_16: the field 0x8000 raised to -32.
  EXPECT_EQ(Float(out[3 * kConversionOutputs + 2]), -32.0f);
  // k_16_16_FLOAT: 1e6 to the largest half, 65504, and -1e6 to its negative.
  EXPECT_EQ(out[4 * kConversionOutputs], 0xFBFF7BFFu);
  EXPECT_EQ(Float(out[4 * kConversionOutputs + 2]), 1.0f);
  // k_32_FLOAT: red alone, green and blue 0, alpha 1 whatever the high dword holds.
  EXPECT_EQ(out[5 * kConversionOutputs], Bits(0.25f));
  EXPECT_EQ(Float(out[5 * kConversionOutputs + 2]), 0.25f);
  EXPECT_EQ(Float(out[5 * kConversionOutputs + 3]), 0.0f);
  EXPECT_EQ(Float(out[5 * kConversionOutputs + 4]), 0.0f);
  EXPECT_EQ(Float(out[5 * kConversionOutputs + 5]), 1.0f);
}

// Rows of the blend kernel: the render target's format and blend state, the source colour and
// the stored dwords.
struct BlendRow {
  uint32_t color_format;
  uint32_t blend_control;
  EdramColor source;
  uint32_t low, high;
  EdramColor constant;
};

constexpr uint32_t kBlendInputs = 16, kBlendOutputs = 6;

// The blend state word of one colour and one alpha equation (source factor, operation,
// destination factor).
constexpr uint32_t BlendControl(uint32_t color_source, uint32_t color_op, uint32_t color_dest,
                                uint32_t alpha_source, uint32_t alpha_op, uint32_t alpha_dest) {
  return color_source | (color_op << 5) | (color_dest << 8) | (alpha_source << 16) |
         (alpha_op << 21) | (alpha_dest << 24);
}

// The blended colour and its dwords: every factor code (with the unused ones) and operation on
// every format, against the model; then the cases where a shortcut would show.
TEST_F(SpirvFsiColorTest, BlendEveryFactorAndOperation) {
  const WordKernelLayout layout{kBlendInputs, kBlendOutputs};
  const std::vector<uint8_t> module =
      BuildKernel(layout, [](FsiColorKernelTranslator& t, const std::vector<spv::Id>& in) {
        spv::Id blended = t.FsiBlendSample(
            t.FsiPrepareBlending(t.Float4(in, 2), in[0], in[1], t.Float4(in, 8), t.Float4(in, 12)),
            in[6], in[7], in[0]);
        const std::array<spv::Id, 2> packed = t.FsiPackColor(blended, in[0]);
        std::vector<spv::Id> outputs;
        for (uint32_t i = 0; i < 4; ++i) {
          outputs.push_back(t.Component(blended, i));
        }
        outputs.insert(outputs.end(), {packed[0], packed[1]});
        return outputs;
      });

  // Products and sums must not fuse: a fused multiply-add rounds once, which moves the blended
  // and packed codes on drivers that fuse.
  {
    const test::SpirvModule parsed(test::BytesToWords(module));
    uint32_t arithmetic = 0;
    for (const test::SpirvInstruction& instruction : parsed.instructions()) {
      if (instruction.opcode == spv::OpFMul || instruction.opcode == spv::OpFAdd ||
          instruction.opcode == spv::OpFSub || instruction.opcode == spv::OpVectorTimesScalar) {
        ++arithmetic;
        const std::vector<uint32_t> decorations = parsed.Decorations(instruction.operands[1]);
        EXPECT_NE(std::find(decorations.begin(), decorations.end(), spv::DecorationNoContraction),
                  decorations.end())
            << "%" << instruction.operands[1] << " may be fused";
      }
    }
    EXPECT_GT(arithmetic, 0u);
  }

  std::vector<BlendRow> rows;
  const EdramColor sources[] = {{0.25f, 0.5f, 0.75f, 0.8f},
                                {1.5f, -0.25f, 0.0625f, 0.3f},
                                {-3.0f, 40.0f, 0.5f, 1.0f},
                                {0.9f, 0.1f, 0.6f, -0.5f}};
  const uint32_t stored[][2] = {{0x66CC3399, 0x7BFF3C00},
                                {0x3F400000, 0xC1200000},
                                {0x40A0D000, 0x24681357},
                                {0xBF7F00FF, 0x3C003800}};
  const EdramColor constants[] = {{0.5f, 0.25f, 2.0f, 0.4f}, {-1.0f, 0.75f, 0.125f, 1.5f}};
  uint32_t state = 12345;
  auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (uint32_t format : kNamedFormats) {
    // Each factor code on the source and on the destination side of both equations, beside
    // random other fields, and every operation.
    for (uint32_t code = 0; code < 32; ++code) {
      for (uint32_t side = 0; side < 2; ++side) {
        const uint32_t other = next() % 17;
        const uint32_t op = next() % 8;
        const uint32_t source_factor = side ? other : code, dest_factor = side ? code : other;
        const uint32_t alpha_op = next() % 8;
        rows.push_back(
            {format,
             BlendControl(source_factor, op, dest_factor, dest_factor, alpha_op, source_factor),
             sources[next() % 4], stored[code % 4][0], stored[code % 4][1], constants[next() % 2]});
      }
    }
  }
  const size_t cases = rows.size();
  // Alpha factor 16 on k_8_8_8_8: source alpha 0.8 over stored alpha 0x66 (0.4) takes
  // 0.8 x min(0.8, 0.6) + 0.4, not 0.8 + 0.4.
  rows.push_back({0, BlendControl(1, 0, 0, 16, 0, 1), {0.2f, 0.2f, 0.2f, 0.8f}, 0x66000000, 0, {}});
  // Minimum and maximum with factors 0: the source and destination themselves.
  rows.push_back({0, BlendControl(0, 2, 0, 0, 3, 0), {0.2f, 0.8f, 0.2f, 0.2f}, 0x66666666, 0, {}});
  // Colour (1, add, 0) but alpha (1, add, 1): blended, the alphas summed.
  rows.push_back({0, BlendControl(1, 0, 0, 1, 0, 1), {0.2f, 0.2f, 0.2f, 0.2f}, 0x33000000, 0, {}});
  // A NaN source on a fixed-point format blends as 0: the stored colour comes out.
  rows.push_back({0, BlendControl(1, 0, 1, 1, 0, 1), {kNaN, kNaN, kNaN, kNaN}, 0x40302010, 0, {}});
  // On a float format it passes into the blend.
  rows.push_back({14, BlendControl(1, 0, 1, 1, 0, 1), {kNaN, 0.0f, 0.0f, 0.0f}, Bits(2.0f), 0, {}});
  // k_32_FLOAT reads alpha 1, so a destination-alpha factor keeps the source.
  rows.push_back(
      {14, BlendControl(10, 0, 0, 1, 0, 0), {3.0f, 0.0f, 0.0f, 0.0f}, Bits(9.0f), 0, {}});
  // Factor 0 on a NaN destination gives 0, not NaN.
  rows.push_back({14, BlendControl(1, 0, 0, 1, 0, 0), {3.0f, 0.0f, 0.0f, 0.0f}, 0x7FC00000, 0, {}});
  // k_16_16 clamps the source to 32 before subtracting the stored 10.
  rows.push_back({4, BlendControl(1, 1, 1, 1, 0, 0), {40.0f, 0.0f, 0.0f, 0.0f}, 0x2800, 0, {}});

  std::vector<uint32_t> inputs;
  for (const BlendRow& row : rows) {
    const EdramColor clamp = ClampOf(row.color_format);
    inputs.push_back(test::EdramColorFormatWord(row.color_format));
    inputs.push_back(row.blend_control);
    for (float v : row.source) {
      inputs.push_back(Bits(v));
    }
    inputs.insert(inputs.end(), {row.low, row.high});
    for (float v : clamp) {
      inputs.push_back(Bits(v));
    }
    for (float v : row.constant) {
      inputs.push_back(Bits(v));
    }
  }
  std::vector<uint32_t> outputs;
  ASSERT_TRUE(RunWordKernel(module, layout, inputs, &outputs));

  uint32_t mismatches = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    const BlendRow& row = rows[r];
    const uint32_t word = test::EdramColorFormatWord(row.color_format);
    const test::EdramBlendState blend{row.blend_control, ClampOf(row.color_format), row.constant};
    const EdramColor blended = test::EdramBlendColor(word, blend, row.source, row.low, row.high);
    const test::EdramColorDwords packed = test::EdramPackColor(word, blended);
    const uint32_t* out = &outputs[r * kBlendOutputs];
    bool same = SameFloat(out[4], packed[0]) && ((word & 0x10) == 0 || out[5] == packed[1]);
    for (uint32_t i = 0; i < 4; ++i) {
      same = same && SameFloat(out[i], Bits(blended[i]));
    }
    if (!same && ++mismatches <= 8) {
      ADD_FAILURE() << std::hex << "format " << row.color_format << ", blend 0x"
                    << row.blend_control << ", stored 0x" << row.low << " 0x" << row.high
                    << std::dec << ": (" << Float(out[0]) << ", " << Float(out[1]) << ", "
                    << Float(out[2]) << ", " << Float(out[3]) << ") instead of (" << blended[0]
                    << ", " << blended[1] << ", " << blended[2] << ", " << blended[3] << ")"
                    << std::hex << ", dwords 0x" << out[4] << " 0x" << out[5] << " instead of 0x"
                    << packed[0] << " 0x" << packed[1];
    }
  }
  EXPECT_EQ(mismatches, 0u);

  const uint32_t* out = &outputs[cases * kBlendOutputs];
  auto row_output = [&](size_t row, uint32_t i) { return out[row * kBlendOutputs + i]; };
  EXPECT_NEAR(Float(row_output(0, 3)), 0.88f, 1e-6f);
  EXPECT_EQ(row_output(0, 4) >> 24, 224u);
  EXPECT_NEAR(Float(row_output(1, 0)), 0.2f, 1e-6f);
  EXPECT_NEAR(Float(row_output(1, 1)), 0.4f, 1e-6f);
  EXPECT_NEAR(Float(row_output(1, 3)), 0.4f, 1e-6f);
  EXPECT_NEAR(Float(row_output(2, 3)), 0.4f, 1e-6f);
  EXPECT_EQ(row_output(3, 4), 0x40302010u);
  EXPECT_TRUE(std::isnan(Float(row_output(4, 0))));
  EXPECT_EQ(Float(row_output(5, 0)), 3.0f);
  EXPECT_EQ(Float(row_output(6, 0)), 3.0f);
  EXPECT_NEAR(Float(row_output(7, 0)), 22.0f, 1e-3f);
}

}  // namespace
}  // namespace qov::graphics
