#pragma once

// The abstract driver of every translation: it walks the control flow of an analysed shader,
// decodes each instruction again through the parse functions the analysis uses, and calls one
// virtual operation per event, so that a derived translator only emits code. It collects the
// translation's errors and turns the outcome into the translation's marks.
//
// One translator object serves one translation at a time, on one thread; the shader must be
// analysed before and not change during the call.

#include <cstdint>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/parsed_instructions.h"
#include "graphics/pipeline/shader/shader.h"

namespace qov::graphics {

class ShaderTranslator {
 public:
  virtual ~ShaderTranslator();

  virtual uint64_t GetDefaultVertexShaderModification(uint32_t dynamic_register_count,
                                                      uint32_t host_vertex_shader_type) const {
    return 0;
  }
  virtual uint64_t GetDefaultPixelShaderModification(uint32_t dynamic_register_count) const {
    return 0;
  }

  // True when the translation is valid. An unanalysed shader is refused (false, the translation
  // untouched, no derived operation called).
  bool TranslateAnalyzedShader(Shader::Translation& translation);

 protected:
  ShaderTranslator() = default;

  // Empties the errors and forgets the previous full vertex fetch; a derived translator resets
  // its own state too.
  virtual void Reset();
  virtual uint32_t GetAddressableRegisterCount() const { return 64; }
  // Appends the error and logs it; a fatal error makes the translation invalid, but the walk
  // still runs to its end.
  virtual void EmitTranslationError(const char* message, bool is_fatal = true);

  virtual void StartTranslation() {}
  virtual std::vector<uint8_t> CompleteTranslation() { return {}; }
  virtual void PostTranslation() {}
  // Every CF instruction of the program, two per CF slot, A before B.
  virtual void PreProcessControlFlow(std::vector<ucode::CfInstruction> instructions) {}
  virtual void ProcessLabel(uint32_t cf_index) {}
  virtual void ProcessControlFlowNop(uint32_t cf_index) {}
  virtual void ProcessControlFlowBegin(uint32_t cf_index) {}
  virtual void ProcessControlFlowEnd(uint32_t cf_index) {}
  virtual void ProcessExecBegin(const ParsedExec& instr) {}
  virtual void ProcessExecEnd(const ParsedExec& instr) {}
  virtual void ProcessLoopStart(const ParsedLoopStart& instr) {}
  virtual void ProcessLoopEnd(const ParsedLoopEnd& instr) {}
  virtual void ProcessCall(const ParsedCall& instr) {}
  virtual void ProcessReturn(const ParsedReturn& instr) {}
  virtual void ProcessJump(const ParsedJump& instr) {}
  virtual void ProcessAlloc(const ParsedAlloc& instr, uint8_t export_eM_before) {}
  virtual void ProcessVertexFetch(const ParsedVertexFetch& instr) {}
  virtual void ProcessTextureFetch(const ParsedTextureFetch& instr) {}
  virtual void ProcessAlu(const ParsedAluInstruction& instr, uint8_t export_eM_before) {}

  // During a translation.
  Shader::Translation& current_translation() const { return *current_translation_; }
  Shader& current_shader() const { return current_translation_->shader(); }
  bool is_vertex_shader() const { return current_shader().type() == Shader::Type::kVertex; }
  bool is_pixel_shader() const { return current_shader().type() == Shader::Type::kPixel; }
  uint64_t modification() const { return current_translation_->modification(); }
  uint32_t register_count() const { return register_count_; }
  uint32_t current_cf_index() const { return current_cf_index_; }
  const std::vector<Shader::Error>& errors() const { return errors_; }

 private:
  void TranslateControlFlowInstruction(const ucode::CfInstruction& cf);
  void TranslateExecInstructions(const ParsedExec& exec);

  Shader::Translation* current_translation_ = nullptr;
  std::vector<Shader::Error> errors_;
  uint32_t register_count_ = 0;
  uint32_t current_cf_index_ = 0;
  uint32_t previous_vfetch_full_[3] = {};
  bool read_past_end_ = false;
};

}  // namespace qov::graphics
