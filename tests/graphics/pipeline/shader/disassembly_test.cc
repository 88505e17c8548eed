// The disassembly text of every corpus program against its golden text, written by hand from the
// dump format, byte for byte.

#include <gtest/gtest.h>

#include "core/string_buffer.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"

namespace qov::graphics::test {
namespace {

class CorpusDisassemblyTest : public ::testing::TestWithParam<CorpusProgram> {};

TEST_P(CorpusDisassemblyTest, EqualsTheGoldenText) {
  const CorpusProgram& program = GetParam();
  const std::string golden = ReadGoldenDisassembly(program.name);
  ASSERT_FALSE(golden.empty()) << "no golden text for " << program.name;
  const auto shader = AnalyzedShader(program);
  EXPECT_EQ(shader->ucode_disassembly(), golden);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusDisassemblyTest, ::testing::ValuesIn(UcodeCorpus()),
                         [](const auto& info) { return info.param.name; });

// The lent buffer is emptied before the analysis writes into it, and a second analysis of the
// same shader changes nothing.
TEST(DisassemblyTest, BufferIsEmptiedAndAnalysisRunsOnce) {
  const CorpusProgram& program = CorpusProgramNamed("exec_alu");
  Shader shader(program.type, 1, program.words.data(), program.words.size(), false);
  StringBuffer buffer;
  buffer.Append("left over");
  shader.AnalyzeUcode(buffer);
  EXPECT_EQ(shader.ucode_disassembly(), ReadGoldenDisassembly("exec_alu"));
  buffer.Reset();
  buffer.Append("again");
  shader.AnalyzeUcode(buffer);
  EXPECT_EQ(buffer.to_string(), "again");
  EXPECT_EQ(shader.ucode_disassembly(), ReadGoldenDisassembly("exec_alu"));
}

}  // namespace
}  // namespace qov::graphics::test
