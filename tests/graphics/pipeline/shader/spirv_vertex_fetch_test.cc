// Translated vertex fetch on lavapipe: memory-export compute translations whose fetched registers
// are exported to guest memory as 32-bit floats, from element data and fetch constants the tests
// wrote. Each table is one program with one fetch and one exported element per case, so one
// pipeline per table; the byte orders and the vertex indices vary through memory, constants and
// the dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/interpreter_fixture.h"
#include "graphics/pipeline/shader/shader_interpreter.h"
#include "graphics/pipeline/shader/support/export_programs.h"
#include "graphics/pipeline/shader/support/spirv_harness.h"
#include "graphics/pipeline/shader/support/spirv_tools.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "system/memory.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics {
namespace {

namespace uasm = tools::ucode_asm;
using test::Bits;
using Floats4 = std::array<float, 4>;

// Element e of invocation v lands at kElementBase + kGroupStride * (e / 5) + 16 * (8 * v + e % 5).
constexpr uint32_t kElementBase = 0x400, kGroupStride = 0x1000, kElementsPerGroup = 5;
constexpr uint32_t kInvocationElements = 8;
// Group g's stream is float constant kStreamConstant + g; c0 scales r0.x into the element index.
constexpr uint32_t kStreamConstant = 240;
// r1 = c1: the index operands of the tables.
constexpr uint32_t kIndexConstant = 1;
constexpr uint32_t kFirstFetchRegister = 2;

// Vertex fetch formats (their texture format numbers).
enum Format : uint32_t {
  k8888 = 6,
  k2101010 = 7,
  k8 = 2,
  k101111 = 16,
  k111110 = 17,
  k1616 = 25,
  k16161616 = 26,
  k1616Float = 31,
  k16161616Float = 32,
  k32 = 33,
  k3232 = 34,
  k32323232 = 35,
  k32Float = 36,
  k3232Float = 37,
  k32323232Float = 38,
  k323232Float = 57,
};

uasm::AluInstr Move(uint32_t dest, uasm::AluSource source, bool is_export) {
  return test::VectorAlu(2, dest, source, source, 0xF, is_export);
}

// One fetch of a table.
struct FetchOptions {
  const char* dest = "xyzw";
  bool is_signed = false;
  bool is_integer = false;
  uint32_t signed_mode = 0;
  int32_t exp_adjust = 0;
  int32_t offset = 0;
};
uasm::VertexFetchInstr Fetch(uint32_t format, uint32_t fetch_constant,
                             const FetchOptions& options = {}) {
  uasm::VertexFetchInstr f;
  f.format = format;
  f.SetFetchConstant(fetch_constant);
  f.dest_swizzle = uasm::FetchDestSwizzle(options.dest);
  f.is_signed = options.is_signed;
  f.is_integer = options.is_integer;
  f.signed_mode = options.signed_mode;
  f.exp_adjust = options.exp_adjust;
  f.offset = options.offset;
  return f;
}

// A program of vertex fetches into r2 onward, after r1 = c1 and the predicate set to
// r0.x == 0 (r0.x is the vertex index), each fetched register then exported as one element in
// groups of five.
std::vector<uint32_t> FetchProgram(const std::vector<uasm::VertexFetchInstr>& fetches) {
  uasm::Assembler a;
  uasm::ExecBlock* exec = &a.Exec();
  uasm::AluInstr prologue = Move(1, uasm::Const(kIndexConstant), false);
  prologue.scalar_op = 27;  // setp_eq
  prologue.src[2] = uasm::Reg(0, "xxxx");
  exec->Alu(prologue);
  uint32_t in_exec = 1;
  for (uint32_t i = 0; i < fetches.size(); ++i) {
    if (in_exec == 6) {
      exec = &a.Exec();
      in_exec = 0;
    }
    uasm::VertexFetchInstr fetch = fetches[i];
    fetch.dest = kFirstFetchRegister + i;
    exec->VertexFetch(fetch);
    ++in_exec;
  }
  for (uint32_t g = 0; g * kElementsPerGroup < fetches.size(); ++g) {
    a.Alloc(uasm::Assembler::AllocKind::kMemory, 1);
    exec = &a.Exec();
    uasm::AluInstr address =
        test::VectorAlu(11, uasm::kExportAddress, uasm::Reg(0, "xxxx"), uasm::Const(0), 0xF, true);
    address.src[2] = uasm::Const(kStreamConstant + g);
    exec->Alu(address);
    const uint32_t end = std::min<uint32_t>(uint32_t(fetches.size()), (g + 1) * kElementsPerGroup);
    for (uint32_t i = g * kElementsPerGroup; i < end; ++i) {
      exec->Alu(Move(uasm::kExportData0 + i % kElementsPerGroup, uasm::Reg(kFirstFetchRegister + i),
                     true));
    }
  }
  a.Alloc(uasm::Assembler::AllocKind::kPosition);
  a.Exec(true).Alu(Move(uasm::kExportPosition, uasm::Reg(0), true));
  std::string error;
  std::vector<uint32_t> words = a.Words(&error);
  EXPECT_FALSE(words.empty()) << error;
  return words;
}

uint32_t Swap(uint32_t value, uint32_t endian) {
  switch (endian) {
    case 1:
      return ((value & 0x00FF00FF) << 8) | ((value >> 8) & 0x00FF00FF);
    case 2:
      return __builtin_bswap32(value);
    case 3:
      return (value << 16) | (value >> 16);
    default:
      return value;
  }
}

// Word 0 of a vertex fetch constant: the base byte address with the vertex type (3) in bits 0-1.
uint32_t FetchConstantBase(uint32_t byte_address) {
  return byte_address | 3;
}
// Word 1: the endianness and a size of 64 words, which nothing checks.
uint32_t FetchConstantEndian(uint32_t endian) {
  return (64u << 2) | endian;
}

class SpirvVertexFetchTest : public test::SpirvGpuTest {
 protected:
  // Translates `microcode` as a memory-export compute shader and runs it over the inputs'
  // vertices, on guest memory as the caller prepared it, with the streams of `element_count`
  // exported elements. With `two_bindings` the shared memory is two bindings of 256 MiB instead of
  // the device's four: half the code per word loaded, and so about half the pipeline's compilation
  // time, for tables whose data lie in the first 128 MiB of each (all that the runner binds of
  // them).
  void Run(const std::vector<uint32_t>& microcode, uint32_t element_count, ComputeInputs inputs,
           bool two_bindings = false) {
    auto shader = test::AnalyzedShader(Shader::Type::kVertex, microcode);
    SpirvShaderTranslator::Features features = device_features();
    if (two_bindings) {
      features.max_storage_buffer_range = 1u << 28;
    }
    SpirvShaderTranslator translator(features);
    inputs.shared_memory_bindings = translator.GetSharedMemoryStorageBufferCount();
    Shader::Translation* translation =
        shader->GetOrCreateTranslation(translator.GetDefaultVertexShaderModification(
            shader->register_static_address_bound(),
            uint32_t(HostVertexShaderType::MemExportCompute)));
    ASSERT_TRUE(translator.TranslateAnalyzedShader(*translation));
    inputs.float_constants[0] = {0, Bits(float(kInvocationElements)), 0, 0};
    for (uint32_t g = 0; g * kElementsPerGroup < element_count; ++g) {
      inputs.float_constants[kStreamConstant + g] =
          test::ExportStream((kElementBase + kGroupStride * g) >> 2, 0, 38, 256);
    }
    inputs.system_constants.compute_memexport_vertex_count = inputs.invocations;
    ASSERT_TRUE(RunMemExportCompute(*shader, translation->translated_binary(), inputs));
  }
  std::array<uint32_t, 4> Element(uint32_t element, uint32_t invocation = 0) const {
    const uint32_t address = kElementBase + kGroupStride * (element / kElementsPerGroup) +
                             16 * (kInvocationElements * invocation + element % kElementsPerGroup);
    return {GuestWord(address), GuestWord(address + 4), GuestWord(address + 8),
            GuestWord(address + 12)};
  }
};

std::array<uint32_t, 4> BitsOf(const Floats4& value) {
  return {Bits(value[0]), Bits(value[1]), Bits(value[2]), Bits(value[3])};
}

// Every format with its layout and conversions, each fetch from its own fetch constant, run in
// all four byte orders over data stored in the matching order: the values must not change.
TEST_F(SpirvVertexFetchTest, FormatsInEveryByteOrder) {
  struct Case {
    const char* name;
    uasm::VertexFetchInstr fetch;
    // The element's words in guest memory from the fetch constant's base, before the byte swap.
    std::vector<uint32_t> words;
    Floats4 expected;
    // Normalised results may differ from the quotient by the rounding of the constant factor.
    bool approximate = false;
  };
  // Fetch constant numbers are the case numbers.
  uint32_t k = 0;
  const Case cases[] = {
      {"k_8_8_8_8 unsigned normalised",
       Fetch(k8888, k++),
       {0xFF800100},
       {0.0f, 1.0f / 255.0f, 128.0f / 255.0f, 1.0f},
       true},
      {"k_8_8_8_8 signed mode 0: 0x80 and 0x81 clamp to -1",
       Fetch(k8888, k++, {.is_signed = true}),
       {0x007F8180},
       {-1.0f, -1.0f, 1.0f, 0.0f},
       true},
      {"k_8_8_8_8 signed mode 1 spreads the codes over [-1, 1]",
       Fetch(k8888, k++, {.is_signed = true, .signed_mode = 1}),
       {0xFF007F80},
       {-1.0f, 1.0f, 1.0f / 255.0f, -1.0f / 255.0f},
       true},
      {"k_8_8_8_8 integer 255 with exponent adjust -8",
       Fetch(k8888, k++, {.dest = "w___", .is_integer = true, .exp_adjust = -8}),
       {0xFF000000},
       {255.0f / 256.0f, 0.0f, 0.0f, 0.0f}},
      {"k_2_10_10_10 unsigned integer",
       Fetch(k2101010, k++, {.is_integer = true}),
       {0x803803FF},
       {1023.0f, 512.0f, 3.0f, 2.0f}},
      {"k_2_10_10_10 signed mode 0: 2-bit alpha of 2 is -1, -512 clamps",
       Fetch(k2101010, k++, {.is_signed = true}),
       {0x80000000u | (0x1FFu << 10) | 0x200u},
       {-1.0f, 1.0f, 0.0f, -1.0f},
       true},
      {"k_2_10_10_10 signed mode 1: 2-bit alpha of 1 is 1",
       Fetch(k2101010, k++, {.dest = "w___", .is_signed = true, .signed_mode = 1}),
       {0x40000000},
       {1.0f, 0.0f, 0.0f, 0.0f},
       true},
      {"k_10_11_11 signed integer, w reads 0",
       Fetch(k101111, k++, {.is_signed = true, .is_integer = true}),
       {0x801FFFFF},
       {-1.0f, 1023.0f, -512.0f, 0.0f}},
      {"k_11_11_10 unsigned normalised",
       Fetch(k111110, k++),
       {0xFFE003FF},
       {1.0f, 0.0f, 1.0f, 0.0f},
       true},
      {"k_16_16 signed mode 0",
       Fetch(k1616, k++, {.is_signed = true}),
       {0x7FFF8000},
       {-1.0f, 1.0f, 0.0f, 0.0f},
       true},
      {"k_16_16_16_16 unsigned integer at word offset 1",
       Fetch(k16161616, k++, {.is_integer = true, .offset = 1}),
       {0xDEADBEEF, 0x00020001, 0xFFFF0003},
       {1.0f, 2.0f, 3.0f, 65535.0f}},
      {"k_16_16_16_16 z and w only",
       Fetch(k16161616, k++, {.dest = "wz__", .is_integer = true}),
       {0x00020001, 0x00050004},
       {5.0f, 4.0f, 0.0f, 0.0f}},
      {"k_16_16_FLOAT", Fetch(k1616Float, k++), {0x40003C00}, {1.0f, 2.0f, 0.0f, 0.0f}},
      {"k_16_16_FLOAT y alone is the high half",
       Fetch(k1616Float, k++, {.dest = "y___"}),
       {0xC0003C00},
       {-2.0f, 0.0f, 0.0f, 0.0f}},
      {"k_16_16_16_16_FLOAT",
       Fetch(k16161616Float, k++),
       {0xC0003800, 0x7BFF0000},
       {0.5f, -2.0f, 0.0f, 65504.0f}},
      {"k_16_16_16_16_FLOAT y and z across the words",
       Fetch(k16161616Float, k++, {.dest = "zy__"}),
       {0xC0003800, 0x7BFF3400},
       {0.25f, -2.0f, 0.0f, 0.0f}},
      {"k_32 unsigned integer of 0xFFFFFFFF",
       Fetch(k32, k++, {.is_integer = true}),
       {0xFFFFFFFF},
       {4294967296.0f, 0.0f, 0.0f, 0.0f}},
      {"k_32 unsigned normalised of 0xFFFFFFFF",
       Fetch(k32, k++),
       {0xFFFFFFFF},
       {1.0f, 0.0f, 0.0f, 0.0f}},
      {"k_32_32 signed normalised mode 0",
       Fetch(k3232, k++, {.is_signed = true}),
       {0x80000000, 0x40000000},
       {-1.0f, 0.5f, 0.0f, 0.0f}},
      {"k_32_32 signed mode 1 adds 2^-32",
       Fetch(k3232, k++, {.is_signed = true, .signed_mode = 1}),
       {0x00000000, 0x80000000},
       {0x1p-32f, -1.0f + 0x1p-32f, 0.0f, 0.0f}},
      {"k_32_32 signed integer",
       Fetch(k3232, k++, {.is_signed = true, .is_integer = true}),
       {0xFFFFFFFB, 0x7FFFFFFF},
       {-5.0f, 2147483648.0f, 0.0f, 0.0f}},
      {"k_32_32_32_32 unsigned normalised",
       Fetch(k32323232, k++),
       {0x00000000, 0x80000000, 0xFFFFFFFF, 0x00000001},
       {0.0f, 0.5f, 1.0f, 0x1p-32f}},
      {"k_32_FLOAT with exponent adjust 3",
       Fetch(k32Float, k++, {.exp_adjust = 3}),
       {Bits(1.5f)},
       {12.0f, 0.0f, 0.0f, 0.0f}},
      {"k_32_32_FLOAT keeps -0",
       Fetch(k3232Float, k++),
       {0x80000000, Bits(3.25f)},
       {-0.0f, 3.25f, 0.0f, 0.0f}},
      {"k_32_32_32_FLOAT, w reads 0",
       Fetch(k323232Float, k++),
       {Bits(1.0f), Bits(-2.0f), Bits(3.0f)},
       {1.0f, -2.0f, 3.0f, 0.0f}},
      {"k_32_32_32_32_FLOAT",
       Fetch(k32323232Float, k++),
       {Bits(1.0f), Bits(2.0f), Bits(-3.0f), Bits(1e30f)},
       {1.0f, 2.0f, -3.0f, 1e30f}},
      {"k_32_32_32_32_FLOAT x and w only",
       Fetch(k32323232Float, k++, {.dest = "xw__"}),
       {Bits(7.0f), Bits(8.0f), Bits(9.0f), Bits(10.0f)},
       {7.0f, 10.0f, 0.0f, 0.0f}},
      {"k_8 is no vertex format: the constants and 0",
       Fetch(k8, k++, {.dest = "x1y0"}),
       {0xFFFFFFFF},
       {0.0f, 1.0f, 0.0f, 0.0f}},
  };
  std::vector<uasm::VertexFetchInstr> fetches;
  for (const Case& c : cases) {
    fetches.push_back(c.fetch);
  }
  const std::vector<uint32_t> microcode = FetchProgram(fetches);
  ASSERT_FALSE(microcode.empty());
  // Case i's element at byte 0x10000 + 0x40 * i.
  auto data_address = [](uint32_t i) { return 0x10000 + 0x40 * i; };
  for (uint32_t endian = 0; endian < 4; ++endian) {
    SCOPED_TRACE("endian mode " + std::to_string(endian));
    if (endian == 0) {
      ASSERT_TRUE(PrepareGuestMemory());
    }
    ComputeInputs inputs;
    for (uint32_t i = 0; i < std::size(cases); ++i) {
      inputs.fetch_constants[2 * i] = FetchConstantBase(data_address(i));
      inputs.fetch_constants[2 * i + 1] = FetchConstantEndian(endian);
      for (uint32_t w = 0; w < cases[i].words.size(); ++w) {
        SetGuestWord(data_address(i) + 4 * w, Swap(cases[i].words[w], endian));
      }
    }
    Run(microcode, uint32_t(std::size(cases)), inputs, true);
    for (uint32_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const std::array<uint32_t, 4> got = Element(i);
      if (!c.approximate) {
        EXPECT_EQ(got, BitsOf(c.expected)) << c.name;
        continue;
      }
      for (uint32_t j = 0; j < 4; ++j) {
        EXPECT_FLOAT_EQ(std::bit_cast<float>(got[j]), c.expected[j]) << c.name << " [" << j << "]";
      }
    }
  }
}

// Element addresses: index rounding, stride, the vertex index, mini fetches reusing the last full
// fetch's address (also one that loaded nothing), addresses past the end of guest memory, which
// wrap to its start, and a fetch constant number past the constants; and predicated fetches.
// Three vertices run the program.
TEST_F(SpirvVertexFetchTest, ElementAddresses) {
  // Guest word w of the array at byte 0x20000 holds 100 + w; the last word of memory and the
  // words wrapped around from it hold markers.
  constexpr uint32_t kArray = 0x20000, kLastWord = 0x1FFFFFFC;
  auto value = [](uint32_t word) { return 100.0f + float(word); };
  auto fetch = [](uint32_t fetch_constant, uint32_t stride, uint32_t src, uint32_t component,
                  bool rounded, const FetchOptions& options = {}) {
    uasm::VertexFetchInstr f = Fetch(k32Float, fetch_constant, options);
    f.stride = stride;
    f.src = src;
    f.src_component = component;
    f.round_index = rounded;
    return f;
  };
  struct Case {
    const char* name;
    uasm::VertexFetchInstr fetch;
    // Per vertex v.
    Floats4 (*expected)(uint32_t v);
  };
  // r1 = (2.5, -0.5, 2.5, -1.0). Fetch constant 0 is the array, 1 an array 8 bytes before the end
  // of memory, 2 one whose base lies 16 bytes into the array plus 512 MiB, 3 one at guest byte 0.
  uasm::VertexFetchInstr mini_after_empty = fetch(0, 1, 0, 0, false, {.dest = "x___"});
  mini_after_empty.mini = true;
  uasm::VertexFetchInstr mini_outside = Fetch(k1616, 0, {.dest = "z10z"});
  mini_outside.mini = true;
  uasm::VertexFetchInstr mini_next = mini_after_empty;
  mini_next.offset = 1;
  uasm::VertexFetchInstr wrapping = fetch(1, 0, 0, 0, false);
  wrapping.format = k32323232Float;
  uasm::VertexFetchInstr past_end = wrapping;
  past_end.SetFetchConstant(2);
  // The first case's register (r2, zero before the fetch) is its own index: the mini fetch after it
  // must keep the address of the index as it was, not recompute it from the fetched value.
  uasm::VertexFetchInstr own_index = fetch(0, 1, kFirstFetchRegister, 0, false, {.dest = "x___"});
  uasm::VertexFetchInstr own_index_mini = mini_next;
  own_index_mini.offset = 2;
  // Element 5 under the predicate (vertex 0 only) or its negation; r0.x is no index here.
  auto predicated = [&](bool condition) {
    uasm::VertexFetchInstr f = fetch(0, 0, 0, 0, false, {.dest = "x___", .offset = 5});
    f.predicated = true;
    f.predicate_condition = condition;
    return f;
  };
  // Fetch constant 96, from a constant index select of 3, lies past the 96 constants.
  uasm::VertexFetchInstr beyond_constants = Fetch(k32Float, 0, {.dest = "x___"});
  beyond_constants.const_index = 31;
  beyond_constants.const_select = 3;
  const Case cases[] = {
      {"a fetch into its own index register", own_index,
       [](uint32_t) {
         return Floats4{100, 0, 0, 0};
       }},
      {"a mini fetch after it", own_index_mini,
       [](uint32_t) {
         return Floats4{102, 0, 0, 0};
       }},
      {"2.5 rounded at stride 2 is element 3", fetch(0, 2, 1, 0, true),
       [](uint32_t) {
         return Floats4{106, 0, 0, 0};
       }},
      {"2.5 at stride 2 is element 2", fetch(0, 2, 1, 0, false),
       [](uint32_t) {
         return Floats4{104, 0, 0, 0};
       }},
      {"-0.5 rounded is element 0", fetch(0, 2, 1, 1, true),
       [](uint32_t) {
         return Floats4{100, 0, 0, 0};
       }},
      {"stride 0 ignores the index", fetch(0, 0, 1, 2, false),
       [](uint32_t) {
         return Floats4{100, 0, 0, 0};
       }},
      {"the vertex index at stride 3", fetch(0, 3, 0, 0, false),
       [](uint32_t v) {
         return Floats4{100.0f + 3.0f * float(v), 0, 0, 0};
       }},
      {"a mini fetch at word offset 1 of it", mini_next,
       [](uint32_t v) {
         return Floats4{101.0f + 3.0f * float(v), 0, 0, 0};
       }},
      {"a full fetch of only components outside k_16_16 at index 2.5 loads nothing",
       [&] {
         uasm::VertexFetchInstr f = Fetch(k1616, 0, {.dest = "z1zz"});
         f.stride = 1;
         f.src = 1;
         f.src_component = 2;
         return f;
       }(),
       [](uint32_t) {
         return Floats4{0, 1, 0, 0};
       }},
      {"a mini fetch after it reads element 2", mini_after_empty,
       [](uint32_t) {
         return Floats4{102, 0, 0, 0};
       }},
      {"a mini fetch of only components outside its format", mini_outside,
       [](uint32_t) {
         return Floats4{0, 1, 0, 0};
       }},
      {"index -1 reads the last word of memory", fetch(3, 1, 1, 3, false, {.dest = "x___"}),
       [](uint32_t) {
         return Floats4{-1.0f, 0, 0, 0};
       }},
      {"an element across the end of memory wraps", wrapping,
       [](uint32_t) {
         return Floats4{-2.0f, -1.0f, 100.0f, 101.0f};
       }},
      {"a base past 512 MiB wraps", past_end,
       [](uint32_t) {
         return Floats4{104, 105, 106, 107};
       }},
      {"predicated on vertex 0", predicated(true),
       [](uint32_t v) {
         return Floats4{v == 0 ? 105.0f : 0.0f, 0, 0, 0};
       }},
      {"predicated on the other vertices", predicated(false),
       [](uint32_t v) {
         return Floats4{v != 0 ? 105.0f : 0.0f, 0, 0, 0};
       }},
      {"fetch constant 96, past the constants, reads zero words: guest word 0", beyond_constants,
       [](uint32_t) {
         return Floats4{100, 0, 0, 0};
       }},
  };
  std::vector<uasm::VertexFetchInstr> fetches;
  for (const Case& c : cases) {
    fetches.push_back(c.fetch);
  }
  const std::vector<uint32_t> microcode = FetchProgram(fetches);
  ASSERT_FALSE(microcode.empty());

  ASSERT_TRUE(PrepareGuestMemory());
  for (uint32_t w = 0; w < 16; ++w) {
    SetGuestWord(kArray + 4 * w, Bits(value(w)));
  }
  // The element across the end: two words before it, then guest words 0 and 1.
  SetGuestWord(kLastWord - 4, Bits(-2.0f));
  SetGuestWord(kLastWord, Bits(-1.0f));
  SetGuestWord(0, Bits(100.0f));
  SetGuestWord(4, Bits(101.0f));
  ComputeInputs inputs;
  inputs.invocations = 3;
  inputs.float_constants[kIndexConstant] = {Bits(2.5f), Bits(-0.5f), Bits(2.5f), Bits(-1.0f)};
  inputs.fetch_constants[0] = FetchConstantBase(kArray);
  inputs.fetch_constants[2] = FetchConstantBase(kLastWord - 4);
  inputs.fetch_constants[4] = FetchConstantBase(0x20000000 + kArray + 16);
  inputs.fetch_constants[6] = FetchConstantBase(0);
  // The last constant, which fetch constant 96 must not reach into or past.
  inputs.fetch_constants[190] = FetchConstantBase(kArray + 4);
  inputs.fetch_constants[191] = FetchConstantEndian(2);
  Run(microcode, uint32_t(std::size(cases)), inputs);
  for (uint32_t v = 0; v < inputs.invocations; ++v) {
    SCOPED_TRACE("vertex " + std::to_string(v));
    for (uint32_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(Element(i, v), BitsOf(cases[i].expected(v))) << cases[i].name;
    }
  }
}

// Random fetch programs against the CPU interpreter, an implementation of the same fetch of its
// own: random formats, swizzles, signs, modes, exponent adjustments, word offsets, strides, index
// operands with and without rounding, mini fetches and byte orders, over random element data, for
// several vertices each. The data keep out of what the two sides do differently by design: every
// 16-bit half of a swapped word is a normal half float (so every word is a normal float too),
// indices and offsets stay within the fetch constant's range (the interpreter checks it), and
// exponent adjustments keep the results normal. Normalised packed components may differ by the
// rounding of the factor the translation multiplies by (the interpreter divides); the rest agree
// bit for bit.
class SpirvVertexFetchDifferentialTest : public SpirvVertexFetchTest,
                                         protected test::GuestInterpreter {
 protected:
  void SetUp() override {
    SpirvVertexFetchTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) {
      return;
    }
    SetUpInterpreter();
  }
};

TEST_F(SpirvVertexFetchDifferentialTest, RandomFetchesAgreeWithTheInterpreter) {
  constexpr uint32_t kPrograms = 4, kFetches = 15, kVertices = 8, kConstants = 4;
  // Fetch constant k's buffer: 1024 words at kDataBase + 0x1000 k.
  constexpr uint32_t kDataBase = 0x100000, kDataWords = 1024;
  constexpr uint32_t kFormats[] = {
      k8888, k2101010, k101111,   k111110,  k1616,      k16161616,    k1616Float,    k16161616Float,
      k32,   k3232,    k32323232, k32Float, k3232Float, k323232Float, k32323232Float};
  constexpr char kDestComponents[] = "xyzwxyzwxyzw01_";
  // r1 = c1: non-negative indices, some exactly halfway.
  const std::array<uint32_t, 4> index_constant = {Bits(2.5f), Bits(0.49f), Bits(3.75f), Bits(1.5f)};
  uint64_t state = 0xFE7C4000D1FFull;
  auto next = [&state] {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  auto below = [&next](uint32_t n) { return uint32_t(((next() >> 32) * n) >> 32); };
  auto normal_half = [&below] { return (below(2) << 15) | ((1 + below(30)) << 10) | below(1024); };

  ASSERT_TRUE(PrepareGuestMemory());
  std::array<uint32_t, kConstants> endians;
  for (uint32_t k = 0; k < kConstants; ++k) {
    endians[k] = below(4);
    regs_->Set(reg::SHADER_CONSTANT_FETCH_00_0 + 2 * k, FetchConstantBase(kDataBase + 0x1000 * k));
    regs_->Set(reg::SHADER_CONSTANT_FETCH_00_0 + 2 * k + 1, (kDataWords << 2) | endians[k]);
    for (uint32_t w = 0; w < kDataWords; ++w) {
      // Normal halves once swapped into the order the fetch reads.
      const uint32_t word = Swap((normal_half() << 16) | normal_half(), endians[k]);
      const uint32_t address = kDataBase + 0x1000 * k + 4 * w;
      SetGuestWord(address, word);
      std::memcpy(memory_->physical_membase() + address, &word, 4);
    }
  }
  for (uint32_t j = 0; j < 4; ++j) {
    regs_->Set(reg::SHADER_CONSTANT_000_X + 4 * kIndexConstant + j, index_constant[j]);
  }

  uint32_t compared = 0, mini_fetches = 0;
  std::set<uint32_t> formats;
  for (uint32_t p = 0; p < kPrograms; ++p) {
    std::vector<uasm::VertexFetchInstr> fetches;
    for (uint32_t i = 0; i < kFetches; ++i) {
      char dest[5] = {};
      for (uint32_t j = 0; j < 4; ++j) {
        dest[j] = kDestComponents[below(uint32_t(std::size(kDestComponents)) - 1)];
      }
      uasm::VertexFetchInstr f = Fetch(kFormats[below(uint32_t(std::size(kFormats)))], below(4),
                                       {.dest = dest,
                                        .is_signed = below(2) != 0,
                                        .is_integer = below(3) == 0,
                                        .signed_mode = below(2),
                                        .exp_adjust = int32_t(below(9)) - 4,
                                        .offset = int32_t(below(8))});
      f.mini = i && below(10) < 3;
      mini_fetches += f.mini;
      formats.insert(f.format);
      // At most 8 vertices of stride 8, or an index below 4, and an offset below 8 with four
      // words: all within the 1024 words.
      f.stride = below(9);
      f.src = below(2);
      f.src_component = f.src ? below(4) : 0;
      f.round_index = below(2) != 0;
      fetches.push_back(f);
    }
    const std::vector<uint32_t> microcode = FetchProgram(fetches);
    ASSERT_FALSE(microcode.empty());
    auto shader = test::AnalyzedShader(Shader::Type::kVertex, microcode);

    // The translation reads the same register-file image as the interpreter.
    ComputeInputs inputs;
    inputs.invocations = kVertices;
    inputs.LoadConstants(*regs_);
    Run(microcode, kFetches, inputs, true);
    if (HasFatalFailure()) {
      return;
    }

    std::string report;
    for (uint32_t v = 0; v < kVertices; ++v) {
      interpreter_->SetShader(shader->type(), shader->ucode_data().data(),
                              shader->ucode_data().size(), shader->cf_slot_count());
      test::RecordingExportSink sink;
      interpreter_->SetExportSink(&sink);
      std::memset(interpreter_->temp_registers(), 0, sizeof(interpreter_->temp_registers()));
      interpreter_->temp_registers()[0][0] = float(v);
      ASSERT_TRUE(interpreter_->Execute());
      std::vector<std::array<uint32_t, 4>> expected;
      for (const test::RecordedExport& x : sink.exports) {
        if (x.number >= uasm::kExportData0 && x.number < uasm::kExportData0 + kElementsPerGroup) {
          expected.push_back(
              {Bits(x.values[0]), Bits(x.values[1]), Bits(x.values[2]), Bits(x.values[3])});
        }
      }
      ASSERT_EQ(expected.size(), size_t(kFetches));
      for (uint32_t i = 0; i < kFetches; ++i) {
        const uasm::VertexFetchInstr& f = fetches[i];
        const bool packed = f.format == k8888 || f.format == k2101010 || f.format == k101111 ||
                            f.format == k111110 || f.format == k1616 || f.format == k16161616;
        const bool normalised_packed = packed && !f.is_integer;
        const std::array<uint32_t, 4> actual = Element(i, v);
        for (uint32_t j = 0; j < 4; ++j) {
          ++compared;
          bool agrees = actual[j] == expected[i][j];
          if (!agrees && normalised_packed) {
            // Within two units in the last place, of the same sign.
            const int64_t distance =
                std::abs(int64_t(int32_t(actual[j])) - int64_t(int32_t(expected[i][j])));
            agrees = (actual[j] >> 31) == (expected[i][j] >> 31) && distance <= 2;
          }
          if (!agrees) {
            char line[160];
            std::snprintf(line, sizeof(line),
                          "vertex %u, fetch %u.%c: interpreter 0x%08X (%.9g), lavapipe 0x%08X "
                          "(%.9g)\n",
                          v, i, "xyzw"[j], expected[i][j],
                          double(std::bit_cast<float>(expected[i][j])), actual[j],
                          double(std::bit_cast<float>(actual[j])));
            report += line;
          }
        }
      }
    }
    EXPECT_TRUE(report.empty()) << "program " << p << ":\n"
                                << report << shader->ucode_disassembly();
  }
  // Every format and mini fetches ran.
  EXPECT_EQ(compared, kPrograms * kFetches * kVertices * 4);
  EXPECT_EQ(formats.size(), std::size(kFormats));
  EXPECT_GT(mini_fetches, 0u);
}

// What a fetch reads, counted in the module of a one-binding translation: only the words of the
// used components, and nothing at all (not even the fetch constant) for a mini fetch whose used
// components all lie outside its format; a full fetch stores its address even then.
TEST(SpirvVertexFetchModuleTest, LoadsOnlyTheWordsOfTheUsedComponents) {
  struct Case {
    const char* name;
    uasm::VertexFetchInstr fetch;
    size_t words, fetch_constant_words, address_stores;
  };
  uasm::VertexFetchInstr mini_outside = Fetch(k1616, 0, {.dest = "z1_0"});
  mini_outside.mini = true;
  uasm::VertexFetchInstr strided = Fetch(k32323232Float, 0, {.dest = "x__w"});
  strided.stride = 4;
  // Constant 96 lies past the block's 96 constants: it reads no words of the block.
  uasm::VertexFetchInstr beyond_constants = Fetch(k32Float, 0);
  beyond_constants.const_index = 31;
  beyond_constants.const_select = 3;
  const Case cases[] = {
      {"k_32_32_32_32_FLOAT x and w", Fetch(k32323232Float, 0, {.dest = "x__w"}), 2, 2, 1},
      {"the same at stride 4", strided, 2, 2, 1},
      {"k_16_16_16_16 z and w", Fetch(k16161616, 0, {.dest = "__zw"}), 1, 2, 1},
      {"k_16_16_16_16 all", Fetch(k16161616, 0), 2, 2, 1},
      {"k_16_16_FLOAT y", Fetch(k1616Float, 0, {.dest = "_y__"}), 1, 2, 1},
      {"k_32_32_32_FLOAT, w outside", Fetch(k323232Float, 0), 3, 2, 1},
      {"k_8_8_8_8 with constants only", Fetch(k8888, 0, {.dest = "0101"}), 0, 1, 1},
      {"a full k_16_16 fetch of z", Fetch(k1616, 0, {.dest = "z___"}), 0, 1, 1},
      {"a mini k_16_16 fetch of z", mini_outside, 0, 0, 0},
      {"fetch constant 96", beyond_constants, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uasm::Assembler a;
    uasm::VertexFetchInstr fetch = c.fetch;
    fetch.dest = 1;
    a.Exec().VertexFetch(fetch);
    a.Alloc(uasm::Assembler::AllocKind::kPosition);
    a.Exec(true).Alu(Move(uasm::kExportPosition, uasm::Reg(1), true));
    std::string error;
    const std::vector<uint32_t> microcode = a.Words(&error);
    ASSERT_FALSE(microcode.empty()) << error;
    auto shader = test::AnalyzedShader(Shader::Type::kVertex, microcode);
    SpirvShaderTranslator translator{SpirvShaderTranslator::Features(true)};
    ASSERT_EQ(translator.GetSharedMemoryStorageBufferCount(), 1u);
    Shader::Translation* translation = shader->GetOrCreateTranslation(
        translator.GetDefaultVertexShaderModification(shader->register_static_address_bound(), 0));
    ASSERT_TRUE(translator.TranslateAnalyzedShader(*translation));
    const std::vector<uint32_t> words = test::BytesToWords(translation->translated_binary());
    std::string messages;
    EXPECT_TRUE(test::ValidateSpirv(words, SPV_ENV_VULKAN_1_2, true, &messages)) << messages;
    const test::SpirvModule module(words);
    const uint32_t shared_memory = module.IdNamed("qov_shared_memory");
    const uint32_t fetch_constants = module.IdNamed("qov_uniform_fetch_constants");
    const uint32_t address = module.IdNamed("qov_var_vfetch_address");
    ASSERT_NE(shared_memory, 0u);
    ASSERT_NE(fetch_constants, 0u);
    ASSERT_NE(address, 0u);
    size_t shared_memory_chains = 0, fetch_constant_chains = 0, address_stores = 0;
    for (const test::SpirvInstruction& instruction : module.instructions()) {
      if (instruction.opcode == spv::OpAccessChain && instruction.operands.size() >= 3) {
        shared_memory_chains += instruction.operands[2] == shared_memory;
        fetch_constant_chains += instruction.operands[2] == fetch_constants;
      } else if (instruction.opcode == spv::OpStore && !instruction.operands.empty()) {
        address_stores += instruction.operands[0] == address;
      }
    }
    EXPECT_EQ(shared_memory_chains, c.words);
    EXPECT_EQ(fetch_constant_chains, c.fetch_constant_words);
    EXPECT_EQ(address_stores, c.address_stores);
  }
}

}  // namespace
}  // namespace qov::graphics
