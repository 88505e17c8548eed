// The gamma and float encodings of generated code, run on lavapipe over whole tables of inputs
// (one kernel and one dispatch per encoding) and compared word for word with the CPU conversions
// and with plain references written from the formats' definitions.
#include <gtest/gtest.h>

#include <glslang/SPIRV/GLSL.std.450.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/support/encoding_references.h"
#include "graphics/pipeline/shader/support/spirv_tools.h"
#include "graphics/pipeline/shader/support/spirv_word_kernel.h"
#include "graphics/xenos.h"

namespace qov::graphics {
namespace {

using test::WordKernelLayout;

// Comparing bit patterns instead of floats lets the tests tell -0 from 0 and match a NaN, which
// never equals itself as a float. 1.0f gives 0x3F800000.
uint32_t Bits(float value) {
  return std::bit_cast<uint32_t>(value);
}
float Float(uint32_t bits) {
  return std::bit_cast<float>(bits);
}
// Held as words, not floats, so that they go into the input tables exactly as written.
constexpr uint32_t kNaN = 0x7FC00000, kInf = 0x7F800000, kNegInf = 0xFF800000;
constexpr uint32_t kNegZero = 0x80000000;

// One output of a kernel: its code, and the word it must give for a row of inputs (none where the
// row lies outside what the code accepts).
struct Column {
  // Names the column in failure messages, so it says which form of the conversion and which bit
  // offset it covers.
  std::string name;
  // Called while a module is being built, not while it runs: it adds the column's code to the
  // builder and gives back the id of its result. A column may be emitted into more than one
  // module, so it must keep no ids from one call to the next.
  std::function<spv::Id(SpirvBuilder& b, spv::Id glsl, const std::vector<spv::Id>& in)> emit;
  // Runs on the CPU, after the kernel, with a pointer to the first input word of the row. Without
  // a value the row is skipped for this column only; the other columns still check it.
  std::function<std::optional<uint32_t>(const uint32_t* in)> expected;
};

// Ties the two halves of a column together: BodyOf turns the emitters into a kernel body, and
// RunColumns runs the built module and holds each output word against the column's expected word.
class SpirvEncodingsTest : public test::SpirvWordKernelTest {
 protected:
  // The body refers to the caller's vector instead of copying it, so the columns must outlive the
  // building of the module. Their order fixes the order of the output words within a row, which
  // RunColumns and the tests' spot checks index by.
  static test::WordKernelBody BodyOf(const std::vector<Column>& columns) {
    return [&columns](SpirvBuilder& b, spv::Id glsl, const std::vector<spv::Id>& in) {
      std::vector<spv::Id> outputs;
      for (const Column& column : columns) {
        outputs.push_back(column.emit(b, glsl, in));
      }
      return outputs;
    };
  }

  // Runs the module (its columns' code over `inputs`) and compares every row; the outputs, row
  // by row.
  std::vector<uint32_t> RunColumns(const std::vector<uint8_t>& module,
                                   const std::vector<Column>& columns, uint32_t inputs_per_row,
                                   const std::vector<uint32_t>& inputs) {
    // This must be the same layout that the module was built with: one output word per column.
    const WordKernelLayout layout{inputs_per_row, uint32_t(columns.size())};
    std::vector<uint32_t> outputs;
    // A kernel that can't run gives an empty result, which is why callers assert that the outputs
    // aren't empty before they index them.
    if (!RunWordKernel(module, layout, inputs, &outputs)) {
      ADD_FAILURE() << "the kernel did not run";
      return {};
    }
    // The inputs are rows laid end to end, so their count should be a multiple of inputs_per_row;
    // words of an incomplete last row would not be compared.
    const size_t rows = inputs.size() / inputs_per_row;
    for (size_t c = 0; c < columns.size(); ++c) {
      uint32_t mismatches = 0;
      for (size_t r = 0; r < rows; ++r) {
        const std::optional<uint32_t> expected = columns[c].expected(&inputs[r * inputs_per_row]);
        // Outputs are interleaved by row: with 6 columns, row 2 of column 3 is word 2 * 6 + 3 =
        // 15.
        const uint32_t actual = outputs[r * columns.size() + c];
        // The order of the conditions matters: the counter rises for each mismatch but not for
        // skipped rows, and only the first 6 are printed, so that a conversion that is wrong
        // everywhere doesn't flood the log. The total is reported after the loop.
        if (expected && *expected != actual && ++mismatches <= 6) {
          ADD_FAILURE() << columns[c].name << ", row " << r << " (input 0x" << std::hex
                        << inputs[r * inputs_per_row] << "): 0x" << actual << " instead of 0x"
                        << *expected;
        }
      }
      EXPECT_EQ(mismatches, 0u) << columns[c].name;
    }
    // The outputs are returned even after mismatches, so the callers' spot checks still run.
    return outputs;
  }

  // Translations for devices without SPIR-V 1.3 use the same emitters in SPIR-V 1.0 modules.
  static void ExpectValidAtSpirv10(const std::vector<uint8_t>& module) {
    // Only validates the module against the Vulkan 1.0 rules, without running it. The validator's
    // messages become the failure text.
    std::string messages;
    EXPECT_TRUE(
        test::ValidateSpirv(test::BytesToWords(module), SPV_ENV_VULKAN_1_0, false, &messages))
        << messages;
  }
  // Builds a second kernel from the same columns with the features made from `false`, so each
  // emitter is called once more, into a separate builder.
  static void ExpectValidAtSpirv10(const std::vector<Column>& columns, uint32_t inputs_per_row) {
    ExpectValidAtSpirv10(test::BuildWordKernel(
        SpirvShaderTranslator::Features(false),
        WordKernelLayout{inputs_per_row, uint32_t(columns.size())}, BodyOf(columns)));
  }

  std::vector<uint32_t> RunColumns(const std::vector<Column>& columns, uint32_t inputs_per_row,
                                   const std::vector<uint32_t>& inputs) {
    // The columns are validated as a 1.0 module first, then built again with the device's own
    // features for the run. A validation failure is recorded but doesn't stop the run.
    ExpectValidAtSpirv10(columns, inputs_per_row);
    return RunColumns(
        test::BuildWordKernel(device_features(),
                              WordKernelLayout{inputs_per_row, uint32_t(columns.size())},
                              BodyOf(columns)),
        columns, inputs_per_row, inputs);
  }
};

// The kernels' references checked first: the plain 7e3 packer inverts the CPU unpacking of every
// code and gives the known codes and ties, the CPU 20e4 conversions give the known depth codes,
// and the CPU gamma curves agree with the curves' integer codes.
TEST(EncodingReferences, AgreeWithTheCpuConversions) {
  // Packing what was unpacked must give back each of the 1,024 codes. The assertion stops at the
  // first bad one, since the later kernel tests use this packer as their reference.
  for (uint32_t code = 0; code < 1024; ++code) {
    ASSERT_EQ(test::Float32To7e3Reference(xenos::Float7e3To32(code)), code);
  }
  struct SevenEThree {
    float value;
    uint32_t code;
  };
  // A code has 3 exponent bits above 7 mantissa bits. 1.0 is exponent 3 with mantissa 0, 3 << 7 =
  // 0x180, and 31.875 is the largest, 0x3FF. Below 0.25 the codes count steps of 2^-9: 0.2 * 512 =
  // 102.4, kept as 102 = 0x066. Values above the range go to 0x3FF; negatives and NaN go to 0. The
  // last tie, 127.5 steps, carries from the denormal codes into 0x080, the first normal one.
  const SevenEThree seven_e_three[] = {
      {0.0f, 0x000},
      {0.125f, 0x040},
      {0.25f, 0x080},
      {0.5f, 0x100},
      {1.0f, 0x180},
      {1.5f, 0x1C0},
      {31.875f, 0x3FF},
      {0x1p-9f, 0x001},
      {0.2f, 0x066},
      {40.0f, 0x3FF},
      {-1.0f, 0x000},
      {-0.0f, 0x000},
      {Float(kNaN), 0x000},
      {Float(kInf), 0x3FF},
      // Ties: half a unit below the kept bits goes to the even code.
      {1.0f + 0x1p-8f, 0x180},
      {1.0f + 3 * 0x1p-8f, 0x182},
      {1.0f + 0x1p-8f + 0x1p-20f, 0x181},
      {0x1p-10f, 0x000},
      {3 * 0x1p-10f, 0x002},
      {0.25f - 0x1p-10f, 0x080},
  };
  for (const SevenEThree& c : seven_e_three) {
    EXPECT_EQ(test::Float32To7e3Reference(c.value), c.code) << c.value;
  }
  // Code 0x066 is 102 steps of 2^-9, and 102 / 512 = 0.19921875 exactly, so equality is the right
  // test.
  EXPECT_EQ(xenos::Float7e3To32(0x066), 0.19921875f);

  // These codes have 4 exponent bits above 20 mantissa bits, and 1.0 sits at exponent 15. The
  // second argument asks for rounding instead of truncation. Below 2^-14 the codes are denormal,
  // so 2^-15 is half of 0x100000.
  EXPECT_EQ(xenos::Float32To20e4(1.0f, false), 0xF00000u);
  EXPECT_EQ(xenos::Float32To20e4(0.5f, true), 0xE00000u);
  EXPECT_EQ(xenos::Float32To20e4(0x1p-14f, false), 0x100000u);
  EXPECT_EQ(xenos::Float32To20e4(0x1p-15f, true), 0x080000u);
  // 0.3f is 0x3E99999A, and the 3 mantissa bits dropped on the way from 23 to 20 are 010, a
  // quarter of a unit, so truncating and rounding agree on 0xD33333.
  EXPECT_EQ(xenos::Float32To20e4(0.3f, false), 0xD33333u);
  EXPECT_EQ(xenos::Float32To20e4(0.3f, true), 0xD33333u);
  EXPECT_EQ(xenos::Float20e4To32(0xD33333), 0.2999999523162841796875f);

  // The integer curve gives a 10-bit linear code for an 8-bit gamma code, so each side is scaled
  // by its own maximum, 255 and 1023. The small tolerance covers float rounding only: one linear
  // code is almost 1e-3.
  for (uint32_t g = 0; g < 256; ++g) {
    const float linear = xenos::PwlGammaToLinear(float(g) / 255.0f);
    EXPECT_NEAR(linear, float(test::PwlLinearCodeOfGammaCode(g)) / 1023.0f, 1e-6f) << g;
  }
  for (uint32_t l = 0; l < 1024; ++l) {
    const float gamma = xenos::LinearToPwlGamma(float(l) / 1023.0f);
    EXPECT_NEAR(gamma, float(test::PwlGammaCodeOfLinearCode(l)) / 255.0f, 1e-6f) << l;
  }
  // Fixed points at both sides of the pieces' joins. Codes 64 to 95 rise by 2 each: 64 + 31 * 2 =
  // 126. The upper pieces have a small addition to the plain slope: 4 per code from 128 at 96
  // would give 508 at 191, where the curve gives 509.
  const uint32_t linear_of_gamma[][2] = {{0, 0},    {63, 63},   {64, 64},   {95, 126},
                                         {96, 128}, {191, 509}, {192, 516}, {255, 1023}};
  for (const auto& [g, l] : linear_of_gamma) {
    EXPECT_EQ(test::PwlLinearCodeOfGammaCode(g), l) << g;
  }
  // The way back drops fractions: 127 gives 127 / 2 + 32 = 95.5, so 95, and 1000 gives 1000 / 8 +
  // 128 = 253. Several linear codes share one gamma code, so this table is not the other one
  // reversed.
  const uint32_t gamma_of_linear[][2] = {{0, 0},      {63, 63},   {64, 64},   {100, 82},
                                         {127, 95},   {128, 96},  {511, 191}, {512, 192},
                                         {1000, 253}, {1023, 255}};
  for (const auto& [l, g] : gamma_of_linear) {
    EXPECT_EQ(test::PwlGammaCodeOfLinearCode(l), g) << l;
  }
}

// Every code, packed and unpacked, three fields to a word; and packing of the floats between the
// codes, the ties, and everything outside the range.
TEST_F(SpirvEncodingsTest, SevenEThree) {
  using T = SpirvShaderTranslator;
  // A NaN fails both comparisons and so counts as outside, while -0 counts as inside.
  auto in_range = [](float value) { return value >= 0.0f && value <= 31.875f; };
  // The word is passed unmasked, with the neighbouring fields still above the low ten bits.
  auto unpacked = [](uint32_t word) { return Bits(xenos::Float7e3To32(word)); };
  const std::vector<Column> columns = {
      {"Float32To7e3 of the word's bits",
       [](SpirvBuilder& b, spv::Id glsl, const std::vector<spv::Id>& in) {
         return T::Float32To7e3(b, in[0], glsl);
       },
       [](const uint32_t* in) { return test::Float32To7e3Reference(Float(in[0])); }},
      {"PreClampedFloat32To7e3 of the float",
       [](SpirvBuilder& b, spv::Id glsl, const std::vector<spv::Id>& in) {
         // This form takes a float, not a word, and leaves the clamping to its caller.
         return T::PreClampedFloat32To7e3(
             b, b.createUnaryOp(spv::OpBitcast, b.makeFloatType(32), in[0]), glsl);
       },
       [in_range](const uint32_t* in) -> std::optional<uint32_t> {
         if (!in_range(Float(in[0]))) {
           // Outside 0 to 31.875 the packer's precondition doesn't hold, so no result is demanded
           // there.
           return std::nullopt;
         }
         return test::Float32To7e3Reference(Float(in[0]));
       }},
      {"Float7e3To32 at bit 0",
       [](SpirvBuilder& b, spv::Id glsl, const std::vector<spv::Id>& in) {
         return T::Float7e3To32(b, in[0], 0, false, glsl);
       },
       [unpacked](const uint32_t* in) { return unpacked(in[0]); }},
      {"Float7e3To32 at bit 10, as bits",
       [](SpirvBuilder& b, spv::Id glsl, const std::vector<spv::Id>& in) {
         // The last flag asks for the result as an integer word. The expected word is formed the
         // same way as for the float columns.
         return T::Float7e3To32(b, in[0], 10, true, glsl);
       },
       [unpacked](const uint32_t* in) { return unpacked(in[0] >> 10); }},
      {"Float7e3To32 at bit 20",
       [](SpirvBuilder& b, spv::Id glsl, const std::vector<spv::Id>& in) {
         // A shift by 20 still leaves the two bits above the field, which the inputs set on
         // purpose, so the code has to mask them off.
         return T::Float7e3To32(b, in[0], 20, false, glsl);
       },
       [unpacked](const uint32_t* in) { return unpacked(in[0] >> 20); }},
      {"the field at bit 0 unpacked and packed again",
       [](SpirvBuilder& b, spv::Id glsl, const std::vector<spv::Id>& in) {
         // Here the packer gets the float that the unpacker returned, where the first column hands
         // it the input word itself.
         return T::Float32To7e3(b, T::Float7e3To32(b, in[0], 0, false, glsl), glsl);
       },
       [](const uint32_t* in) { return in[0] & 0x3FF; }},
  };

  std::vector<uint32_t> inputs;
  // Every code at bit 0, with other codes beside it and the top two bits set.
  for (uint32_t code = 0; code < 1024; ++code) {
    // Multiplying by the odd 7 and the exclusive or both permute the 1,024 codes, so every code
    // also passes through the fields at bits 10 and 20. Code 1 gives 10 at bit 10 and 0x2AB at bit
    // 20, in all 0xEAB02801.
    inputs.push_back(code | (((code * 7 + 3) & 0x3FF) << 10) | ((code ^ 0x2AA) << 20) | 0xC0000000);
  }
  // With one input per row this is also a row number, 1024. The rows from here on are meant as
  // floats to pack, though the unpacking columns run over them too, as codes.
  const uint32_t packing_first = uint32_t(inputs.size());
  const float values[] = {0.0f,
                          0.125f,
                          0.25f,
                          0.5f,
                          1.0f,
                          1.5f,
                          31.875f,
                          0x1p-9f,
                          0.2f,
                          40.0f,
                          -1.0f,
                          1.0f + 0x1p-8f,
                          1.0f + 3 * 0x1p-8f,
                          0x1p-10f,
                          3 * 0x1p-10f,
                          0.25f - 0x1p-10f,
                          31.875f + 0x1p-19f,
                          std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::max()};
  for (float value : values) {
    inputs.push_back(Bits(value));
  }
  // The NaN has to stay first in this list: the last check of the test finds its row by counting
  // past `values`.
  for (uint32_t bits : {kNaN, kInf, kNegInf, kNegZero, 0xFFFFFFFFu, 0x80000001u}) {
    inputs.push_back(bits);
  }
  // The floats from 2^-12 to 32 in steps that land on ties (the low 16 bits 0x8000) and between
  // them.
  for (uint32_t bits = 0x39800000; bits <= 0x42000000; bits += 0x4000) {
    // A normal code keeps 7 of the 23 mantissa bits and drops 16, so every fourth step has 0x8000
    // in the dropped bits, exactly half a unit. The second input lies just under the next step:
    // 0x4000 + 0x3FF7 = 0x7FF7 is a little less than a tie.
    inputs.push_back(bits);
    inputs.push_back(bits + 0x3FF7);
  }
  const std::vector<uint32_t> outputs = RunColumns(columns, 1, inputs);
  ASSERT_FALSE(outputs.empty());
  const std::pair<float, uint32_t> spot[] = {
      {0.2f, 0x066}, {1.0f + 0x1p-8f, 0x180}, {40.0f, 0x3FF}, {-1.0f, 0}};
  // Literal codes, checked apart from the reference packer. The rows are found by bit pattern, and
  // column 0 is Float32To7e3; a value that the sweep repeats is checked at each place.
  for (const auto& [value, code] : spot) {
    for (uint32_t r = packing_first; r < inputs.size(); ++r) {
      if (inputs[r] == Bits(value)) {
        EXPECT_EQ(outputs[r * columns.size()], code) << value;
      }
    }
  }
  // Row 1024 + 19 holds kNaN, the first word pushed after the 19 values.
  EXPECT_EQ(outputs[(packing_first + std::size(values)) * columns.size()], 0u) << "NaN";
}

// Depth packing in both rounding modes, directly and from the halved host value, over [0, 1];
// unpacking, halved and at a bit offset above a stencil byte.
TEST_F(SpirvEncodingsTest, TwentyEFour) {
  using T = SpirvShaderTranslator;
  // As in the 7e3 test, NaN falls outside and -0 inside.
  auto in_unit = [](uint32_t bits) { return Float(bits) >= 0.0f && Float(bits) <= 1.0f; };
  // Stands in for a host depth of half the guest's. The multiplication is marked against
  // contraction, so it can't be merged with arithmetic in the packing code after it.
  auto halved = [](SpirvBuilder& b, spv::Id bits) {
    spv::Id type_float = b.makeFloatType(32);
    return b.createNoContractionBinOp(spv::OpFMul, type_float,
                                      b.createUnaryOp(spv::OpBitcast, type_float, bits),
                                      b.makeFloatConstant(0.5f));
  };
  std::vector<Column> columns;
  // The nesting fixes the column numbers used at the end of the test: 0 and 1 truncate, 2 and 3
  // round, and the odd ones take the halved value.
  for (bool round : {false, true}) {
    for (bool remap : {false, true}) {
      columns.push_back(
          {std::string("PreClampedDepthTo20e4, ") + (round ? "rounding" : "truncating") +
               (remap ? ", of the halved value" : ""),
           [round, remap, halved](SpirvBuilder& b, spv::Id glsl, const std::vector<spv::Id>& in) {
             // With `remap` the emitter is told that its input is halved, so the expected code is
             // the one for the whole depth in either case.
             return T::PreClampedDepthTo20e4(b, remap ? halved(b, in[0]) : in[0], round, remap,
                                             glsl);
           },
           [round, in_unit](const uint32_t* in) -> std::optional<uint32_t> {
             if (!in_unit(in[0])) {
               // The packer takes depths that are already clamped, so rows outside [0, 1], among
               // them many of the code words read as floats, are skipped.
               return std::nullopt;
             }
             return xenos::Float32To20e4(Float(in[0]), round);
           }});
    }
  }
  columns.push_back({"Depth20e4To32",
                     [](SpirvBuilder& b, spv::Id glsl, const std::vector<spv::Id>& in) {
                       // The flags after the bit offset ask for the halved value and for the
                       // result as bits. The test's code words carry 0xA5 in the top byte, which
                       // must not reach the result.
                       return T::Depth20e4To32(b, in[0], 0, false, false, glsl);
                     },
                     [](const uint32_t* in) { return Bits(xenos::Float20e4To32(in[0])); }});
  columns.push_back({"Depth20e4To32 halved",
                     [](SpirvBuilder& b, spv::Id glsl, const std::vector<spv::Id>& in) {
                       return T::Depth20e4To32(b, in[0], 0, true, false, glsl);
                     },
                     [](const uint32_t* in) { return Bits(xenos::Float20e4To32(in[0]) * 0.5f); }});
  columns.push_back({"Depth20e4To32 at bit 8, as bits",
                     [](SpirvBuilder& b, spv::Id glsl, const std::vector<spv::Id>& in) {
                       // The shift takes the stencil byte away, so its value, 0x5A in the test's
                       // words, must have no effect on the depth.
                       return T::Depth20e4To32(b, in[0], 8, false, true, glsl);
                     },
                     [](const uint32_t* in) { return Bits(xenos::Float20e4To32(in[0] >> 8)); }});
  columns.push_back({"the halved unpacked value packed again, rounding",
                     [](SpirvBuilder& b, spv::Id glsl, const std::vector<spv::Id>& in) {
                       // Both calls must agree on the halving: the unpacker halves, and the packer
                       // is told so with its `remap` argument.
                       return T::PreClampedDepthTo20e4(
                           b, T::Depth20e4To32(b, in[0], 0, true, false, glsl), true, true, glsl);
                     },
                     [](const uint32_t* in) -> std::optional<uint32_t> {
                       // Codes of values below 1 (every code would carry out from just below 2).
                       const uint32_t code = in[0] & 0xFFFFFF;
                       // 0xF00000, which is 1.0 itself, is still compared; only the codes above it
                       // are left out.
                       if (code > 0xF00000) {
                         return std::nullopt;
                       }
                       return code;
                     }});

  std::vector<uint32_t> inputs;
  // The checks at the end read rows 0, 1 and 5 (0, 1 and 0.3), so new depths belong at the end.
  // 2^-34 is one step of the denormal codes (2^-14 / 2^20), 2^-35 half a step, 3 * 2^-35 one and a
  // half, and 0x1.4p-34 one and a quarter. 1 - 2^-24 is the largest float below 1.
  const float depths[] = {0.0f,     1.0f,     0.5f,         0x1p-14f,   0x1p-15f,        0.3f,
                          0x1p-34f, 0x1p-35f, 3 * 0x1p-35f, 0x1.4p-34f, 1.0f - 0x1p-24f, -0.0f,
                          0x1p-40f, 0x1p-126f};
  for (float depth : depths) {
    inputs.push_back(Bits(depth));
  }
  // Ties and their neighbours in the normal range: the 3 dropped bits 100 under an even and an
  // odd kept bit, and 011 and 101.
  for (uint32_t low : {0x4u, 0xCu, 0x3u, 0x5u}) {
    inputs.push_back((0x3E99999Au & ~0xFu) | low);
    // The same patterns on 2^-14, the smallest normal depth: 0x3880000C truncates to 0x100001.
    inputs.push_back(0x38800000u | low);
  }
  // Floats over [0, 1) and codes of every exponent, each code at bit 0 under a set top byte and
  // at bit 8 above a stencil byte.
  for (uint32_t bits = 0; bits <= 0x3F800000; bits += 0xFE01) {
    // The step is 1 modulo 8, so successive inputs go through all eight patterns of the 3 dropped
    // bits while the exponent climbs. That makes 16,384 rows.
    inputs.push_back(bits);
  }
  for (uint32_t exponent = 0; exponent < 16; ++exponent) {
    for (uint32_t mantissa : {0u, 1u, 2u, 0x7FFFFu, 0x80000u, 0xFFFFFu, 0x12345u, 0xABCDEu}) {
      const uint32_t code = (exponent << 20) | mantissa;
      // For the columns that read at bit 0; the set top byte shows whether they mask the field.
      inputs.push_back(code | 0xA5000000);
      // For the column that reads at bit 8. The other columns see this word as just another code.
      inputs.push_back((code << 8) | 0x5A);
    }
  }
  const std::vector<uint32_t> outputs = RunColumns(columns, 1, inputs);
  ASSERT_FALSE(outputs.empty());
  const size_t width = columns.size();
  // 0.3 both ways, and 0 back to 0 with and without the halving.
  EXPECT_EQ(outputs[5 * width + 0], 0xD33333u);
  // Column 3 rounds and takes the halved value, so this checks the remapping as well.
  EXPECT_EQ(outputs[5 * width + 3], 0xD33333u);
  EXPECT_EQ(outputs[0 * width + 4], 0u);
  EXPECT_EQ(outputs[0 * width + 5], 0u);
  // The upper end, halved and truncated: 1.0 must reach 0xF00000 exactly, not the code below it.
  EXPECT_EQ(outputs[1 * width + 1], 0xF00000u);
}

// The translator's gamma conversions need a translation's state: a translator that lends its
// builder to a kernel.
class GammaKernelTranslator : public SpirvShaderTranslator {
 public:
  using SpirvShaderTranslator::SpirvShaderTranslator;

  // Gives the inherited conversions the state they emit with, then emits every column into one
  // kernel. Each call starts a new module, and the columns must emit through this same object, or
  // their ids would belong to another builder.
  std::vector<uint8_t> Build(const WordKernelLayout& layout, const std::vector<Column>& columns) {
    // The builder is replaced before anything is emitted, because the conversions write through
    // this member and the kernel is built around the same object.
    builder_ = std::make_unique<SpirvBuilder>(features().spirv_version, 1, nullptr);
    return test::BuildWordKernel(
        *builder_, features(), layout,
        [this, &columns](SpirvBuilder& b, spv::Id glsl, const std::vector<spv::Id>& in) {
          // Ids mean something only within their own module, so the instruction set and the types
          // are set again in each build, before the first column uses them.
          ext_inst_glsl_std_450_ = glsl;
          type_bool_vectors_[0] = b.makeBoolType();
          type_float_vectors_[0] = b.makeFloatType(32);
          for (int i = 1; i < 4; ++i) {
            // Entry i is the type with i + 1 components, so entry 2 is the float3 that Float3
            // builds.
            type_bool_vectors_[i] = b.makeVectorType(type_bool_vectors_[0], i + 1);
            type_float_vectors_[i] = b.makeVectorType(type_float_vectors_[0], i + 1);
          }
          std::vector<spv::Id> outputs;
          for (const Column& column : columns) {
            outputs.push_back(column.emit(b, glsl, in));
          }
          return outputs;
        });
  }

  // Opens the inherited conversion to the columns. `pre_saturated` promises a value already in [0,
  // 1]; the value may be a scalar or a float3.
  spv::Id ToLinear(spv::Id value, bool pre_saturated) {
    return PwlGammaToLinear(value, pre_saturated);
  }
  spv::Id ToGamma(spv::Id value, bool pre_saturated) {
    return LinearToPwlGamma(value, pre_saturated);
  }
  // Joins the first three input words of the row into one vector, so it needs a layout with at
  // least three inputs per row.
  spv::Id Float3(const std::vector<spv::Id>& in) {
    std::vector<spv::Id> components;
    for (int i = 0; i < 3; ++i) {
      components.push_back(builder_->createUnaryOp(spv::OpBitcast, type_float_vectors_[0], in[i]));
    }
    return builder_->createCompositeConstruct(type_float_vectors_[2], components);
  }
  spv::Id FloatOf(spv::Id bits) {
    return builder_->createUnaryOp(spv::OpBitcast, type_float_vectors_[0], bits);
  }
  spv::Id Component(spv::Id vector, uint32_t i) {
    return builder_->createCompositeExtract(vector, type_float_vectors_[0], i);
  }
};

// All 256 gamma codes and 1,024 linear codes through both curves, as scalars, with and without
// the clamp, and as three independent components; inputs outside [0, 1].
TEST_F(SpirvEncodingsTest, PwlGammaCurves) {
  GammaKernelTranslator translator(device_features());
  // The columns emit through whichever translator lends its builder at the time.
  GammaKernelTranslator* t = &translator;
  // The references are compared as bits, so the generated curves must round exactly as the CPU
  // ones do, at each step.
  auto ref_linear = [](uint32_t bits) { return Bits(xenos::PwlGammaToLinear(Float(bits))); };
  auto ref_gamma = [](uint32_t bits) { return Bits(xenos::LinearToPwlGamma(Float(bits))); };
  auto in_unit = [](uint32_t bits) { return Float(bits) >= 0.0f && Float(bits) <= 1.0f; };
  std::vector<Column> columns = {
      {"PwlGammaToLinear",
       [&t](SpirvBuilder&, spv::Id, const std::vector<spv::Id>& in) {
         // The scalar columns read only the first word of a row; the other two are there for the
         // float3 columns.
         return t->ToLinear(t->FloatOf(in[0]), false);
       },
       [ref_linear](const uint32_t* in) { return ref_linear(in[0]); }},
      {"PwlGammaToLinear of a saturated value",
       [&t](SpirvBuilder&, spv::Id, const std::vector<spv::Id>& in) {
         return t->ToLinear(t->FloatOf(in[0]), true);
       },
       [ref_linear, in_unit](const uint32_t* in) -> std::optional<uint32_t> {
         if (!in_unit(in[0])) {
           // Without the clamp nothing is promised outside [0, 1], so those rows are skipped here.
           return std::nullopt;
         }
         return ref_linear(in[0]);
       }},
      {"LinearToPwlGamma",
       [&t](SpirvBuilder&, spv::Id, const std::vector<spv::Id>& in) {
         return t->ToGamma(t->FloatOf(in[0]), false);
       },
       [ref_gamma](const uint32_t* in) { return ref_gamma(in[0]); }},
      {"LinearToPwlGamma of a saturated value",
       [&t](SpirvBuilder&, spv::Id, const std::vector<spv::Id>& in) {
         return t->ToGamma(t->FloatOf(in[0]), true);
       },
       [ref_gamma, in_unit](const uint32_t* in) -> std::optional<uint32_t> {
         if (!in_unit(in[0])) {
           return std::nullopt;
         }
         return ref_gamma(in[0]);
       }},
  };
  // The float3 forms: each component as the scalar conversion of its own input.
  for (bool to_linear : {true, false}) {
    // One column per component, since a column gives one word. Together with the four scalar
    // columns this makes ten.
    for (uint32_t i = 0; i < 3; ++i) {
      columns.push_back(
          {std::string(to_linear ? "PwlGammaToLinear" : "LinearToPwlGamma") + " of a float3, " +
               "xyz"[i],
           [&t, to_linear, i](SpirvBuilder&, spv::Id, const std::vector<spv::Id>& in) {
             // Each column converts the whole vector and then keeps one component, so a component
             // that leaked into another would show.
             spv::Id vector = t->Float3(in);
             return t->Component(to_linear ? t->ToLinear(vector, false) : t->ToGamma(vector, false),
                                 i);
           },
           [ref_linear, ref_gamma, to_linear, i](const uint32_t* in) {
             return to_linear ? ref_linear(in[i]) : ref_gamma(in[i]);
           }});
    }
  }
  const WordKernelLayout layout{3, uint32_t(columns.size())};

  std::vector<uint32_t> inputs;
  for (uint32_t g = 0; g < 256; ++g) {
    // Each row holds three codes in different orders, so swapped components can't pass unnoticed:
    // g = 1 gives 1, 254 and 97. As 97 is odd, the third component also takes every code once.
    for (uint32_t code : {g, 255 - g, (g * 97) & 255}) {
      inputs.push_back(Bits(float(code) / 255.0f));
    }
  }
  // Row numbers, not word numbers, hence the division by 3: the linear codes start at row 256 and
  // the outside values at row 1280.
  const uint32_t linear_first = uint32_t(inputs.size() / 3);
  for (uint32_t l = 0; l < 1024; ++l) {
    for (uint32_t code : {l, 1023 - l, (l * 389) & 1023}) {
      inputs.push_back(Bits(float(code) / 1023.0f));
    }
  }
  const uint32_t outside_first = uint32_t(inputs.size() / 3);
  const uint32_t outside[] = {Bits(-0.5f), Bits(1.5f), kNaN, kInf, kNegInf, kNegZero, Bits(1.0f)};
  for (uint32_t bits : outside) {
    // NaN and 2.0 beside each value show that the clamp works on each component alone; the last
    // row has a plain 1.0 next to them.
    inputs.insert(inputs.end(), {bits, kNaN, Bits(2.0f)});
  }

  // Built once, so the module whose decorations are inspected below is the very one that runs.
  const std::vector<uint8_t> module = translator.Build(layout, columns);
  {
    GammaKernelTranslator translator_spirv_1_0((SpirvShaderTranslator::Features(false)));
    // The columns must emit into the second translator while it builds. The pointer goes back
    // before the block ends, as that translator is destroyed there.
    t = &translator_spirv_1_0;
    ExpectValidAtSpirv10(translator_spirv_1_0.Build(layout, columns));
    t = &translator;
  }
  // The curves' sums and products must not fuse: a fused multiply-add rounds once, which moves
  // codes at the pieces' ends on drivers that fuse.
  {
    test::SpirvModule parsed(test::BytesToWords(module));
    uint32_t arithmetic = 0;
    for (const test::SpirvInstruction& instruction : parsed.instructions()) {
      if (instruction.opcode == spv::OpFMul || instruction.opcode == spv::OpFAdd ||
          instruction.opcode == spv::OpVectorTimesScalar) {
        ++arithmetic;
        // For these instructions operand 0 is the result type and operand 1 the result id, which
        // is what the decoration is attached to.
        const std::vector<uint32_t> decorations = parsed.Decorations(instruction.operands[1]);
        const bool unfused = std::find(decorations.begin(), decorations.end(),
                                       spv::DecorationNoContraction) != decorations.end();
        EXPECT_TRUE(unfused) << "%" << instruction.operands[1] << " may be fused";
      }
    }
    // Without this the loop would pass on a module in which it found no arithmetic at all.
    EXPECT_GT(arithmetic, 0u);
  }
  // This overload runs the module as it is and doesn't validate it as 1.0, which was done above on
  // the separate build.
  const std::vector<uint32_t> outputs = RunColumns(module, columns, 3, inputs);
  ASSERT_FALSE(outputs.empty());
  const size_t width = columns.size();
  // The curves' codes themselves, to within single precision.
  for (uint32_t g = 0; g < 256; ++g) {
    // Column 0 is the clamped PwlGammaToLinear, and row g has g / 255 in its first word. The
    // result is scaled back to codes, so the tolerance is a thousandth of a code.
    EXPECT_NEAR(Float(outputs[g * width + 0]) * 1023.0f, float(test::PwlLinearCodeOfGammaCode(g)),
                1e-3f)
        << "gamma " << g;
  }
  for (uint32_t l = 0; l < 1024; ++l) {
    // Column 2 is the clamped LinearToPwlGamma, whose meaningful rows start at linear_first.
    EXPECT_NEAR(Float(outputs[(linear_first + l) * width + 2]) * 255.0f,
                float(test::PwlGammaCodeOfLinearCode(l)), 1e-3f)
        << "linear " << l;
  }
  // The upper end must be exactly 1, without the tolerance: full gamma and full linear map to each
  // other.
  EXPECT_EQ(outputs[255 * width + 0], Bits(1.0f));
  EXPECT_EQ(outputs[(linear_first + 1023) * width + 2], Bits(1.0f));
  // Clamped: -0.5, 1.5, NaN, +inf and -inf to 0, 1, 0, 1 and 0 both ways.
  const float clamped[] = {0.0f, 1.0f, 0.0f, 1.0f, 0.0f};
  // Covers the first five outside values; -0 and 1.0 have only the row by row comparison. A float
  // comparison ignores the sign of a zero here, but RunColumns has already compared the words.
  for (uint32_t i = 0; i < std::size(clamped); ++i) {
    EXPECT_EQ(Float(outputs[(outside_first + i) * width + 0]), clamped[i]) << i;
    EXPECT_EQ(Float(outputs[(outside_first + i) * width + 2]), clamped[i]) << i;
  }
}

}  // namespace
}  // namespace qov::graphics
