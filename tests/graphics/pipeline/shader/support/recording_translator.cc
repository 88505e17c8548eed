/*
 * Turns each step of a shader translation into a line of text appended to one list, in the order
 * the base class makes the calls. The overrides produce no code: the translation's result is
 * whatever bytes the test stored beforehand. The list is not cleared here, so a second translation
 * with the same object appends to the first one's lines.
 */
#include "graphics/pipeline/shader/support/recording_translator.h"

#include <fmt/format.h>

namespace qov::graphics::test {

void RecordingTranslator::Reset() {
  // The base class must still reset its own walk state; this is the one override here that calls
  // its base version.
  ShaderTranslator::Reset();
  calls.push_back("Reset");
}
void RecordingTranslator::StartTranslation() {
  calls.push_back("StartTranslation");
}
std::vector<uint8_t> RecordingTranslator::CompleteTranslation() {
  calls.push_back("CompleteTranslation");
  // Returned by copy, so the stored bytes serve later translations too.
  return binary;
}
void RecordingTranslator::PostTranslation() {
  calls.push_back("PostTranslation");
}
void RecordingTranslator::PreProcessControlFlow(std::vector<ucode::CfInstruction> instructions) {
  calls.push_back(fmt::format("PreProcessControlFlow {}", instructions.size()));
}
void RecordingTranslator::ProcessLabel(uint32_t cf_index) {
  calls.push_back(fmt::format("Label {}", cf_index));
}
void RecordingTranslator::ProcessControlFlowNop(uint32_t cf_index) {
  calls.push_back(fmt::format("Nop {}", cf_index));
}
void RecordingTranslator::ProcessControlFlowBegin(uint32_t cf_index) {
  calls.push_back(fmt::format("Begin {}", cf_index));
}
void RecordingTranslator::ProcessControlFlowEnd(uint32_t cf_index) {
  calls.push_back(fmt::format("End {}", cf_index));
}
void RecordingTranslator::ProcessExecBegin(const ParsedExec& instr) {
  calls.push_back(fmt::format("ExecBegin {} {} {}", instr.opcode_name, instr.instruction_address,
                              instr.instruction_count));
}
void RecordingTranslator::ProcessExecEnd(const ParsedExec& instr) {
  calls.push_back(fmt::format("ExecEnd {}", instr.cf_index));
}
void RecordingTranslator::ProcessLoopStart(const ParsedLoopStart& instr) {
  calls.push_back(
      fmt::format("LoopStart i{} L{}", instr.loop_constant_index, instr.loop_skip_address));
}
void RecordingTranslator::ProcessLoopEnd(const ParsedLoopEnd& instr) {
  calls.push_back(
      fmt::format("LoopEnd i{} L{}", instr.loop_constant_index, instr.loop_body_address));
}
void RecordingTranslator::ProcessCall(const ParsedCall& instr) {
  calls.push_back(fmt::format("Call L{}", instr.target_address));
}
void RecordingTranslator::ProcessReturn(const ParsedReturn& instr) {
  calls.push_back(fmt::format("Return {}", instr.cf_index));
}
void RecordingTranslator::ProcessJump(const ParsedJump& instr) {
  calls.push_back(fmt::format("Jump L{}", instr.target_address));
}
void RecordingTranslator::ProcessAlloc(const ParsedAlloc& instr, uint8_t export_eM_before) {
  // The mask is printed as two hexadecimal digits, so kind 1 with mask 15 reads "Alloc 1 eM=0F".
  calls.push_back(
      fmt::format("Alloc {} eM={:02X}", static_cast<uint32_t>(instr.kind), export_eM_before));
}
void RecordingTranslator::ProcessVertexFetch(const ParsedVertexFetch& instr) {
  calls.push_back(fmt::format("VertexFetch {} r{}.{} vc{} stride={}", instr.opcode_name,
                              instr.operands[0].index,
                              "xyzw"[static_cast<uint32_t>(instr.operands[0].components[0]) & 3],
                              instr.operands[1].index, instr.attributes.stride));
}
void RecordingTranslator::ProcessTextureFetch(const ParsedTextureFetch& instr) {
  // A null name is replaced because fmt throws on a null C string.
  calls.push_back(fmt::format("TextureFetch {}", instr.opcode_name ? instr.opcode_name : "?"));
}
void RecordingTranslator::ProcessAlu(const ParsedAluInstruction& instr, uint8_t export_eM_before) {
  calls.push_back(fmt::format("Alu {} {} eM={:02X}", instr.vector_opcode_name,
                              instr.scalar_opcode_name, export_eM_before));
  // Calling an empty std::function would throw, so the hook is optional. Whatever it triggers is
  // recorded after this instruction's own line.
  if (on_alu) {
    on_alu(*this, instr);
  }
}

}  // namespace qov::graphics::test
