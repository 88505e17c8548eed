// Field decodings that the corpus's golden texts do not pin down on their own.

#include <gtest/gtest.h>

#include "core/string_buffer.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics::test {
namespace {

using namespace qov::tools::ucode_asm;
using ucode::CfOpcode;

TEST(UcodeDecodeTest, ZeroSlotIsTwoCfNops) {
  const uint32_t words[3] = {};
  ucode::CfInstruction a, b;
  ucode::UnpackCfSlot(words, &a, &b);
  EXPECT_EQ(a.opcode(), CfOpcode::kNop);
  EXPECT_EQ(b.opcode(), CfOpcode::kNop);
  // B takes the high half of w1 and all of w2.
  const uint32_t pair[3] = {0x11111111, 0x2345ABCD, 0x6789F012};
  ucode::UnpackCfSlot(pair, &a, &b);
  EXPECT_EQ(a.lo, 0x11111111u);
  EXPECT_EQ(a.hi, 0xABCDu);
  EXPECT_EQ(b.lo, 0xF0122345u);
  EXPECT_EQ(b.hi, 0x6789u);
}

// The sequence field holds six instructions: a seventh reads as an ALU instruction, never
// serialized, whatever its slot holds.
TEST(UcodeDecodeTest, SeventhInstructionOfAnExecIsAlu) {
  Assembler a;
  ExecBlock& exec = a.Exec(true);
  VertexFetchInstr fetch;
  for (int i = 0; i < 7; ++i) {
    exec.VertexFetch(fetch, true);
  }
  const auto shader = AnalyzedShader(Shader::Type::kVertex, a.Words());
  const std::string& text = shader->ucode_disassembly();
  EXPECT_EQ(text.find("/*    7   */          serialize"), std::string::npos) << text;
  EXPECT_NE(text.find("/*    6   */          serialize"), std::string::npos) << text;
  // A full vertex fetch's words as an ALU instruction: vector "add" (w2 bits 24-28 are 0).
  EXPECT_NE(text.find("/*    7   */          add "), std::string::npos) << text;
}

// A texture fetch's source swizzle is absolute (0 reads x, x, x); an ALU swizzle is relative to
// each position (0 reads x, y, z, w).
TEST(UcodeDecodeTest, SwizzleZeroMeansDifferentThingsInFetchAndAlu) {
  TextureFetchInstr fetch;
  fetch.dimension = 2;
  fetch.src_swizzle = 0;
  ParsedTextureFetch parsed_fetch;
  ParseTextureFetchInstruction(EncodeTextureFetch(fetch).data(), &parsed_fetch);
  ASSERT_EQ(parsed_fetch.operands[0].component_count, 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(parsed_fetch.operands[0].components[i], ComponentSelect::kX);
  }
  AluInstr alu;
  alu.src[0].swizzle = 0;
  ParsedAluInstruction parsed_alu;
  ParseAluInstruction(EncodeAlu(alu).data(), Shader::Type::kPixel, &parsed_alu);
  EXPECT_TRUE(parsed_alu.vector_operands[0].IsStandardSwizzle());
}

}  // namespace
}  // namespace qov::graphics::test
