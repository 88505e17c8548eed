#pragma once

// Runs a guest shader's microcode on the CPU for one vertex at a time: the control flow (execs,
// loops, calls, jumps, allocs), the vector and scalar ALU and the vertex fetch, reading the float,
// bool, loop and fetch constants from the register file and vertex data from guest physical
// memory. Every export goes to an ExportSink. Textures are not sampled (a texture fetch writes
// zeros through its swizzle) and nothing is killed.
//
// The arithmetic is the translated shader's, with these differences of its own: a product is +0
// whenever either factor is ±0 (also x * x); dot products sum from +0.0; constant operands ignore
// the absolute-value bit; denormal operand components become signed zeros; kills give 1.0 or 0.0;
// the address register is clamped before rounding; unnamed opcodes give zeros (vector) or keep the
// previous scalar.
//
// Guest microcode and constants are not trusted: the control-flow index is bounded by the CF slot
// count, instruction slots by the word count (words past the end read as zero), a run by a step
// budget, and vertex reads by the fetch constant's range and by the 512 MiB of physical memory.
//
// Single-threaded (the GPU thread); works on the host-order words directly and allocates nothing.

#include <cstddef>
#include <cstdint>

#include "graphics/pipeline/shader/ucode.h"

namespace qov::memory {
class Memory;
}

namespace qov::graphics {

class RegisterFile;
class TraceWriter;

class ShaderInterpreter {
 public:
  // Receives the exports of a run; the default operations do nothing.
  class ExportSink {
   public:
    virtual ~ExportSink() = default;
    // Every alloc control-flow instruction: kind 0-3, size 0-7.
    virtual void AllocExport(ucode::AllocKind kind, uint32_t size) {}
    // Every ALU instruction with the export bit: export 0-63, four values, the components the
    // instruction defines (bit 0 = x).
    virtual void Export(uint32_t export_number, const float* values, uint32_t mask) {}
  };

  // A 32-bit value in the byte order of an endian field (xenos::Endian): 0 as it is, 1 bytes
  // swapped within each 16-bit half, 2 all four bytes reversed, 3 the 16-bit halves swapped.
  static constexpr uint32_t SwapGuestDword(uint32_t value, uint32_t endian) {
    switch (endian & 3) {
      case 1:
        return ((value & 0x00FF00FF) << 8) | ((value >> 8) & 0x00FF00FF);
      case 2:
        return __builtin_bswap32(value);
      case 3:
        return (value << 16) | (value >> 16);
      default:
        return value;
    }
  }

  // Control-flow instructions and ALU and fetch instructions one run may execute. Real shaders
  // stay far below it; a guest program that loops without an exit ends here.
  static constexpr uint32_t kStepBudget = 1u << 18;

  // `trace_writer` may be null; each vertex dword read is recorded through it.
  ShaderInterpreter(const RegisterFile& register_file, const memory::Memory& memory,
                    TraceWriter* trace_writer);
  ShaderInterpreter(const ShaderInterpreter&) = delete;
  ShaderInterpreter& operator=(const ShaderInterpreter&) = delete;

  // Borrows the microcode (host order, `word_count` words, of which the first `cf_slot_count`
  // three-word slots are control flow) until the next SetShader. A shader type other than vertex
  // reads its constants through SQ_PS_CONST.
  void SetShader(ucode::ShaderType type, const uint32_t* ucode, size_t word_count,
                 uint32_t cf_slot_count);
  void SetExportSink(ExportSink* sink) { export_sink_ = sink; }

  // r0-r63, four floats each; kept between runs.
  float (&temp_registers())[ucode::kTemporaryRegisterCount][4] { return temp_registers_; }

  // Runs the program once from CF index 0. Returns false when the step budget ran out, which ends
  // the run where it stood (the caller decides what that means for its shader and logs it).
  bool Execute();
  // The steps the last Execute took (at most kStepBudget + 8).
  uint32_t last_step_count() const { return last_step_count_; }

 private:
  void ExecuteAluInstruction(const uint32_t words[3]);
  void ExecuteVertexFetch(const uint32_t words[3]);
  // Writes `value` through a fetch destination swizzle (0-3 a component, 4 and 6 zero, 5 one,
  // 7 unchanged) into register `dest`.
  void StoreFetchResult(uint32_t dest, uint32_t swizzle, const float value[4]);
  void GetFloatConstant(int32_t index, float out[4]) const;
  // ALU operand `i` (1-3) swizzled, with its absolute value, denormal flush and negation.
  void ReadAluOperand(const ucode::AluInstruction& op, uint32_t i, float out[4]) const;
  // Reads one vertex dword (0 outside the fetch constant's range or physical memory).
  uint32_t ReadVertexDword(uint32_t address, uint32_t buffer_address, uint32_t buffer_size,
                           uint32_t endian) const;
  int32_t GetLoopAddress() const;
  bool GetBoolConstant(uint32_t index) const;
  // Instruction slot `slot`, or a slot of zeros past the end of the words.
  const uint32_t* Slot(uint32_t slot) const;

  const RegisterFile& register_file_;
  const uint8_t* physical_membase_;
  TraceWriter* trace_writer_;
  ExportSink* export_sink_ = nullptr;

  ucode::ShaderType shader_type_ = ucode::ShaderType::kVertex;
  const uint32_t* ucode_ = nullptr;
  size_t word_count_ = 0;
  uint32_t cf_count_ = 0;  // CF instructions: two per CF slot
  uint32_t last_step_count_ = 0;

  float temp_registers_[ucode::kTemporaryRegisterCount][4] = {};

  // Per-run state, cleared by Execute.
  uint32_t vfetch_full_last_[3] = {};
  uint32_t vfetch_address_dwords_ = 0;
  float previous_scalar_ = 0.0f;
  uint32_t call_stack_depth_ = 0;
  uint32_t call_return_addresses_[4] = {};
  uint32_t loop_stack_depth_ = 0;
  uint32_t loop_constants_[4] = {};
  uint32_t loop_iterators_[4] = {};
  int32_t address_register_ = 0;
  bool predicate_ = false;
};

}  // namespace qov::graphics
