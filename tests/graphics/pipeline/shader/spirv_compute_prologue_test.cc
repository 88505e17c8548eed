// The memory-export compute stage's prologue on lavapipe: the guest vertex index that each
// invocation finds in r0 (and r1) from its invocation index, the guest's index buffer in guest
// memory and the index state of the system constants, observed through the registers' exports.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <map>
#include <vector>

#include "graphics/pipeline/shader/support/export_programs.h"
#include "graphics/pipeline/shader/support/spirv_harness.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics {
namespace {

namespace uasm = tools::ucode_asm;
using Flags = QovSystemConstants::SystemFlag;

// An element of the first format is one word, of the second four, so element e starts at stream
// word e or 4 * e.
constexpr uint32_t kFormat32Float = 36, kFormat32x4Float = 38;
// A byte address, unlike the stream's start, which counts words: word 0x40000 is byte 0x100000,
// well above the index buffers used here.
constexpr uint32_t kIndexBuffer = 0x1000;
// Where the exported elements go: the stream's first word and its element count.
constexpr uint32_t kStreamWord = 0x40000;
// 131072 elements, enough for the largest index that a case exports, 70000.
constexpr uint32_t kStreamElements = 0x20000;
// Zero would not do as the marker, because vertex index 0 exports 0.0, whose bits are all zero.
// None of the values exported here has this pattern.
constexpr uint32_t kUnwritten = 0xDEADBEEF;

using test::Bits;

std::array<uint32_t, 4> Stream(uint32_t format) {
  return test::ExportStream(kStreamWord, 0, format, kStreamElements);
}

uasm::AluInstr Vector(uint32_t op, uint32_t dest, uasm::AluSource a, uasm::AluSource b,
                      bool is_export = false) {
  return test::VectorAlu(op, dest, a, b, 0xF, is_export);
}

// dest = a * b + c: the third operand is added to what Vector sets up. With kExportAddress as the
// destination it computes an element's place in the stream.
uasm::AluInstr Mad(uint32_t dest, uasm::AluSource a, uasm::AluSource b, uasm::AluSource c,
                   bool is_export = false) {
  uasm::AluInstr instr = Vector(11, dest, a, b, is_export);
  instr.src[2] = c;
  return instr;
}

// Ends each program with a position export of r0, the maximum of r0 with itself. An assembly error
// is only an EXPECT here, so callers assert that the words are not empty before they run them.
std::vector<uint32_t> Finish(uasm::Assembler& a) {
  a.Alloc(uasm::Assembler::AllocKind::kPosition);
  a.Exec(true).Alu(Vector(2, uasm::kExportPosition, uasm::Reg(0), uasm::Reg(0), true));
  std::string error;
  std::vector<uint32_t> words = a.Words(&error);
  EXPECT_FALSE(words.empty()) << error;
  return words;
}

// Guest index buffers as guest memory holds them, as the words the shader reads.
std::vector<uint32_t> Indices16(const std::vector<uint16_t>& indices, bool big_endian) {
  // Rounded up: three indices take two words, and the upper half of the last one stays 0.
  std::vector<uint32_t> words((indices.size() + 1) / 2);
  for (size_t i = 0; i < indices.size(); ++i) {
    const uint32_t value = big_endian ? __builtin_bswap16(indices[i]) : indices[i];
    // The first index of a pair goes to the low half. 5 and 9 give 0x00090005; big-endian 0x0102
    // and 0x0003 are swapped to 0x0201 and 0x0300 and give 0x03000201.
    words[i / 2] |= value << (16 * (i & 1));
  }
  return words;
}

std::vector<uint32_t> Indices32(const std::vector<uint32_t>& indices, bool big_endian) {
  std::vector<uint32_t> words;
  for (uint32_t index : indices) {
    // Big-endian 70000, which is 0x00011170, becomes the word 0x70110100.
    words.push_back(big_endian ? __builtin_bswap32(index) : index);
  }
  return words;
}

// Each Run translates anew and starts from freshly prepared memory, so no case sees the exports of
// an earlier one.
class SpirvComputePrologueTest : public test::SpirvGpuTest {
 protected:
  // Runs `microcode` as a memory-export compute translation over guest memory cleared, with the
  // index buffer's words at `index_address` and the export stream filled with kUnwritten.
  void Run(const std::vector<uint32_t>& microcode, ComputeInputs inputs,
           const std::vector<uint32_t>& index_words, uint32_t index_address = kIndexBuffer) {
    auto shader = test::AnalyzedShader(Shader::Type::kVertex, microcode);
    SpirvShaderTranslator translator(device_features());
    // The translated shader and the dispatch have to agree on how many bindings guest memory is
    // split into, so the count is taken from the same translator.
    inputs.shared_memory_bindings = translator.GetSharedMemoryStorageBufferCount();
    // The static register bound is enough because the programs here address no register
    // relatively.
    Shader::Translation* translation =
        shader->GetOrCreateTranslation(translator.GetDefaultVertexShaderModification(
            shader->register_static_address_bound(),
            uint32_t(HostVertexShaderType::MemExportCompute)));
    // A failed ASSERT leaves only Run. The calling test carries on to its comparison, which then
    // reports a mismatch too.
    ASSERT_TRUE(translator.TranslateAnalyzedShader(*translation));
    ASSERT_TRUE(PrepareGuestMemory());
    // Has to follow PrepareGuestMemory, which would clear these words again.
    for (size_t i = 0; i < index_words.size(); ++i) {
      SetGuestWord(index_address + uint32_t(4 * i), index_words[i]);
    }
    // Fills room for four words per element, whichever format the program exports. A one-word
    // format uses just the first quarter.
    for (uint32_t word = 0; word < kStreamElements * 4; ++word) {
      SetGuestWord((kStreamWord + word) * 4, kUnwritten);
    }
    ASSERT_TRUE(RunMemExportCompute(*shader, translation->translated_binary(), inputs));
  }
  // The stream's words that the run wrote, by word index from the stream's start.
  std::map<uint32_t, uint32_t> WrittenStreamWords(uint32_t words) const {
    // Keeps only words that differ from the marker, so comparing whole maps catches a stray export
    // within the range as well as a missing one.
    std::map<uint32_t, uint32_t> written;
    for (uint32_t word = 0; word < words; ++word) {
      const uint32_t value = GuestWord((kStreamWord + word) * 4);
      if (value != kUnwritten) {
        written[word] = value;
      }
    }
    return written;
  }
};

// One program exports r0.x as a 32-bit float to element r0.x, so each guest vertex index that
// an invocation receives shows as that element holding it; invocations that receive the same
// index write the same element. Each case is one dispatch over its own index state.
TEST_F(SpirvComputePrologueTest, GuestVertexIndexInR0) {
  uasm::Assembler a;
  a.Alloc(uasm::Assembler::AllocKind::kMemory, 1);
  a.Exec()
      .Alu(Mad(uasm::kExportAddress, uasm::Reg(0, "xxxx"), uasm::Const(0), uasm::Const(1), true))
      .Alu(Vector(2, uasm::kExportData0, uasm::Reg(0), uasm::Reg(0), true));
  const std::vector<uint32_t> microcode = Finish(a);
  ASSERT_FALSE(microcode.empty());

  constexpr uint32_t kLoad = Flags::kSysFlagGuestIndexLoad;
  constexpr uint32_t k32 = Flags::kSysFlagGuestIndex32Bit;
  constexpr uint32_t kReset = Flags::kSysFlagPrimitiveReset;
  constexpr uint32_t kDirect = Flags::kSysFlagComputeIndexDirect;
  // The defaults are neutral: no base, bounds spanning all 24 bits, a count that covers the stream
  // and a closing index that no invocation reaches. A case names only what it changes, in the
  // order of the fields, as designated initializers require.
  struct Case {
    const char* name;
    uint32_t flags = 0;
    uint32_t endian = 0;
    std::vector<uint32_t> index_words;
    uint32_t invocations = 1;
    uint32_t invocations_y = 1;
    // The distinct indices exported, in any order. In the line loop case invocation 3 reads index
    // 0 again, so 5 is written twice and listed once, and 7 is missing.
    std::vector<uint32_t> expected;
    int32_t base = 0;
    uint32_t min = 0, max = 0xFFFFFF;
    uint32_t reset = 0;
    uint32_t vertex_count = kStreamElements;
    uint32_t index_address = kIndexBuffer;
    uint32_t closing = 0xFFFFFFFF;
  };
  const std::vector<uint32_t> small16 = Indices16({5, 9, 300, 7}, false);
  // Chosen so that a missed swap shows: 0x0102 would land at element 0x0201.
  const std::vector<uint16_t> bytes16 = {0x0102, 0x0003, 0x0405, 0x0006};
  // 70000 and 0x00010203 need more than 16 bits. Cut to 16 bits, 70000 would turn up as 4464.
  const std::vector<uint32_t> values32 = {70000, 3, 0x00010203, 12};
  const Case cases[] = {
      // A step in y is 65535 indices: (3, 1, 0) is index 65538; the count stops at 65537.
      {.name = "auto-indexed over two dimensions, past the count nothing",
       .invocations = 4,
       .invocations_y = 2,
       .expected = {0, 1, 2, 3, 65535, 65536},
       .vertex_count = 65537},
      {.name = "16-bit indices, no swap",
       .flags = kLoad,
       .index_words = small16,
       .invocations = 4,
       .expected = {5, 9, 300, 7}},
      {.name = "16-bit big-endian indices",
       .flags = kLoad,
       .endian = 1,
       .index_words = Indices16(bytes16, true),
       .invocations = 4,
       .expected = {0x0102, 0x0003, 0x0405, 0x0006}},
      {.name = "32-bit indices, no swap",
       .flags = kLoad | k32,
       .index_words = Indices32(values32, false),
       .invocations = 4,
       .expected = values32},
      {.name = "32-bit big-endian indices",
       .flags = kLoad | k32,
       .endian = 2,
       .index_words = Indices32(values32, true),
       .invocations = 4,
       .expected = values32},
      {.name = "an index buffer past 512 MiB wraps",
       .flags = kLoad,
       .index_words = small16,
       .invocations = 4,
       .expected = {5, 9, 300, 7},
       .index_address = 0x20000000 + kIndexBuffer},
      {.name = "the invocation index directly",
       .flags = kLoad | kDirect,
       .index_words = small16,
       .invocations = 3,
       .expected = {0, 1, 2}},
      {.name = "a line loop's closing invocation reads index 0",
       .flags = kLoad,
       .index_words = small16,
       .invocations = 4,
       .expected = {5, 9, 300},
       .closing = 3},
      {.name = "a base index added",
       .flags = kLoad,
       .index_words = small16,
       .invocations = 4,
       .expected = {105, 109, 400, 107},
       .base = 100},
      {.name = "a negative base index",
       .flags = kLoad,
       .index_words = small16,
       .invocations = 4,
       .expected = {0, 4, 295, 2},
       .base = -5},
      // 0 - 1 is 0xFFFFFFFF, masked to 0xFFFFFF before the unsigned clamp takes the maximum.
      {.name = "a sum below zero wraps to the top of 24 bits",
       .flags = kLoad,
       .index_words = Indices16({0, 1}, false),
       .invocations = 2,
       .expected = {100, 0},
       .base = -1,
       .max = 100},
      {.name = "the sum masked to 24 bits",
       .flags = kLoad | k32,
       .index_words = Indices32({0x01000005, 0xFF000007, 0x00FFFFFF}, false),
       .invocations = 3,
       .expected = {8, 10, 2},
       .base = 3},
      {.name = "clamped to the minimum and maximum",
       .flags = kLoad,
       .index_words = Indices16({1, 4, 9, 5}, false),
       .invocations = 4,
       .expected = {3, 4, 6, 5},
       .min = 3,
       .max = 6},
      {.name = "crossed bounds give the maximum",
       .flags = kLoad,
       .index_words = Indices16({1, 9}, false),
       .invocations = 2,
       .expected = {6},
       .min = 8,
       .max = 6},
      {.name = "a 16-bit reset index exports nothing",
       .flags = kLoad | kReset,
       .index_words = Indices16({7, 0xFFFF, 8}, false),
       .invocations = 3,
       .expected = {7, 8},
       .reset = 0xFFFF},
      {.name = "the reset index without primitive reset exports",
       .flags = kLoad,
       .index_words = Indices16({7, 0xFFFF, 8}, false),
       .invocations = 3,
       .expected = {7, 0xFFFF, 8},
       .reset = 0xFFFF},
      {.name = "a 32-bit reset index compares 24 bits before the base",
       .flags = kLoad | k32 | kReset,
       .index_words = Indices32({0x0100FFFF, 9, 0xFFFE}, false),
       .invocations = 3,
       .expected = {10, 0xFFFF},
       .base = 1,
       .reset = 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComputeInputs inputs;
    // c0 is nonzero only in y, so r0.x * c0 + c1 adds the vertex index to the y word of the stream
    // constant and passes its other words through unchanged.
    inputs.float_constants[0] = {0, Bits(1.0f), 0, 0};
    inputs.float_constants[1] = Stream(kFormat32Float);
    QovSystemConstants& system = inputs.system_constants;
    system.flags = c.flags;
    system.vertex_index_load_address = c.index_address;
    system.vertex_index_endian = c.endian;
    // The sum is masked to 24 bits after the base is added: 0x00FFFFFF + 3 is 0x01000002, which
    // leaves 2, and 0xFF000007 + 3 leaves 10.
    system.vertex_base_index = c.base;
    // The minimum is applied first and the maximum last. With the bounds 8 and 6, index 1 is
    // raised to 8 and then lowered to 6, and 9 is lowered to 6 directly.
    system.vertex_index_min = c.min;
    system.vertex_index_max = c.max;
    // Compared with the low 24 bits of the loaded index, before the base is added. With base 1 and
    // reset 0xFFFF, 0x0100FFFF matches and exports nothing, while 0xFFFE becomes 0xFFFF and is
    // exported.
    system.vertex_index_reset = c.reset;
    system.compute_memexport_vertex_count = c.vertex_count;
    system.line_loop_closing_index = c.closing;
    inputs.invocations = c.invocations;
    inputs.invocations_y = c.invocations_y;
    // The shader gets the full address but the words are placed at its low 29 bits: 0x20001000 is
    // filled at 0x1000.
    Run(microcode, inputs, c.index_words, c.index_address & 0x1FFFFFFF);
    std::map<uint32_t, uint32_t> expected;
    for (uint32_t index : c.expected) {
      // Indices are at most 24 bits wide, so the conversion to float is exact and the bits can be
      // compared.
      expected[index] = Bits(float(index));
    }
    EXPECT_EQ(WrittenStreamWords(kStreamElements), expected);
  }
}

// One program exports r0 and r1 to two consecutive elements at a place that the registers
// name uniquely: element 2 × (k × r1.x + dot(r0.xyz, w)), with w and k per case. The control
// point forms give each invocation its patch's guest vertices and its position in the patch;
// the patch-indexed triangles take the guest vertex in r1.x.
TEST_F(SpirvComputePrologueTest, ControlPointsAndPatchIndices) {
  // The address is built in steps because it depends on both registers. r0 and r1 then go out
  // unchanged as two data exports behind that one address.
  uasm::Assembler a;
  a.Alloc(uasm::Assembler::AllocKind::kMemory, 2);
  a.Exec()
      .Alu(Vector(16, 2, uasm::Reg(0), uasm::Const(3)))                 // r2 = dp3(r0, w)
      .Alu(Mad(3, uasm::Reg(1, "xxxx"), uasm::Const(4), uasm::Reg(2)))  // r3 = k r1.x + r2
      .Alu(Mad(uasm::kExportAddress, uasm::Reg(3), uasm::Const(0), uasm::Const(1), true))
      .Alu(Vector(2, uasm::kExportData0, uasm::Reg(0), uasm::Reg(0), true))
      .Alu(Vector(2, uasm::kExportData0 + 1, uasm::Reg(1), uasm::Reg(1), true));
  const std::vector<uint32_t> microcode = Finish(a);
  ASSERT_FALSE(microcode.empty());

  constexpr uint32_t kLoad = Flags::kSysFlagGuestIndexLoad;
  constexpr uint32_t k32 = Flags::kSysFlagGuestIndex32Bit;
  constexpr uint32_t kDirect = Flags::kSysFlagComputeIndexDirect;
  constexpr uint32_t kPatch = Flags::kSysFlagComputeTrianglePatch;
  constexpr uint32_t kTriangles = Flags::kSysFlagComputeTriangleControlPoints;
  constexpr uint32_t kQuads = Flags::kSysFlagComputeQuadControlPoints;
  // The position's code in the address: 2 x + y for triangles' one-hot (x, y, z), x + 2 y for
  // quads' pairs, whose r0.z is the first point.
  const std::array<float, 3> triangle_w = {2, 1, 0}, quad_w = {1, 2, 4};
  using Registers = std::array<float, 6>;  // r0.xyz, r1.xyz
  // w and k are picked so that no two invocations of a case share an element. For triangles, r0
  // contributes 0 to 2 and the factor 4 on r1.x keeps patches apart. For quads, the corner
  // contributes 0 to 3 and the first vertex in r0.z counts 4.
  struct Case {
    const char* name;
    uint32_t flags;
    std::vector<uint32_t> index_words;
    std::array<float, 3> w;
    float k;
    std::vector<Registers> expected;  // per invocation
    int32_t base = 0;
  };
  // Triangle invocations come in threes and quad invocations in fours: the registers repeat the
  // vertices of the patch and only the position changes. The base is added to every vertex of a
  // patch, so 10, 11, 12 become 11, 12, 13. The quad cases stop partway through their second
  // patch.
  const Case cases[] = {
      {"triangles, auto-indexed",
       kTriangles,
       {},
       triangle_w,
       4,
       {{0, 0, 1, 0, 1, 2},
        {0, 1, 0, 0, 1, 2},
        {1, 0, 0, 0, 1, 2},
        {0, 0, 1, 3, 4, 5},
        {0, 1, 0, 3, 4, 5},
        {1, 0, 0, 3, 4, 5}}},
      {"triangles from 16-bit guest indices with a base",
       kTriangles | kLoad,
       Indices16({10, 11, 12, 20, 21, 22}, false),
       triangle_w,
       4,
       {{0, 0, 1, 11, 12, 13},
        {0, 1, 0, 11, 12, 13},
        {1, 0, 0, 11, 12, 13},
        {0, 0, 1, 21, 22, 23},
        {0, 1, 0, 21, 22, 23},
        {1, 0, 0, 21, 22, 23}},
       1},
      {"triangles with the invocation index directly",
       kTriangles | kLoad | kDirect,
       Indices16({10, 11, 12}, false),
       triangle_w,
       4,
       {{0, 0, 1, 0, 1, 2}, {0, 1, 0, 0, 1, 2}, {1, 0, 0, 0, 1, 2}}},
      {"quads, auto-indexed",
       kQuads,
       {},
       quad_w,
       0,
       {{0, 0, 0, 1, 2, 3},
        {1, 0, 0, 1, 2, 3},
        {1, 1, 0, 1, 2, 3},
        {0, 1, 0, 1, 2, 3},
        {0, 0, 4, 5, 6, 7},
        {1, 0, 4, 5, 6, 7}}},
      {"quads from 32-bit guest indices",
       kQuads | kLoad | k32,
       Indices32({30, 31, 32, 33, 40, 41, 42, 43}, false),
       quad_w,
       0,
       {{0, 0, 30, 31, 32, 33},
        {1, 0, 30, 31, 32, 33},
        {1, 1, 30, 31, 32, 33},
        {0, 1, 30, 31, 32, 33},
        {0, 0, 40, 41, 42, 43}}},
      {"patch-indexed triangles take the vertex in r1.x",
       kPatch | kLoad,
       Indices16({5, 9}, false),
       triangle_w,
       4,
       {{0, 0, 0, 5, 0, 0}, {0, 0, 0, 9, 0, 0}}},
      {"otherwise the vertex is in r0.x",
       kLoad,
       Indices16({5, 9}, false),
       {1, 0, 0},
       0,
       {{5, 0, 0, 0, 0, 0}, {9, 0, 0, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComputeInputs inputs;
    // The factor 2 in y leaves two elements for each invocation, one for r0 and the next for r1.
    inputs.float_constants[0] = {0, Bits(2.0f), 0, 0};
    inputs.float_constants[1] = Stream(kFormat32x4Float);
    inputs.float_constants[3] = {Bits(c.w[0]), Bits(c.w[1]), Bits(c.w[2]), 0};
    // k fills all four components since r3 is computed as a whole vector, though the address takes
    // only its y.
    inputs.float_constants[4] = {Bits(c.k), Bits(c.k), Bits(c.k), Bits(c.k)};
    QovSystemConstants& system = inputs.system_constants;
    system.flags = c.flags;
    system.vertex_index_load_address = kIndexBuffer;
    system.vertex_base_index = c.base;
    // The count equals the number of invocations, so none is cut off.
    system.compute_memexport_vertex_count = uint32_t(c.expected.size());
    inputs.invocations = uint32_t(c.expected.size());
    Run(microcode, inputs, c.index_words);
    std::map<uint32_t, uint32_t> expected;
    for (const Registers& r : c.expected) {
      // Repeats the program's address arithmetic. For triangles, r0 = (1, 0, 0) and r1.x = 3 give
      // 2 * (4 * 3 + 2) = 28, so r0 is expected in element 28 and r1 in element 29.
      const uint32_t element =
          2 * uint32_t(c.k * r[3] + c.w[0] * r[0] + c.w[1] * r[1] + c.w[2] * r[2]);
      for (uint32_t i = 0; i < 3; ++i) {
        expected[element * 4 + i] = Bits(r[i]);
        expected[element * 4 + 4 + i] = Bits(r[3 + i]);
      }
      // The w components are exported as well and have to be 0. They differ from the marker, so
      // they need entries of their own.
      expected[element * 4 + 3] = 0;
      expected[element * 4 + 7] = 0;
    }
    // 0x1000 words are 1024 elements. The highest one expected is 321, from the quad whose first
    // vertex is 40: 2 * 4 * 40 + 1.
    EXPECT_EQ(WrittenStreamWords(0x1000), expected);
  }
}

}  // namespace
}  // namespace qov::graphics
