/*
 * Turns raw shader microcode words into parsed records with named targets, operands and flags, and
 * answers questions about those records. Control flow, fetch and ALU instructions each have their
 * own group of parsers, which write to a caller-owned record and keep no state between calls.
 * Small helpers decode the shared pieces, such as fetch destinations, operand sources and export
 * numbers. The one link between instructions is the mini vertex fetch, which needs the words of an
 * earlier full fetch that the caller carries along. The predicates at the end work on finished ALU
 * and texture fetch records, so parsing has to come first.
 */
#include <bit>

#include "core/logging.h"
#include "graphics/pipeline/shader/parsed_instructions.h"

namespace qov::graphics {

using namespace ucode;

// Gives the components a target takes in: depth uses X alone, and the point size, edge flag and
// kill export uses X, Y and Z. kNone yields 0, which is the target an ALU export with an
// unsupported number ends up with.
uint32_t GetResultTargetUsedComponents(ResultTarget target) {
  switch (target) {
    case ResultTarget::kNone:
      return 0;
    case ResultTarget::kDepth:
      return 0b0001;
    case ResultTarget::kPointSizeEdgeFlagKillVertex:
      return 0b0111;
    default:
      return 0b1111;
  }
}

// True only for four components in plain XYZW order. The casts rely on ComponentSelect numbering X
// to W as 0 to 3, and an operand with fewer components fails even if those it has are in order.
bool ParsedOperand::IsStandardSwizzle() const {
  if (component_count != 4) {
    return false;
  }
  for (uint32_t i = 0; i < 4; ++i) {
    if (components[i] != static_cast<ComponentSelect>(i)) {
      return false;
    }
  }
  return true;
}

// Maps destination components back to the source components they read. Constant selects (zero and
// one) have values of 4 or more and are left out, so a used mask of 0b0011 with components Y and
// one gives 0b0010.
uint32_t ParsedResult::GetUsedResultComponents() const {
  const uint32_t used_mask = GetUsedWriteMask();
  uint32_t components_used = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t component = static_cast<uint32_t>(components[i]);
    if ((used_mask >> i & 1) && component < 4) {
      components_used |= 1u << component;
    }
  }
  return components_used;
}

// Stricter than a check of the order alone: a result that skips even one component is not
// standard, whatever its selects are.
bool ParsedResult::IsStandardSwizzle() const {
  if (write_mask != 0b1111) {
    return false;
  }
  for (uint32_t i = 0; i < 4; ++i) {
    if (components[i] != static_cast<ComponentSelect>(i)) {
      return false;
    }
  }
  return true;
}

// Control flow --------------------------------------------------------------------------------

namespace {

// Fills what the exec forms share and resets the condition fields, since the record is not cleared
// first. Each caller must still set opcode_name, kind and is_predicate_clean, or a reused record
// would keep old values there.
void ParseExecCommon(const CfInstruction& cf, uint32_t cf_index, ParsedExec* out) {
  out->cf_index = cf_index;
  out->opcode = cf.opcode();
  out->instruction_address = cf.exec_address();
  out->instruction_count = cf.exec_count();
  out->is_end = IsExecEnd(cf.opcode());
  out->is_yield = cf.exec_yield();
  out->sequence = cf.exec_sequence();
  out->bool_constant_index = 0;
  out->condition = false;
}

}  // namespace

void ParseExecInstruction(const CfInstruction& cf, uint32_t cf_index, ParsedExec* out) {
  ParseExecCommon(cf, cf_index, out);
  out->opcode_name = out->is_end ? "exece" : "exec";
  out->kind = ExecKind::kUnconditional;
  out->is_predicate_clean = cf.exec_predicate_clean();
}

void ParseCondExecInstruction(const CfInstruction& cf, uint32_t cf_index, ParsedExec* out) {
  ParseExecCommon(cf, cf_index, out);
  out->opcode_name = out->is_end ? "cexece" : "cexec";
  out->kind = ExecKind::kBoolConstant;
  out->bool_constant_index = cf.bool_constant_index();
  out->condition = cf.condition();
  // For this form the predicate-clean property is part of the opcode itself; the other two exec
  // parsers read it from the instruction's own field.
  const CfOpcode op = cf.opcode();
  out->is_predicate_clean =
      op == CfOpcode::kCondExecPredClean || op == CfOpcode::kCondExecPredCleanEnd;
}

// The condition here is compared with the predicate, not with a boolean constant, so
// bool_constant_index keeps the 0 set by ParseExecCommon. The mnemonic is the same as for a plain
// exec, and kind is what tells the two apart.
void ParsePredExecInstruction(const CfInstruction& cf, uint32_t cf_index, ParsedExec* out) {
  ParseExecCommon(cf, cf_index, out);
  out->opcode_name = out->is_end ? "exece" : "exec";
  out->kind = ExecKind::kPredicate;
  out->condition = cf.condition();
  out->is_predicate_clean = cf.exec_predicate_clean();
}

// Picks the parser by opcode. Whatever is not listed is read as an unconditional exec, so the
// caller must pass only exec instructions; a loop or jump word would be decoded with the wrong
// fields.
void ParseAnyExecInstruction(const CfInstruction& cf, uint32_t cf_index, ParsedExec* out) {
  switch (cf.opcode()) {
    case CfOpcode::kCondExec:
    case CfOpcode::kCondExecEnd:
    case CfOpcode::kCondExecPredClean:
    case CfOpcode::kCondExecPredCleanEnd:
      ParseCondExecInstruction(cf, cf_index, out);
      break;
    case CfOpcode::kCondExecPred:
    case CfOpcode::kCondExecPredEnd:
      ParsePredExecInstruction(cf, cf_index, out);
      break;
    default:
      ParseExecInstruction(cf, cf_index, out);
      break;
  }
}

void ParseLoopStartInstruction(const CfInstruction& cf, uint32_t cf_index, ParsedLoopStart* out) {
  out->cf_index = cf_index;
  out->loop_constant_index = cf.loop_constant_index();
  out->is_repeat = cf.loop_repeat();
  // At a loop start the address field is where to go when the body is skipped; in
  // ParseLoopEndInstruction the same field leads back to the body.
  out->loop_skip_address = cf.loop_address();
}

void ParseLoopEndInstruction(const CfInstruction& cf, uint32_t cf_index, ParsedLoopEnd* out) {
  out->cf_index = cf_index;
  out->is_predicated_break = cf.loop_predicated_break();
  // This value has meaning only when is_predicated_break is set, but it is filled in either way.
  out->predicate_condition = cf.condition();
  out->loop_constant_index = cf.loop_constant_index();
  out->loop_body_address = cf.loop_address();
}

namespace {

// Shared by calls and jumps, whose records have the same field names. The order of the tests
// matters: the unconditional bit wins over the predicated one, and a boolean constant is what
// remains when neither is set. Fields that do not apply are zeroed, so a reused record carries
// nothing over.
template <typename Record>
void ParseTarget(const CfInstruction& cf, uint32_t cf_index, Record* out) {
  out->cf_index = cf_index;
  out->target_address = cf.target_address();
  if (cf.target_unconditional()) {
    out->kind = ExecKind::kUnconditional;
    out->bool_constant_index = 0;
    out->condition = false;
  } else if (cf.target_predicated()) {
    out->kind = ExecKind::kPredicate;
    out->bool_constant_index = 0;
    out->condition = cf.condition();
  } else {
    out->kind = ExecKind::kBoolConstant;
    out->bool_constant_index = cf.bool_constant_index();
    out->condition = cf.condition();
  }
}

}  // namespace

void ParseCallInstruction(const CfInstruction& cf, uint32_t cf_index, ParsedCall* out) {
  ParseTarget(cf, cf_index, out);
}

void ParseReturnInstruction(const CfInstruction&, uint32_t cf_index, ParsedReturn* out) {
  out->cf_index = cf_index;
}

void ParseJumpInstruction(const CfInstruction& cf, uint32_t cf_index, ParsedJump* out) {
  ParseTarget(cf, cf_index, out);
}

void ParseAllocInstruction(const CfInstruction& cf, uint32_t cf_index, bool is_vertex_shader,
                           ParsedAlloc* out) {
  out->cf_index = cf_index;
  out->kind = cf.alloc_kind();
  out->count = cf.alloc_size();
  // The shader type comes from the caller and is stored next to the allocation kind, so the record
  // can be read later without the shader at hand.
  out->is_vertex_shader = is_vertex_shader;
}

// Fetches ------------------------------------------------------------------------------------

namespace {

// Three bits per destination component: 0-3 a fetched component, 4 and 6 zero, 5 one, 7 none.
void ParseFetchDestination(uint32_t dest, bool relative, uint32_t swizzle, ParsedResult* result) {
  result->target = ResultTarget::kRegister;
  result->index = dest;
  result->indexing = relative ? IndexingMode::kRelativeAL : IndexingMode::kAbsolute;
  result->saturate = false;
  result->write_mask = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t select = (swizzle >> (3 * i)) & 7;
    // A masked-out component keeps its own position as its select, so a partial write still reads
    // in order. A swizzle of 0xE88 selects X, Y and Z and has 7 for W, which gives write mask
    // 0b0111 and components X, Y, Z, W.
    result->components[i] = static_cast<ComponentSelect>(i);
    if (select == 7) {
      continue;
    }
    result->write_mask |= 1u << i;
    if (select < 4) {
      result->components[i] = static_cast<ComponentSelect>(select);
    } else {
      result->components[i] = select == 5 ? ComponentSelect::kOne : ComponentSelect::kZero;
    }
  }
}

// Starts from a default operand, so no negation or modifiers are left from an earlier use. The
// component count and selects are for the caller to set.
void SetRegisterOperand(uint32_t index, bool relative, ParsedOperand* operand) {
  *operand = ParsedOperand{};
  operand->source = OperandSource::kTemporaryRegister;
  operand->index = index;
  operand->indexing = relative ? IndexingMode::kRelativeAL : IndexingMode::kAbsolute;
}

void SetFetchConstantOperand(OperandSource source, uint32_t index, ParsedOperand* operand) {
  *operand = ParsedOperand{};
  operand->source = source;
  operand->index = index;
  operand->component_count = 1;
}

}  // namespace

// Decodes one vertex fetch and returns true for a full fetch, whose words the caller should then
// pass as previous_full_fetch for the mini fetches that follow. That pointer is read for full
// fetches too, so it must always refer to three words.
bool ParseVertexFetchInstruction(const uint32_t words[3], const uint32_t previous_full_fetch[3],
                                 ParsedVertexFetch* out) {
  const VertexFetchInstruction op{{words[0], words[1], words[2]}};
  const VertexFetchInstruction full{
      {previous_full_fetch[0], previous_full_fetch[1], previous_full_fetch[2]}};
  const bool mini = op.is_mini_fetch();
  // What a mini fetch borrows from the last full fetch.
  const VertexFetchInstruction& source = mini ? full : op;

  *out = ParsedVertexFetch{};
  out->opcode = FetchOpcode::kVertexFetch;
  out->opcode_name = mini ? "vfetch_mini" : "vfetch_full";
  out->is_mini_fetch = mini;
  out->is_predicated = op.is_predicated();
  out->predicate_condition = op.predicate_condition();
  ParseFetchDestination(op.dest(), op.dest_relative(), op.dest_swizzle(), &out->result);

  out->operand_count = 2;
  // The address register, fetch constant, stride and index rounding come from `source`, while
  // destination, format, offset and number flags come from the instruction itself. A mini fetch
  // thus reads another element of the same vertex.
  SetRegisterOperand(source.src(), source.src_relative(), &out->operands[0]);
  out->operands[0].component_count = 1;
  out->operands[0].components[0] = static_cast<ComponentSelect>(source.src_component());
  SetFetchConstantOperand(OperandSource::kVertexFetchConstant, source.fetch_constant(),
                          &out->operands[1]);

  auto& a = out->attributes;
  a.data_format = static_cast<xenos::TextureFormat>(op.data_format());
  a.offset = op.offset();
  a.stride = source.stride();
  a.exp_adjust = op.exp_adjust();
  a.prefetch_count = op.prefetch_count();
  a.signed_mode = op.signed_mode();
  a.is_index_rounded = source.round_index();
  a.is_signed = op.is_signed();
  a.is_integer = op.is_integer();
  return !mini;
}

// Decodes the texture fetch family in stages: the opcode sets how many coordinates are read and
// whether there is a destination, then operands, then result and attributes. Opcodes that only set
// the LOD or gradients return early, so their attributes stay at the defaults.
void ParseTextureFetchInstruction(const uint32_t words[3], ParsedTextureFetch* out) {
  const TextureFetchInstruction op{{words[0], words[1], words[2]}};
  *out = ParsedTextureFetch{};
  out->opcode = GetFetchOpcode(words);
  out->dimension = op.dimension();
  out->opcode_name = GetFetchOpcodeName(out->opcode, out->dimension, false);
  out->is_predicated = op.is_predicated();
  out->predicate_condition = op.predicate_condition();

  uint32_t source_components;
  bool has_destination = true;
  switch (out->opcode) {
    case FetchOpcode::kTextureFetch:
    case FetchOpcode::kGetTextureBorderColorFrac:
    case FetchOpcode::kGetTextureComputedLod:
    case FetchOpcode::kGetTextureWeights:
      // Dimension 0 takes one coordinate, 1 takes two, and both 2 and 3 take three.
      source_components = out->dimension == 0 ? 1 : out->dimension == 1 ? 2 : 3;
      break;
    case FetchOpcode::kGetTextureGradients:
      source_components = 2;
      break;
    case FetchOpcode::kSetTextureLod:
      source_components = 1;
      has_destination = false;
      break;
    case FetchOpcode::kSetTextureGradientsHorz:
    case FetchOpcode::kSetTextureGradientsVert:
      source_components = 3;
      has_destination = false;
      break;
    default:
      // Not a decoded opcode: the record stays at its defaults.
      return;
  }

  SetRegisterOperand(op.src(), op.src_relative(), &out->operands[0]);
  out->operands[0].component_count = source_components;
  for (uint32_t i = 0; i < source_components; ++i) {
    out->operands[0].components[i] = static_cast<ComponentSelect>(op.src_swizzle_component(i));
  }
  if (!has_destination) {
    // Without a destination there is no fetch constant either, so the source register is the only
    // operand.
    out->operand_count = 1;
    return;
  }
  ParseFetchDestination(op.dest(), op.dest_relative(), op.dest_swizzle(), &out->result);
  out->operand_count = 2;
  SetFetchConstantOperand(OperandSource::kTextureFetchConstant, op.fetch_constant(),
                          &out->operands[1]);

  auto& a = out->attributes;
  a.fetch_valid_only = op.fetch_valid_only();
  a.unnormalized_coordinates = op.unnormalized_coordinates();
  a.mag_filter = op.mag_filter();
  a.min_filter = op.min_filter();
  a.mip_filter = op.mip_filter();
  a.aniso_filter = op.aniso_filter();
  a.vol_mag_filter = op.vol_mag_filter();
  a.vol_min_filter = op.vol_min_filter();
  a.use_computed_lod = op.use_computed_lod();
  a.use_register_lod = op.use_register_lod();
  a.use_register_gradients = op.use_register_gradients();
  // The raw fields are fixed point: the bias counts sixteenths and the texel offsets count halves.
  // A raw bias of -8 is -0.5, and a raw offset of 3 is 1.5.
  a.lod_bias = static_cast<float>(op.lod_bias_raw()) / 16.0f;
  a.offset_x = static_cast<float>(op.offset_x_raw()) / 2.0f;
  a.offset_y = static_cast<float>(op.offset_y_raw()) / 2.0f;
  a.offset_z = static_cast<float>(op.offset_z_raw()) / 2.0f;
}

// ALU ----------------------------------------------------------------------------------------

namespace {

// Whether constant operand `i` (1-3) is indexed: operand 1 uses w1 bit 31; later operands use bit
// 31 while every operand before them is a register, else bit 30.
bool IsConstantIndexed(const AluInstruction& op, uint32_t i) {
  // Stays true while the earlier operands are registers, which makes operand `i` the first
  // constant. With constants in operands 1 and 2, operand 1 uses const_0_indexed and operand 2
  // uses const_1_indexed; with a register in operand 1, operand 2 uses const_0_indexed.
  bool first_constant = true;
  for (uint32_t j = 1; j < i; ++j) {
    if (!op.src_is_temp(j)) {
      first_constant = false;
    }
  }
  return first_constant ? op.const_0_indexed() : op.const_1_indexed();
}

// One instruction has a single choice between a0 and aL, so two indexed constants in it are both
// relative to the same register.
IndexingMode ConstantIndexing(const AluInstruction& op, uint32_t i) {
  if (!IsConstantIndexed(op, i)) {
    return IndexingMode::kAbsolute;
  }
  return op.const_index_by_a0() ? IndexingMode::kRelativeA0 : IndexingMode::kRelativeAL;
}

// Operand `i` (1-3) with its source, index, indexing, negation and absolute value; no swizzle.
void ParseAluOperandSource(const AluInstruction& op, uint32_t i, ParsedOperand* operand) {
  *operand = ParsedOperand{};
  const uint32_t reg = op.src_reg_byte(i);
  operand->negated = op.src_negate(i);
  if (op.src_is_temp(i)) {
    operand->source = OperandSource::kTemporaryRegister;
    // A register operand packs its flags into the same byte as its number: 0xC3 is register 3,
    // relative to aL, with the absolute value taken. A constant needs all eight bits for its
    // index, so its flags come from elsewhere in the instruction.
    operand->index = reg & 0x3F;
    operand->indexing = (reg & 0x40) ? IndexingMode::kRelativeAL : IndexingMode::kAbsolute;
    operand->absolute_value = (reg & 0x80) != 0;
  } else {
    operand->source = OperandSource::kFloatConstant;
    operand->index = reg;
    operand->indexing = ConstantIndexing(op, i);
    operand->absolute_value = op.abs_constants();
  }
}

void ParseAluVectorOperand(const AluInstruction& op, uint32_t i, ParsedOperand* operand) {
  ParseAluOperandSource(op, i, operand);
  const uint32_t swizzle = op.src_swizzle(i);
  operand->component_count = 4;
  for (uint32_t j = 0; j < 4; ++j) {
    // Swizzle fields are relative to their own position, so 0 means XYZW. XXXX is encoded as 0x6C:
    // the fields 0, 3, 2, 1 plus the positions 0, 1, 2, 3 each wrap to 0.
    operand->components[j] = static_cast<ComponentSelect>((((swizzle >> (2 * j)) & 3) + j) & 3);
  }
}

// Scalar operations take their inputs from the operand 3 fields, and the opcode's operand count
// decides how these are read: one source with one or two components, or a constant paired with a
// register. With a count of 0 nothing is decoded and the operands stay at their defaults.
void ParseAluScalarOperands(const AluInstruction& op, ParsedAluInstruction* out) {
  const ScalarOpcode scalar = op.scalar_opcode();
  const uint32_t count = GetScalarOpcodeOperandCount(scalar);
  out->scalar_operand_count = count;
  const uint32_t swizzle = op.src_swizzle(3);
  // The first input sits in the W position, hence the added 3, and the second in the X position,
  // which adds nothing. A swizzle of 0 therefore selects W and then X.
  const auto s3 = static_cast<ComponentSelect>(((swizzle >> 6) + 3) & 3);
  const auto s0 = static_cast<ComponentSelect>(swizzle & 3);
  if (count == 1) {
    ParsedOperand& operand = out->scalar_operands[0];
    ParseAluOperandSource(op, 3, &operand);
    operand.component_count = GetScalarOpcodeTwoComponents(scalar) ? 2 : 1;
    operand.components[0] = s3;
    if (operand.component_count == 2) {
      operand.components[1] = s0;
    }
  } else if (count == 2) {
    // The constant-and-register forms share the operand-3 fields between both operands.
    ParsedOperand& constant = out->scalar_operands[0];
    constant = ParsedOperand{};
    constant.source = OperandSource::kFloatConstant;
    constant.index = op.src_reg_byte(3);
    constant.indexing = ConstantIndexing(op, 3);
    constant.negated = op.src_negate(3);
    constant.absolute_value = op.abs_constants();
    constant.component_count = 1;
    constant.components[0] = s3;

    ParsedOperand& reg = out->scalar_operands[1];
    reg = ParsedOperand{};
    reg.source = OperandSource::kTemporaryRegister;
    // The register number is pieced together from spare bits: swizzle bits 2 to 5, the operand 3
    // register flag as bit 1 and the low opcode bit as bit 0. Swizzle 0x14 with the flag set and
    // an odd opcode gives 0x14 | 2 | 1 = register 23.
    reg.index =
        (swizzle & 0x3C) | (op.src_is_temp(3) ? 2u : 0u) | (static_cast<uint32_t>(scalar) & 1);
    reg.indexing = IndexingMode::kAbsolute;
    reg.negated = op.src_negate(3);
    reg.absolute_value = op.abs_constants();
    reg.component_count = 1;
    reg.components[0] = s0;
  }
}

// The export target of number `number`, or none when the shader type has no such export.
bool GetExportTarget(ShaderType type, uint32_t number, ResultTarget* target, uint32_t* index) {
  *index = 0;
  // The address and data exports are tested before the shader type because both types have them.
  // The remaining numbers depend on the type: below 16 is an interpolator in a vertex shader,
  // while a pixel shader has colours below 4 only.
  if (number == kExportAddress) {
    *target = ResultTarget::kExportAddress;
    return true;
  }
  if (number >= kExportData0 && number < kExportData0 + kExportDataCount) {
    *target = ResultTarget::kExportData;
    *index = number - kExportData0;
    return true;
  }
  if (type == ShaderType::kVertex) {
    if (number < 16) {
      *target = ResultTarget::kInterpolator;
      *index = number;
      return true;
    }
    if (number == kExportPosition) {
      *target = ResultTarget::kPosition;
      return true;
    }
    if (number == kExportPointSizeEdgeKill) {
      *target = ResultTarget::kPointSizeEdgeFlagKillVertex;
      return true;
    }
  } else {
    if (number < 4) {
      *target = ResultTarget::kColor;
      *index = number;
      return true;
    }
    if (number == kExportDepth) {
      *target = ResultTarget::kDepth;
      return true;
    }
  }
  *target = ResultTarget::kNone;
  return false;
}

}  // namespace

void ParseAluInstruction(const uint32_t words[3], ShaderType shader_type,
                         ParsedAluInstruction* out) {
  const AluInstruction op{{words[0], words[1], words[2]}};
  *out = ParsedAluInstruction{};
  out->vector_opcode = op.vector_opcode();
  out->scalar_opcode = op.scalar_opcode();
  out->vector_opcode_name = GetVectorOpcodeInfo(out->vector_opcode).name;
  out->scalar_opcode_name = GetScalarOpcodeInfo(out->scalar_opcode).name;
  out->is_predicated = op.is_predicated();
  out->predicate_condition = op.predicate_condition();

  ParsedResult& vector_result = out->vector_and_constant_result;
  ParsedResult& scalar_result = out->scalar_result;
  vector_result.saturate = op.vector_saturate();
  scalar_result.saturate = op.scalar_saturate();
  const uint32_t vector_mask = op.vector_write_mask();
  const uint32_t scalar_mask = op.scalar_write_mask();
  if (op.is_export()) {
    ResultTarget target;
    uint32_t index;
    // An unknown export number is logged and decoding goes on with target kNone and index 0, so
    // the operands and opcodes of the instruction are still available.
    if (!GetExportTarget(shader_type, op.vector_dest(), &target, &index)) {
      QOV_LOG_ERROR(kLogGpu,
                    "ShaderTranslator::ParseAluInstruction: Unsupported write to export {}",
                    op.vector_dest());
    }
    vector_result.target = scalar_result.target = target;
    vector_result.index = scalar_result.index = index;
    // Components in both masks receive 1; with the constant-0 bit, those in neither receive 0.
    const uint32_t both = vector_mask & scalar_mask;
    const uint32_t neither = op.export_constant_0() ? ~(vector_mask | scalar_mask) & 0xF : 0;
    // With vector mask 0b0011, scalar mask 0b0110 and the constant-0 bit set, Y is in both masks
    // and W in neither. The vector half then writes 0b1011 with Y as one and W as zero, and the
    // scalar half keeps 0b0100, so no component is written twice.
    vector_result.write_mask = vector_mask | neither;
    scalar_result.write_mask = scalar_mask & ~vector_mask;
    for (uint32_t i = 0; i < 4; ++i) {
      if (both >> i & 1) {
        vector_result.components[i] = ComponentSelect::kOne;
      } else if (neither >> i & 1) {
        vector_result.components[i] = ComponentSelect::kZero;
      }
    }
  } else {
    // For registers the two halves have separate destinations, so their masks are kept as they are
    // and overlapping bits carry no constant meaning.
    vector_result.target = ResultTarget::kRegister;
    vector_result.index = op.vector_dest();
    vector_result.indexing =
        op.vector_dest_relative() ? IndexingMode::kRelativeAL : IndexingMode::kAbsolute;
    vector_result.write_mask = vector_mask;
    scalar_result.target = ResultTarget::kRegister;
    scalar_result.index = op.scalar_dest();
    scalar_result.indexing =
        op.scalar_dest_relative() ? IndexingMode::kRelativeAL : IndexingMode::kAbsolute;
    scalar_result.write_mask = scalar_mask;
  }

  out->vector_operand_count = GetVectorOpcodeOperandCount(out->vector_opcode);
  for (uint32_t i = 0; i < out->vector_operand_count; ++i) {
    // Instruction operands are numbered from 1 while the record's array starts at 0.
    ParseAluVectorOperand(op, i + 1, &out->vector_operands[i]);
  }
  ParseAluScalarOperands(op, out);
}

// Finds the float constant behind a memory export address, which must be written as a full
// multiply-add. The result has to draw on all four computed components without saturation;
// otherwise 0xFFFFFFFF is returned, a value no eight-bit constant index can take.
uint32_t GetMemExportStreamConstant(const ParsedAluInstruction& instr) {
  const ParsedResult& result = instr.vector_and_constant_result;
  if (result.target != ResultTarget::kExportAddress || instr.vector_opcode != VectorOpcode::kMad ||
      result.GetUsedResultComponents() != 0b1111 || result.saturate) {
    return 0xFFFFFFFF;
  }
  // The third operand is the one a multiply-add adds. It must be a plain constant with a fixed
  // index, because relative indexing would make the constant unknown until the shader runs, and a
  // swizzle or modifier would change its value.
  const ParsedOperand& operand = instr.vector_operands[2];
  if (operand.source != OperandSource::kFloatConstant ||
      operand.indexing != IndexingMode::kAbsolute || !operand.IsStandardSwizzle() ||
      operand.negated || operand.absolute_value) {
    return 0xFFFFFFFF;
  }
  return operand.index;
}

// Gives the fetched components that can be other than zero, limited to those the result really
// uses. Opcodes without a destination fall to the default and give 0.
uint32_t GetNonZeroResultComponents(const ParsedTextureFetch& fetch) {
  uint32_t components = 0;
  switch (fetch.opcode) {
    case FetchOpcode::kTextureFetch:
    case FetchOpcode::kGetTextureGradients:
      components = 0b1111;
      break;
    case FetchOpcode::kGetTextureBorderColorFrac:
    case FetchOpcode::kGetTextureComputedLod:
      components = 0b0001;
      break;
    case FetchOpcode::kGetTextureWeights: {
      // The table is indexed by dimension. X and W are present in all rows, Y is missing only for
      // dimension 0, and Z appears only for dimension 2.
      static constexpr uint32_t kByDimension[4] = {0b1001, 0b1011, 0b1111, 0b1011};
      components = kByDimension[fetch.dimension & 3];
      // These two mip filters do not blend between levels, so the W weight drops out: dimension 1
      // goes from 0b1011 to 0b0011.
      if (fetch.attributes.mip_filter == kTextureFilterPoint ||
          fetch.attributes.mip_filter == kTextureFilterBaseMap) {
        components &= ~0b1000u;
      }
      break;
    }
    default:
      break;
  }
  return components & fetch.result.GetUsedResultComponents();
}

// True when the instruction changes nothing: no component is written, the vector opcode has no
// side effect on other state, and the scalar opcode leaves the previous scalar result alone. An
// empty write mask is not enough, since another scalar opcode may still replace that previous
// result.
bool IsNop(const ParsedAluInstruction& instr) {
  return instr.scalar_opcode == ScalarOpcode::kRetainPrev &&
         !instr.scalar_result.GetUsedWriteMask() &&
         !instr.vector_and_constant_result.GetUsedWriteMask() &&
         !GetVectorOpcodeStateChange(instr.vector_opcode);
}

// Narrower than IsNop: besides having no effect, the scalar half must hold the default encoding. A
// leftover saturate flag or a register destination other than absolute register 0 makes it false,
// so a reader who drops this half loses no encoded detail.
bool IsScalarOpDefaultNop(const ParsedAluInstruction& instr) {
  const ParsedResult& result = instr.scalar_result;
  if (instr.scalar_opcode != ScalarOpcode::kRetainPrev || result.write_mask || result.saturate) {
    return false;
  }
  if (result.target == ResultTarget::kRegister &&
      (result.index != 0 || result.indexing != IndexingMode::kAbsolute)) {
    return false;
  }
  return true;
}

// The vector counterpart, whose default form is a max of register 0 with itself and an empty write
// mask. Two checks of the same kind on the operands and destination make sure that nothing unusual
// in the encoding is passed over.
bool IsVectorOpDefaultNop(const ParsedAluInstruction& instr) {
  const ParsedResult& result = instr.vector_and_constant_result;
  if (instr.vector_opcode != VectorOpcode::kMax || result.write_mask || result.saturate) {
    return false;
  }
  // Both inputs of the max must be register 0, read absolutely, without modifiers and in XYZW
  // order; one different swizzle is enough to count as not default.
  for (uint32_t i = 0; i < 2; ++i) {
    const ParsedOperand& operand = instr.vector_operands[i];
    if (operand.source != OperandSource::kTemporaryRegister || operand.index != 0 ||
        operand.indexing != IndexingMode::kAbsolute || operand.negated || operand.absolute_value ||
        !operand.IsStandardSwizzle()) {
      return false;
    }
  }
  if (result.target == ResultTarget::kRegister) {
    return result.index == 0 && result.indexing == IndexingMode::kAbsolute;
  }
  // An export whose both halves are empty still prints its vector half.
  return !IsScalarOpDefaultNop(instr);
}

}  // namespace qov::graphics
