// Translated arithmetic on lavapipe: memory-export compute translations dispatched through the
// compute runner, their exports read back from guest memory.
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <map>

#include "graphics/pipeline/shader/support/export_programs.h"
#include "graphics/pipeline/shader/support/spirv_harness.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics {
namespace {

namespace uasm = tools::ucode_asm;

constexpr uint32_t kInf = 0x7F800000, kNaN = 0x7FC00000, kOne = 0x3F800000;
using test::Bits;
using test::ExportStream;

uasm::AluInstr Vector(uint32_t op, uint32_t dest, uasm::AluSource a, uasm::AluSource b,
                      bool is_export = true) {
  return test::VectorAlu(op, dest, a, b, 0xF, is_export);
}

// eM0 = c2 exported through eA = r0.x * c0 + c1.
std::vector<uint32_t> ExportOfConstant2() {
  uasm::Assembler a;
  a.Alloc(uasm::Assembler::AllocKind::kMemory, 1);
  uasm::AluInstr address = Vector(11, uasm::kExportAddress, uasm::Reg(0, "xxxx"), uasm::Const(0));
  address.src[2] = uasm::Const(1);
  a.Exec().Alu(address).Alu(Vector(2, uasm::kExportData0, uasm::Const(2), uasm::Const(2)));
  a.Alloc(uasm::Assembler::AllocKind::kPosition);
  a.Exec(true).Alu(Vector(2, uasm::kExportPosition, uasm::Reg(0), uasm::Reg(0)));
  std::string error;
  std::vector<uint32_t> words = a.Words(&error);
  EXPECT_FALSE(words.empty()) << error;
  return words;
}

class SpirvComputeTest : public test::SpirvGpuTest {
 protected:
  // Translates `microcode` as a memory-export compute shader and runs it.
  // Guest memory is cleared first unless the caller prepared it.
  // A shader with relative register addressing gets `dynamic_register_count` registers.
  // A `max_storage_buffer_range` other than 0 replaces the device's in the translation's features,
  // and the runner binds the shared memory as that translation declares it.
  void Run(const std::vector<uint32_t>& microcode, ComputeInputs inputs, bool clear_memory = true,
           uint32_t dynamic_register_count = 64, uint32_t max_storage_buffer_range = 0) {
    auto shader = test::AnalyzedShader(Shader::Type::kVertex, microcode);
    SpirvShaderTranslator::Features features = device_features();
    if (max_storage_buffer_range) {
      features.max_storage_buffer_range = max_storage_buffer_range;
    }
    SpirvShaderTranslator translator(features);
    inputs.shared_memory_bindings = translator.GetSharedMemoryStorageBufferCount();
    Shader::Translation* translation =
        shader->GetOrCreateTranslation(translator.GetDefaultVertexShaderModification(
            shader->uses_register_dynamic_addressing() ? dynamic_register_count
                                                       : shader->register_static_address_bound(),
            uint32_t(HostVertexShaderType::MemExportCompute)));
    ASSERT_TRUE(translator.TranslateAnalyzedShader(*translation));
    if (clear_memory) {
      ASSERT_TRUE(PrepareGuestMemory());
    }
    ASSERT_TRUE(RunMemExportCompute(*shader, translation->translated_binary(), inputs));
  }
  std::array<uint32_t, 4> Element(uint32_t byte_address) const {
    return {GuestWord(byte_address), GuestWord(byte_address + 4), GuestWord(byte_address + 8),
            GuestWord(byte_address + 12)};
  }
};

// One program, one element per case: the guest's multiply against zero, infinity and NaN, the
// square left alone, max and sne with NaN, all exported as 32-bit floats.
TEST_F(SpirvComputeTest, VectorArithmeticReachesGuestMemory) {
  uasm::Assembler a;
  a.Alloc(uasm::Assembler::AllocKind::kMemory, 1);
  uasm::AluInstr address = Vector(11, uasm::kExportAddress, uasm::Reg(0), uasm::Const(0));
  address.src[2] = uasm::Const(1);
  a.Exec()
      .Alu(address)
      .Alu(Vector(1, uasm::kExportData0, uasm::Const(2), uasm::Const(3)))       // mul
      .Alu(Vector(1, uasm::kExportData0 + 1, uasm::Const(2), uasm::Const(2)))   // mul x * x
      .Alu(Vector(2, uasm::kExportData0 + 2, uasm::Const(4), uasm::Const(5)))   // max
      .Alu(Vector(7, uasm::kExportData0 + 3, uasm::Const(4), uasm::Const(5)));  // sne
  a.Alloc(uasm::Assembler::AllocKind::kPosition);
  uasm::AluInstr position = Vector(2, uasm::kExportPosition, uasm::Reg(0), uasm::Reg(0));
  a.Exec(true).Alu(position);
  std::string error;
  const std::vector<uint32_t> microcode = a.Words(&error);
  ASSERT_FALSE(microcode.empty()) << error;

  ComputeInputs inputs;
  inputs.float_constants[0] = {0, 0, 0, 0};
  inputs.float_constants[1] = ExportStream(0x100, 0, 38, 5);  // k_32_32_32_32_FLOAT
  inputs.float_constants[2] = {0, 0x80000000u, Bits(2.0f), kInf};
  inputs.float_constants[3] = {kInf, kNaN, Bits(3.0f), 0};
  inputs.float_constants[4] = {kNaN, Bits(1.0f), Bits(5.0f), Bits(-1.0f)};
  inputs.float_constants[5] = {Bits(1.0f), kNaN, Bits(4.0f), Bits(-1.0f)};
  inputs.system_constants.compute_memexport_vertex_count = 1;
  Run(microcode, inputs);
  // 0 * inf, -0 * NaN: +0; 2 * 3; inf * 0: +0.
  EXPECT_EQ(Element(0x400), (std::array<uint32_t, 4>{0, 0, Bits(6.0f), 0}));
  // x * x keeps the IEEE product: 0, +0 (-0 squared), 4, inf.
  EXPECT_EQ(Element(0x410), (std::array<uint32_t, 4>{0, 0, Bits(4.0f), kInf}));
  // max: a NaN in either operand gives operand 1's component.
  EXPECT_EQ(Element(0x420), (std::array<uint32_t, 4>{Bits(1.0f), kNaN, Bits(5.0f), Bits(-1.0f)}));
  // sne: a NaN is unequal.
  EXPECT_EQ(Element(0x430), (std::array<uint32_t, 4>{kOne, kOne, kOne, 0}));
  // Nothing past the four written elements.
  EXPECT_EQ(Element(0x440), (std::array<uint32_t, 4>{}));
}

// One program exporting eM0 = c2 through eA = r0.x * c0 + c1, run with one stream per case: the
// format, signs, swaps, masked byte and half stores, the 512 MiB wrap and unsupported formats.
TEST_F(SpirvComputeTest, MemoryExportFormats) {
  const std::vector<uint32_t> microcode = ExportOfConstant2();
  ASSERT_FALSE(microcode.empty());

  constexpr uint32_t kSigned = 1u << 16, kInteger = 1u << 17, kSwapRedBlue = 1u << 19;
  constexpr uint32_t kBefore = 0x11223344;
  struct Case {
    const char* name;
    std::array<uint32_t, 4> stream;
    std::array<uint32_t, 4> value;
    // Expected words from byte 0x400.
    std::array<uint32_t, 4> words;
  };
  const uint32_t half = Bits(0.5f), one = Bits(1.0f);
  auto bswap = [](uint32_t v) { return __builtin_bswap32(v); };
  const Case cases[] = {
      {"k_8 at byte offset 3 keeps bits 0-23",
       ExportStream(0x100, 3, 2, 8),
       {one, 0, 0, 0},
       {0xFF223344, kBefore, kBefore, kBefore}},
      {"k_16 at an odd index writes the upper half",
       ExportStream(0x100, 1, 24, 8),
       {one, 0, 0, 0},
       {0xFFFF3344, kBefore, kBefore, kBefore}},
      {"k_8_8_8_8",
       ExportStream(0x100, 0, 6, 8),
       {one, half, 0, one},
       {0xFF0080FF, kBefore, kBefore, kBefore}},
      {"k_8_8_8_8 red and blue swapped",
       ExportStream(0x100, 0, 6, 8),
       {one, half, 0, one},
       {0xFFFF8000, kBefore, kBefore, kBefore}},
      {"k_8_8_8_8 signed -0.3",
       ExportStream(0x100, 0, 6, 8),
       {Bits(-0.3f), 0, 0, 0},
       {0x000000DA, kBefore, kBefore, kBefore}},
      {"k_8_8_8_8 signed integer -2.5 and 2.5",
       ExportStream(0x100, 0, 6, 8),
       {Bits(-2.5f), Bits(2.5f), 0, kNaN},
       {0x000003FD, kBefore, kBefore, kBefore}},
      {"k_16_FLOAT of 1.0",
       ExportStream(0x100, 0, 30, 8),
       {one, 0, 0, 0},
       {0x11223C00, kBefore, kBefore, kBefore}},
      {"k_32 writes nothing",
       ExportStream(0x100, 0, 33, 8),
       {one, one, one, one},
       {kBefore, kBefore, kBefore, kBefore}},
      {"k_32_32_32_32_FLOAT in 128-bit byte order",
       ExportStream(0x100, 0, 38, 8, 5),
       {one, Bits(2.0f), Bits(3.0f), Bits(4.0f)},
       {bswap(Bits(4.0f)), bswap(Bits(3.0f)), bswap(Bits(2.0f)), bswap(one)}},
      {"an index at the count writes nothing",
       ExportStream(0x100, 2, 36, 2),
       {one, 0, 0, 0},
       {kBefore, kBefore, kBefore, kBefore}},
      {"a missing marker writes nothing",
       ExportStream(0x100, 0, 36, 8),
       {one, 0, 0, 0},
       {kBefore, kBefore, kBefore, kBefore}},
      {"past 512 MiB wraps",
       ExportStream(0x100 + (0x20000000 >> 2), 0, 36, 8),
       {one, 0, 0, 0},
       {one, kBefore, kBefore, kBefore}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    if (name == "k_8_8_8_8 red and blue swapped") {
      c.stream[2] |= kSwapRedBlue;
    } else if (name == "k_8_8_8_8 signed -0.3") {
      c.stream[2] |= kSigned;
    } else if (name == "k_8_8_8_8 signed integer -2.5 and 2.5") {
      c.stream[2] |= kSigned | kInteger;
    } else if (name == "a missing marker writes nothing") {
      c.stream[0] &= ~0x40000000u;
    }
    ComputeInputs inputs;
    inputs.float_constants[0] = {0, 0, 0, 0};
    inputs.float_constants[1] = c.stream;
    inputs.float_constants[2] = c.value;
    inputs.system_constants.compute_memexport_vertex_count = 1;
    ASSERT_TRUE(PrepareGuestMemory());
    for (uint32_t i = 0; i < 4; ++i) {
      SetGuestWord(0x400 + 4 * i, kBefore);
    }
    Run(microcode, inputs, false);
    EXPECT_EQ(Element(0x400), c.words);
    if (name == "past 512 MiB wraps") {
      // Nothing else in guest memory changed.
      size_t changed = 0;
      for (uint32_t address = 0; address < 0x20000000; address += 4) {
        const uint32_t expected = address >= 0x400 && address < 0x410 ? GuestWord(address) : 0;
        changed += GuestWord(address) != expected;
      }
      EXPECT_EQ(changed, 0u);
    }
  }
}

// Shared-memory word selection: one program exporting eM0 = c2, run with one stream per case at
// the ends of the 128 MiB ranges of four bindings and of the two 256 MiB bindings (bound as the
// 128 MiB at 0 and at 256 MiB, where lavapipe's ranges end). Each case's words land at their
// guest addresses, masked stores keep the rest of their word, and nothing else in guest memory
// changes; the one-binding form, which lavapipe cannot bind, passes the validator.
TEST_F(SpirvComputeTest, SharedMemoryWordsSelectTheirBinding) {
  const std::vector<uint32_t> microcode = ExportOfConstant2();
  ASSERT_FALSE(microcode.empty());
  constexpr uint32_t kBefore = 0x11223344;
  constexpr uint32_t k8 = 2, k16 = 24, k32Float = 36, k32x4Float = 38;
  const std::array<uint32_t, 4> value = {kOne, Bits(2.0f), Bits(3.0f), Bits(4.0f)};
  struct Case {
    uint32_t bindings;
    uint32_t byte_address;  // of the element
    uint32_t format;
    // The words from the element's word on (fewer for one-word formats).
    std::vector<uint32_t> words;
  };
  const std::vector<uint32_t> all4(value.begin(), value.end());
  const Case cases[] = {
      // Four bindings: 128-bit elements across each boundary, masked stores at either side.
      {4, 0x07FFFFF8, k32x4Float, all4},
      {4, 0x0FFFFFF8, k32x4Float, all4},
      {4, 0x17FFFFF8, k32x4Float, all4},
      {4, 0x1FFFFFFC, k32Float, {kOne}},
      {4, 0x07FFFFFF, k8, {0xFF223344}},
      {4, 0x08000000, k8, {0x112233FF}},
      {4, 0x10000002, k16, {0xFFFF3344}},
      {4, 0x18000000, k16, {0x1122FFFF}},
      // Two bindings: the ends of both bound ranges.
      {2, 0x00000000, k32x4Float, all4},
      {2, 0x07FFFFF0, k32x4Float, all4},
      {2, 0x10000000, k32x4Float, all4},
      {2, 0x17FFFFF0, k32x4Float, all4},
      {2, 0x07FFFFFE, k16, {0xFFFF3344}},
      {2, 0x10000005, k8, {0x1122FF44}},
  };
  std::map<uint32_t, uint32_t> expected;  // word addresses written or filled; the rest stay 0
  ASSERT_TRUE(PrepareGuestMemory());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bindings << " bindings, byte 0x" << std::hex
                                      << c.byte_address << ", format " << std::dec << c.format);
    const uint32_t word = c.byte_address & ~3u;
    if (c.format == k8 || c.format == k16) {
      SetGuestWord(word, kBefore);
    }
    ComputeInputs inputs;
    inputs.float_constants[0] = {0, 0, 0, 0};
    // The stream's base at the element's word, the element's index the byte or half within it.
    const uint32_t index = c.format == k8    ? c.byte_address & 3
                           : c.format == k16 ? (c.byte_address & 3) >> 1
                                             : 0;
    inputs.float_constants[1] = ExportStream(word >> 2, index, c.format, index + 1);
    inputs.float_constants[2] = value;
    inputs.system_constants.compute_memexport_vertex_count = 1;
    Run(microcode, inputs, false, 64, c.bindings == 2 ? 0x10000000 : 0);
    for (size_t i = 0; i < c.words.size(); ++i) {
      EXPECT_EQ(GuestWord(word + 4 * uint32_t(i)), c.words[i]) << "word " << i;
      expected[word + 4 * uint32_t(i)] = c.words[i];
    }
  }
  size_t changed = 0;
  for (uint32_t address = 0; address < 0x20000000; address += 4) {
    changed += GuestWord(address) != 0 && !expected.count(address);
  }
  EXPECT_EQ(changed, 0u);
  for (const auto& [address, word] : expected) {
    EXPECT_EQ(GuestWord(address), word) << std::hex << address;
  }

  auto shader = test::AnalyzedShader(Shader::Type::kVertex, microcode);
  SpirvShaderTranslator::Features features = device_features();
  features.max_storage_buffer_range = 0x20000000;
  SpirvShaderTranslator translator(features);
  ASSERT_EQ(translator.GetSharedMemoryStorageBufferCount(), 1u);
  Shader::Translation* translation =
      shader->GetOrCreateTranslation(translator.GetDefaultVertexShaderModification(
          shader->register_static_address_bound(),
          uint32_t(HostVertexShaderType::MemExportCompute)));
  ASSERT_TRUE(translator.TranslateAnalyzedShader(*translation));
  const std::vector<uint32_t> words = test::BytesToWords(translation->translated_binary());
  std::string messages;
  EXPECT_TRUE(test::ValidateSpirv(words, target_environment(), true, &messages))
      << messages << test::DisassembleSpirv(words);
}

// Invocations past the vertex count export nothing: the second of two invocations would write
// element 1.
TEST_F(SpirvComputeTest, InvocationsPastTheVertexCountExportNothing) {
  const std::vector<uint32_t> microcode = ExportOfConstant2();
  ASSERT_FALSE(microcode.empty());
  ComputeInputs inputs;
  inputs.float_constants[0] = {0, kOne, 0, 0};
  inputs.float_constants[1] = ExportStream(0x100, 0, 36, 8);
  inputs.float_constants[2] = {Bits(7.0f), 0, 0, 0};
  inputs.invocations = 2;
  for (uint32_t vertex_count : {2u, 1u}) {
    SCOPED_TRACE(vertex_count);
    inputs.system_constants.compute_memexport_vertex_count = vertex_count;
    Run(microcode, inputs);
    EXPECT_EQ(GuestWord(0x400), Bits(7.0f));
    EXPECT_EQ(GuestWord(0x404), vertex_count == 2 ? Bits(7.0f) : 0u);
  }
}

// Scalar operations, each into one exported component: the clamped and flushed reciprocals and
// logarithms of signed zeros, the predicate forms' values, sne with NaN, and the previous scalar
// through muls_prev2 and retain_prev.
TEST_F(SpirvComputeTest, ScalarArithmeticReachesGuestMemory) {
  uasm::Assembler a;
  a.Alloc(uasm::Assembler::AllocKind::kMemory, 1);
  uasm::AluInstr address = Vector(11, uasm::kExportAddress, uasm::Reg(0, "xxxx"), uasm::Const(0));
  address.src[2] = uasm::Const(1);
  // Exec blocks of at most six instructions.
  uasm::ExecBlock* exec = &a.Exec();
  uint32_t in_exec = 1;
  exec->Alu(address);
  auto scalar = [&](uint32_t op, uint32_t constant, uint32_t element, uint32_t component) {
    if (in_exec++ == 6) {
      exec = &a.Exec();
      in_exec = 1;
    }
    uasm::AluInstr instr;
    instr.is_export = true;
    instr.vector_dest = uasm::kExportData0 + element;
    instr.scalar_op = op;
    instr.scalar_mask = 1u << component;
    instr.src[2] = uasm::Const(constant);
    exec->Alu(instr);
  };
  constexpr uint32_t kPlusZero = 2, kMinusZero = 3, kFive = 4, kThree = 5, kNaNs = 6, kHalves = 7,
                     kTwos = 8;
  scalar(17, kPlusZero, 0, 0);   // rcpc
  scalar(17, kMinusZero, 0, 1);  // rcpc
  scalar(18, kPlusZero, 0, 2);   // rcpf
  scalar(18, kMinusZero, 0, 3);  // rcpf
  scalar(19, kPlusZero, 1, 0);   // rcp
  scalar(15, kPlusZero, 1, 1);   // logc
  scalar(16, kPlusZero, 1, 2);   // log
  scalar(10, kNaNs, 1, 3);       // snes
  scalar(31, kFive, 2, 0);       // setp_inv
  scalar(32, kThree, 2, 1);      // setp_pop
  scalar(34, kMinusZero, 2, 2);  // setp_rstr
  scalar(33, kFive, 2, 3);       // setp_clr
  scalar(0, kHalves, 3, 0);      // adds: 1.5 + 1.5 = 3 as the previous scalar
  scalar(4, kTwos, 3, 1);        // muls_prev2: 2 * 3
  scalar(50, kTwos, 3, 2);       // retain_prev
  scalar(4, kPlusZero, 3, 3);    // muls_prev2 with a non-positive factor
  a.Alloc(uasm::Assembler::AllocKind::kPosition);
  a.Exec(true).Alu(Vector(2, uasm::kExportPosition, uasm::Reg(0), uasm::Reg(0)));
  std::string error;
  const std::vector<uint32_t> microcode = a.Words(&error);
  ASSERT_FALSE(microcode.empty()) << error;

  auto splat = [](uint32_t bits) { return std::array<uint32_t, 4>{bits, bits, bits, bits}; };
  ComputeInputs inputs;
  inputs.float_constants[0] = {0, 0, 0, 0};
  inputs.float_constants[1] = ExportStream(0x100, 0, 38, 8);
  inputs.float_constants[kPlusZero] = splat(0);
  inputs.float_constants[kMinusZero] = splat(0x80000000u);
  inputs.float_constants[kFive] = splat(Bits(5.0f));
  inputs.float_constants[kThree] = splat(Bits(3.0f));
  inputs.float_constants[kNaNs] = splat(kNaN);
  inputs.float_constants[kHalves] = splat(Bits(1.5f));
  inputs.float_constants[kTwos] = splat(Bits(2.0f));
  inputs.system_constants.compute_memexport_vertex_count = 1;
  Run(microcode, inputs);
  const uint32_t max = Bits(std::numeric_limits<float>::max());
  const uint32_t lowest = Bits(std::numeric_limits<float>::lowest());
  EXPECT_EQ(Element(0x400), (std::array<uint32_t, 4>{max, lowest, 0, 0x80000000u}));
  EXPECT_EQ(Element(0x410), (std::array<uint32_t, 4>{kInf, lowest, 0xFF800000u, kOne}));
  EXPECT_EQ(Element(0x420), (std::array<uint32_t, 4>{Bits(5.0f), Bits(2.0f), 0, max}));
  EXPECT_EQ(Element(0x430), (std::array<uint32_t, 4>{Bits(3.0f), Bits(6.0f), Bits(6.0f), lowest}));
}

// The address register that a vector maxa loads is seen from the next instruction on: the same
// instruction's scalar operand c[10 + a0] still reads c10 (a0 0), the next one c13.
TEST_F(SpirvComputeTest, MaxaLoadsTheAddressRegisterForTheNextInstruction) {
  uasm::Assembler a;
  a.Alloc(uasm::Assembler::AllocKind::kMemory, 1);
  uasm::AluInstr address = Vector(11, uasm::kExportAddress, uasm::Reg(0, "xxxx"), uasm::Const(0));
  address.src[2] = uasm::Const(1);
  // maxa r1, c2, r0 with adds r2.x, c[10 + a0].xx: the scalar operand is the second constant.
  uasm::AluInstr maxa = Vector(29, 1, uasm::Const(2), uasm::Reg(0), false);
  maxa.scalar_op = 0;
  maxa.scalar_dest = 2;
  maxa.scalar_mask = 0b0001;
  maxa.src[2] = uasm::Const(10, "xxxx");
  maxa.index_by_a0 = maxa.const_1_indexed = true;
  // adds r2.y, c[10 + a0].xx: the first constant.
  uasm::AluInstr after;
  after.scalar_op = 0;
  after.scalar_dest = 2;
  after.scalar_mask = 0b0010;
  after.src[2] = uasm::Const(10, "xxxx");
  after.index_by_a0 = after.const_0_indexed = true;
  a.Exec().Alu(address).Alu(maxa).Alu(after).Alu(
      Vector(2, uasm::kExportData0, uasm::Reg(2), uasm::Reg(2)));
  a.Alloc(uasm::Assembler::AllocKind::kPosition);
  a.Exec(true).Alu(Vector(2, uasm::kExportPosition, uasm::Reg(0), uasm::Reg(0)));
  std::string error;
  const std::vector<uint32_t> microcode = a.Words(&error);
  ASSERT_FALSE(microcode.empty()) << error;

  ComputeInputs inputs;
  inputs.float_constants[0] = {0, 0, 0, 0};
  inputs.float_constants[1] = ExportStream(0x100, 0, 38, 8);
  inputs.float_constants[2] = {0, 0, 0, Bits(3.0f)};
  for (uint32_t i = 10; i <= 13; ++i) {
    const uint32_t v = Bits(float(i));
    inputs.float_constants[i] = {v, v, v, v};
  }
  inputs.system_constants.compute_memexport_vertex_count = 1;
  Run(microcode, inputs);
  EXPECT_EQ(Element(0x400), (std::array<uint32_t, 4>{Bits(20.0f), Bits(26.0f), 0, 0}));
}

// A loop of count 3 from aL 2 with step -1 around a loop of count 0: the outer body runs for aL
// 2, 1 and 0 (marking r6, r5 and r4 through aL), the inner one never, and the dispatch ends.
TEST_F(SpirvComputeTest, LoopsRunTheirCountAroundAZeroCountLoop) {
  uasm::Assembler a;
  uasm::Label outer_body = a.NewLabel(), outer_skip = a.NewLabel();
  uasm::Label inner_body = a.NewLabel(), inner_skip = a.NewLabel();
  a.Alloc(uasm::Assembler::AllocKind::kMemory, 1);
  a.LoopStart(0, outer_skip);
  a.Bind(outer_body);
  uasm::AluInstr mark = Vector(2, 4, uasm::Const(3), uasm::Const(3), false);
  mark.vector_dest_relative = true;
  a.Exec().Alu(mark).Alu(Vector(0, 1, uasm::Reg(1), uasm::Const(2), false));
  a.LoopStart(1, inner_skip);
  a.Bind(inner_body);
  a.Exec().Alu(Vector(0, 1, uasm::Reg(1), uasm::Const(4), false));
  a.LoopEnd(1, inner_body);
  a.Bind(inner_skip);
  a.LoopEnd(0, outer_body);
  a.Bind(outer_skip);
  uasm::AluInstr address = Vector(11, uasm::kExportAddress, uasm::Reg(0, "xxxx"), uasm::Const(0));
  address.src[2] = uasm::Const(1);
  a.Exec()
      .Alu(address)
      .Alu(Vector(2, uasm::kExportData0, uasm::Reg(4), uasm::Reg(4)))
      .Alu(Vector(2, uasm::kExportData0 + 1, uasm::Reg(5), uasm::Reg(5)))
      .Alu(Vector(2, uasm::kExportData0 + 2, uasm::Reg(6), uasm::Reg(6)))
      .Alu(Vector(2, uasm::kExportData0 + 3, uasm::Reg(7), uasm::Reg(7)))
      .Alu(Vector(2, uasm::kExportData0 + 4, uasm::Reg(1), uasm::Reg(1)));
  a.Alloc(uasm::Assembler::AllocKind::kPosition);
  a.Exec(true).Alu(Vector(2, uasm::kExportPosition, uasm::Reg(0), uasm::Reg(0)));
  std::string error;
  const std::vector<uint32_t> microcode = a.Words(&error);
  ASSERT_FALSE(microcode.empty()) << error;

  ComputeInputs inputs;
  inputs.float_constants[0] = {0, 0, 0, 0};
  inputs.float_constants[1] = ExportStream(0x100, 0, 36, 8);  // k_32_FLOAT: x of each register
  inputs.float_constants[2] = {kOne, kOne, kOne, kOne};
  inputs.float_constants[3] = {kOne, kOne, kOne, kOne};
  inputs.float_constants[4] = {Bits(100.0f), 0, 0, 0};
  inputs.loop_constants[0] = 3 | (2 << 8) | (0xFFu << 16);  // count 3, aL 2, step -1
  inputs.loop_constants[1] = 0 | (0 << 8) | (1 << 16);      // count 0
  inputs.system_constants.compute_memexport_vertex_count = 1;
  Run(microcode, inputs);
  EXPECT_EQ(GuestWord(0x400), kOne);        // r4: aL 0
  EXPECT_EQ(GuestWord(0x404), kOne);        // r5: aL 1
  EXPECT_EQ(GuestWord(0x408), kOne);        // r6: aL 2
  EXPECT_EQ(GuestWord(0x40C), 0u);          // r7: no aL 3
  EXPECT_EQ(GuestWord(0x410), Bits(3.0f));  // three outer passes, no inner one
}

// Relative register indices are guest-computed: r[aL] with aL 70 wraps to r6, and with aL 10 in
// a translation of 8 registers reads zero instead of outside the registers.
TEST_F(SpirvComputeTest, RelativeRegisterIndicesWrapAndReadZeroPastTheCount) {
  uasm::Assembler a;
  uasm::Label body = a.NewLabel(), skip = a.NewLabel();
  a.Alloc(uasm::Assembler::AllocKind::kMemory, 1);
  a.Exec().Alu(Vector(2, 6, uasm::Const(3), uasm::Const(3), false));
  a.LoopStart(0, skip);
  a.Bind(body);
  uasm::AluInstr address = Vector(11, uasm::kExportAddress, uasm::Reg(0, "xxxx"), uasm::Const(0));
  address.src[2] = uasm::Const(1);
  uasm::AluInstr relative = Vector(2, uasm::kExportData0, uasm::Reg(0), uasm::Reg(0));
  relative.src[0].relative = relative.src[1].relative = true;
  a.Exec().Alu(address).Alu(relative);
  a.LoopEnd(0, body);
  a.Bind(skip);
  a.Alloc(uasm::Assembler::AllocKind::kPosition);
  a.Exec(true).Alu(Vector(2, uasm::kExportPosition, uasm::Reg(0), uasm::Reg(0)));
  std::string error;
  const std::vector<uint32_t> microcode = a.Words(&error);
  ASSERT_FALSE(microcode.empty()) << error;

  ComputeInputs inputs;
  inputs.float_constants[0] = {0, 0, 0, 0};
  inputs.float_constants[1] = ExportStream(0x100, 0, 36, 8);
  inputs.float_constants[3] = {Bits(9.0f), 0, 0, 0};
  inputs.system_constants.compute_memexport_vertex_count = 1;
  inputs.loop_constants[0] = 1 | (70 << 8);
  Run(microcode, inputs, true, 8);
  EXPECT_EQ(GuestWord(0x400), Bits(9.0f));
  inputs.loop_constants[0] = 1 | (10 << 8);
  ASSERT_TRUE(PrepareGuestMemory());
  SetGuestWord(0x400, 0xDEADBEEF);
  Run(microcode, inputs, false, 8);
  EXPECT_EQ(GuestWord(0x400), 0u);
}

}  // namespace
}  // namespace qov::graphics
