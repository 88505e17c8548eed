// The disassembly text of shader dumps. Every literal here is what users read in ".ucode" files;
// the golden texts of the tests are written from the same format by hand.

#include <fmt/format.h>

#include "core/string_buffer.h"
#include "graphics/pipeline/shader/parsed_instructions.h"

namespace qov::graphics {

using namespace ucode;

namespace {

// Indexed by the numeric ComponentSelect value: 0 to 3 are the register components, 4 and 5 the
// constants 0 and 1.
constexpr char kComponentLetters[] = "xyzw01";

char ComponentLetter(ComponentSelect select) {
  const uint32_t value = static_cast<uint32_t>(select);
  return value < 6 ? kComponentLetters[value] : '?';
}

// All three forms are six characters wide, so opcodes line up whether or not an instruction is
// predicated.
void AppendPredicate(bool predicated, bool condition, StringBuffer& out) {
  if (!predicated) {
    out.Append("      ");
  } else {
    out.Append(condition ? " (p0) " : "(!p0) ");
  }
}

// Relative indices take brackets, as in r[3+aL]; a plain one follows the letter directly, as in
// r3.
void AppendIndexPart(uint32_t index, IndexingMode indexing, StringBuffer& out) {
  switch (indexing) {
    case IndexingMode::kRelativeA0:
      out.Append(fmt::format("[{}+a0]", index));
      break;
    case IndexingMode::kRelativeAL:
      out.Append(fmt::format("[{}+aL]", index));
      break;
    default:
      out.Append(fmt::format("{}", index));
      break;
  }
}

// Writes the target name, then the write mask. A standard swizzle has no suffix and an empty mask
// prints "._". Otherwise there are four places, one per destination component: mask 0b0101 with
// components x, y, z, w gives ".x_z_", where a letter names the source and an underscore an
// unwritten component.
void AppendResult(const ParsedResult& result, StringBuffer& out) {
  switch (result.target) {
    case ResultTarget::kRegister:
      out.Append('r');
      AppendIndexPart(result.index, result.indexing, out);
      break;
    case ResultTarget::kInterpolator:
      out.Append('o');
      AppendIndexPart(result.index, result.indexing, out);
      break;
    case ResultTarget::kPosition:
      out.Append("oPos");
      break;
    case ResultTarget::kPointSizeEdgeFlagKillVertex:
      out.Append("oPts");
      break;
    case ResultTarget::kExportAddress:
      out.Append("eA");
      break;
    case ResultTarget::kExportData:
      out.Append("eM");
      AppendIndexPart(result.index, result.indexing, out);
      break;
    case ResultTarget::kColor:
      out.Append("oC");
      AppendIndexPart(result.index, result.indexing, out);
      break;
    case ResultTarget::kDepth:
      out.Append("oDepth");
      break;
    case ResultTarget::kNone:
      break;
  }
  if (result.IsStandardSwizzle()) {
    return;
  }
  if (!result.write_mask) {
    out.Append("._");
    return;
  }
  out.Append('.');
  for (uint32_t i = 0; i < 4; ++i) {
    out.Append((result.write_mask >> i & 1) ? ComponentLetter(result.components[i]) : '_');
  }
}

// Builds the text in a fixed order: sign, register letter, _abs, index, swizzle. A negated
// absolute constant 5 with the single component x reads -c_abs[5].x. The index is bracketed after
// _abs even when it isn't relative.
void AppendOperand(const ParsedOperand& operand, StringBuffer& out) {
  if (operand.negated) {
    out.Append('-');
  }
  switch (operand.source) {
    case OperandSource::kTemporaryRegister:
      out.Append('r');
      break;
    case OperandSource::kFloatConstant:
      out.Append('c');
      break;
    default:
      break;
  }
  if (operand.absolute_value) {
    out.Append("_abs");
  }
  switch (operand.indexing) {
    case IndexingMode::kRelativeA0:
      out.Append(fmt::format("[{}+a0]", operand.index));
      break;
    case IndexingMode::kRelativeAL:
      out.Append(fmt::format("[{}+aL]", operand.index));
      break;
    default:
      out.Append(operand.absolute_value ? fmt::format("[{}]", operand.index)
                                        : fmt::format("{}", operand.index));
      break;
  }
  if (operand.IsStandardSwizzle()) {
    return;
  }
  out.Append('.');
  for (uint32_t i = 0; i < operand.component_count && i < 4; ++i) {
    out.Append(ComponentLetter(operand.components[i]));
  }
}

}  // namespace

void DisassembleLabel(uint32_t cf_index, StringBuffer& out) {
  out.Append(fmt::format("                label L{}\n", cf_index));
}

// Two control flow instructions share one printed address and differ in the digit after the dot:
// index 7 prints as 3.1. Up to four address digits, the prefix is 13 characters wide, like the
// instruction prefix, so columns match.
void DisassembleCfPrefix(uint32_t cf_index, StringBuffer& out) {
  out.Append(fmt::format("/* {:4d}.{} */ ", cf_index / 2, cf_index & 1));
}

void DisassembleCfNop(StringBuffer& out) {
  out.Append("      cnop\n");
}

// The bool constant form puts its operand after the name, with an exclamation mark when the
// condition is false, as in !b5. The predicate form shows its condition in the six-character
// column before the name.
void Disassemble(const ParsedExec& exec, StringBuffer& out) {
  switch (exec.kind) {
    case ExecKind::kUnconditional:
      out.Append(fmt::format("      {}", exec.opcode_name));
      break;
    case ExecKind::kBoolConstant:
      out.Append(fmt::format("      {} {}b{}", exec.opcode_name, exec.condition ? "" : "!",
                             exec.bool_constant_index));
      // The comma separates the yield note from the bool constant operand; the other kinds have no
      // operand, so a space is enough.
      if (exec.is_yield) {
        out.Append(',');
      }
      break;
    case ExecKind::kPredicate:
      AppendPredicate(true, exec.condition, out);
      out.Append(exec.opcode_name);
      break;
  }
  if (exec.is_yield) {
    out.Append(" Yield=true");
  }
  // This opens a comment in the printed text, so it has to stay last on the line.
  if (!exec.is_predicate_clean) {
    out.Append("    // PredicateClean=false");
  }
  out.Append('\n');
}

// The label printed here is the skip address, while endloop prints the address of the loop body.
void Disassemble(const ParsedLoopStart& loop, StringBuffer& out) {
  out.Append("      loop ");
  out.Append(fmt::format("i{}, L{}", loop.loop_constant_index, loop.loop_skip_address));
  if (loop.is_repeat) {
    out.Append(", Repeat=true");
  }
  out.Append('\n');
}

void Disassemble(const ParsedLoopEnd& loop, StringBuffer& out) {
  AppendPredicate(loop.is_predicated_break, loop.predicate_condition, out);
  out.Append(fmt::format("endloop i{}, L{}", loop.loop_constant_index, loop.loop_body_address));
  out.Append('\n');
}

namespace {

// Shared by calls and jumps, which differ in the name alone. The bool constant form gets a c in
// front, as in "cjmp !b3, L12"; the predicate form shows its condition first and keeps the plain
// name.
template <typename Record>
void DisassembleTarget(const Record& record, const char* name, StringBuffer& out) {
  switch (record.kind) {
    case ExecKind::kUnconditional:
      out.Append(fmt::format("      {} ", name));
      break;
    case ExecKind::kBoolConstant:
      out.Append(fmt::format("      c{} ", name));
      if (!record.condition) {
        out.Append('!');
      }
      out.Append(fmt::format("b{}, ", record.bool_constant_index));
      break;
    case ExecKind::kPredicate:
      AppendPredicate(true, record.condition, out);
      out.Append(fmt::format("{} ", name));
      break;
  }
  out.Append(fmt::format("L{}", record.target_address));
  out.Append('\n');
}

}  // namespace

void Disassemble(const ParsedCall& call, StringBuffer& out) {
  DisassembleTarget(call, "call", out);
}

void Disassemble(const ParsedReturn&, StringBuffer& out) {
  out.Append("      ret\n");
}

void Disassemble(const ParsedJump& jump, StringBuffer& out) {
  DisassembleTarget(jump, "jmp", out);
}

void Disassemble(const ParsedAlloc& alloc, StringBuffer& out) {
  out.Append("      alloc ");
  // Memory export is the one kind that prints its count. The interpolator kind reads as colors
  // when the shader isn't a vertex shader.
  switch (alloc.kind) {
    case AllocKind::kPosition:
      out.Append("position");
      break;
    case AllocKind::kInterpolators:
      out.Append(alloc.is_vertex_shader ? "interpolators" : "colors");
      break;
    case AllocKind::kMemoryExport:
      out.Append(fmt::format("export = {}", alloc.count));
      break;
    case AllocKind::kNone:
      break;
  }
  out.Append('\n');
}

// Blanks replace the dot and digit of the control flow prefix to keep its width. With serialize
// set, that word ends the current line, and the next is indented by the width of the prefix, so
// the instruction still starts in its usual column.
void DisassembleInstructionPrefix(uint32_t slot, bool serialize, StringBuffer& out) {
  out.Append(fmt::format("/* {:4d}   */ ", slot));
  if (serialize) {
    out.Append("         serialize\n             ");
  }
}

void Disassemble(const ParsedVertexFetch& fetch, StringBuffer& out) {
  out.Append("   ");
  AppendPredicate(fetch.is_predicated, fetch.predicate_condition, out);
  out.Append(fetch.opcode_name);
  out.Append(' ');
  AppendResult(fetch.result, out);
  const auto& a = fetch.attributes;
  // A mini fetch line leaves out the source, fetch constant and index rounding, and the stride
  // further down.
  if (!fetch.is_mini_fetch) {
    out.Append(", ");
    AppendOperand(fetch.operands[0], out);
    // Vertex fetch constants are numbered down from 95: index 0 prints vf95 and index 95 prints
    // vf0. The signed 64-bit subtraction shows an index above 95 as a negative number instead of a
    // wrapped one.
    out.Append(fmt::format(", vf{}", 95 - static_cast<int64_t>(fetch.operands[1].index)));
    if (a.is_index_rounded) {
      out.Append(", RoundIndex=true");
    }
  }
  if (a.exp_adjust) {
    out.Append(fmt::format(", ExpAdjust={}", a.exp_adjust));
  }
  if (a.offset) {
    out.Append(fmt::format(", Offset={}", a.offset));
  }
  if (const auto format = static_cast<uint32_t>(a.data_format)) {
    // A format without a name prints its number, so the line still says what was decoded.
    const char* name = GetVertexFormatName(format);
    out.Append(name ? fmt::format(", DataFormat={}", name)
                    : fmt::format(", DataFormat={}", format));
  }
  if (!fetch.is_mini_fetch && a.stride) {
    out.Append(fmt::format(", Stride={}", a.stride));
  }
  if (a.is_signed) {
    out.Append(", Signed=true");
  }
  if (a.is_integer) {
    out.Append(", NumFormat=integer");
  }
  // The stored count is one less than the printed one: 3 reads as PrefetchCount=4, while 0 prints
  // nothing.
  if (a.prefetch_count) {
    out.Append(fmt::format(", PrefetchCount={}", a.prefetch_count + 1));
  }
  out.Append('\n');
}

void Disassemble(const ParsedTextureFetch& fetch, StringBuffer& out) {
  out.Append("   ");
  AppendPredicate(fetch.is_predicated, fetch.predicate_condition, out);
  if (!fetch.opcode_name) {
    // An opcode without a decoding: its number, and nothing it might mean.
    out.Append(fmt::format("fetch_opcode_{}\n", static_cast<uint32_t>(fetch.opcode)));
    return;
  }
  out.Append(fetch.opcode_name);
  out.Append(' ');
  // Without a result, the source operand follows the opcode with no comma, and no fetch constant
  // is printed.
  if (fetch.result.target != ResultTarget::kNone) {
    AppendResult(fetch.result, out);
    out.Append(", ");
    AppendOperand(fetch.operands[0], out);
    if (fetch.operand_count == 2) {
      out.Append(fmt::format(", tf{}", fetch.operands[1].index));
    }
  } else {
    AppendOperand(fetch.operands[0], out);
  }
  const auto& a = fetch.attributes;
  // Attributes print when they differ from the value a reader may assume. That value is true for
  // FetchValidOnly and UseComputedLOD, so these two show up when false.
  if (!a.fetch_valid_only) {
    out.Append(", FetchValidOnly=false");
  }
  if (a.unnormalized_coordinates) {
    out.Append(", UnnormalizedTextureCoords=true");
  }
  // A filter left to the fetch constant stays out of the text, so a printed one is an override by
  // the instruction.
  if (a.mag_filter != kTextureFilterUseFetchConst) {
    out.Append(fmt::format(", MagFilter={}", GetTextureFilterName(a.mag_filter)));
  }
  if (a.min_filter != kTextureFilterUseFetchConst) {
    out.Append(fmt::format(", MinFilter={}", GetTextureFilterName(a.min_filter)));
  }
  if (a.mip_filter != kTextureFilterUseFetchConst) {
    out.Append(fmt::format(", MipFilter={}", GetTextureFilterName(a.mip_filter)));
  }
  if (a.aniso_filter != kAnisoFilterUseFetchConst) {
    out.Append(fmt::format(", AnisoFilter={}", GetAnisoFilterName(a.aniso_filter)));
  }
  if (a.vol_mag_filter != kTextureFilterUseFetchConst) {
    out.Append(fmt::format(", VolMagFilter={}", GetTextureFilterName(a.vol_mag_filter)));
  }
  if (a.vol_min_filter != kTextureFilterUseFetchConst) {
    out.Append(fmt::format(", VolMinFilter={}", GetTextureFilterName(a.vol_min_filter)));
  }
  if (!a.use_computed_lod) {
    out.Append(", UseComputedLOD=false");
  }
  if (a.use_register_lod) {
    out.Append(", UseRegisterLOD=true");
  }
  if (a.use_register_gradients) {
    out.Append(", UseRegisterGradients=true");
  }
  // The g format drops trailing zeros: a bias of -2.0 prints as -2 and 0.5 as 0.5.
  if (a.lod_bias != 0.0f) {
    out.Append(fmt::format(", LODBias={:g}", a.lod_bias));
  }
  if (a.offset_x != 0.0f) {
    out.Append(fmt::format(", OffsetX={:g}", a.offset_x));
  }
  // Y needs a dimension value of at least 1 and Z of at least 2; a nonzero offset on an axis below
  // that is left out.
  if (a.offset_y != 0.0f && fetch.dimension >= 1) {
    out.Append(fmt::format(", OffsetY={:g}", a.offset_y));
  }
  if (a.offset_z != 0.0f && fetch.dimension >= 2) {
    out.Append(fmt::format(", OffsetZ={:g}", a.offset_z));
  }
  out.Append('\n');
}

// One instruction carries a vector and a scalar operation, and a default nop half is left out.
// When both are, a single nop line remains, so that the instruction still has text.
void Disassemble(const ParsedAluInstruction& instr, StringBuffer& out) {
  const bool vector_nop = IsVectorOpDefaultNop(instr);
  const bool scalar_nop = IsScalarOpDefaultNop(instr);
  if (vector_nop && scalar_nop) {
    out.Append("   ");
    AppendPredicate(instr.is_predicated, instr.predicate_condition, out);
    out.Append("nop\n");
    return;
  }
  if (!vector_nop) {
    out.Append("   ");
    AppendPredicate(instr.is_predicated, instr.predicate_condition, out);
    out.Append(instr.vector_opcode_name);
    if (instr.vector_and_constant_result.saturate) {
      out.Append("_sat");
    }
    out.Append(' ');
    AppendResult(instr.vector_and_constant_result, out);
    for (uint32_t i = 0; i < instr.vector_operand_count; ++i) {
      out.Append(", ");
      AppendOperand(instr.vector_operands[i], out);
    }
    out.Append('\n');
  }
  if (!scalar_nop) {
    // After a vector line there is no new address prefix, so wider padding ending in a plus marks
    // the scalar half as part of the same instruction. A scalar half on its own takes the usual
    // three blanks.
    out.Append(vector_nop ? "   " : "              + ");
    AppendPredicate(instr.is_predicated, instr.predicate_condition, out);
    out.Append(instr.scalar_opcode_name);
    if (instr.scalar_result.saturate) {
      out.Append("_sat");
    }
    out.Append(' ');
    AppendResult(instr.scalar_result, out);
    for (uint32_t i = 0; i < instr.scalar_operand_count; ++i) {
      out.Append(", ");
      AppendOperand(instr.scalar_operands[i], out);
    }
    out.Append('\n');
  }
}

}  // namespace qov::graphics
