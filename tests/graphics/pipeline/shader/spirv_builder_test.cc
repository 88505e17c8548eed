// The builder's additions: the if and switch constructs with their merges, weights and phi
// parents, read back from the words and checked by the validator.
#include "graphics/pipeline/shader/spirv_builder.h"

#include <gtest/gtest.h>

#include <glslang/SPIRV/GLSL.std.450.h>

#include <cstring>
#include <new>

#include "graphics/pipeline/shader/support/spirv_tools.h"

namespace qov::graphics {
namespace {

using test::SpirvInstruction;
using test::SpirvModule;

// A compute module with `main` open in its entry block and bool and int values to branch on
// and select (specialization constants, so nothing folds them).
struct TestModule {
  // The constructor leaves the build point in main's entry block, so the first getBuildPoint() of
  // a test gives the header of its first construct.
  TestModule() : builder(0x10000, 0, nullptr) {
    builder.addCapability(spv::CapabilityShader);
    builder.setMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
    glsl = builder.import("GLSL.std.450");
    type_int = builder.makeIntType(32);
    type_float = builder.makeFloatType(32);
    spv::Block* entry;
    main = builder.makeFunctionEntry(spv::NoPrecision, builder.makeVoidType(), "main", {}, {}, {},
                                     &entry);
    condition = builder.makeBoolConstant(true, true);
    // Two ordinary constants with different ids, so a phi that swapped its two values would fail
    // the operand comparison.
    a = builder.makeIntConstant(1);
    b = builder.makeIntConstant(2);
  }

  // Closes main from whatever block is the build point, so a test calls it last and once, with its
  // constructs already ended. The validator's verdict is an EXPECT: the words are returned even
  // when it fails, and the caller's own comparisons still run.
  std::vector<uint32_t> Finish() {
    builder.makeReturn(false);
    builder.leaveFunction();
    builder.addEntryPoint(spv::ExecutionModelGLCompute, main, "main");
    // A compute entry point needs its workgroup size declared, or validation for Vulkan rejects
    // the module.
    builder.addExecutionMode(main, spv::ExecutionModeLocalSize, 1, 1, 1);
    std::vector<uint32_t> words;
    builder.dump(words);
    std::string messages;
    EXPECT_TRUE(test::ValidateSpirv(words, SPV_ENV_VULKAN_1_0, false, &messages)) << messages;
    return words;
  }

  SpirvBuilder builder;
  spv::Id glsl = 0, type_int = 0, type_float = 0, condition = 0, a = 0, b = 0;
  spv::Function* main = nullptr;
};

// Returns the first instruction with the opcode in module order, so it suits modules that hold one
// such instruction. The reference points into the module, which has to outlive it.
const SpirvInstruction& Only(const SpirvModule& module, uint32_t opcode) {
  for (const SpirvInstruction& instruction : module.instructions()) {
    if (instruction.opcode == opcode) {
      return instruction;
    }
  }
  // Static because a reference to it is returned. ADD_FAILURE does not stop the test, so the
  // caller goes on with an instruction that has no operands and its comparison fails as well.
  static SpirvInstruction none;
  ADD_FAILURE() << "no instruction " << opcode;
  return none;
}

TEST(SpirvBuilderTest, IfWithoutElseBranchesToTheMergeAndItsPhiNamesTheHeader) {
  struct Case {
    unsigned then_weight, else_weight;
    std::vector<uint32_t> expected_weights;
  };
  // With both weights 0 the branch carries none. One nonzero weight is enough for both to be
  // written, so {0, 3} keeps its zero.
  for (const Case& c : {Case{0, 0, {}}, Case{2, 1, {2, 1}}, Case{0, 3, {0, 3}}}) {
    // The trace number packs both weights: 0, 21 and 3 for the three cases.
    SCOPED_TRACE(c.then_weight * 10 + c.else_weight);
    TestModule m;
    // Read before the IfBuilder exists, because its constructor moves the build point into the
    // then block.
    const spv::Id header = m.builder.getBuildPoint()->getId();
    SpirvBuilder::IfBuilder if_builder(m.condition, spv::SelectionControlDontFlattenMask, m.builder,
                                       c.then_weight, c.else_weight);
    const spv::Id then_block = m.builder.getBuildPoint()->getId();
    if_builder.makeEndIf();
    const spv::Id merge = m.builder.getBuildPoint()->getId();
    EXPECT_EQ(&if_builder.getMergeBlock(), m.builder.getBuildPoint());
    // Made as soon as the if ends, while the merge block is the build point and still empty:
    // SPIR-V wants phis ahead of the other instructions of a block.
    const spv::Id phi = if_builder.createMergePhi(m.a, m.b);
    SpirvModule module(m.Finish());
    const SpirvInstruction& selection = Only(module, spv::OpSelectionMerge);
    // The merge block, then the selection control: DontFlatten is the mask value 2.
    EXPECT_EQ(selection.operands, (std::vector<uint32_t>{merge, 2}));
    const SpirvInstruction& branch = Only(module, spv::OpBranchConditional);
    // Without an else the false target is the merge block itself. For weights 2 and 1 the operands
    // are the condition, then_block, merge, 2, 1.
    std::vector<uint32_t> expected = {m.condition, then_block, merge};
    expected.insert(expected.end(), c.expected_weights.begin(), c.expected_weights.end());
    EXPECT_EQ(branch.operands, expected);
    const SpirvInstruction& phi_instruction = Only(module, spv::OpPhi);
    // After the result type and id come pairs of value and parent. The second value arrives
    // straight from the header, as no else block stands between it and the merge.
    EXPECT_EQ(phi_instruction.operands,
              (std::vector<uint32_t>{m.type_int, phi, m.a, then_block, m.b, header}));
  }
}

// Nothing is run here: the parents are compared with block ids noted along the way, and Finish has
// the validator check that each phi's parents are the predecessors of its block.
TEST(SpirvBuilderTest, ElsePathsAndTerminatedPathsSetThePhiParents) {
  TestModule m;
  const spv::Id header = m.builder.getBuildPoint()->getId();
  {
    // Then and else, the else path opening a nested if, so that its parent is the inner merge.
    SpirvBuilder::IfBuilder outer(m.condition, spv::SelectionControlMaskNone, m.builder);
    const spv::Id then_block = m.builder.getBuildPoint()->getId();
    outer.makeBeginElse();
    SpirvBuilder::IfBuilder inner(m.condition, spv::SelectionControlMaskNone, m.builder);
    inner.makeEndIf();
    const spv::Id inner_merge = m.builder.getBuildPoint()->getId();
    // The inner if has to be ended first. The outer else path is closed from the current build
    // point, which by now is the inner merge, not the block where the else began.
    outer.makeEndIf();
    EXPECT_EQ(outer.getThenPhiParent(), then_block);
    EXPECT_EQ(outer.getElsePhiParent(), inner_merge);
    outer.createMergePhi(m.a, m.b);
  }
  {
    // A then path that returns and is ended without a branch: the merge is reached from the
    // header only.
    const spv::Id second_header = m.builder.getBuildPoint()->getId();
    // The build point is still the outer merge block, so that block heads this second if.
    SpirvBuilder::IfBuilder if_builder(m.condition, spv::SelectionControlMaskNone, m.builder);
    m.builder.makeReturn(false);
    if_builder.makeEndIf(false);
    const auto& predecessors = if_builder.getMergeBlock().getPredecessors();
    // Fatal on a mismatch, since the next line indexes the list.
    ASSERT_EQ(predecessors.size(), 1u);
    EXPECT_EQ(predecessors[0]->getId(), second_header);
    // The then path never reaches the merge, so the parent reported for it falls back to the
    // header, the only predecessor there is.
    EXPECT_EQ(if_builder.getThenPhiParent(), second_header);
    EXPECT_NE(second_header, header);
  }
  m.Finish();
}

TEST(SpirvBuilderTest, SwitchListsItsLiteralsInOrderAndTheDefaultEdgeComesFromTheHeader) {
  TestModule m;
  const spv::Id selector = m.builder.makeIntConstant(5, true);
  const spv::Id header = m.builder.getBuildPoint()->getId();
  SpirvBuilder::SwitchBuilder switch_builder(selector, spv::SelectionControlDontFlattenMask,
                                             m.builder);
  // Beginning the next case, or ending the switch, closes the current case with a branch to the
  // merge. That is why the phi below can name case_2 and case_8 as parents.
  switch_builder.makeBeginCase(2);
  const spv::Id case_2 = m.builder.getBuildPoint()->getId();
  switch_builder.makeBeginCase(8);
  const spv::Id case_8 = m.builder.getBuildPoint()->getId();
  // Adds a second literal to the open case without a new block, so 8 and 9 both lead to case_8.
  switch_builder.addCurrentCaseLiteral(9);
  switch_builder.makeEndSwitch();
  const spv::Id merge = switch_builder.getMergeBlock().getId();
  EXPECT_EQ(m.builder.getBuildPoint()->getId(), merge);
  // No default block was begun, so the default target is the merge and its edge leaves from the
  // header.
  EXPECT_EQ(switch_builder.getDefaultPhiParent(), header);
  // The phi of the merge: the two cases fall to it, and the default edge.
  m.builder.createOp(spv::OpPhi, m.type_int, {m.a, case_2, m.a, case_8, m.b, header});
  SpirvModule module(m.Finish());
  // The selector and the default target come first, then pairs of literal and block in the order
  // they were added.
  EXPECT_EQ(Only(module, spv::OpSwitch).operands,
            (std::vector<uint32_t>{selector, merge, 2, case_2, 8, case_8, 9, case_8}));
  EXPECT_EQ(Only(module, spv::OpSelectionMerge).operands, (std::vector<uint32_t>{merge, 2}));
}

TEST(SpirvBuilderTest, ArithmeticAndBuiltinCallsCarryTheirOperands) {
  TestModule m;
  // Each result feeds the next operation, so an operand that is dropped or put in the wrong place
  // shows up as a wrong id below.
  const spv::Id x = m.builder.makeFloatConstant(1.5f, true);
  const spv::Id sum = m.builder.createNoContractionBinOp(spv::OpFAdd, m.type_float, x, x);
  const spv::Id negated = m.builder.createNoContractionUnaryOp(spv::OpFNegate, m.type_float, sum);
  const spv::Id trunc =
      m.builder.createUnaryBuiltinCall(m.type_float, m.glsl, GLSLstd450Trunc, negated);
  const spv::Id max =
      m.builder.createBinaryBuiltinCall(m.type_float, m.glsl, GLSLstd450FMax, trunc, x);
  const spv::Id clamp =
      m.builder.createTernaryBuiltinCall(m.type_float, m.glsl, GLSLstd450NClamp, max, x, x);
  const spv::Id type_uint = m.builder.makeUintType(32);
  const spv::Id u = m.builder.makeUintConstant(7, true);
  // The operands are base, insert, offset and count: the low 4 bits of the second value replace
  // bits 3 to 6 of the first.
  const spv::Id inserted =
      m.builder.createQuadOp(spv::OpBitFieldInsert, type_uint, u, u, m.builder.makeIntConstant(3),
                             m.builder.makeIntConstant(4));
  SpirvModule module(m.Finish());
  EXPECT_EQ(module.Decorations(sum), (std::vector<uint32_t>{spv::DecorationNoContraction}));
  EXPECT_EQ(module.Decorations(negated), (std::vector<uint32_t>{spv::DecorationNoContraction}));
  // Collected in module order, which is the order of creation within the block. Each entry holds
  // result type, result id, instruction set, instruction number and then the arguments.
  std::vector<std::vector<uint32_t>> calls;
  for (const SpirvInstruction& instruction : module.instructions()) {
    if (instruction.opcode == spv::OpExtInst) {
      calls.push_back(instruction.operands);
    }
  }
  EXPECT_EQ(calls, (std::vector<std::vector<uint32_t>>{
                       {m.type_float, trunc, m.glsl, GLSLstd450Trunc, negated},
                       {m.type_float, max, m.glsl, GLSLstd450FMax, trunc, x},
                       {m.type_float, clamp, m.glsl, GLSLstd450NClamp, max, x, x}}));
  EXPECT_EQ(module.Definition(inserted)->opcode, uint32_t(spv::OpBitFieldInsert));
}

TEST(SpirvBuilderTest, QuadOpWhileGeneratingSpecConstantsAddsNothingToTheBlock) {
  TestModule m;
  // Counted before the type and the constant are made as well, so the later comparison also shows
  // that those stay out of the block.
  const size_t before = m.builder.getBuildPoint()->getInstructions().size();
  const spv::Id type_uint = m.builder.makeUintType(32);
  const spv::Id u = m.builder.makeUintConstant(7, true);
  // In this mode the builder emits operations as specialization constant expressions at module
  // level. Normal mode is restored right after the one operation under test.
  m.builder.setToSpecConstCodeGenMode();
  const spv::Id result = m.builder.createQuadOp(spv::OpBitFieldInsert, type_uint, u, u, u, u);
  m.builder.setToNormalCodeGenMode();
  EXPECT_EQ(m.builder.getBuildPoint()->getInstructions().size(), before);
  std::vector<uint32_t> words;
  // Dumped directly instead of through Finish: main is still open and has no entry point, so these
  // words are read back but not validated.
  m.builder.dump(words);
  SpirvModule module(words);
  const SpirvInstruction* definition = module.Definition(result);
  ASSERT_NE(definition, nullptr);
  EXPECT_EQ(definition->opcode, uint32_t(spv::OpSpecConstantOp));
  // The wrapped opcode is a literal operand that follows the result id and precedes its own four
  // operands.
  EXPECT_EQ(definition->operands,
            (std::vector<uint32_t>{type_uint, result, spv::OpBitFieldInsert, u, u, u, u}));
}

// Functions made one after another in a builder whose memory held set bytes: leaving the first
// must not turn on debug information for the next (which read its parameter names from the
// empty list and crashed), and the module carries no debug instructions.
TEST(SpirvBuilderTest, FunctionsAfterALeftFunctionCarryNoDebugInformation) {
  alignas(SpirvBuilder) unsigned char storage[sizeof(SpirvBuilder)];
  // A member that the constructor left alone would keep these bytes, so an unset flag would read
  // as on every time instead of depending on what the stack happened to hold.
  std::memset(storage, 0xFF, sizeof(storage));
  SpirvBuilder* builder = new (storage) SpirvBuilder(0x10000, 0, nullptr);
  builder->addCapability(spv::CapabilityShader);
  builder->setMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
  const spv::Id type_void = builder->makeVoidType();
  const spv::Id type_float = builder->makeFloatType(32);
  spv::Block* entry;
  spv::Function* main =
      builder->makeFunctionEntry(spv::NoPrecision, type_void, "main", {}, {}, {}, &entry);
  // Saved because makeFunctionEntry moves the build point into the new function.
  spv::Block* main_block = builder->getBuildPoint();
  // Every function but the first is made after another one was left. Each has two parameters and
  // an empty list of parameter names.
  for (const char* name : {"first", "second", "third"}) {
    spv::Block* function_entry;
    spv::Function* function = builder->makeFunctionEntry(
        spv::NoPrecision, type_void, name, {type_float, type_float}, {}, {}, &function_entry);
    ASSERT_NE(function, nullptr);
    builder->makeReturn(false);
    builder->leaveFunction();
    // Back to main before the call is emitted, which would otherwise land in the function just
    // left.
    builder->setBuildPoint(main_block);
    builder->createFunctionCall(
        function, {builder->makeFloatConstant(1.0f), builder->makeFloatConstant(2.0f)});
  }
  builder->makeReturn(false);
  builder->leaveFunction();
  builder->addEntryPoint(spv::ExecutionModelGLCompute, main, "main");
  builder->addExecutionMode(main, spv::ExecutionModeLocalSize, 1, 1, 1);
  std::vector<uint32_t> words;
  builder->dump(words);
  // An object made by placement new has to be destroyed by hand. The words were copied out before
  // this, so the checks below no longer need the builder.
  builder->~SpirvBuilder();
  std::string messages;
  EXPECT_TRUE(test::ValidateSpirv(words, SPV_ENV_VULKAN_1_0, false, &messages)) << messages;
  for (const SpirvInstruction& instruction : test::ReadSpirvInstructions(words)) {
    // This test imports no instruction set of its own, so any import found here would have been
    // added by the builder.
    EXPECT_NE(instruction.opcode, uint32_t(spv::OpExtInstImport));
    EXPECT_NE(instruction.opcode, uint32_t(spv::OpString));
  }
}

}  // namespace
}  // namespace qov::graphics
