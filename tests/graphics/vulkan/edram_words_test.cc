// The EDRAM words of render target samples on the CPU, exhaustively where the domain allows it
// (every 24-bit depth, every 7e3 and 16-bit field, every gamma code), against the guest
// conversions of xenos.h where they apply; and the dump shader of every key a render target can
// produce, checked by spirv-val.
#include "graphics/vulkan/edram_words.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "graphics/pipeline/shader/support/encoding_references.h"
#include "graphics/vulkan/support/recorded_stream_test.h"
#include "graphics/vulkan/vulkan_render_target_cache_dump_shader.h"

namespace qov::graphics::vulkan {
namespace {

using namespace edram;
using xenos::ColorRenderTargetFormat;

uint32_t Bits(float value) {
  return std::bit_cast<uint32_t>(value);
}
float Float(uint32_t bits) {
  return std::bit_cast<float>(bits);
}

// A D24 host image returns code k as the float nearest k / 0xFFFFFF, and writing a depth rounds
// depth x 0xFFFFFF to the nearest code.
TEST(EdramWordsTest, EveryD24ValueThroughAUnormHostImage) {
  for (uint32_t g = 0; g <= 0xFFFFFF; ++g) {
    ASSERT_EQ(UnormDepthToD24(float(double(g) / 16777215.0)), g) << g;
    const double written = std::nearbyint(double(D24ToUnormDepth(g)) * 16777215.0);
    ASSERT_EQ(uint32_t(written), g) << g;
  }
  EXPECT_EQ(D24ToUnormDepth(0xFFFFFF), 1.0f);
  EXPECT_EQ(D24ToUnormDepth(0), 0.0f);
  EXPECT_EQ(UnormDepthToD24(1.0f), 0xFFFFFFu);
  EXPECT_EQ(UnormDepthToD24(0.0f), 0u);
  // Bits above the field are not part of the value.
  EXPECT_EQ(D24ToUnormDepth(0xFF000001), D24ToUnormDepth(1));
  EXPECT_EQ(DepthWord(0xFFFFFF, 0x1AB), 0xFFFFFFABu);
}

TEST(EdramWordsTest, EveryFloat24ValueSurvivesTheHalvedHostDepth) {
  for (uint32_t g = 0; g <= 0xFFFFFF; ++g) {
    const float host = Float20e4ToHostDepth(g);
    ASSERT_EQ(host, xenos::Float20e4To32(g) * 0.5f);
    ASSERT_EQ(HostDepthTo20e4(host, false), g) << g;
    ASSERT_EQ(HostDepthTo20e4(host, true), g) << g;
  }
  // Between two codes: truncation keeps the lower, rounding takes the nearer (ties to even).
  const float one = Float20e4ToHostDepth(0x700000);
  const float next = Float20e4ToHostDepth(0x700001);
  const float above_middle = std::nextafter((one + next) * 0.5f, 1.0f);
  EXPECT_EQ(HostDepthTo20e4(above_middle, false), 0x700000u);
  EXPECT_EQ(HostDepthTo20e4(above_middle, true), 0x700001u);
  EXPECT_EQ(HostDepthTo20e4((one + next) * 0.5f, true), 0x700000u);
}

TEST(EdramWordsTest, Every7e3CodeAndItsRounding) {
  for (uint32_t code = 0; code < 1024; ++code) {
    const float value = xenos::Float7e3To32(code);
    ASSERT_EQ(Float32To7e3(value), code) << code;
    if (code < 1023) {
      // The midpoint goes to the even code, anything below it to the lower one and, from the
      // normal codes on, anything above it to the upper one. (Below 0.25 the bits that the
      // denormal shift drops take no part in the rounding, as in generated code.)
      const float middle = (value + xenos::Float7e3To32(code + 1)) * 0.5f;
      ASSERT_EQ(Float32To7e3(middle), (code + 1) & ~1u) << code;
      ASSERT_EQ(Float32To7e3(std::nextafter(middle, 0.0f)), code) << code;
      if (code >= 0x80) {
        ASSERT_EQ(Float32To7e3(std::nextafter(middle, 64.0f)), code + 1) << code;
      }
    }
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float outside : {nan, -0.0f, -1.0f, -std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(Float32To7e3(outside), 0u) << outside;
  }
  EXPECT_EQ(Float32To7e3(32.0f), 0x3FFu);
  EXPECT_EQ(Float32To7e3(std::numeric_limits<float>::infinity()), 0x3FFu);
  // The smallest normal code from the largest value that rounds up to it.
  EXPECT_EQ(Float32To7e3(0.25f - 0x1p-11f), 0x80u);
}

TEST(EdramWordsTest, Every16BitFieldSurvivesItsHostValue) {
  for (uint32_t field = 0; field < 0x10000; ++field) {
    const uint32_t exponent = (field >> 10) & 0x1F;
    if (exponent != 0x1F || !(field & 0x3FF)) {
      ASSERT_EQ(Float32ToFloat16Field(Float16FieldToFloat32(field)), field) << field;
    }
    if (field != 0x8000) {
      ASSERT_EQ(SnormToField16(Field16ToSnorm(field)), field) << field;
    }
  }
  // -32768 is a second code of -1, which packs as -32767.
  EXPECT_EQ(Field16ToSnorm(0x8000), -1.0f);
  EXPECT_EQ(SnormToField16(-1.0f), 0x8001u);
  EXPECT_EQ(SnormToField16(1.0f), 0x7FFFu);
  EXPECT_EQ(SnormToField16(5.0f), 0x7FFFu);
  EXPECT_EQ(SnormToField16(std::numeric_limits<float>::quiet_NaN()), 0x8001u);
  EXPECT_EQ(Float32ToFloat16Field(65520.0f), 0x7C00u);
  EXPECT_EQ(Float32ToFloat16Field(65519.0f), 0x7BFFu);
  EXPECT_EQ(Float32ToFloat16Field(0x1p-25f), 0u);
  EXPECT_EQ(Float32ToFloat16Field(std::nextafter(0x1p-25f, 1.0f)), 1u);
  EXPECT_EQ(Float32ToFloat16Field(-0.0f), 0x8000u);
}

// Gamma render targets held linearly: red, green and blue pass the curve, alpha does not.
TEST(EdramWordsTest, GammaWordsFollowTheCurveTables) {
  const ColorWordOptions linear{Component16::kSnorm16, true};
  for (uint32_t code = 0; code < 256; ++code) {
    const auto components =
        ColorFromWords(ColorRenderTargetFormat::k_8_8_8_8_GAMMA, {code * 0x01010101u, 0}, linear);
    ASSERT_NEAR(Float(components[0]) * 1023.0f, float(test::PwlLinearCodeOfGammaCode(code)), 1e-3f)
        << code;
    ASSERT_EQ(components[2], components[0]);
    ASSERT_EQ(Float(components[3]), float(code) * 0.003921569f) << code;
  }
  for (uint32_t code = 0; code < 1024; ++code) {
    // The middle of the linear code's interval, away from the pieces' truncation.
    const uint32_t linear_value = Bits((float(code) + 0.5f) / 1023.0f);
    const uint32_t alpha = Bits(float(code & 0xFF) / 255.0f);
    const uint32_t word =
        ColorToWords(ColorRenderTargetFormat::k_8_8_8_8_GAMMA,
                     {linear_value, linear_value, linear_value, alpha}, linear)[0];
    ASSERT_EQ(word, test::PwlGammaCodeOfLinearCode(code) * 0x10101u | (code & 0xFF) << 24) << code;
    // Without linear storage the host holds the gamma values themselves.
    ASSERT_EQ(ColorToWords(ColorRenderTargetFormat::k_8_8_8_8_GAMMA, {alpha, alpha, alpha, alpha},
                           ColorWordOptions())[0],
              (code & 0xFF) * 0x01010101u);
  }
}

TEST(EdramWordsTest, ColorWordsOfKnownSamples) {
  const ColorWordOptions snorm{Component16::kSnorm16, false};
  const ColorWordOptions half{Component16::kFloat16, false};
  const ColorWordOptions integer{Component16::kInteger, false};
  struct Case {
    ColorRenderTargetFormat format;
    std::array<uint32_t, 4> components;
    ColorWordOptions options;
    std::array<uint32_t, 2> words;
  };
  const Case cases[] = {
      {ColorRenderTargetFormat::k_8_8_8_8,
       {Bits(1.0f), Bits(0.0f), Bits(0.0f), Bits(1.0f)},
       snorm,
       {0xFF0000FF, 0}},
      {ColorRenderTargetFormat::k_8_8_8_8,
       {Bits(0.5f), Bits(0.0f), Bits(0.0f), Bits(0.0f)},
       snorm,
       {128, 0}},
      {ColorRenderTargetFormat::k_2_10_10_10,
       {Bits(1.0f), Bits(0.0f), Bits(1.0f), Bits(1.0f)},
       snorm,
       {0xFFF003FF, 0}},
      {ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10,
       {Bits(0.0f), Bits(1.0f), Bits(0.0f), Bits(1.0f / 3.0f)},
       snorm,
       {0x400FFC00, 0}},
      // 7e3 of 1.0 is 0x180 (exponent 3); alpha clamps at 1.
      {ColorRenderTargetFormat::k_2_10_10_10_FLOAT,
       {Bits(1.0f), Bits(31.875f), Bits(-2.0f), Bits(7.0f)},
       snorm,
       {0xC00FFD80, 0}},
      {ColorRenderTargetFormat::k_16_16, {Bits(-1.0f), Bits(1.0f), 0, 0}, snorm, {0x7FFF8001, 0}},
      {ColorRenderTargetFormat::k_16_16_FLOAT,
       {Bits(1.0f), Bits(-2.0f), 0, 0},
       half,
       {0xC0003C00, 0}},
      {ColorRenderTargetFormat::k_16_16_16_16,
       {0x1234, 0xFFFF, 0x8000, 0x0001},
       integer,
       {0xFFFF1234, 0x00018000}},
      {ColorRenderTargetFormat::k_16_16_16_16_FLOAT,
       {Bits(0.5f), Bits(65504.0f), Bits(-0.0f), Bits(1.0f)},
       half,
       {0x7BFF3800, 0x3C008000}},
      {ColorRenderTargetFormat::k_32_FLOAT, {Bits(-3.5f), 7, 7, 7}, snorm, {Bits(-3.5f), 0}},
      {ColorRenderTargetFormat::k_32_32_FLOAT,
       {0x7FC00001, 0xFFFFFFFF, 7, 7},
       integer,
       {0x7FC00001, 0xFFFFFFFF}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ColorToWords(c.format, c.components, c.options), c.words)
        << xenos::GetColorRenderTargetFormatName(uint32_t(c.format));
  }
  // Formats without a word.
  for (uint32_t format : {8u, 9u, 11u, 13u}) {
    EXPECT_FALSE(IsColorFormatValid(format));
    EXPECT_EQ(ColorToWords(ColorRenderTargetFormat(format), {~0u, ~0u, ~0u, ~0u}, integer),
              (std::array<uint32_t, 2>{0, 0}));
  }
}

// Words through their host components and back, for words whose every field is a code of the
// format.
TEST(EdramWordsTest, WordsSurviveTheirHostComponents) {
  struct Case {
    ColorRenderTargetFormat format;
    ColorWordOptions options;
  };
  const Case cases[] = {
      {ColorRenderTargetFormat::k_8_8_8_8, {}},
      {ColorRenderTargetFormat::k_8_8_8_8_GAMMA, {}},
      {ColorRenderTargetFormat::k_2_10_10_10, {}},
      {ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16, {}},
      {ColorRenderTargetFormat::k_16_16, {Component16::kInteger, false}},
      {ColorRenderTargetFormat::k_16_16_16_16, {Component16::kSnorm16, false}},
      {ColorRenderTargetFormat::k_16_16_16_16_FLOAT, {Component16::kFloat16, false}},
      {ColorRenderTargetFormat::k_32_32_FLOAT, {}},
  };
  uint32_t state = 0x9E3779B9;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 20000; ++i) {
      std::array<uint32_t, 2> words = {next(), next()};
      if (c.options.component_16 == Component16::kSnorm16 &&
          c.format == ColorRenderTargetFormat::k_16_16_16_16) {
        // -32768 has no word of its own.
        for (uint32_t& word : words) {
          for (uint32_t shift : {0u, 16u}) {
            if (((word >> shift) & 0xFFFF) == 0x8000) {
              word ^= 1u << shift;
            }
          }
        }
      }
      if (c.format == ColorRenderTargetFormat::k_16_16_16_16_FLOAT) {
        // No NaN fields (their payload is the host's to keep).
        words[0] &= 0xBFFFBFFF;
        words[1] &= 0xBFFFBFFF;
      }
      if (!IsColorFormat64bpp(c.format)) {
        words[1] = 0;
      }
      const auto components = ColorFromWords(c.format, words, c.options);
      ASSERT_EQ(ColorToWords(c.format, components, c.options), words)
          << xenos::GetColorRenderTargetFormatName(uint32_t(c.format)) << std::hex << " "
          << words[0] << " " << words[1];
    }
  }
}

TEST(EdramWordsTest, DumpShaderOfEveryRenderTargetKeyIsValid) {
  const uint32_t color_formats[] = {0, 1, 2, 3, 4, 5, 6, 7, 14, 15};
  struct Variant {
    DumpShaderOptions options;
    const char* name;
  };
  DumpShaderOptions scaled;
  scaled.draw_resolution_scale_x = 3;
  scaled.draw_resolution_scale_y = 2;
  scaled.edram_tile_count = 4096;
  scaled.native_2x_msaa = true;
  scaled.color.gamma_as_linear = true;
  scaled.color.component_16 = edram::Component16::kFloat16;
  scaled.float24_round = true;
  DumpShaderOptions integer;
  integer.source_is_integer = true;
  const Variant variants[] = {
      {DumpShaderOptions(), "default"}, {scaled, "scaled"}, {integer, "integer"}};
  for (const Variant& variant : variants) {
    for (uint32_t msaa = 0; msaa < 3; ++msaa) {
      auto check = [&](DumpShaderKey key) {
        const std::vector<uint32_t> module = BuildDumpShader(key, variant.options);
        ASSERT_FALSE(module.empty()) << key.key;
        EXPECT_EQ(testing::ValidateSpirv(module, "vulkan1.0"), "")
            << variant.name << " key 0x" << std::hex << key.key;
      };
      for (uint32_t format : color_formats) {
        // The integer view exists only for the 16- and 32-bit formats.
        if (variant.options.source_is_integer && format < 4 && format != 14) {
          continue;
        }
        check(DumpShaderKey::Make(xenos::MsaaSamples(msaa), format, false));
      }
      if (!variant.options.source_is_integer) {
        check(DumpShaderKey::Make(xenos::MsaaSamples(msaa), 0, true));
        check(DumpShaderKey::Make(xenos::MsaaSamples(msaa), 1, true));
      }
    }
  }
  // Keys that name no render target build nothing.
  EXPECT_TRUE(BuildDumpShader(DumpShaderKey::Make(xenos::MsaaSamples(0), 13, false), {}).empty());
  EXPECT_TRUE(BuildDumpShader(DumpShaderKey::Make(xenos::MsaaSamples(0), 2, true), {}).empty());
  EXPECT_TRUE(BuildDumpShader(DumpShaderKey{3}, {}).empty());
}

}  // namespace
}  // namespace qov::graphics::vulkan
