// The CPU shader interpreter: its control flow, constant windows, arithmetic rules, exports and
// fetches, and its bounds on hostile microcode and guest memory.

#include "graphics/pipeline/shader/shader_interpreter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "common/temp_folder.h"
#include "graphics/pipeline/shader/interpreter_fixture.h"
#include "graphics/trace_format.h"
#include "graphics/trace_writer.h"

namespace qov::graphics::test {
namespace {

using namespace qov::tools::ucode_asm;

// Base fixture for the interpreter tests. A test writes constants and temp registers, assembles a
// program, calls Run and then reads sink_. It relies on temp registers keeping their values across
// SetShader, because inputs are written through r() before Run loads the program.
class ShaderInterpreterTest : public GuestGpuFixture {
 protected:
  // The base SetUp must come first because it creates the memory and registers that the
  // interpreter is built over. trace_writer_ is still null here, so these tests run without a
  // trace.
  void SetUp() override {
    GuestGpuFixture::SetUp();
    interpreter_ = std::make_unique<ShaderInterpreter>(*regs_, *memory_, trace_writer_.get());
  }

  // Analyses the program (for its CF slot count) and runs it once into `sink_`.
  bool Run(const std::vector<uint32_t>& words) {
    // The interpreter gets the microcode as a pointer and a size, so the analysed shader is kept
    // in a member and stays alive until Execute is done.
    shader_ = AnalyzedShader(Shader::Type::kVertex, words);
    interpreter_->SetShader(shader_->type(), shader_->ucode_data().data(),
                            shader_->ucode_data().size(), shader_->cf_slot_count());
    interpreter_->SetExportSink(&sink_);
    // Assigning a fresh sink empties the recorded allocs and exports but keeps the object's
    // address, so the pointer just handed over stays valid. Tests that call Run in a loop can then
    // expect one export per run.
    sink_ = RecordingExportSink();
    // True means the program came to its own end, false that it used up the step budget, as the
    // endless programs below do.
    return interpreter_->Execute();
  }
  // The x values of the exports, in order.
  std::vector<float> ExportedX() const {
    std::vector<float> x;
    for (const RecordedExport& e : sink_.exports)
      x.push_back(e.values[0]);
    return x;
  }
  // Returns a reference to the four floats of temp register i inside the interpreter, so writes
  // take effect directly. Values also carry over from one Run to the next, which is why looping
  // tests set their inputs again on each pass.
  float (&r(uint32_t i))[4] { return interpreter_->temp_registers()[i]; }

  // Declared before interpreter_, which holds its raw pointer, so it is destroyed after the
  // interpreter.
  std::unique_ptr<TraceWriter> trace_writer_;
  std::unique_ptr<ShaderInterpreter> interpreter_;
  std::unique_ptr<Shader> shader_;
  RecordingExportSink sink_;
};

// One program with the constants that steer it. Constant n holds n in x, so the expected list
// reads as the path taken: {2, 1, 0, 9} means c2, c1, c0 and c9 were exported in that order.
struct ControlFlowCase {
  const char* name;
  // A function rather than finished words, so the program is assembled inside the running test and
  // an assembler error is reported against that test.
  std::vector<uint32_t> (*program)();
  std::vector<uint32_t> bool_constants;  // words 0-7
  // The count is in the low byte, the initial aL in the next and a signed step in the third.
  uint32_t loop_constant_0;
  std::vector<float> exported_x;
};

// The second exec must not be reached. If the end flag of the first were ignored, the list would
// be {1, 2} instead of {1}.
std::vector<uint32_t> EndExecWithOneExport() {
  Assembler a;
  a.Exec(true).Alu(ExportOf(62, Const(1)));
  a.Exec(true).Alu(ExportOf(62, Const(2)));
  return Words(a);
}

// With boolean 5 false, both the block's export and its end are skipped and c2 is exported. With
// it true, c1 is exported and the program ends there. Two cases use this program, one for each
// outcome.
std::vector<uint32_t> FalseConditionalEndGoesOn() {
  Assembler a;
  a.CondExec(5, true, true).Alu(ExportOf(62, Const(1)));
  a.Exec(true).Alu(ExportOf(62, Const(2)));
  return Words(a);
}

// A loop over loop constant 0 whose body exports c[aL], then an export of c9.
std::vector<uint32_t> LoopExportingAl() {
  // With a loop constant of 3 | (2 << 8) | (0xFF << 16), aL takes 2, 1 and 0 over three passes, so
  // the body exports c2, c1 and c0 before c9. With a count of 0, LoopStart goes straight to `skip`
  // and c9 is the sole export.
  Assembler a;
  Label body = a.NewLabel(), skip = a.NewLabel();
  a.LoopStart(0, skip);
  a.Bind(body);
  AluInstr e = ExportOf(0, Const(0));
  // The export is max(src, src), so both operands carry the index flag and stay the same constant.
  // index_by_a0 is left unset, which selects aL.
  e.const_0_indexed = true;
  e.const_1_indexed = true;
  a.Exec().Alu(e);
  a.LoopEnd(0, body);
  a.Bind(skip);
  a.Exec(true).Alu(ExportOf(0, Const(9)));
  return Words(a);
}

// Five nested loops of one iteration: depth 4 exports c4, the fifth loop's body c5.
std::vector<uint32_t> FiveNestedLoops() {
  Assembler a;
  Label body[5], skip[5];
  for (int i = 0; i < 5; ++i) {
    body[i] = a.NewLabel();
    skip[i] = a.NewLabel();
  }
  for (int i = 0; i < 4; ++i) {
    a.LoopStart(1, skip[i]);
    a.Bind(body[i]);
  }
  a.Exec().Alu(ExportOf(0, Const(4)));
  // Four loops are already open here. The interpreter treats this start like one with a count of 0
  // and goes to skip[4], so c5 is not exported and the four outer LoopEnds still meet their own
  // loops.
  a.LoopStart(1, skip[4]);
  a.Bind(body[4]);
  a.Exec().Alu(ExportOf(0, Const(5)));
  a.LoopEnd(1, body[4]);
  a.Bind(skip[4]);
  // The loops close from the inside out, so each LoopEnd pairs with the most recently opened loop
  // that is still open.
  for (int i = 3; i >= 0; --i) {
    a.LoopEnd(1, body[i]);
    a.Bind(skip[i]);
  }
  a.Exec(true).Alu(ExportOf(0, Const(9)));
  return Words(a);
}

// Calls nested five deep: the fourth callee exports c4 and its call to a fifth (exporting c5) is
// not taken; back in the main program c9.
std::vector<uint32_t> FiveNestedCalls() {
  Assembler a;
  Label f[5];
  for (int i = 0; i < 5; ++i)
    f[i] = a.NewLabel();
  a.Call(f[0]);
  // This exec ends the program and so keeps the main path from running on into the callees placed
  // after it. It is reached once the four taken calls have returned, so a lost return address
  // would show as a missing 9.
  a.Exec(true).Alu(ExportOf(0, Const(9)));
  // The first three callees export nothing and just call the next one, so f[3] runs at depth four.
  for (int i = 0; i < 3; ++i) {
    a.Bind(f[i]);
    a.Call(f[i + 1]);
    a.Return();
  }
  a.Bind(f[3]);
  // A fifth call finds no room for its return address and is passed over. Execution goes on at the
  // next instruction, which exports c4, and c5 never appears.
  a.Call(f[4]);
  a.Exec().Alu(ExportOf(0, Const(4)));
  a.Return();
  a.Bind(f[4]);
  a.Exec().Alu(ExportOf(0, Const(5)));
  a.Return();
  return Words(a);
}

// With no call to return from, the return acts as a step to the next instruction, so the c9 export
// still happens.
std::vector<uint32_t> ReturnWithoutCall() {
  Assembler a;
  a.Return();
  a.Exec(true).Alu(ExportOf(0, Const(9)));
  return Words(a);
}

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one the fixture already has.
class ShaderInterpreterControlFlowTest : public ShaderInterpreterTest,
                                         public ::testing::WithParamInterface<ControlFlowCase> {};

TEST_P(ShaderInterpreterControlFlowTest, ExportsInOrder) {
  const ControlFlowCase& c = GetParam();
  NumberConstants(16);
  for (size_t i = 0; i < c.bool_constants.size(); ++i) {
    // Word i holds booleans 32 * i to 32 * i + 31, so {1u << 5} sets boolean 5. A case with an
    // empty list leaves the fresh register file as it is.
    regs_->Set(reg::SHADER_CONSTANT_BOOL_000_031 + i, c.bool_constants[i]);
  }
  regs_->Set(reg::SHADER_CONSTANT_LOOP_00, c.loop_constant_0);
  // Loop constant 1 has count 1, start 0 and step 0, giving the nested loops one pass each.
  regs_->Set(reg::SHADER_CONSTANT_LOOP_00 + 1, 1);
  EXPECT_TRUE(Run(c.program()));
  EXPECT_EQ(ExportedX(), c.exported_x);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ShaderInterpreterControlFlowTest,
    ::testing::Values(
        ControlFlowCase{"EndExecReturns", EndExecWithOneExport, {}, 0, {1}},
        ControlFlowCase{"FalseCondEndExecGoesOn", FalseConditionalEndGoesOn, {}, 0, {2}},
        ControlFlowCase{"TrueCondEndExecEnds", FalseConditionalEndGoesOn, {1u << 5}, 0, {1}},
        ControlFlowCase{"LoopCountZeroSkips", LoopExportingAl, {}, 0, {9}},
        // Count 3, initial aL 2, step -1.
        ControlFlowCase{
            "LoopCountThree", LoopExportingAl, {}, 3 | (2 << 8) | (0xFF << 16), {2, 1, 0, 9}},
        ControlFlowCase{"FifthNestedLoopSkipped", FiveNestedLoops, {}, 0, {4, 9}},
        ControlFlowCase{"FifthNestedCallNotTaken", FiveNestedCalls, {}, 0, {4, 9}},
        ControlFlowCase{"ReturnWithoutCallGoesOn", ReturnWithoutCall, {}, 0, {9}}),
    [](const ::testing::TestParamInfo<ControlFlowCase>& info) { return info.param.name; });

// A read has to pass two limits: the index may not exceed the size field, and base plus index must
// stay below 512. With base 500 and size 20, index 12 is within the size but lands on 512, so it
// reads zeros.
TEST_F(ShaderInterpreterTest, ConstantWindowBounds) {
  NumberConstants(512);
  struct Case {
    // The base is in the low bits and the size field starts at bit 12.
    uint32_t window;
    uint32_t index;
    float x;  // 0 when the read is outside the window
  } cases[] = {
      {3 << 12, 3, 3.0f},              // index equal to the size field is read
      {3 << 12, 4, 0.0f},              // above it: zeros
      {500 | (20 << 12), 11, 511.0f},  // base + index 511
      {500 | (20 << 12), 12, 0.0f},    // base + index 512
      {100 | (255 << 12), 255, 355.0f},
  };
  for (const Case& c : cases) {
    regs_->Set(reg::SQ_VS_CONST, c.window);
    Assembler a;
    a.Exec(true).Alu(ExportOf(0, Const(c.index)));
    ASSERT_TRUE(Run(Words(a)));
    ASSERT_EQ(sink_.exports.size(), 1u);
    EXPECT_EQ(sink_.exports[0].values[0], c.x) << std::hex << c.window << " " << c.index;
  }
  // A pixel shader reads through SQ_PS_CONST.
  regs_->Set(reg::SQ_VS_CONST, 0);
  // The vertex window was just set to 0, so a read through the wrong register would give 0.
  // Through this one, base 2 plus index 5 gives c7.
  regs_->Set(reg::SQ_PS_CONST, 2 | (8 << 12));
  Assembler a;
  a.Exec(true).Alu(ExportOf(0, Const(5)));
  shader_ = AnalyzedShader(Shader::Type::kPixel, Words(a));
  // Run analyses its words as a vertex shader, so the pixel shader is loaded by hand with the same
  // steps.
  interpreter_->SetShader(Shader::Type::kPixel, shader_->ucode_data().data(),
                          shader_->ucode_data().size(), shader_->cf_slot_count());
  sink_ = RecordingExportSink();
  interpreter_->SetExportSink(&sink_);
  ASSERT_TRUE(interpreter_->Execute());
  ASSERT_EQ(sink_.exports.size(), 1u);
  EXPECT_EQ(sink_.exports[0].values[0], 7.0f);
}

// A product with a zero factor is +0 whatever the other factor is, infinity and NaN included,
// where IEEE arithmetic would give NaN or -0. The results are compared as bits because == treats
// -0 and +0 as equal.
TEST_F(ShaderInterpreterTest, ProductsOfZeroAreZero) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // r2 = (0, inf, -0, nan), r3 = (inf, 0, inf, -0).
  const float r2[4] = {0.0f, inf, -0.0f, nan};
  const float r3[4] = {inf, 0.0f, inf, -0.0f};
  std::memcpy(r(2), r2, sizeof(r2));
  std::memcpy(r(3), r3, sizeof(r3));
  Assembler a;
  AluInstr mul;
  mul.vector_op = 1;
  mul.is_export = true;
  mul.vector_dest = 0;
  mul.vector_mask = 0xF;
  mul.src[0] = Reg(2);
  mul.src[1] = Reg(3);
  // Squaring gives (0, inf, 0, nan). The zero rule still holds when both operands are one
  // register, while infinity and NaN pass through where no factor is zero.
  AluInstr square = mul;  // r2 * r2: the same register on both sides
  square.vector_dest = 1;
  square.src[1] = Reg(2);
  AluInstr dp4 = mul;  // every product +0, summed from +0
  dp4.vector_op = 15;
  dp4.vector_dest = 2;
  a.Exec(true).Alu(mul).Alu(square).Alu(dp4);
  ASSERT_TRUE(Run(Words(a)));
  ASSERT_EQ(sink_.exports.size(), 3u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>(sink_.exports[0].values[i]), 0u) << i;
  }
  EXPECT_EQ(std::bit_cast<uint32_t>(sink_.exports[1].values[0]), 0u);
  EXPECT_EQ(std::bit_cast<uint32_t>(sink_.exports[1].values[2]), 0u);  // -0 * -0
  EXPECT_EQ(sink_.exports[1].values[1], inf);
  EXPECT_TRUE(std::isnan(sink_.exports[1].values[3]));
  EXPECT_EQ(std::bit_cast<uint32_t>(sink_.exports[2].values[0]), 0u);
}

TEST_F(ShaderInterpreterTest, OperandModifiers) {
  // Denormals flush to zeros of their sign before negation; constants ignore the absolute bit.
  const float denormal = std::bit_cast<float>(0x80000001u);
  const float r1[4] = {denormal, -2.0f, 3.0f, 4.0f};
  std::memcpy(r(1), r1, sizeof(r1));
  SetConstant(3, -5.0f, -6.0f, 7.0f, 8.0f);
  Assembler a;
  AluInstr add;
  add.vector_op = 0;
  add.is_export = true;
  add.vector_mask = 0xF;
  add.src[0] = Reg(1, "xyzw");
  // The absolute value is taken before the negation, so -2 becomes 2 and then -2 again, and 3
  // becomes -3.
  add.src[0].absolute = true;
  add.src[0].negate = true;
  add.src[1] = Const(3, "wzyx");
  // This bit has no effect on c3. If it had, the third component would be -3 + 6 = 3 instead of
  // -9, and the fourth -4 + 5 = 1.
  add.abs_constants = true;
  a.Exec(true).Alu(add);
  ASSERT_TRUE(Run(Words(a)));
  ASSERT_EQ(sink_.exports.size(), 1u);
  const RecordedExport& e = sink_.exports[0];
  // -|r1| + c3.wzyx = (-0 + 8, -2 + 7, -3 - 6, -4 - 5).
  EXPECT_EQ(e.values[0], 8.0f);
  EXPECT_EQ(e.values[1], 5.0f);
  EXPECT_EQ(e.values[2], -9.0f);
  EXPECT_EQ(e.values[3], -9.0f);
}

struct ScalarCase {
  const char* name;
  uint32_t opcode;
  float a0, a1;  // the operand's components in swizzle positions 3 and 0 (c1.w, c1.x)
  float previous;
  float expected;  // NaN: any NaN
  // 1 expects the predicated export to run, 0 expects it to be skipped.
  int predicate;   // -1: not set by the opcode
};

class ShaderInterpreterScalarTest : public ShaderInterpreterTest,
                                    public ::testing::WithParamInterface<ScalarCase> {};

// Sets the previous scalar from c0.w + c0.x, runs the opcode on c1 into export 0's x, then
// exports again under the predicate.
TEST_P(ShaderInterpreterScalarTest, ValueAndPredicate) {
  const ScalarCase& c = GetParam();
  // Opcode 0 adds w and x, so with x at 0 the sum is exactly c.previous. That result is the
  // previous scalar for the opcode under test, which follows directly.
  SetConstant(0, 0.0f, 0.0f, 0.0f, c.previous);
  SetConstant(1, c.a1, 0.0f, 0.0f, c.a0);
  r(5)[0] = c.a1;
  Assembler a;
  AluInstr previous;
  previous.scalar_op = 0;
  previous.src[2] = Const(0);
  AluInstr op;
  op.is_export = true;
  op.scalar_op = c.opcode;
  op.scalar_mask = 1;
  op.src[2] = Const(1);
  // These opcodes take one operand from a constant and the other from a temp register, so a1 is
  // also placed in r5.x and the operands are encoded by their own helper.
  if (c.opcode >= 42 && c.opcode <= 47) {
    op.SetScalarConstantRegister(c.opcode, 1, 3, 5, 0);  // c1.w and r5.x
  }
  // Makes the predicate visible in the number of exports: two if the opcode left it true, one if
  // false.
  AluInstr predicated = ExportOf(1, Const(0));
  predicated.predicated = true;
  predicated.predicate_condition = true;
  a.Exec(true).Alu(previous).Alu(op).Alu(predicated);
  ASSERT_TRUE(Run(Words(a)));
  ASSERT_GE(sink_.exports.size(), 1u);
  const float value = sink_.exports[0].values[0];
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(value)) << value;
  } else {
    // Compared as bits so that the sign of a zero counts: rcpf of -0 must give -0, which == would
    // not tell from +0.
    EXPECT_EQ(std::bit_cast<uint32_t>(value), std::bit_cast<uint32_t>(c.expected))
        << value << " for " << c.expected;
  }
  if (c.predicate >= 0) {
    EXPECT_EQ(sink_.exports.size(), c.predicate ? 2u : 1u);
  }
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The c, f and plain forms differ at zero: for 1/0 rcpc gives FLT_MAX, rcpf a zero with the
// input's sign and rcp infinity. muls_prev2 gives 3 * 2 = 6, but -FLT_MAX when the previous scalar
// is -FLT_MAX or a1 is negative or infinite. setp_pop subtracts 1: 3 becomes 2 with the predicate
// false, while 0.5 falls below zero, gives 0 and sets it.
INSTANTIATE_TEST_SUITE_P(
    Opcodes, ShaderInterpreterScalarTest,
    ::testing::Values(
        ScalarCase{"adds", 0, 2, 3, 0, 5, -1}, ScalarCase{"adds_prev", 1, 2, 0, 7, 9, -1},
        ScalarCase{"muls_zero_inf", 2, 0, kInf, 0, 0, -1},
        ScalarCase{"muls_prev2", 4, 3, 1, 2, 6, -1},
        ScalarCase{"muls_prev2_previous_lowest", 4, 3, 1, -FLT_MAX, -FLT_MAX, -1},
        ScalarCase{"muls_prev2_negative", 4, 3, -1, 2, -FLT_MAX, -1},
        ScalarCase{"muls_prev2_infinite", 4, 3, kInf, 2, -FLT_MAX, -1},
        ScalarCase{"frcs", 11, -1.25f, 0, 0, 0.75f, -1},
        ScalarCase{"truncs", 12, -1.75f, 0, 0, -1, -1}, ScalarCase{"exp", 14, 3, 0, 0, 8, -1},
        ScalarCase{"logc_zero", 15, 0, 0, 0, -FLT_MAX, -1},
        ScalarCase{"log_zero", 16, 0, 0, 0, -kInf, -1},
        ScalarCase{"rcpc_zero", 17, 0, 0, 0, FLT_MAX, -1},
        ScalarCase{"rcpc_negative_zero", 17, -0.0f, 0, 0, -FLT_MAX, -1},
        ScalarCase{"rcpf_negative_zero", 18, -0.0f, 0, 0, -0.0f, -1},
        ScalarCase{"rcp_zero", 19, 0, 0, 0, kInf, -1},
        ScalarCase{"rsqc_zero", 20, 0, 0, 0, FLT_MAX, -1},
        ScalarCase{"rsqf_zero", 21, 0, 0, 0, 0, -1}, ScalarCase{"rsq", 22, 4, 0, 0, 0.5f, -1},
        ScalarCase{"rsq_negative", 22, -4, 0, 0, kNaN, -1}, ScalarCase{"maxas", 23, 2, 9, 0, 9, -1},
        ScalarCase{"subs_prev", 26, 2, 0, 7, -5, -1}, ScalarCase{"setp_eq_true", 27, 0, 0, 0, 0, 1},
        ScalarCase{"setp_eq_false", 27, 2, 0, 0, 1, 0},
        ScalarCase{"setp_ge_negative_zero", 30, -0.0f, 0, 0, 0, 1},
        ScalarCase{"setp_inv_one", 31, 1, 0, 0, 0, 1},
        ScalarCase{"setp_inv_zero", 31, 0, 0, 0, 1, 0},
        ScalarCase{"setp_inv_other", 31, 5, 0, 0, 5, 0},
        ScalarCase{"setp_pop_above", 32, 3, 0, 0, 2, 0},
        ScalarCase{"setp_pop_below", 32, 0.5f, 0, 0, 0, 1},
        ScalarCase{"setp_pop_nan", 32, kNaN, 0, 0, kNaN, 0},
        ScalarCase{"setp_clr", 33, 0, 0, 0, FLT_MAX, 0},
        ScalarCase{"setp_rstr_zero", 34, -0.0f, 0, 0, 0, 1},
        ScalarCase{"setp_rstr_other", 34, 3, 0, 0, 3, 0},
        ScalarCase{"kills_one", 39, 1, 0, 0, 1, -1}, ScalarCase{"kills_gt_no", 36, -1, 0, 0, 0, -1},
        ScalarCase{"sqrt", 40, 9, 0, 0, 3, -1},
        ScalarCase{"opcode_41_keeps_previous", 41, 9, 0, 4, 4, -1},
        ScalarCase{"mulsc", 42, 3, 5, 0, 15, -1}, ScalarCase{"addsc", 45, 3, 5, 0, 8, -1},
        ScalarCase{"subsc", 46, 3, 5, 0, -2, -1}, ScalarCase{"cos", 49, 0, 0, 0, 1, -1},
        ScalarCase{"retain_prev", 50, 9, 0, 4, 4, -1},
        ScalarCase{"unnamed_keeps_previous", 63, 9, 0, 4, 4, -1}),
    [](const ::testing::TestParamInfo<ScalarCase>& info) { return info.param.name; });

struct VectorCase {
  const char* name;
  uint32_t opcode;
  // Loaded into r1, r2 and r3 as the three operands. A case whose opcode takes fewer leaves the
  // rest empty, which makes them zeros.
  float a[4], b[4], c[4];
  float expected[4];
  int predicate;  // -1: not set by the opcode
  bool saturate = false;
};

class ShaderInterpreterVectorTest : public ShaderInterpreterTest,
                                    public ::testing::WithParamInterface<VectorCase> {};

// Runs the opcode on r1, r2, r3 into export 0, then exports again under the predicate.
TEST_P(ShaderInterpreterVectorTest, ValueAndPredicate) {
  const VectorCase& c = GetParam();
  std::memcpy(r(1), c.a, sizeof(c.a));
  std::memcpy(r(2), c.b, sizeof(c.b));
  std::memcpy(r(3), c.c, sizeof(c.c));
  Assembler a;
  // ExportOf supplies the export flag, the full mask and the first operand. The opcode and the
  // second operand it chose are then replaced.
  AluInstr op = ExportOf(0, Reg(1));
  op.vector_op = c.opcode;
  op.src[1] = Reg(2);
  op.src[2] = Reg(3);
  op.vector_saturate = c.saturate;
  AluInstr predicated = ExportOf(1, Const(0));
  predicated.predicated = true;
  predicated.predicate_condition = true;
  a.Exec(true).Alu(op).Alu(predicated);
  ASSERT_TRUE(Run(Words(a)));
  ASSERT_GE(sink_.exports.size(), 1u);
  for (uint32_t i = 0; i < 4; ++i) {
    const float value = sink_.exports[0].values[i];
    if (std::isnan(c.expected[i])) {
      EXPECT_TRUE(std::isnan(value)) << i;
    } else {
      EXPECT_EQ(std::bit_cast<uint32_t>(value), std::bit_cast<uint32_t>(c.expected[i]))
          << "component " << i << ": " << value;
    }
  }
  if (c.predicate >= 0) {
    EXPECT_EQ(sink_.exports.size(), c.predicate ? 2u : 1u);
  }
}

// max keeps the first operand on a tie and the second when the comparison fails, so max(-0, 0) is
// -0 and max(NaN, 1) is 1. dp2add is 1 * 4 + 2 * 5 + 7 = 21. setp_gt_push returns 0 if a.x is 0
// and b.x is positive, otherwise a.x + 1, here 2 + 1 = 3, and takes the predicate from the same
// test on w. In the cube results the third component is twice the major axis, as in 2 * -3 = -6.
INSTANTIATE_TEST_SUITE_P(
    Opcodes, ShaderInterpreterVectorTest,
    ::testing::Values(
        VectorCase{"max_min_signed_zero",
                   2,
                   {-0.0f, 0, 1, kNaN},
                   {0, -0.0f, 2, 1},
                   {},
                   {-0.0f, 0, 2, 1},
                   -1},
        VectorCase{"sge_nan", 6, {kNaN, 1, 1, 0}, {0, 1, 2, 0}, {}, {0, 1, 0, 1}, -1},
        VectorCase{"frc_negative", 8, {-1.25f, 2.5f, 0, 0}, {}, {}, {0.75f, 0.5f, 0, 0}, -1},
        VectorCase{
            "mad_zero_rule", 11, {0, 2, 0, 0}, {kInf, 3, 0, 0}, {1, 1, -0.0f, 0}, {1, 7, 0, 0}, -1},
        VectorCase{"cndge_negative_zero",
                   13,
                   {-0.0f, -1, 0, 1},
                   {1, 1, 1, 1},
                   {2, 2, 2, 2},
                   {1, 2, 1, 1},
                   -1},
        VectorCase{"dp3", 16, {1, 2, 3, 100}, {4, 5, 6, 100}, {}, {32, 32, 32, 32}, -1},
        VectorCase{"dp2add", 17, {1, 2, 3, 3}, {4, 5, 6, 6}, {7, 0, 0, 0}, {21, 21, 21, 21}, -1},
        // Direction z, x, y from x, z, w: |z| = |x| = |y| picks z; then y over x.
        VectorCase{"cube_tie_z", 18, {-2, 0, 2, 2}, {}, {}, {-2, -2, -4, 5}, -1},
        VectorCase{"cube_y", 18, {0, 0, 1, -3}, {}, {}, {-0.0f, 1, -6, 3}, -1},
        VectorCase{"cube_x", 18, {1, 0, -3, 2}, {}, {}, {-2, 1, -6, 1}, -1},
        VectorCase{"max4_nan_drops_out", 19, {kNaN, 3, 7, -1}, {}, {}, {7, 7, 7, 7}, -1},
        VectorCase{"setp_gt_push_true", 22, {0, 0, 0, 0}, {1, 0, 0, 1}, {}, {0, 0, 0, 0}, 1},
        VectorCase{"setp_gt_push_false", 22, {2, 0, 0, 1}, {1, 0, 0, 1}, {}, {3, 3, 3, 3}, 0},
        VectorCase{"kill_eq_kills_nothing", 24, {1, 2, 3, 4}, {0, 2, 0, 0}, {}, {1, 1, 1, 1}, -1},
        VectorCase{"kill_gt_none", 25, {1, 2, 3, 4}, {5, 5, 5, 5}, {}, {0, 0, 0, 0}, -1},
        VectorCase{"dst", 28, {9, 0, 3, 9}, {9, kInf, 9, 4}, {}, {1, 0, 3, 4}, -1},
        VectorCase{"opcode_31_zeros", 31, {1, 2, 3, 4}, {1, 2, 3, 4}, {}, {0, 0, 0, 0}, -1},
        VectorCase{"add_saturated",
                   0,
                   {0.5f, -1, 2, kNaN},
                   {0.25f, 0, 0, 0},
                   {},
                   {0.75f, 0, 1, 0},
                   -1,
                   true}),
    [](const ::testing::TestParamInfo<VectorCase>& info) { return info.param.name; });

// Vector mask 0101 covers x and z, scalar mask 0011 covers x and y. The component in both, x,
// becomes 1, y takes the scalar sum 7 + 0, z takes r1.z, and w, which is in neither, becomes 0.
// All four arrive in one export with a full mask.
TEST_F(ShaderInterpreterTest, MixedMaskExport) {
  const float r1[4] = {10.0f, 20.0f, 30.0f, 40.0f};
  std::memcpy(r(1), r1, sizeof(r1));
  SetConstant(0, 0.0f, 0.0f, 0.0f, 7.0f);
  Assembler a;
  AluInstr e = ExportOf(62, Reg(1), 0b0101);
  e.scalar_op = 0;  // adds: c0.w + c0.x
  e.scalar_mask = 0b0011;
  e.export_constant_0 = true;
  e.src[2] = Const(0);
  a.Exec(true).Alu(e);
  ASSERT_TRUE(Run(Words(a)));
  ASSERT_EQ(sink_.exports.size(), 1u);
  const RecordedExport& x = sink_.exports[0];
  EXPECT_EQ(x.number, 62u);
  EXPECT_EQ(x.mask, 0xFu);
  EXPECT_EQ(x.values[0], 1.0f);
  EXPECT_EQ(x.values[1], 7.0f);
  EXPECT_EQ(x.values[2], 30.0f);
  EXPECT_EQ(x.values[3], 0.0f);
}

TEST_F(ShaderInterpreterTest, AddressRegisterFromHostileValues) {
  // maxa takes a0 from w: NaN gives 0, huge values clamp to 255 and -256, and halves round.
  NumberConstants(512);
  struct Case {
    float w;
    float exported;  // c[5 + a0].x, 0 when below the window
  } cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), 5.0f},
      {1e30f, 260.0f},
      {-1e30f, 0.0f},
      {2.5f, 8.0f},
      {-3.5f, 2.0f},
  };
  for (const Case& c : cases) {
    const float r1[4] = {0, 0, 0, c.w};
    std::memcpy(r(1), r1, sizeof(r1));
    Assembler a;
    AluInstr maxa;
    maxa.vector_op = 29;
    maxa.src[0] = Reg(1);
    maxa.src[1] = Reg(1);
    AluInstr e = ExportOf(0, Const(5));  // max(c[5 + a0], c[5 + a0])
    e.const_0_indexed = true;
    e.const_1_indexed = true;
    // Selects a0 as the index instead of the loop's aL.
    e.index_by_a0 = true;
    a.Exec(true).Alu(maxa).Alu(e);
    ASSERT_TRUE(Run(Words(a)));
    ASSERT_EQ(sink_.exports.size(), 1u);
    EXPECT_EQ(sink_.exports[0].values[0], c.exported) << c.w;
  }
}

TEST_F(ShaderInterpreterTest, AllocsReachTheSink) {
  Assembler a;
  a.Alloc(Assembler::AllocKind::kPosition);
  a.Alloc(Assembler::AllocKind::kInterpolators, 3);
  a.Exec(true).Alu(ExportOf(62, Const(0)));
  ASSERT_TRUE(Run(Words(a)));
  // The pairs are the kind as a number and the size, in program order. The position alloc names no
  // size and arrives with 0.
  EXPECT_EQ(sink_.allocs, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {2, 3}}));
}

// A full vertex fetch of r0.x through fetch constant 0 into r1.
VertexFetchInstr FetchOf(uint32_t format, const char* dest = "xyzw") {
  VertexFetchInstr f;
  f.dest = 1;
  f.dest_swizzle = FetchDestSwizzle(dest);
  f.format = format;
  // A stride of one dword makes the index in r0.x count dwords from the start of the buffer.
  f.stride = 1;
  return f;
}

// StoreBigEndian and endian mode 2 cancel out, so the decoder sees the word as listed, with x in
// its lowest bits: 0x80FF0040 gives 64, 0, 255 and 128. In signed mode 0 the divisor is 127 and
// -128 is held at -1. Mode 1 computes (2 * v + 1) / 255, so 0 becomes 1/255 and -1 becomes -1/255.
// Components that the format lacks read as 0.
TEST_F(ShaderInterpreterTest, VertexFetchFormats) {
  constexpr uint32_t kBuffer = 0x10000;
  struct Case {
    const char* name;
    uint32_t format;
    bool is_signed, is_integer;
    uint32_t signed_mode;
    std::vector<uint32_t> data;  // as stored, big-endian
    uint32_t endian;
    float expected[4];
  } cases[] = {
      {"8_8_8_8", 6, false, false, 0, {0x80FF0040}, 2, {64 / 255.0f, 0, 1, 128 / 255.0f}},
      {"8_8_8_8 signed", 6, true, false, 0, {0x80FF0040}, 2, {64 / 127.0f, 0, -1 / 127.0f, -1}},
      {"8_8_8_8 signed mode 1",
       6,
       true,
       false,
       1,
       {0x000000FF},
       2,
       {-1.0f / 255, 1.0f / 255, 1.0f / 255, 1.0f / 255}},
      {"8_8_8_8 integer", 6, false, true, 0, {0x04030201}, 2, {1, 2, 3, 4}},
      {"2_10_10_10",
       7,
       false,
       true,
       0,
       {(3u << 30) | (5u << 20) | (6u << 10) | 7u},
       2,
       {7, 6, 5, 3}},
      {"16_16_16_16", 26, false, true, 0, {0x00020001, 0x00040003}, 2, {1, 2, 3, 4}},
      {"8_8_8_8 unswapped", 6, false, true, 0, {0x01020304}, 0, {1, 2, 3, 4}},
      {"16_16_FLOAT", 31, false, false, 0, {0x3C00C000}, 2, {-2.0f, 1.0f, 0, 0}},
      {"32_32 signed", 34, true, false, 0, {0x80000000, 0x40000000}, 2, {-1.0f, 0.5f, 0, 0}},
      {"32_32_32_FLOAT",
       57,
       false,
       false,
       0,
       {0x3F800000, 0x40000000, 0x40400000},
       2,
       {1, 2, 3, 0}},
  };
  for (const Case& c : cases) {
    StoreBigEndian(kBuffer, c.data);
    SetFetchConstant(0, kBuffer, 16, c.endian);
    r(0)[0] = 0.0f;
    VertexFetchInstr f = FetchOf(c.format);
    f.is_signed = c.is_signed;
    f.is_integer = c.is_integer;
    f.signed_mode = c.signed_mode;
    f.stride = 4;
    Assembler a;
    a.Exec(true).VertexFetch(f).Alu(ExportOf(0, Reg(1)));
    ASSERT_TRUE(Run(Words(a)));
    ASSERT_EQ(sink_.exports.size(), 1u);
    for (uint32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(sink_.exports[0].values[i], c.expected[i]) << c.name << " component " << i;
    }
  }
}

// Mode 1 swaps the bytes within each 16-bit half, mode 2 reverses all four bytes, and mode 3 swaps
// the two halves.
static_assert(ShaderInterpreter::SwapGuestDword(0x11223344, 1) == 0x22114433);
static_assert(ShaderInterpreter::SwapGuestDword(0x11223344, 2) == 0x44332211);
static_assert(ShaderInterpreter::SwapGuestDword(0x11223344, 3) == 0x33441122);

TEST_F(ShaderInterpreterTest, FetchSwizzlesAndTextureFetchZeros) {
  // A texture fetch writes 1, 0 and keeps z and w for the destination swizzle 5, 4, 7, 7.
  const float r1[4] = {9, 9, 9, 9};
  std::memcpy(r(1), r1, sizeof(r1));
  Assembler a;
  TextureFetchInstr t;
  t.dest = 1;
  // Three bits per component, x lowest. The 9s loaded into r1 beforehand tell a kept component
  // from a written 0 or 1.
  t.dest_swizzle = 5 | (4 << 3) | (7 << 6) | (7 << 9);
  a.Exec(true).TextureFetch(t).Alu(ExportOf(0, Reg(1)));
  ASSERT_TRUE(Run(Words(a)));
  ASSERT_EQ(sink_.exports.size(), 1u);
  const float expected[4] = {1, 0, 9, 9};
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(sink_.exports[0].values[i], expected[i]) << i;
}

class ShaderInterpreterTraceTest : public ShaderInterpreterTest {
 protected:
  void SetUp() override {
    // Calls the grandparent's SetUp because the interpreter takes its trace writer at
    // construction, and the writer in turn needs the guest memory to exist first.
    GuestGpuFixture::SetUp();
    trace_writer_ = std::make_unique<TraceWriter>(memory_->physical_membase(), false);
    interpreter_ = std::make_unique<ShaderInterpreter>(*regs_, *memory_, trace_writer_.get());
    ASSERT_TRUE(trace_writer_->Open(folder_.path() / "reads.xtr", 0));
  }
  qov::test::TempFolder folder_;
};

TEST_F(ShaderInterpreterTraceTest, FetchOutsideItsRangeReadsZerosWithoutRecord) {
  constexpr uint32_t kBuffer = 0x20000;
  StoreBigEndian(kBuffer, {0x3F800000, 0x40000000, 0x40400000});
  // Three dwords are stored but the constant covers two. The third holds 3.0, so a missing range
  // check would show as 3 rather than 0.
  SetFetchConstant(0, kBuffer, 2, 2);  // two dwords
  Assembler a;
  VertexFetchInstr in_range = FetchOf(36, "x___");  // 32_FLOAT at index r0.x
  VertexFetchInstr past = in_range;
  past.dest = 2;
  past.src_component = 1;  // r0.y: one dword past the end
  a.Exec(true)
      .VertexFetch(in_range)
      .VertexFetch(past)
      .Alu(ExportOf(0, Reg(1)))
      .Alu(ExportOf(1, Reg(2)));
  r(0)[0] = 1.0f;
  r(0)[1] = 2.0f;
  // A value other than zero, so the expected 0 proves that the failed fetch wrote its destination.
  r(2)[0] = 5.0f;
  ASSERT_TRUE(Run(Words(a)));
  // Closed before the file is read back, so that the records are complete on disk.
  trace_writer_->Close();
  ASSERT_EQ(sink_.exports.size(), 2u);
  EXPECT_EQ(sink_.exports[0].values[0], 2.0f);
  EXPECT_EQ(sink_.exports[1].values[0], 0.0f);
  EXPECT_EQ(MemoryReads(folder_.path() / "reads.xtr"),
            (std::vector<std::pair<uint32_t, uint32_t>>{{kBuffer + 4, 4}}));
}

TEST_F(ShaderInterpreterTraceTest, FetchBeyondPhysicalMemoryReadsZeros) {
  // A buffer whose dword addresses pass 512 MiB, fetched with hostile indices: nothing outside
  // physical memory is read or recorded.
  StoreBigEndian(0x1FFFFFFC, {0x3F800000});
  // The buffer starts at the last dword of physical memory and its size runs far past the end.
  // Index 1 is therefore inside the fetch constant's range but at address 0x20000000, which is
  // outside memory.
  SetFetchConstant(0, 0x1FFFFFFC, 0xFFFFFF, 2);
  struct Case {
    float index;
    float x;
  } cases[] = {
      {0.0f, 1.0f},
      {1.0f, 0.0f},
      {1e20f, 0.0f},
      {-1e20f, 0.0f},
      {std::numeric_limits<float>::quiet_NaN(), 1.0f},
      {std::numeric_limits<float>::infinity(), 0.0f},
  };
  for (const Case& c : cases) {
    r(0)[0] = c.index;
    r(1)[0] = 5.0f;
    Assembler a;
    a.Exec(true).VertexFetch(FetchOf(36, "x___")).Alu(ExportOf(0, Reg(1)));
    ASSERT_TRUE(Run(Words(a)));
    ASSERT_EQ(sink_.exports.size(), 1u);
    EXPECT_EQ(sink_.exports[0].values[0], c.x) << c.index;
  }
  trace_writer_->Close();
  // Only the two reads at index 0 (and NaN, which counts as 0) were made.
  EXPECT_EQ(MemoryReads(folder_.path() / "reads.xtr"),
            (std::vector<std::pair<uint32_t, uint32_t>>{{0x1FFFFFFC, 4}, {0x1FFFFFFC, 4}}));
}

TEST_F(ShaderInterpreterTest, EndlessProgramsEndAtTheBudget) {
  {
    Assembler a;  // a jump back to itself
    // This loop runs no ALU instruction at all, so control-flow steps must use up budget too or
    // Execute would not return.
    a.Jump(0u);
    EXPECT_FALSE(Run(Words(a)));
  }
  {
    Assembler a;  // an exec that jumps back to it after every run
    Label top = a.NewLabel();
    a.Bind(top);
    a.Exec().Alu(ExportOf(0, Const(0)));
    a.Jump(top);
    EXPECT_FALSE(Run(Words(a)));
    // The lower bound shows that the program really looped, the upper one that an export costs at
    // least one step of the budget.
    EXPECT_GT(sink_.exports.size(), 1000u);
    EXPECT_LE(sink_.exports.size(), ShaderInterpreter::kStepBudget);
  }
}

TEST_F(ShaderInterpreterTest, HostileControlFlowStaysInsideTheProgram) {
  {
    Assembler a;  // a jump far past the end ends the program
    a.Jump(0x1FFFu);
    a.Exec(true).Alu(ExportOf(0, Const(0)));
    EXPECT_TRUE(Run(Words(a)));
    EXPECT_TRUE(sink_.exports.empty());
  }
  {
    // An exec naming slots past the end of the words runs zeros (which export nothing).
    Assembler a;
    ExecBlock& e = a.Exec(true);
    // The overrides replace the address and count the assembler would work out, pointing six
    // instructions far beyond the words. The exec's end flag still ends the program normally.
    e.address_override = 0xFF0;
    e.count_override = 6;
    EXPECT_TRUE(Run(Words(a)));
    EXPECT_TRUE(sink_.exports.empty());
  }
  {
    // A CF slot count larger than the words is cut to them.
    Assembler a;
    a.Exec(true).Alu(ExportOf(0, Const(0)));
    const std::vector<uint32_t> words = Words(a);
    // The slot count normally comes from the analysis, so the words go in directly here to pass a
    // false one. `words` has to live until Execute returns.
    interpreter_->SetShader(Shader::Type::kVertex, words.data(), words.size(), 0xFFFFFFFF);
    sink_ = RecordingExportSink();
    interpreter_->SetExportSink(&sink_);
    EXPECT_TRUE(interpreter_->Execute());
    EXPECT_EQ(sink_.exports.size(), 1u);
  }
}

TEST_F(ShaderInterpreterTest, CorpusProgramsRunToTheirEnd) {
  // Every program of the synthetic corpus ends on its own, with zeroed and with hostile registers.
  for (const CorpusProgram& program : UcodeCorpus()) {
    for (float fill : {0.0f, std::numeric_limits<float>::quiet_NaN(), -1e30f}) {
      // Filled again before each run because the previous program leaves its own results in the
      // registers.
      for (auto& reg : interpreter_->temp_registers()) {
        for (float& v : reg)
          v = fill;
      }
      shader_ = AnalyzedShader(program);
      interpreter_->SetShader(program.type, shader_->ucode_data().data(),
                              shader_->ucode_data().size(), shader_->cf_slot_count());
      interpreter_->SetExportSink(&sink_);
      // Just the normal end is checked. sink_ is not emptied between programs, so its exports pile
      // up over the whole test.
      EXPECT_TRUE(interpreter_->Execute()) << program.name;
    }
  }
}

}  // namespace
}  // namespace qov::graphics::test
