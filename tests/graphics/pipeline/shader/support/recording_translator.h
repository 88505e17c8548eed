#pragma once

// A translator that emits nothing and records each operation the translator walk calls, as one
// line of text per call, so tests see the order of the walk and what each call was handed.

#include <functional>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/shader_translator.h"

namespace qov::graphics::test {

class RecordingTranslator : public ShaderTranslator {
 public:
  std::vector<std::string> calls;
  // Runs inside ProcessAlu (after it was recorded), e.g. to emit errors during the walk.
  std::function<void(RecordingTranslator&, const ParsedAluInstruction&)> on_alu;
  // What CompleteTranslation returns.
  std::vector<uint8_t> binary;

  void EmitError(const char* message, bool is_fatal) { EmitTranslationError(message, is_fatal); }
  uint32_t walk_register_count() const { return register_count(); }

 protected:
  void Reset() override;
  void StartTranslation() override;
  std::vector<uint8_t> CompleteTranslation() override;
  void PostTranslation() override;
  void PreProcessControlFlow(std::vector<ucode::CfInstruction> instructions) override;
  void ProcessLabel(uint32_t cf_index) override;
  void ProcessControlFlowNop(uint32_t cf_index) override;
  void ProcessControlFlowBegin(uint32_t cf_index) override;
  void ProcessControlFlowEnd(uint32_t cf_index) override;
  void ProcessExecBegin(const ParsedExec& instr) override;
  void ProcessExecEnd(const ParsedExec& instr) override;
  void ProcessLoopStart(const ParsedLoopStart& instr) override;
  void ProcessLoopEnd(const ParsedLoopEnd& instr) override;
  void ProcessCall(const ParsedCall& instr) override;
  void ProcessReturn(const ParsedReturn& instr) override;
  void ProcessJump(const ParsedJump& instr) override;
  void ProcessAlloc(const ParsedAlloc& instr, uint8_t export_eM_before) override;
  void ProcessVertexFetch(const ParsedVertexFetch& instr) override;
  void ProcessTextureFetch(const ParsedTextureFetch& instr) override;
  void ProcessAlu(const ParsedAluInstruction& instr, uint8_t export_eM_before) override;
};

}  // namespace qov::graphics::test
