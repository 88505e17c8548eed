// The translator walk as a derived translator sees it: the operations in order, the eM bits it is
// handed, mini fetches across execs and translations, refusal of an unanalysed shader, and errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/log_capture.h"
#include "graphics/pipeline/shader/support/recording_translator.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics::test {
namespace {

using namespace qov::tools::ucode_asm;
using Calls = std::vector<std::string>;

Calls Translate(RecordingTranslator& translator, Shader& shader, uint64_t modification = 0) {
  translator.calls.clear();
  translator.TranslateAnalyzedShader(*shader.GetOrCreateTranslation(modification));
  return translator.calls;
}

// Labels come before ProcessControlFlowBegin of their index, and every CF index of the program,
// the padding nop included, has its Begin and End.
TEST(ShaderTranslatorTest, WalksTheControlFlowInOrder) {
  const auto shader = AnalyzedShader(CorpusProgramNamed("nested_loops"));
  RecordingTranslator translator;
  const Calls expected = {"Reset",
                          "StartTranslation",
                          "PreProcessControlFlow 10",
                          "Begin 0",
                          "LoopStart i0 L8",
                          "End 0",
                          "Label 1",
                          "Begin 1",
                          "ExecBegin exec 5 1",
                          "Alu add retain_prev eM=00",
                          "ExecEnd 1",
                          "End 1",
                          "Begin 2",
                          "LoopStart i1 L5",
                          "End 2",
                          "Label 3",
                          "Begin 3",
                          "ExecBegin exec 6 1",
                          "Alu mul retain_prev eM=00",
                          "ExecEnd 3",
                          "End 3",
                          "Begin 4",
                          "LoopEnd i1 L3",
                          "End 4",
                          "Label 5",
                          "Begin 5",
                          "LoopStart i2 L7",
                          "End 5",
                          "Label 6",
                          "Begin 6",
                          "LoopEnd i2 L6",
                          "End 6",
                          "Label 7",
                          "Begin 7",
                          "LoopEnd i0 L1",
                          "End 7",
                          "Label 8",
                          "Begin 8",
                          "ExecBegin exece 7 1",
                          "Alu max retain_prev eM=00",
                          "ExecEnd 8",
                          "End 8",
                          "Begin 9",
                          "Nop 9",
                          "End 9",
                          "CompleteTranslation",
                          "PostTranslation"};
  EXPECT_EQ(Translate(translator, *shader), expected);
  const Shader::Translation* translation = shader->GetTranslation(0);
  EXPECT_TRUE(translation->is_translated());
  EXPECT_TRUE(translation->is_valid());
  EXPECT_EQ(translator.walk_register_count(), 2u);
}

// Inside an exec the eM bits grow by each ALU export to eM; an exec and an alloc start from
// what may have been written before them.
TEST(ShaderTranslatorTest, EmBitsGrowInsideAnExec) {
  const auto shader = AnalyzedShader(CorpusProgramNamed("memexport"));
  RecordingTranslator translator;
  const Calls calls = Translate(translator, *shader);
  Calls handed;
  for (const std::string& call : calls) {
    if (call.rfind("Alu", 0) == 0 || call.rfind("Alloc", 0) == 0) {
      handed.push_back(call);
    }
  }
  EXPECT_EQ(handed,
            (Calls{"Alloc 3 eM=00", "Alu mad retain_prev eM=00", "Alu max retain_prev eM=00",
                   "Alu max retain_prev eM=01", "Alu mad retain_prev eM=03",
                   "Alu max retain_prev eM=03", "Alloc 1 eM=07", "Alu max retain_prev eM=00"}));
}

// A mini fetch borrows from the last full fetch of the translation, also one of an earlier exec;
// the next translation starts from zeros again.
TEST(ShaderTranslatorTest, MiniFetchBorrowsAcrossExecsNotTranslations) {
  Assembler a;
  VertexFetchInstr full;
  full.src = 7;
  full.src_component = 2;
  full.SetFetchConstant(50);
  full.stride = 12;
  VertexFetchInstr mini;
  mini.mini = true;
  mini.dest = 1;
  a.Exec().VertexFetch(full);
  a.Exec(true).VertexFetch(mini);
  const auto with_full = AnalyzedShader(Shader::Type::kVertex, a.Words());

  Assembler b;
  b.Exec(true).VertexFetch(mini);
  const auto mini_only = AnalyzedShader(Shader::Type::kVertex, b.Words());

  RecordingTranslator translator;
  auto fetches = [](const Calls& calls) {
    Calls found;
    for (const std::string& call : calls) {
      if (call.rfind("VertexFetch", 0) == 0) {
        found.push_back(call);
      }
    }
    return found;
  };
  EXPECT_EQ(fetches(Translate(translator, *with_full)),
            (Calls{"VertexFetch vfetch_full r7.z vc50 stride=12",
                   "VertexFetch vfetch_mini r7.z vc50 stride=12"}));
  EXPECT_EQ(fetches(Translate(translator, *mini_only)),
            (Calls{"VertexFetch vfetch_mini r0.x vc0 stride=0"}));
}

TEST(ShaderTranslatorTest, RefusesAnUnanalysedShader) {
  const CorpusProgram& program = CorpusProgramNamed("exec_alu");
  Shader shader(program.type, 1, program.words.data(), program.words.size(), false);
  RecordingTranslator translator;
  qov::test::LogCapture log;
  Shader::Translation* translation = shader.GetOrCreateTranslation(5);
  EXPECT_FALSE(translator.TranslateAnalyzedShader(*translation));
  EXPECT_TRUE(translator.calls.empty());
  EXPECT_FALSE(translation->is_translated());
  EXPECT_TRUE(log.Has("AnalyzeUcode must be done on the shader before translation"));
}

// A fatal error makes the translation invalid, but the walk runs to its end and the translator
// completes it; non-fatal errors alone leave it valid. The errors move into the translation.
TEST(ShaderTranslatorTest, FatalErrorsInvalidateButTheWalkCompletes) {
  const auto shader = AnalyzedShader(CorpusProgramNamed("alu_vector_ops"));
  RecordingTranslator translator;
  translator.binary = {1, 2, 3};
  int alus = 0;
  translator.on_alu = [&](RecordingTranslator& self, const ParsedAluInstruction&) {
    ++alus;
    if (alus == 2) {
      self.EmitError("second instruction", true);
    } else if (alus == 3) {
      self.EmitError("third instruction", false);
    }
  };
  qov::test::LogCapture log;
  const Calls calls = Translate(translator, *shader, 1);
  EXPECT_EQ(alus, 32);
  EXPECT_EQ(calls.back(), "PostTranslation");
  const Shader::Translation* translation = shader->GetTranslation(1);
  EXPECT_TRUE(translation->is_translated());
  EXPECT_FALSE(translation->is_valid());
  ASSERT_EQ(translation->errors().size(), 2u);
  EXPECT_TRUE(translation->errors()[0].is_fatal);
  EXPECT_EQ(translation->errors()[0].message, "second instruction");
  EXPECT_FALSE(translation->errors()[1].is_fatal);
  EXPECT_EQ(translation->translated_binary(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(log.Has("Shader translation fatal error: second instruction"));
  EXPECT_TRUE(log.Has("Shader translation error: third instruction"));

  // The same translator, another modification: its errors start empty.
  alus = 10;
  translator.on_alu = [&](RecordingTranslator& self, const ParsedAluInstruction&) {
    if (++alus == 11) {
      self.EmitError("only a warning", false);
    }
  };
  Translate(translator, *shader, 2);
  EXPECT_TRUE(shader->GetTranslation(2)->is_valid());
  EXPECT_EQ(shader->GetTranslation(2)->errors().size(), 1u);
}

// No control flow: the translator still starts, sees an empty list and completes.
TEST(ShaderTranslatorTest, EmptyProgramStillCompletes) {
  const auto shader = AnalyzedShader(Shader::Type::kPixel, {});
  RecordingTranslator translator;
  EXPECT_EQ(Translate(translator, *shader),
            (Calls{"Reset", "StartTranslation", "PreProcessControlFlow 0", "CompleteTranslation",
                   "PostTranslation"}));
  EXPECT_TRUE(shader->GetTranslation(0)->is_valid());
}

// Dynamic register addressing asks for every addressable register.
TEST(ShaderTranslatorTest, RegisterCountCoversDynamicAddressing) {
  Assembler a;
  AluInstr relative;
  relative.vector_op = 0;
  relative.vector_dest = 9;
  relative.vector_mask = 0xF;
  relative.src[0].relative = true;
  a.Exec(true).Alu(relative);
  const auto shader = AnalyzedShader(Shader::Type::kVertex, a.Words());
  RecordingTranslator translator;
  Translate(translator, *shader);
  EXPECT_EQ(translator.walk_register_count(), 64u);
}

// Slots past the end of the words read as zero in the walk too, with one non-fatal error.
TEST(ShaderTranslatorTest, SlotsPastTheEndReadAsZero) {
  Assembler a;
  ExecBlock& exec = a.Exec(true);
  exec.address_override = 4095;
  exec.count_override = 2;
  const auto shader = AnalyzedShader(Shader::Type::kVertex, a.Words());
  RecordingTranslator translator;
  qov::test::LogCapture log;
  const Calls calls = Translate(translator, *shader);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Alu add adds eM=00"), 2);
  const Shader::Translation* translation = shader->GetTranslation(0);
  EXPECT_TRUE(translation->is_valid());
  ASSERT_EQ(translation->errors().size(), 1u);
  EXPECT_EQ(log.Count("past the end of the microcode"), 1u);
}

}  // namespace
}  // namespace qov::graphics::test
