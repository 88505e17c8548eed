#pragma once

// The one decoded meaning of guest shader microcode that every consumer reads: the parsed
// records of control flow, fetches and ALU instructions, the parse functions that make them
// from raw words, and the disassembly of each record. The analysis and the translator walk both
// decode through these functions, so they cannot disagree.

#include <cstdint>

#include "graphics/pipeline/shader/ucode.h"
#include "graphics/xenos.h"

namespace qov {
class StringBuffer;
}

namespace qov::graphics {

enum class ResultTarget : uint32_t {
  kNone = 0,
  kRegister = 1,
  kInterpolator = 2,
  kPosition = 3,
  kPointSizeEdgeFlagKillVertex = 4,
  kExportAddress = 5,
  kExportData = 6,
  kColor = 7,
  kDepth = 8,
};

// The components a target uses: none 0, depth x, point size / edge flag / kill vertex xyz,
// every other target xyzw.
uint32_t GetResultTargetUsedComponents(ResultTarget target);

enum class OperandSource : uint32_t {
  kTemporaryRegister = 0,
  kFloatConstant = 1,
  kVertexFetchConstant = 2,
  kTextureFetchConstant = 3,
};

enum class IndexingMode : uint32_t { kAbsolute = 0, kRelativeA0 = 1, kRelativeAL = 2 };

enum class ComponentSelect : uint32_t { kX = 0, kY = 1, kZ = 2, kW = 3, kZero = 4, kOne = 5 };

// Also the kinds of calls and jumps.
enum class ExecKind : uint32_t { kUnconditional = 0, kBoolConstant = 1, kPredicate = 2 };

struct ParsedOperand {
  OperandSource source = OperandSource::kTemporaryRegister;
  uint32_t index = 0;
  IndexingMode indexing = IndexingMode::kAbsolute;
  bool negated = false;
  bool absolute_value = false;
  uint32_t component_count = 0;
  // The first component_count are meaningful; the rest hold x, y, z, w by position.
  ComponentSelect components[4] = {ComponentSelect::kX, ComponentSelect::kY, ComponentSelect::kZ,
                                   ComponentSelect::kW};

  // Four components x, y, z, w in order.
  bool IsStandardSwizzle() const;
};

struct ParsedResult {
  ResultTarget target = ResultTarget::kNone;
  // Register number, or interpolator, color target or eM number.
  uint32_t index = 0;
  IndexingMode indexing = IndexingMode::kAbsolute;
  bool saturate = false;
  // Bit 0 = x, as decoded, before any limit of the target.
  uint32_t write_mask = 0;
  // What each destination component receives.
  ComponentSelect components[4] = {ComponentSelect::kX, ComponentSelect::kY, ComponentSelect::kZ,
                                   ComponentSelect::kW};

  // The write mask limited to the components the target uses.
  uint32_t GetUsedWriteMask() const { return write_mask & GetResultTargetUsedComponents(target); }
  // Bit n: source component n reaches a written destination component.
  uint32_t GetUsedResultComponents() const;
  bool IsStandardSwizzle() const;
};

struct ParsedExec {
  uint32_t cf_index = 0;
  ucode::CfOpcode opcode = ucode::CfOpcode::kExec;
  const char* opcode_name = "exec";
  uint32_t instruction_address = 0;
  uint32_t instruction_count = 0;
  ExecKind kind = ExecKind::kUnconditional;
  uint32_t bool_constant_index = 0;
  bool condition = false;
  bool is_end = false;
  bool is_predicate_clean = true;
  bool is_yield = false;
  uint32_t sequence = 0;
};

struct ParsedLoopStart {
  uint32_t cf_index = 0;
  uint32_t loop_constant_index = 0;
  bool is_repeat = false;
  uint32_t loop_skip_address = 0;
};

struct ParsedLoopEnd {
  uint32_t cf_index = 0;
  bool is_predicated_break = false;
  bool predicate_condition = false;
  uint32_t loop_constant_index = 0;
  uint32_t loop_body_address = 0;
};

struct ParsedCall {
  uint32_t cf_index = 0;
  uint32_t target_address = 0;
  ExecKind kind = ExecKind::kUnconditional;
  uint32_t bool_constant_index = 0;
  bool condition = false;
};

struct ParsedReturn {
  uint32_t cf_index = 0;
};

struct ParsedJump {
  uint32_t cf_index = 0;
  uint32_t target_address = 0;
  ExecKind kind = ExecKind::kUnconditional;
  uint32_t bool_constant_index = 0;
  bool condition = false;
};

struct ParsedAlloc {
  uint32_t cf_index = 0;
  ucode::AllocKind kind = ucode::AllocKind::kNone;
  uint32_t count = 0;
  bool is_vertex_shader = false;
};

struct ParsedVertexFetch {
  ucode::FetchOpcode opcode = ucode::FetchOpcode::kVertexFetch;
  const char* opcode_name = "vfetch_full";
  bool is_mini_fetch = false;
  bool is_predicated = false;
  bool predicate_condition = false;
  ParsedResult result;
  uint32_t operand_count = 2;
  // The source register (one component), then the vertex fetch constant.
  ParsedOperand operands[2];
  struct Attributes {
    // The vertex data format (a texture format value; "FMT_*" names are disassembly text).
    xenos::TextureFormat data_format = xenos::TextureFormat::k_1_REVERSE;
    int32_t offset = 0;        // dwords
    uint32_t stride = 0;       // dwords
    int32_t exp_adjust = 0;
    uint32_t prefetch_count = 0;  // minus one, as encoded
    uint32_t signed_mode = 0;
    bool is_index_rounded = false;
    bool is_signed = false;
    bool is_integer = false;
  } attributes;
};

struct ParsedTextureFetch {
  ucode::FetchOpcode opcode = ucode::FetchOpcode::kTextureFetch;
  // Null for a fetch opcode without a decoding.
  const char* opcode_name = nullptr;
  uint32_t dimension = 0;  // 0 1D, 1 2D, 2 3D, 3 cube
  bool is_predicated = false;
  bool predicate_condition = false;
  // Target none for the set-LOD and set-gradient opcodes.
  ParsedResult result;
  uint32_t operand_count = 0;
  // The source register, then the texture fetch constant.
  ParsedOperand operands[2];
  struct Attributes {
    bool fetch_valid_only = true;
    bool unnormalized_coordinates = false;
    uint32_t mag_filter = ucode::kTextureFilterUseFetchConst;
    uint32_t min_filter = ucode::kTextureFilterUseFetchConst;
    uint32_t mip_filter = ucode::kTextureFilterUseFetchConst;
    uint32_t aniso_filter = ucode::kAnisoFilterUseFetchConst;
    uint32_t vol_mag_filter = ucode::kTextureFilterUseFetchConst;
    uint32_t vol_min_filter = ucode::kTextureFilterUseFetchConst;
    bool use_computed_lod = true;
    bool use_register_lod = false;
    bool use_register_gradients = false;
    float lod_bias = 0.0f;
    float offset_x = 0.0f;
    float offset_y = 0.0f;
    float offset_z = 0.0f;
  } attributes;
};

struct ParsedAluInstruction {
  ucode::VectorOpcode vector_opcode = ucode::VectorOpcode::kAdd;
  ucode::ScalarOpcode scalar_opcode = ucode::ScalarOpcode::kAdds;
  const char* vector_opcode_name = nullptr;
  const char* scalar_opcode_name = nullptr;
  bool is_predicated = false;
  bool predicate_condition = false;
  // Also the constant written to the components that the two write masks give no result.
  ParsedResult vector_and_constant_result;
  ParsedResult scalar_result;
  uint32_t vector_operand_count = 0;
  ParsedOperand vector_operands[3];
  uint32_t scalar_operand_count = 0;
  ParsedOperand scalar_operands[2];
};

// Control flow. The CF index is the instruction's position, two per CF slot.
void ParseExecInstruction(const ucode::CfInstruction& cf, uint32_t cf_index, ParsedExec* out);
void ParseCondExecInstruction(const ucode::CfInstruction& cf, uint32_t cf_index, ParsedExec* out);
void ParsePredExecInstruction(const ucode::CfInstruction& cf, uint32_t cf_index, ParsedExec* out);
// Whichever of the three the exec-family opcode needs.
void ParseAnyExecInstruction(const ucode::CfInstruction& cf, uint32_t cf_index, ParsedExec* out);
void ParseLoopStartInstruction(const ucode::CfInstruction& cf, uint32_t cf_index,
                               ParsedLoopStart* out);
void ParseLoopEndInstruction(const ucode::CfInstruction& cf, uint32_t cf_index, ParsedLoopEnd* out);
void ParseCallInstruction(const ucode::CfInstruction& cf, uint32_t cf_index, ParsedCall* out);
void ParseReturnInstruction(const ucode::CfInstruction& cf, uint32_t cf_index, ParsedReturn* out);
void ParseJumpInstruction(const ucode::CfInstruction& cf, uint32_t cf_index, ParsedJump* out);
void ParseAllocInstruction(const ucode::CfInstruction& cf, uint32_t cf_index, bool is_vertex_shader,
                           ParsedAlloc* out);

// An export number not valid for the shader type gives results with target none and logs one
// error.
void ParseAluInstruction(const uint32_t words[3], ucode::ShaderType shader_type,
                         ParsedAluInstruction* out);
// A mini fetch takes its source, fetch constant, stride and index rounding from
// `previous_full_fetch` (three zero words before the first full fetch). True for a full fetch.
bool ParseVertexFetchInstruction(const uint32_t words[3], const uint32_t previous_full_fetch[3],
                                 ParsedVertexFetch* out);
void ParseTextureFetchInstruction(const uint32_t words[3], ParsedTextureFetch* out);

// The float constant index holding the memory-export stream of an eA write ("mad" with operand
// 3 a plain absolute constant), or 0xFFFFFFFF.
uint32_t GetMemExportStreamConstant(const ParsedAluInstruction& instr);
// Source components that can be non-zero and reach the destination.
uint32_t GetNonZeroResultComponents(const ParsedTextureFetch& fetch);
// Scalar "retain_prev", neither result with a used write mask, and no vector state change.
bool IsNop(const ParsedAluInstruction& instr);
// The halves the microcode assembler fills an unused half with.
bool IsVectorOpDefaultNop(const ParsedAluInstruction& instr);
bool IsScalarOpDefaultNop(const ParsedAluInstruction& instr);

// The disassembly text of each record, appended to `out`.
void DisassembleLabel(uint32_t cf_index, StringBuffer& out);
// "/* slot.ab */ " before every control-flow instruction.
void DisassembleCfPrefix(uint32_t cf_index, StringBuffer& out);
void DisassembleCfNop(StringBuffer& out);
void Disassemble(const ParsedExec& exec, StringBuffer& out);
void Disassemble(const ParsedLoopStart& loop, StringBuffer& out);
void Disassemble(const ParsedLoopEnd& loop, StringBuffer& out);
void Disassemble(const ParsedCall& call, StringBuffer& out);
void Disassemble(const ParsedReturn& ret, StringBuffer& out);
void Disassemble(const ParsedJump& jump, StringBuffer& out);
void Disassemble(const ParsedAlloc& alloc, StringBuffer& out);
// "/* slot   */ " before every instruction of an exec block, with the serialize line.
void DisassembleInstructionPrefix(uint32_t slot, bool serialize, StringBuffer& out);
void Disassemble(const ParsedVertexFetch& fetch, StringBuffer& out);
void Disassemble(const ParsedTextureFetch& fetch, StringBuffer& out);
void Disassemble(const ParsedAluInstruction& instr, StringBuffer& out);

}  // namespace qov::graphics
