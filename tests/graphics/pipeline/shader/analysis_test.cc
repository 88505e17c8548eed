// The analysis results over the corpus, and its edge cases: short and hostile microcode, fetch
// bindings, memory-export streams, the interpolator mask and the texture result components.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "common/log_capture.h"
#include "core/string_buffer.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics::test {
namespace {

using namespace qov::tools::ucode_asm;

// Turns the bitmap into a sorted set so that a mismatch prints constant numbers instead of raw
// words. Constant i sits in word i / 64 at bit i % 64, so constant 70 is bit 6 of word 1, and the
// limit of 256 reads words 0 to 3.
std::set<uint32_t> FloatConstants(const Shader& shader) {
  std::set<uint32_t> constants;
  for (uint32_t i = 0; i < 256; ++i) {
    // The shift binds tighter than the mask, so this tests (word >> bit) & 1 without parentheses.
    if (shader.constant_usage().float_bitmap[i / 64] >> (i % 64) & 1) {
      constants.insert(i);
    }
  }
  return constants;
}

// The rows below fill this struct by position, so the order of the fields is part of the table.
// Many neighbours are uint32_t, and two of them swapped here or in a row would still compile and
// compare the wrong values.
struct AnalysisRow {
  // Names the corpus program to load and also becomes the test name suffix, so it must be unique
  // in the table and hold only letters, digits and underscores, as GoogleTest demands.
  const char* program;
  // One more than the highest register the program names directly: 3 stands for r0 to r2.
  uint32_t register_bound;
  bool dynamic_registers;
  // Goes to 256 when float addressing is dynamic, since the address register may then select any
  // constant.
  uint32_t float_count;
  bool dynamic_floats;
  std::set<uint32_t> float_constants;  // checked without dynamic float addressing
  uint32_t bool_bits_0;                // booleans 0-31
  // Bit n stands for loop constant n, so 0b111 in nested_loops means constants 0, 1 and 2.
  uint32_t loop_bits;
  std::set<uint32_t> labels;
  uint32_t cf_slot_count;
  uint32_t interpolators;
  uint32_t point_size_components;
  // Bit n stands for colour target n: 0b101 in exports_pixel marks targets 0 and 2.
  uint32_t color_targets;
  bool kills;
  bool writes_depth;
  bool uses_texture_results;
  // Float constant indices that hold stream descriptions, kept as numbers and not as a mask.
  std::set<uint32_t> streams;
  // Bit n stands for eM n: 0b111 in memexport means eM0, eM1 and eM2.
  uint32_t eM_written;
  // Uses the same bits as eM_written. The two differ when an alloc closes the eM flow (memexport
  // has 0b111 and 0), and agree in memexport_branches, where both are 0b11.
  uint32_t eM_before_end;
};

// Needs no state of its own; it ties the row type to the suite, so that the test body runs once
// per row with the row as GetParam().
class AnalysisTableTest : public ::testing::TestWithParam<AnalysisRow> {};

// Loads the named program, runs the analysis through AnalyzedShader and compares each field of the
// row. The checks after the first are EXPECTs, so one run reports all the fields that differ.
TEST_P(AnalysisTableTest, MatchesTheProgram) {
  const AnalysisRow& row = GetParam();
  const auto shader = AnalyzedShader(CorpusProgramNamed(row.program));
  // Stops here on failure, because the getters below have no meaningful results until the analysis
  // has run.
  ASSERT_TRUE(shader->is_ucode_analyzed());
  EXPECT_EQ(shader->register_static_address_bound(), row.register_bound);
  EXPECT_EQ(shader->uses_register_dynamic_addressing(), row.dynamic_registers);
  EXPECT_EQ(shader->constant_usage().float_count, row.float_count);
  EXPECT_EQ(shader->constant_usage().float_dynamic_addressing, row.dynamic_floats);
  // With dynamic addressing the row leaves its set empty and the bitmap must instead have all 256
  // bits set, in agreement with float_count.
  if (!row.dynamic_floats) {
    EXPECT_EQ(FloatConstants(*shader), row.float_constants);
  } else {
    EXPECT_EQ(FloatConstants(*shader).size(), 256u);
  }
  // Word 0 covers booleans 0 to 31: cexec_yield expects 1u << 5 | 1, which is booleans 5 and 0.
  EXPECT_EQ(shader->constant_usage().bool_bitmap[0], row.bool_bits_0);
  EXPECT_EQ(shader->constant_usage().loop_bitmap, row.loop_bits);
  EXPECT_EQ(shader->label_addresses(), row.labels);
  EXPECT_EQ(shader->cf_slot_count(), row.cf_slot_count);
  EXPECT_EQ(shader->writes_interpolators(), row.interpolators);
  EXPECT_EQ(shader->writes_point_size_edge_flag_kill_vertex(), row.point_size_components);
  EXPECT_EQ(shader->writes_color_targets(), row.color_targets);
  EXPECT_EQ(shader->kills_pixels(), row.kills);
  EXPECT_EQ(shader->writes_depth(), row.writes_depth);
  EXPECT_EQ(shader->uses_texture_fetch_instruction_results(), row.uses_texture_results);
  EXPECT_EQ(shader->memexport_stream_constants(), row.streams);
  EXPECT_EQ(shader->memexport_eM_written(), row.eM_written);
  EXPECT_EQ(shader->memexport_eM_potentially_written_before_end(), row.eM_before_end);
}

// Each row lists its values in the field order of AnalysisRow. As a reading example, call_return
// expects registers r0 and r1, one float constant (c1), boolean 3, a label at address 4 and three
// control-flow slots. The lambda at the end names each test after its program, so a failure shows
// up under the corpus name.
INSTANTIATE_TEST_SUITE_P(
    Corpus, AnalysisTableTest,
    ::testing::Values(
        // c[5+a0] makes every float constant possibly read.
        AnalysisRow{"exec_alu",
                    7,
                    false,
                    256,
                    true,
                    {},
                    0,
                    0,
                    {},
                    1,
                    0,
                    0,
                    0,
                    false,
                    false,
                    false,
                    {},
                    0,
                    0},
        AnalysisRow{"cexec_yield",
                    1,
                    false,
                    1,
                    false,
                    {1},
                    1u << 5 | 1,
                    0,
                    {},
                    1,
                    0,
                    0,
                    0b11,
                    false,
                    false,
                    false,
                    {},
                    0,
                    0},
        AnalysisRow{"nested_loops",
                    2,
                    false,
                    2,
                    false,
                    {0, 1},
                    0,
                    0b111,
                    {1, 3, 5, 6, 7, 8},
                    5,
                    0,
                    0,
                    0,
                    false,
                    false,
                    false,
                    {},
                    0,
                    0},
        AnalysisRow{"call_return",
                    2,
                    false,
                    1,
                    false,
                    {1},
                    1u << 3,
                    0,
                    {4},
                    3,
                    0,
                    0,
                    0,
                    false,
                    false,
                    false,
                    {},
                    0,
                    0},
        AnalysisRow{"jumps",
                    2,
                    false,
                    1,
                    false,
                    {0},
                    1u << 2,
                    0,
                    {3, 4, 5},
                    3,
                    0,
                    0,
                    0b11,
                    false,
                    false,
                    false,
                    {},
                    0,
                    0},
        AnalysisRow{"texture_fetches",
                    8,
                    false,
                    0,
                    false,
                    {},
                    0,
                    0,
                    {},
                    3,
                    0,
                    0,
                    0b1,
                    false,
                    false,
                    true,
                    {},
                    0,
                    0},
        AnalysisRow{"alu_scalar_ops",
                    8,
                    false,
                    1,
                    false,
                    {9},
                    0,
                    0,
                    {},
                    6,
                    0,
                    0,
                    0,
                    true,
                    false,
                    false,
                    {},
                    0,
                    0},
        AnalysisRow{"exports_vertex",
                    5,
                    false,
                    0,
                    false,
                    {},
                    0,
                    0,
                    {},
                    2,
                    1u << 3,
                    0b111,
                    0,
                    false,
                    false,
                    false,
                    {},
                    0,
                    0},
        AnalysisRow{"exports_pixel",
                    3,
                    false,
                    1,
                    false,
                    {0},
                    0,
                    0,
                    {},
                    2,
                    0,
                    0,
                    0b101,
                    true,
                    true,
                    false,
                    {},
                    0,
                    0},
        // The stream of c[5+a0] is not recognised; the alloc ends every path's eM flow.
        AnalysisRow{"memexport",
                    3,
                    false,
                    256,
                    true,
                    {},
                    0,
                    0,
                    {},
                    3,
                    0,
                    0,
                    0,
                    false,
                    false,
                    false,
                    {2},
                    0b111,
                    0},
        AnalysisRow{"memexport_branches",
                    1,
                    false,
                    4,
                    false,
                    {0, 2, 3, 4},
                    1u << 1,
                    0,
                    {4, 5},
                    3,
                    0,
                    0,
                    0,
                    false,
                    false,
                    false,
                    {2},
                    0b11,
                    0b11}),
    [](const auto& info) { return std::string(info.param.program); });

// Checks vertex bindings, which gather the fetches of one constant into a single entry with
// attributes, against texture bindings, which keep one entry per fetch.
TEST(AnalysisTest, FetchBindingsOfTheCorpus) {
  const auto vertex = AnalyzedShader(CorpusProgramNamed("vertex_fetch_formats"));
  const auto& bindings = vertex->vertex_fetch_bindings();
  // Has to be an ASSERT, as the lines below index elements 0 to 2.
  ASSERT_EQ(bindings.size(), 3u);
  // The mini fetch before any full one binds its own constant fields (0) with a zero stride.
  EXPECT_EQ(bindings[0].fetch_constant, 0u);
  EXPECT_EQ(bindings[0].stride_words, 0u);
  // Bindings stand in order of first use and not by constant number, so 95 comes before 94.
  EXPECT_EQ(bindings[1].fetch_constant, 95u);
  EXPECT_EQ(bindings[1].stride_words, 4u);
  EXPECT_EQ(bindings[1].attributes[0].attributes.data_format, xenos::TextureFormat::k_2_10_10_10);
  // The mini fetches on 94 borrow the stride of the full fetch before them (4), and the first
  // fetch through a constant gives the binding its stride.
  EXPECT_EQ(bindings[2].fetch_constant, 94u);
  EXPECT_EQ(bindings[2].stride_words, 4u);
  // Thirteen fetches through constant 94 end up as attributes of this one binding.
  EXPECT_EQ(bindings[2].attributes.size(), 13u);
  // The index stored in a binding must equal its position in the list. The cast is there because
  // binding_index is signed while i is a size_t.
  for (size_t i = 0; i < bindings.size(); ++i) {
    EXPECT_EQ(bindings[i].binding_index, static_cast<int32_t>(i));
  }
  // Each word holds 32 constants, so 94 and 95 fall in word 2 (64 to 95) at bits 30 and 31.
  EXPECT_EQ(vertex->constant_usage().vertex_fetch_bitmap[2], 0b11u << 30);  // 94 and 95

  const auto pixel = AnalyzedShader(CorpusProgramNamed("texture_fetches"));
  // A vector of pairs, not a set, because both the order and the repeats are part of what is
  // checked.
  std::vector<std::pair<uint32_t, uint32_t>> texture;
  for (const auto& binding : pixel->texture_bindings()) {
    texture.emplace_back(binding.fetch_constant, binding.binding_index);
  }
  // One entry per fetch that reads a texture (the set-LOD and set-gradient fetches none).
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {0, 0}, {7, 1}, {3, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}, {5, 3},
      {5, 3}, {5, 3}, {5, 3}, {5, 3}, {3, 2}, {3, 2}, {3, 2}, {3, 2}};
  // Indices are given out at a constant's first appearance: 0, 7, 3 and 5 get 0, 1, 2 and 3. The
  // last four fetches return to constant 3 after those on 5 and must find index 2 again.
  EXPECT_EQ(texture, expected);
}

// Two fetches on constant 95 share the first one's stride; a fetch that writes only constants
// (or nothing) records its register and constant but makes no binding, and such a mini fetch
// records nothing.
TEST(AnalysisTest, VertexBindingsShareAConstantAndSkipConstantResults) {
  Assembler a;
  VertexFetchInstr first;
  first.SetFetchConstant(95);
  first.stride = 4;
  first.dest = 1;
  VertexFetchInstr second = first;
  // A stride unlike the first one shows which fetch decides: the binding must keep 4, and 8 would
  // mean the later fetch had replaced it.
  second.stride = 8;
  second.dest = 2;
  VertexFetchInstr constants_only;
  constants_only.SetFetchConstant(60);
  // The highest register in this program, well above the destinations r1 to r3, so it alone
  // decides the register bound.
  constants_only.src = 9;
  constants_only.dest = 3;
  // Writes the constants 0, 1 and 0 and leaves the third component alone, so no fetched data
  // reaches r3.
  constants_only.dest_swizzle = FetchDestSwizzle("01_0");
  VertexFetchInstr mini_constants = constants_only;
  mini_constants.mini = true;
  // Constant 30 belongs to bitmap word 0, which no other fetch here touches, so a recorded bit
  // could come from this fetch alone.
  mini_constants.SetFetchConstant(30);
  mini_constants.dest_swizzle = FetchDestSwizzle("____");
  a.Exec(true)
      .VertexFetch(first)
      .VertexFetch(second)
      .VertexFetch(constants_only)
      .VertexFetch(mini_constants);
  const auto shader = AnalyzedShader(Shader::Type::kVertex, a.Words());
  // Guards the accesses to element 0 below.
  ASSERT_EQ(shader->vertex_fetch_bindings().size(), 1u);
  EXPECT_EQ(shader->vertex_fetch_bindings()[0].fetch_constant, 95u);
  EXPECT_EQ(shader->vertex_fetch_bindings()[0].stride_words, 4u);
  // The second fetch on 95 adds an attribute to the existing binding instead of opening a new one.
  EXPECT_EQ(shader->vertex_fetch_bindings()[0].attributes.size(), 2u);
  // Constant 60 is bit 28 of word 1: the fetch counts as a use of the constant although it has no
  // binding.
  EXPECT_EQ(shader->constant_usage().vertex_fetch_bitmap[1], 1u << (60 - 32));
  EXPECT_EQ(shader->constant_usage().vertex_fetch_bitmap[0], 0u);
  // Source r9 of the constants-only fetch, destination r3 of its written components.
  EXPECT_EQ(shader->register_static_address_bound(), 10u);
}

// Texture fetches on 3, 7 and 3 get binding indices 0, 1 and 0; setTexLOD records its register
// but no binding.
TEST(AnalysisTest, TextureBindingsShareIndicesByConstant) {
  Assembler a;
  ExecBlock& block = a.Exec(true);
  // The repeat of 3 comes after 7, so an index taken from the fetch's position would give 2
  // instead of 0.
  for (uint32_t constant : {3u, 7u, 3u}) {
    TextureFetchInstr fetch;
    fetch.const_index = constant;
    block.TextureFetch(fetch);
  }
  TextureFetchInstr lod;
  lod.opcode = 24;
  // Register 12 lies above what the other fetches name, so a bound of 13 proves that this
  // instruction's source was counted.
  lod.src = 12;
  block.TextureFetch(lod);
  const auto shader = AnalyzedShader(Shader::Type::kPixel, a.Words());
  std::vector<uint32_t> indices;
  for (const auto& binding : shader->texture_bindings()) {
    indices.push_back(binding.binding_index);
  }
  // Four fetches leave three entries: the second fetch on 3 keeps its own entry but shares index
  // 0, and setTexLOD adds none.
  EXPECT_EQ(indices, (std::vector<uint32_t>{0, 1, 0}));
  EXPECT_EQ(shader->register_static_address_bound(), 13u);
}

// Fewer than three words, and an exec at slot 0 that makes the CF program empty after the first
// slot is read (later slots are not taken for control flow).
TEST(AnalysisTest, ShortMicrocodeAndAnExecAtSlotZero) {
  // A control-flow slot takes three words, so neither input holds a whole one. The first element
  // names the type for the list; the inner braces then make a vector of the two values 0x1000 and
  // 0, not 0x1000 zeros.
  for (const std::vector<uint32_t>& words : {std::vector<uint32_t>{}, {0x1000, 0}}) {
    const auto shader = AnalyzedShader(Shader::Type::kVertex, words);
    EXPECT_EQ(shader->cf_slot_count(), 0u);
    EXPECT_EQ(shader->ucode_disassembly(), "");
    EXPECT_TRUE(shader->vertex_fetch_bindings().empty());
  }
  Assembler a;
  ExecBlock& exec = a.Exec(true);
  // Places the exec's instructions at slot 0, on top of the control flow itself. The control-flow
  // program ends where the first exec's instructions begin, which leaves it no slots.
  exec.address_override = 0;
  exec.count_override = 0;
  a.Nop();
  // Slot 1 looks like a loop start to constant 31; it is not control flow.
  a.AppendRawSlot(31u << 16, 7u << 12, 0);
  const auto shader = AnalyzedShader(Shader::Type::kVertex, a.Words());
  EXPECT_EQ(shader->cf_slot_count(), 0u);
  // Bit 31 would be set here if slot 1 had been read as control flow.
  EXPECT_EQ(shader->constant_usage().loop_bitmap, 0u);
  EXPECT_TRUE(shader->label_addresses().empty());
}

// Loops on one constant set one bit; constant 31 sets bit 31.
TEST(AnalysisTest, LoopConstantBits) {
  Assembler a;
  // Both loops leave through skip, which is used before it is bound, so the assembler has to fill
  // in its address later. Both loop ends go back to body.
  Label body = a.NewLabel(), skip = a.NewLabel();
  a.LoopStart(31, skip);
  a.Bind(body);
  a.LoopEnd(31, body);
  a.LoopStart(31, skip);
  a.LoopEnd(31, body);
  a.Bind(skip);
  a.Exec(true);
  const auto shader = AnalyzedShader(Shader::Type::kVertex, a.Words());
  // The second loop sets a bit that is already set, so the value does not change. The 1u keeps the
  // shift unsigned, since bit 31 is the sign bit of an int.
  EXPECT_EQ(shader->constant_usage().loop_bitmap, 1u << 31);
}

// An exec that names slots past the end of the words reads them as zero and logs one error for
// the shader; its targets outside the program stay numbers.
TEST(AnalysisTest, SlotsPastTheEndReadAsZeroWithOneError) {
  Assembler a;
  ExecBlock& exec = a.Exec(true);
  // Seven slots from 4090 run to 4096, far past the few words assembled here. The last one is
  // looked up in the disassembly below, which shows that the slot number goes on past 4095 instead
  // of wrapping to 0.
  exec.address_override = 4090;
  exec.count_override = 7;
  // A plain number instead of a Label, so nothing has to be bound and the target can lie outside
  // the program.
  a.Jump(8000u);
  // Must be created before the shader is analyzed, or the messages logged during analysis would be
  // missed.
  qov::test::LogCapture log;
  const auto shader = AnalyzedShader(Shader::Type::kPixel, a.Words(), 0x77);
  // Several slots lie past the end, yet the count must be exactly one, so a message per slot or
  // per word would fail.
  EXPECT_EQ(log.Count("microcode words; they read as zero"), 1u)
      << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(shader->label_addresses(), (std::set<uint32_t>{8000}));
  // Zero words are ALU instructions: "add" and "adds" into r0 from float constant 0.
  EXPECT_NE(shader->ucode_disassembly().find("/* 4096   */          add r0._, c0, c0"),
            std::string::npos)
      << shader->ucode_disassembly();
}

// An export number the shader type does not have gives results with target none and logs it,
// once per decode; an unrecognised stream logs its error and adds no stream.
TEST(AnalysisTest, BadExportsAndStreamsAreLogged) {
  Assembler a;
  AluInstr bad;
  bad.is_export = true;
  // With is_export set this is an export number and not a register.
  bad.vector_dest = 40;
  bad.vector_mask = 0xF;
  a.Exec(true).Alu(bad);
  qov::test::LogCapture log;
  auto shader = AnalyzedShader(Shader::Type::kVertex, a.Words());
  EXPECT_EQ(log.Count("ShaderTranslator::ParseAluInstruction: Unsupported write to export 40"), 1u);
  // The unsupported export must not leak into the interpolator mask, although it writes all four
  // components.
  EXPECT_EQ(shader->writes_interpolators(), 0u);

  // Drops the messages of the first shader so that the next count covers the memexport program
  // alone.
  log.Clear();
  shader = AnalyzedShader(CorpusProgramNamed("memexport"));
  EXPECT_EQ(log.Count("ShaderTranslator::GatherAluInstructionInformation: Couldn't extract "
                      "memexport stream constant index"),
            1u);
}

// Covers both sources of the register count: the analyzed bound when addressing is static, and the
// program control value when it is dynamic.
TEST(AnalysisTest, InterpolatorInputMask) {
  // Register bound 3 (r0-r2), no dynamic addressing.
  const auto shader = AnalyzedShader(CorpusProgramNamed("exports_pixel"));
  struct Case {
    uint32_t program_cntl, context_misc, mask, position;
  };
  // Three registers give 0b111. In the second case bit 18 of program_cntl turns on the position
  // parameter and context_misc puts it at 1, so bit 1 is removed: 0b111 becomes 0b101. In the
  // third case position 3 lies outside r0 to r2, so nothing is removed and the position reads
  // 0xFFFFFFFF. The fourth sets bits 8-13 to 63, which static addressing ignores.
  for (const Case& c :
       {Case{0, 0, 0b111, 0xFFFFFFFF}, Case{1u << 18, 1u << 8, 0b101, 1},
        Case{1u << 18, 3u << 8, 0b111, 0xFFFFFFFF}, Case{0x3Fu << 8, 0, 0b111, 0xFFFFFFFF}}) {
    // Starts at 0, a value no case expects, so a call that left it unwritten would fail.
    uint32_t position = 0;
    EXPECT_EQ(shader->GetInterpolatorInputMask(c.program_cntl, c.context_misc, &position), c.mask);
    EXPECT_EQ(position, c.position);
  }
  // With dynamic addressing the count comes from SQ_PROGRAM_CNTL bits 8-13 plus 1, at most 16.
  Assembler a;
  AluInstr relative;
  relative.vector_op = 0;
  relative.vector_mask = 0xF;
  // Makes the register operand relative, which is what switches the shader to dynamic register
  // addressing.
  relative.src[0].relative = true;
  a.Exec(true).Alu(relative);
  const auto dynamic = AnalyzedShader(Shader::Type::kPixel, a.Words());
  ASSERT_TRUE(dynamic->uses_register_dynamic_addressing());
  uint32_t position = 0;
  // A field value of 4 means 5 registers, so bits 0 to 4 are set.
  EXPECT_EQ(dynamic->GetInterpolatorInputMask(4u << 8, 0, &position), 0x1Fu);
  // A field value of 63 would mean 64 registers; the limit of 16 cuts the mask to 0xFFFF.
  EXPECT_EQ(dynamic->GetInterpolatorInputMask(0x3Fu << 8, 0, &position), 0xFFFFu);
}

// The expected bits stand for components of the fetch result, x in bit 0 to w in bit 3, and not
// for components of the destination register.
TEST(AnalysisTest, NonZeroTextureResultComponents) {
  struct Case {
    uint32_t opcode, dimension, mip_filter;
    // One character per destination component: a letter takes that result component, 0 and 1 write
    // constants, and an underscore writes nothing.
    const char* dest;
    uint32_t expected;
  };
  // Opcode 17 with "yx__" shows the direction of the mask: x lands in the destination's y, yet the
  // expected bit is 0, for result x. "01__" takes no result component and so gives 0. For opcode
  // 19 the dimension decides about y and z, and with dimension 2 the mip filters 0 and 2 drop w,
  // where filter 1 keeps it.
  for (const Case& c : {Case{1, 1, 3, "xyzw", 0b1111}, Case{18, 1, 3, "xyzw", 0b1111},
                        Case{16, 2, 3, "xyzw", 0b0001}, Case{17, 0, 3, "yx__", 0b0001},
                        Case{19, 0, 3, "xyzw", 0b1001}, Case{19, 1, 3, "xyzw", 0b1011},
                        Case{19, 2, 1, "xyzw", 0b1111}, Case{19, 3, 3, "xyzw", 0b1011},
                        Case{19, 2, 0, "xyzw", 0b0111}, Case{19, 2, 2, "xyzw", 0b0111},
                        Case{1, 1, 3, "01__", 0}, Case{24, 0, 3, "xyzw", 0}}) {
    TextureFetchInstr fetch;
    fetch.opcode = c.opcode;
    fetch.dimension = c.dimension;
    fetch.mip_filter = c.mip_filter;
    fetch.dest_swizzle = FetchDestSwizzle(c.dest);
    // Goes through the encoder and the parser instead of filling ParsedTextureFetch by hand, so
    // the fields are tested as they come out of real instruction words.
    const std::vector<uint32_t> words = EncodeTextureFetch(fetch);
    ParsedTextureFetch parsed;
    ParseTextureFetchInstruction(words.data(), &parsed);
    EXPECT_EQ(GetNonZeroResultComponents(parsed), c.expected)
        << c.opcode << " " << c.dimension << " " << c.mip_filter << " " << c.dest;
  }
}

}  // namespace
}  // namespace qov::graphics::test
