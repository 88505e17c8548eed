// The one-time analysis of a shader's microcode: the control-flow length and labels, register and
// constant usage, fetch bindings, exports, kills, memory-export streams and, per control-flow
// instruction, which eM registers may already hold values.

#include <bit>

#include "core/logging.h"
#include "core/string_buffer.h"
#include "graphics/flags.h"
#include "graphics/pipeline/shader/shader.h"

namespace qov::graphics {

using namespace ucode;

// Reads one three-word slot for the instruction pass. A slot that ReadUcodeSlot refuses sets
// read_past_end_, which AnalyzeUcode reports once at the end, so an exec with a bad address does
// not stop the analysis or log once per slot.
void Shader::ReadSlot(uint32_t slot, uint32_t words[3]) {
  if (!ReadUcodeSlot(ucode_data_, slot, words)) {
    read_past_end_ = true;
  }
}

// Makes two passes over the control-flow slots: the first finds where they end and which indices
// are jump or loop targets, the second decodes, disassembles and gathers usage. The flow of eM
// writes is worked out after both, since it needs the complete memexport_eM_written_. A second
// call returns at once and leaves the passed buffer untouched.
void Shader::AnalyzeUcode(StringBuffer& ucode_disasm_buffer) {
  if (is_ucode_analyzed_) {
    return;
  }
  const uint32_t* ucode = ucode_data_.data();

  // The CF program ends at the lowest instruction slot any exec names; the count is re-read after
  // each slot, so slots past an exec at slot 0 are never taken for control flow.
  cf_slot_count_ = static_cast<uint32_t>(std::min<size_t>(ucode_data_.size() / 3, 0xFFFFFFFF));
  // A slot of three words holds two control-flow instructions. With 30 words the count starts at
  // 10; an exec in slot 0 that names slot 2 lowers it to 2, so slots 0 and 1 are scanned and slot
  // 2 is left to the ALU and fetch decoding. The count never exceeds size / 3, which keeps these
  // unchecked reads inside the microcode.
  for (uint32_t i = 0; i < cf_slot_count_; ++i) {
    CfInstruction cf[2];
    UnpackCfSlot(ucode + i * 3, &cf[0], &cf[1]);
    for (const CfInstruction& instr : cf) {
      switch (instr.opcode()) {
        case CfOpcode::kLoopStart:
        case CfOpcode::kLoopEnd:
        case CfOpcode::kCondCall:
        case CfOpcode::kCondJmp:
          // Targets are collected before any text is written, so the label of a forward jump is
          // already known when the second pass reaches it.
          label_addresses_.insert(instr.target_address());
          break;
        default:
          if (IsExecFamily(instr.opcode())) {
            cf_slot_count_ = std::min(cf_slot_count_, instr.exec_address());
          }
          break;
      }
    }
  }

  StringBuffer& out = ucode_disasm_buffer;
  // Anything the caller left in the buffer is dropped, so ucode_disassembly_ holds this shader's
  // text alone.
  out.Reset();
  auto mark_bool = [this](uint32_t index) {
    // Bool constant 37 sets bit 5 of word 1; the mask keeps the word index within eight words.
    constant_usage_.bool_bitmap[(index / 32) & 7] |= 1u << (index % 32);
  };
  // This and the binding counter are declared outside the loop because they carry over from one
  // exec to the next: a mini fetch is parsed against the fetch words kept here.
  uint32_t previous_fetch[3] = {};
  uint32_t unique_texture_bindings = 0;
  read_past_end_ = false;

  for (uint32_t i = 0; i < cf_slot_count_; ++i) {
    CfInstruction cf[2];
    UnpackCfSlot(ucode + i * 3, &cf[0], &cf[1]);
    for (uint32_t j = 0; j < 2; ++j) {
      const uint32_t cf_index = i * 2 + j;
      const CfInstruction& instr = cf[j];
      if (label_addresses_.count(cf_index)) {
        DisassembleLabel(cf_index, out);
      }
      DisassembleCfPrefix(cf_index, out);
      switch (instr.opcode()) {
        case CfOpcode::kNop:
          DisassembleCfNop(out);
          break;
        case CfOpcode::kLoopStart: {
          ParsedLoopStart loop;
          ParseLoopStartInstruction(instr, cf_index, &loop);
          Disassemble(loop, out);
          constant_usage_.loop_bitmap |= 1u << loop.loop_constant_index;
          break;
        }
        case CfOpcode::kLoopEnd: {
          ParsedLoopEnd loop;
          ParseLoopEndInstruction(instr, cf_index, &loop);
          Disassemble(loop, out);
          constant_usage_.loop_bitmap |= 1u << loop.loop_constant_index;
          break;
        }
        case CfOpcode::kCondCall: {
          ParsedCall call;
          ParseCallInstruction(instr, cf_index, &call);
          Disassemble(call, out);
          if (call.kind == ExecKind::kBoolConstant) {
            mark_bool(call.bool_constant_index);
          }
          break;
        }
        case CfOpcode::kReturn: {
          ParsedReturn ret;
          ParseReturnInstruction(instr, cf_index, &ret);
          Disassemble(ret, out);
          break;
        }
        case CfOpcode::kCondJmp: {
          ParsedJump jump;
          ParseJumpInstruction(instr, cf_index, &jump);
          Disassemble(jump, out);
          if (jump.kind == ExecKind::kBoolConstant) {
            mark_bool(jump.bool_constant_index);
          }
          break;
        }
        case CfOpcode::kAlloc: {
          ParsedAlloc alloc;
          ParseAllocInstruction(instr, cf_index, type_ == Type::kVertex, &alloc);
          Disassemble(alloc, out);
          break;
        }
        case CfOpcode::kMarkAsLastSlot:
          break;
        default: {
          ParsedExec exec;
          ParseAnyExecInstruction(instr, cf_index, &exec);
          GatherExecInformation(exec, previous_fetch, unique_texture_bindings, out);
          // The condition is a constant use of the control flow itself, so it is recorded here and
          // not with the operands of the exec's instructions.
          if (exec.kind == ExecKind::kBoolConstant) {
            mark_bool(exec.bool_constant_index);
          }
          break;
        }
      }
    }
  }
  ucode_disassembly_ = out.to_string();

  // With a relative constant index there is no telling which constants are read, so all of them
  // are marked as used. This has to wait for the end of the pass, since any later instruction may
  // still set the flag.
  if (constant_usage_.float_dynamic_addressing) {
    for (uint64_t& bits : constant_usage_.float_bitmap) {
      bits = ~uint64_t{0};
    }
    constant_usage_.float_count = kFloatConstantCount;
  } else {
    // The count is the number of distinct constants named, not the highest index: constants 0 and
    // 200 alone give 2.
    constant_usage_.float_count = 0;
    for (uint64_t bits : constant_usage_.float_bitmap) {
      constant_usage_.float_count += std::popcount(bits);
    }
  }

  PropagateMemExportFlow();

  if (read_past_end_) {
    QOV_LOG_ERROR(kLogGpu,
                  "Shader {:016X}: an exec names instruction slots past the end of its {} "
                  "microcode words; they read as zero",
                  ucode_data_hash_, ucode_data_.size());
  }
  is_ucode_analyzed_ = true;

  const std::string dump_folder = cvars::dump_shaders.get();
  if (!dump_folder.empty() && !ucode_data_.empty()) {
    // The setting's bytes are taken as UTF-8. A path built from plain char would use the
    // platform's narrow encoding instead, which on Windows can be a different one.
    DumpUcode(std::filesystem::path(std::u8string(dump_folder.begin(), dump_folder.end())));
  }
}

// Walks the instructions of one exec. The sequence holds two bits for each, lowest pair first: bit
// 0 set means a fetch and clear means an ALU instruction, while bit 1 goes to the disassembly
// prefix. A sequence of binary 0100 with a count of 2 is an ALU instruction at instruction_address
// and a fetch in the slot after it.
void Shader::GatherExecInformation(const ParsedExec& exec, uint32_t previous_fetch[3],
                                   uint32_t& unique_texture_bindings, StringBuffer& out) {
  Disassemble(exec, out);
  uint32_t sequence = exec.sequence;
  for (uint32_t k = 0; k < exec.instruction_count; ++k, sequence >>= 2) {
    const uint32_t slot = exec.instruction_address + k;
    DisassembleInstructionPrefix(slot, (sequence & 2) != 0, out);
    uint32_t words[3];
    ReadSlot(slot, words);
    if (sequence & 1) {
      if (GetFetchOpcode(words) != FetchOpcode::kVertexFetch) {
        GatherTextureFetchInformation(words, unique_texture_bindings, out);
      } else {
        GatherVertexFetchInformation(words, previous_fetch, out);
      }
    } else {
      GatherAluInstructionInformation(words, exec.cf_index, out);
    }
  }
}

// Raises the bound on statically addressed registers, which is one past the highest index: a write
// to register 5 makes it at least 6. A relative write has no such bound and sets the dynamic flag
// instead. A result that writes no component counts as no use.
void Shader::GatherFetchResultInformation(const ParsedResult& result) {
  if (!result.GetUsedWriteMask()) {
    return;
  }
  // Fetch results always go to temporary registers.
  if (result.indexing == IndexingMode::kAbsolute) {
    register_static_address_bound_ = std::max(register_static_address_bound_, result.index + 1);
  } else {
    uses_register_dynamic_addressing_ = true;
  }
}

// Reads raise the same register bound as writes, so a register that the shader reads without ever
// writing it, such as an input, is covered too.
void Shader::GatherOperandInformation(const ParsedOperand& operand) {
  switch (operand.source) {
    case OperandSource::kTemporaryRegister:
      if (operand.indexing == IndexingMode::kAbsolute) {
        register_static_address_bound_ =
            std::max(register_static_address_bound_, operand.index + 1);
      } else {
        uses_register_dynamic_addressing_ = true;
      }
      break;
    case OperandSource::kFloatConstant:
      if (operand.indexing == IndexingMode::kAbsolute) {
        // Constant 130 sets bit 2 of word 2, as 130 is 2 * 64 + 2.
        constant_usage_.float_bitmap[(operand.index >> 6) & 3] |= uint64_t{1}
                                                                  << (operand.index & 63);
      } else {
        constant_usage_.float_dynamic_addressing = true;
      }
      break;
    case OperandSource::kVertexFetchConstant:
      // A select of 3 on constant index 31 names 96, past the 96 constants.
      if (operand.index < kVertexFetchConstantCount) {
        constant_usage_.vertex_fetch_bitmap[operand.index / 32] |= 1u << (operand.index % 32);
      }
      break;
    case OperandSource::kTextureFetchConstant:
      break;
  }
}

// Files the fetch under the binding of its fetch constant, making the binding on first use.
// previous_fetch is both input and output: it is replaced when the parser returns true, so fetches
// have to be gathered in program order.
void Shader::GatherVertexFetchInformation(const uint32_t words[3], uint32_t previous_fetch[3],
                                          StringBuffer& out) {
  ParsedVertexFetch fetch;
  if (ParseVertexFetchInstruction(words, previous_fetch, &fetch)) {
    std::copy_n(words, 3, previous_fetch);
  }
  Disassemble(fetch, out);
  GatherFetchResultInformation(fetch.result);
  // A mini fetch reuses the address set up by an earlier full fetch, so its operands add no
  // register or constant use of their own.
  if (!fetch.is_mini_fetch) {
    for (uint32_t i = 0; i < fetch.operand_count; ++i) {
      GatherOperandInformation(fetch.operands[i]);
    }
  }
  // A fetch whose result is not used makes no binding, although its operands have been counted
  // above.
  if (!fetch.result.GetUsedResultComponents()) {
    return;
  }
  // The binding is the instruction's own fetch constant fields, also for a mini fetch.
  const VertexFetchInstruction op{{words[0], words[1], words[2]}};
  const uint32_t fetch_constant = op.fetch_constant();
  for (VertexFetchBinding& binding : vertex_fetch_bindings_) {
    if (binding.fetch_constant == fetch_constant) {
      binding.attributes.push_back(fetch);
      return;
    }
  }
  // The binding index equals the position in the list, so entries must not be reordered or
  // removed. The stride comes from the fetch that makes the binding; later fetches from the same
  // constant just add attributes.
  VertexFetchBinding& binding = vertex_fetch_bindings_.emplace_back();
  binding.binding_index = static_cast<int32_t>(vertex_fetch_bindings_.size() - 1);
  binding.fetch_constant = fetch_constant;
  binding.stride_words = fetch.attributes.stride;
  binding.attributes.push_back(fetch);
}

// Unlike the vertex bindings, this list gets an entry for each binding fetch instruction, and
// entries with the same fetch constant share a binding_index. Fetches from constants 5, 2 and 5
// make three entries with indices 0, 1 and 0.
void Shader::GatherTextureFetchInformation(const uint32_t words[3],
                                           uint32_t& unique_texture_bindings, StringBuffer& out) {
  ParsedTextureFetch fetch;
  ParseTextureFetchInstruction(words, &fetch);
  Disassemble(fetch, out);
  if (!fetch.opcode_name) {
    // An opcode without a decoding reads and writes nothing that is known.
    return;
  }
  GatherFetchResultInformation(fetch.result);
  for (uint32_t i = 0; i < fetch.operand_count; ++i) {
    GatherOperandInformation(fetch.operands[i]);
  }
  if (fetch.result.GetUsedResultComponents()) {
    uses_texture_fetch_instruction_results_ = true;
  }
  // These opcodes leave before operands[1] is taken as a fetch constant, so they make no binding.
  // Their register use has already been counted.
  switch (fetch.opcode) {
    case FetchOpcode::kSetTextureLod:
    case FetchOpcode::kSetTextureGradientsHorz:
    case FetchOpcode::kSetTextureGradientsVert:
      return;
    default:
      break;
  }
  TextureFetchBinding binding;
  binding.fetch_constant = fetch.operands[1].index;
  binding.fetch_instr = fetch;
  binding.binding_index = 0xFFFFFFFF;
  for (const TextureFetchBinding& earlier : texture_bindings_) {
    if (earlier.fetch_constant == binding.fetch_constant) {
      binding.binding_index = earlier.binding_index;
      break;
    }
  }
  if (binding.binding_index == 0xFFFFFFFF) {
    binding.binding_index = unique_texture_bindings++;
  }
  texture_bindings_.push_back(binding);
}

// Runs once for the vector result and once for the scalar result of an instruction, so the
// findings are ORed into the shader's totals and never assigned over them.
void Shader::GatherAluResultInformation(const ParsedResult& result, uint32_t cf_index) {
  const uint32_t used_mask = result.GetUsedWriteMask();
  if (!used_mask) {
    return;
  }
  switch (result.target) {
    case ResultTarget::kRegister:
      GatherFetchResultInformation(result);
      break;
    case ResultTarget::kInterpolator:
      writes_interpolators_ |= 1u << result.index;
      break;
    case ResultTarget::kPointSizeEdgeFlagKillVertex:
      // This keeps the component bits of the write mask, while the interpolator and color cases
      // set one bit for the target's index.
      writes_point_size_edge_flag_kill_vertex_ |= used_mask;
      break;
    case ResultTarget::kExportData:
      memexport_eM_written_ |= uint8_t(1u << result.index);
      // The list is made at the first eM write, with two entries per control-flow slot. An empty
      // list therefore means that no eM register is written, and PropagateMemExportFlow relies on
      // that to return early.
      if (cf_memexport_info_.empty()) {
        cf_memexport_info_.resize(size_t{cf_slot_count_} * 2);
      }
      // An exec at CF index past the program cannot run here, but stay within the list.
      if (cf_index < cf_memexport_info_.size()) {
        cf_memexport_info_[cf_index].written_by |= uint8_t(1u << result.index);
      }
      break;
    case ResultTarget::kColor:
      writes_color_targets_ |= 1u << result.index;
      break;
    case ResultTarget::kDepth:
      writes_depth_ = true;
      break;
    default:
      break;
  }
}

void Shader::GatherAluInstructionInformation(const uint32_t words[3], uint32_t cf_index,
                                             StringBuffer& out) {
  ParsedAluInstruction instr;
  ParseAluInstruction(words, type_, &instr);
  Disassemble(instr, out);
  // The vector and scalar halves run as one instruction, and either of them can be the one that
  // kills.
  if ((GetVectorOpcodeStateChange(instr.vector_opcode) |
       GetScalarOpcodeStateChange(instr.scalar_opcode)) &
      kAluStateCanKill) {
    kills_pixels_ = true;
  }
  GatherAluResultInformation(instr.vector_and_constant_result, cf_index);
  GatherAluResultInformation(instr.scalar_result, cf_index);
  for (uint32_t i = 0; i < instr.vector_operand_count; ++i) {
    GatherOperandInformation(instr.vector_operands[i]);
  }
  for (uint32_t i = 0; i < instr.scalar_operand_count; ++i) {
    GatherOperandInformation(instr.scalar_operands[i]);
  }
  // The stream constant is looked up where the export address is written. If the lookup gives
  // 0xFFFFFFFF, the stream is logged and left out of the set, and the analysis goes on.
  if (instr.vector_and_constant_result.target == ResultTarget::kExportAddress) {
    const uint32_t stream_constant = GetMemExportStreamConstant(instr);
    if (stream_constant != 0xFFFFFFFF) {
      memexport_stream_constants_.insert(stream_constant);
    } else {
      QOV_LOG_ERROR(kLogGpu,
                    "ShaderTranslator::GatherAluInstructionInformation: Couldn't extract "
                    "memexport stream constant index");
    }
  }
}

// "Potentially written before" as a data flow: from each writer, a walk over the CF graph adds
// the writer's bits to every instruction it reaches, and goes on past an instruction only when
// that added something (an instruction that already held the bits has passed them on before,
// since every walk runs to completion). Each writer has its own list of pending instructions.
void Shader::PropagateMemExportFlow() {
  if (cf_memexport_info_.empty()) {
    return;
  }
  const uint32_t cf_count = cf_slot_count_ * 2;
  std::vector<CfInstruction> cf(cf_count);
  for (uint32_t i = 0; i < cf_slot_count_; ++i) {
    UnpackCfSlot(ucode_data_.data() + i * 3, &cf[i * 2], &cf[i * 2 + 1]);
  }
  std::vector<uint32_t> pending;
  for (uint32_t writer = 0; writer < cf_count; ++writer) {
    uint8_t bits = cf_memexport_info_[writer].written_by;
    if (cf[writer].opcode() == CfOpcode::kCondCall) {
      // The subroutine may write any eM register the shader writes.
      bits = memexport_eM_written_;
    }
    if (!bits) {
      continue;
    }
    pending.clear();
    pending.push_back(writer);
    // The writer is not marked on the first step, as its bits are not yet held before it runs. If
    // a loop leads back to it, it is popped again and marked then.
    bool writer_first = true;
    // A successor outside the program leaves it: the bits reach the end.
    auto add = [&](uint32_t index) {
      if (index < cf_count) {
        pending.push_back(index);
      } else {
        memexport_eM_potentially_written_before_end_ |= bits;
      }
    };
    while (!pending.empty()) {
      const uint32_t s = pending.back();
      pending.pop_back();
      if (!writer_first) {
        uint8_t& before = cf_memexport_info_[s].potentially_written_before;
        if ((before & bits) == bits) {
          continue;
        }
        before |= bits;
      }
      writer_first = false;
      const CfInstruction& instr = cf[s];
      switch (instr.opcode()) {
        case CfOpcode::kExecEnd:
          memexport_eM_potentially_written_before_end_ |= bits;
          break;
        // A conditional end may fail its condition, and execution then goes on to the next
        // instruction, so both outcomes are followed.
        case CfOpcode::kCondExecEnd:
        case CfOpcode::kCondExecPredEnd:
        case CfOpcode::kCondExecPredCleanEnd:
          memexport_eM_potentially_written_before_end_ |= bits;
          add(s + 1);
          break;
        // The trip count is not known here, so both the jump and the fall-through are followed.
        case CfOpcode::kLoopStart:
        case CfOpcode::kLoopEnd:
          add(instr.loop_address());
          add(s + 1);
          break;
        case CfOpcode::kCondCall:
          add(instr.target_address());
          add(s + 1);
          break;
        // Neither passes the bits on. The code after a call gets the subroutine's bits from the
        // kCondCall acting as a writer, so a return needs no successor. Bits that reach an alloc
        // stop there.
        case CfOpcode::kReturn:
        case CfOpcode::kAlloc:
          break;
        case CfOpcode::kCondJmp:
          add(instr.target_address());
          if (!instr.target_unconditional()) {
            add(s + 1);
          }
          break;
        default:
          add(s + 1);
          break;
      }
    }
  }
}

}  // namespace qov::graphics
