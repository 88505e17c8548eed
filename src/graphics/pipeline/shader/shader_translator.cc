/*
 * Drives one translation as a single pass over the control-flow list in address order; jumps,
 * calls and loops are reported to the derived translator but not followed. TranslateAnalyzedShader
 * unpacks the list, and TranslateControlFlowInstruction parses each entry and hands it to the
 * matching virtual operation. Execs go on to TranslateExecInstructions, which decodes their fetch
 * and ALU slots. Errors, the last full vertex fetch and the past-the-end mark build up in members
 * across the pass, so they must be cleared before it starts.
 */
#include "graphics/pipeline/shader/shader_translator.h"

#include <algorithm>

#include "core/logging.h"

namespace qov::graphics {

using namespace ucode;

ShaderTranslator::~ShaderTranslator() = default;

void ShaderTranslator::Reset() {
  errors_.clear();
  // Otherwise the first vertex fetch would be parsed against words left by the previous shader.
  std::fill(std::begin(previous_vfetch_full_), std::end(previous_vfetch_full_), 0);
}

void ShaderTranslator::EmitTranslationError(const char* message, bool is_fatal) {
  errors_.push_back({is_fatal, message});
  QOV_LOG_ERROR(kLogGpu, "Shader translation {}error: {}", is_fatal ? "fatal " : "", message);
}

bool ShaderTranslator::TranslateAnalyzedShader(Shader::Translation& translation) {
  Shader& shader = translation.shader();
  if (!shader.is_ucode_analyzed()) {
    QOV_LOG_ERROR(kLogGpu, "AnalyzeUcode must be done on the shader before translation");
    return false;
  }
  current_translation_ = &translation;
  Reset();
  read_past_end_ = false;

  register_count_ = shader.register_static_address_bound();
  // Registers reached through a run-time index lie outside the static bound: with a bound of 10
  // and the default 64 addressable registers, the count becomes 64.
  if (shader.uses_register_dynamic_addressing()) {
    register_count_ = std::max(register_count_, GetAddressableRegisterCount());
  }

  StartTranslation();

  // The CF slot count never exceeds the words / 3, so these reads stay inside the microcode.
  const std::vector<uint32_t>& ucode = shader.ucode_data();
  const uint32_t cf_slot_count = shader.cf_slot_count();
  // Each three-word slot packs two instructions, so slot 3 starts at word 9 and fills entries 6
  // and 7.
  std::vector<CfInstruction> cf(size_t{cf_slot_count} * 2);
  for (uint32_t i = 0; i < cf_slot_count; ++i) {
    UnpackCfSlot(ucode.data() + i * 3, &cf[i * 2], &cf[i * 2 + 1]);
  }
  PreProcessControlFlow(cf);

  const std::set<uint32_t>& labels = shader.label_addresses();
  for (uint32_t c = 0; c < cf.size(); ++c) {
    current_cf_index_ = c;
    if (labels.count(c)) {
      ProcessLabel(c);
    }
    ProcessControlFlowBegin(c);
    TranslateControlFlowInstruction(cf[c]);
    ProcessControlFlowEnd(c);
  }

  // Reported once however many slots were affected, and non-fatal, so the translation can still be
  // valid.
  if (read_past_end_) {
    EmitTranslationError(
        "an exec names instruction slots past the end of the microcode; they read as zero", false);
  }

  // Only errors emitted up to here count towards validity; CompleteTranslation already sees an
  // empty list.
  translation.errors_ = std::move(errors_);
  errors_.clear();
  translation.translated_binary_ = CompleteTranslation();
  translation.is_translated_ = true;
  translation.is_valid_ = std::none_of(translation.errors_.begin(), translation.errors_.end(),
                                       [](const Shader::Error& error) { return error.is_fatal; });
  PostTranslation();
  return translation.is_valid_;
}

void ShaderTranslator::TranslateControlFlowInstruction(const CfInstruction& cf) {
  Shader& shader = current_shader();
  const uint32_t c = current_cf_index_;
  switch (cf.opcode()) {
    case CfOpcode::kNop:
      ProcessControlFlowNop(c);
      break;
    case CfOpcode::kLoopStart: {
      ParsedLoopStart instr;
      ParseLoopStartInstruction(cf, c, &instr);
      ProcessLoopStart(instr);
      break;
    }
    case CfOpcode::kLoopEnd: {
      ParsedLoopEnd instr;
      ParseLoopEndInstruction(cf, c, &instr);
      ProcessLoopEnd(instr);
      break;
    }
    case CfOpcode::kCondCall: {
      ParsedCall instr;
      ParseCallInstruction(cf, c, &instr);
      ProcessCall(instr);
      break;
    }
    case CfOpcode::kReturn: {
      ParsedReturn instr;
      ParseReturnInstruction(cf, c, &instr);
      ProcessReturn(instr);
      break;
    }
    case CfOpcode::kCondJmp: {
      ParsedJump instr;
      ParseJumpInstruction(cf, c, &instr);
      ProcessJump(instr);
      break;
    }
    case CfOpcode::kAlloc: {
      ParsedAlloc instr;
      ParseAllocInstruction(cf, c, shader.type() == Shader::Type::kVertex, &instr);
      ProcessAlloc(instr, shader.GetMemExportPotentiallyWrittenBefore(c));
      break;
    }
    case CfOpcode::kMarkAsLastSlot:
      break;
    // Every opcode without a case above is parsed as an exec.
    default: {
      ParsedExec instr;
      ParseAnyExecInstruction(cf, c, &instr);
      TranslateExecInstructions(instr);
      break;
    }
  }
}

void ShaderTranslator::TranslateExecInstructions(const ParsedExec& exec) {
  Shader& shader = current_shader();
  ProcessExecBegin(exec);
  uint8_t eM_bits = shader.GetMemExportPotentiallyWrittenBefore(exec.cf_index);
  uint32_t sequence = exec.sequence;
  // Each instruction takes two bits of the sequence, the low one choosing fetch over ALU: 0b0100
  // means an ALU instruction, then a fetch.
  for (uint32_t k = 0; k < exec.instruction_count; ++k, sequence >>= 2) {
    uint32_t words[3];
    if (!ReadUcodeSlot(shader.ucode_data(), exec.instruction_address + k, words)) {
      read_past_end_ = true;
    }
    if (sequence & 1) {
      if (GetFetchOpcode(words) != FetchOpcode::kVertexFetch) {
        ParsedTextureFetch instr;
        ParseTextureFetchInstruction(words, &instr);
        ProcessTextureFetch(instr);
      } else {
        ParsedVertexFetch instr;
        // The raw words are kept across execs, in address order, because later fetches are parsed
        // against them.
        if (ParseVertexFetchInstruction(words, previous_vfetch_full_, &instr)) {
          std::copy_n(words, 3, previous_vfetch_full_);
        }
        ProcessVertexFetch(instr);
      }
    } else {
      ParsedAluInstruction instr;
      ParseAluInstruction(words, shader.type(), &instr);
      ProcessAlu(instr, eM_bits);
      // Bits are added after ProcessAlu, so an instruction sees only earlier writes: from 0b00001,
      // a write to index 2 gives the next one 0b00101. An empty write mask adds nothing.
      for (const ParsedResult* result : {&instr.vector_and_constant_result, &instr.scalar_result}) {
        if (result->target == ResultTarget::kExportData && result->write_mask) {
          eM_bits |= uint8_t(1u << result->index);
        }
      }
    }
  }
  ProcessExecEnd(exec);
}

}  // namespace qov::graphics
