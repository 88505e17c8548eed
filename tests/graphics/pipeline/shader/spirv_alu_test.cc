// ALU translation read back from the modules: the packed float-constant indices and the
// predicate checks after an instruction writes the predicate.
#include <gtest/gtest.h>

#include <set>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/support/spirv_tools.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics {
namespace {

namespace uasm = tools::ucode_asm;
using Features = SpirvShaderTranslator::Features;

std::vector<uint32_t> TranslateVertex(const std::vector<uint32_t>& microcode) {
  auto shader = test::AnalyzedShader(Shader::Type::kVertex, microcode);
  SpirvShaderTranslator translator{Features(true)};
  Shader::Translation* translation = shader->GetOrCreateTranslation(0);
  EXPECT_TRUE(translator.TranslateAnalyzedShader(*translation));
  const std::vector<uint32_t> words = test::BytesToWords(translation->translated_binary());
  std::string messages;
  EXPECT_TRUE(test::ValidateSpirv(words, SPV_ENV_VULKAN_1_2, true, &messages)) << messages;
  return words;
}

std::vector<uint32_t> Assemble(uasm::Assembler& a) {
  std::string error;
  std::vector<uint32_t> words = a.Words(&error);
  EXPECT_FALSE(words.empty()) << error;
  return words;
}

// Without relative addressing the constant buffer holds only the constants read, in ascending
// order of their number: c2, c7 and c200 are elements 0, 1 and 2.
TEST(SpirvAluTest, FloatConstantsArePackedInAscendingOrder) {
  uasm::Assembler a;
  uasm::AluInstr first;
  first.vector_op = 0;  // add
  first.vector_dest = 1;
  first.vector_mask = 0xF;
  first.src[0] = uasm::Const(7);
  first.src[1] = uasm::Const(200);
  uasm::AluInstr second = first;
  second.vector_dest = 2;
  second.src[0] = uasm::Const(200);
  second.src[1] = uasm::Const(2);
  a.Exec(true).Alu(first).Alu(second);
  const test::SpirvModule module(TranslateVertex(Assemble(a)));
  const uint32_t constants = module.IdNamed("qov_uniform_float_constants");
  ASSERT_NE(constants, 0u);
  std::multiset<uint32_t> elements;
  for (const test::SpirvInstruction& instruction : module.instructions()) {
    // OpAccessChain: type, result, base, member 0, element.
    if (instruction.opcode == spv::OpAccessChain && instruction.operands[2] == constants) {
      ASSERT_EQ(instruction.operands.size(), 5u);
      uint32_t element = 0;
      ASSERT_TRUE(module.ConstantValue(instruction.operands[4], &element));
      elements.insert(element);
    }
  }
  // c7 and c200, then c200 and c2.
  EXPECT_EQ(elements, (std::multiset<uint32_t>{1, 2, 2, 0}));
}

// An instruction that writes the predicate makes the next predicated instruction of its exec
// test the predicate anew, and the next predicated exec opens a fresh check instead of sharing
// the open one.
TEST(SpirvAluTest, PredicateWritesReopenThePredicateCheck) {
  uasm::AluInstr setp;
  setp.scalar_op = 27;  // setp_eq
  setp.scalar_dest = 3;
  setp.scalar_mask = 0b0001;
  setp.src[2] = uasm::Reg(1, "xxxx");
  uasm::AluInstr add;
  add.vector_op = 0;
  add.vector_dest = 2;
  add.vector_mask = 0xF;
  add.src[0] = uasm::Reg(1);
  add.src[1] = uasm::Reg(2);
  uasm::AluInstr predicated_add = add;
  predicated_add.predicated = true;
  predicated_add.predicate_condition = true;

  auto count_predicate_loads = [](const std::vector<uint32_t>& words) {
    const test::SpirvModule module(words);
    const uint32_t predicate = module.IdNamed("qov_var_predicate");
    size_t loads = 0;
    for (const test::SpirvInstruction& instruction : module.instructions()) {
      loads += instruction.opcode == spv::OpLoad && instruction.operands[2] == predicate;
    }
    return loads;
  };
  {
    uasm::Assembler a;
    a.PredExec(true).Alu(setp).Alu(predicated_add);
    a.PredExec(true, true).Alu(add);
    // The first exec's check, the instruction after the write, the second exec.
    EXPECT_EQ(count_predicate_loads(TranslateVertex(Assemble(a))), 3u);
  }
  {
    // Without the write all three share the first check.
    uasm::Assembler a;
    a.PredExec(true).Alu(add).Alu(predicated_add);
    a.PredExec(true, true).Alu(add);
    EXPECT_EQ(count_predicate_loads(TranslateVertex(Assemble(a))), 1u);
  }
}

}  // namespace
}  // namespace qov::graphics
