#pragma once

// The guest's shader microcode: 32-bit words in three-word slots, the control-flow (CF) pairs
// first, then one ALU or fetch instruction per slot. Everything that reads microcode (the
// analysis, the disassembly, the translator walk, the CPU interpreter) decodes it through the
// field accessors and the two opcode tables here; nothing else reads raw words.
//
// The accessors only extract bits: they never index anything, so any word value is safe.

#include <cstdint>

namespace qov::graphics::ucode {

enum class ShaderType : uint32_t { kVertex = 0, kPixel = 1 };

// Bits 12-15 of a CF instruction's high word.
enum class CfOpcode : uint32_t {
  kNop = 0,
  kExec = 1,
  kExecEnd = 2,
  kCondExec = 3,
  kCondExecEnd = 4,
  kCondExecPred = 5,
  kCondExecPredEnd = 6,
  kLoopStart = 7,
  kLoopEnd = 8,
  kCondCall = 9,
  kReturn = 10,
  kCondJmp = 11,
  kAlloc = 12,
  kCondExecPredClean = 13,
  kCondExecPredCleanEnd = 14,
  // A marker without effect on analysis or disassembly.
  kMarkAsLastSlot = 15,
};

enum class AllocKind : uint32_t {
  kNone = 0,
  kPosition = 1,       // vertex shaders
  kInterpolators = 2,  // interpolators in a vertex shader, colors in a pixel shader
  kMemoryExport = 3,
};

// Opcodes 1-6, 13 and 14.
constexpr bool IsExecFamily(CfOpcode op) {
  const uint32_t v = static_cast<uint32_t>(op);
  return (v >= 1 && v <= 6) || v == 13 || v == 14;
}
// Opcodes 2, 4, 6 and 14: the program ends after the block.
constexpr bool IsExecEnd(CfOpcode op) {
  const uint32_t v = static_cast<uint32_t>(op);
  return v == 2 || v == 4 || v == 6 || v == 14;
}

// One control-flow instruction unpacked from half a CF slot: a 32-bit low word and a 16-bit high
// word.
struct CfInstruction {
  uint32_t lo = 0;
  uint32_t hi = 0;

  CfOpcode opcode() const { return static_cast<CfOpcode>((hi >> 12) & 0xF); }

  // Exec family.
  uint32_t exec_address() const { return lo & 0xFFF; }
  uint32_t exec_count() const { return (lo >> 12) & 0x7; }
  bool exec_yield() const { return (lo >> 15) & 1; }
  uint32_t exec_sequence() const { return (lo >> 16) & 0xFFF; }
  bool exec_predicate_clean() const { return (hi >> 9) & 1; }
  // Conditional exec, call and jump.
  uint32_t bool_constant_index() const { return (hi >> 2) & 0xFF; }
  // Conditional and predicated exec, loop end, call and jump.
  bool condition() const { return (hi >> 10) & 1; }

  // Loop start and end.
  uint32_t loop_address() const { return lo & 0x1FFF; }
  bool loop_repeat() const { return (lo >> 13) & 1; }
  uint32_t loop_constant_index() const { return (lo >> 16) & 0x1F; }
  bool loop_predicated_break() const { return (lo >> 21) & 1; }

  // Call and jump.
  uint32_t target_address() const { return lo & 0x1FFF; }
  bool target_unconditional() const { return (lo >> 13) & 1; }
  bool target_predicated() const { return (lo >> 14) & 1; }

  // Alloc.
  uint32_t alloc_size() const { return lo & 0x7; }
  AllocKind alloc_kind() const { return static_cast<AllocKind>((hi >> 9) & 0x3); }
};

// A CF slot's two instructions: A = w0 and the low half of w1, B = the high half of w1 with w2.
inline void UnpackCfSlot(const uint32_t words[3], CfInstruction* a, CfInstruction* b) {
  a->lo = words[0];
  a->hi = words[1] & 0xFFFF;
  b->lo = (words[1] >> 16) | (words[2] << 16);
  b->hi = words[2] >> 16;
}

enum class VectorOpcode : uint32_t {
  kAdd = 0,
  kMul = 1,
  kMax = 2,
  kMin = 3,
  kSeq = 4,
  kSgt = 5,
  kSge = 6,
  kSne = 7,
  kFrc = 8,
  kTrunc = 9,
  kFloor = 10,
  kMad = 11,
  kCndEq = 12,
  kCndGe = 13,
  kCndGt = 14,
  kDp4 = 15,
  kDp3 = 16,
  kDp2Add = 17,
  kCube = 18,
  kMax4 = 19,
  kSetpEqPush = 20,
  kSetpNePush = 21,
  kSetpGtPush = 22,
  kSetpGePush = 23,
  kKillEq = 24,
  kKillGt = 25,
  kKillGe = 26,
  kKillNe = 27,
  kDst = 28,
  kMaxA = 29,
  kOpcode30 = 30,
  kOpcode31 = 31,
};

enum class ScalarOpcode : uint32_t {
  kAdds = 0,
  kAddsPrev = 1,
  kMuls = 2,
  kMulsPrev = 3,
  kMulsPrev2 = 4,
  kMaxs = 5,
  kMins = 6,
  kSeqs = 7,
  kSgts = 8,
  kSges = 9,
  kSnes = 10,
  kFrcs = 11,
  kTruncs = 12,
  kFloors = 13,
  kExp = 14,
  kLogc = 15,
  kLog = 16,
  kRcpc = 17,
  kRcpf = 18,
  kRcp = 19,
  kRsqc = 20,
  kRsqf = 21,
  kRsq = 22,
  kMaxAs = 23,
  kMaxAsf = 24,
  kSubs = 25,
  kSubsPrev = 26,
  kSetpEq = 27,
  kSetpNe = 28,
  kSetpGt = 29,
  kSetpGe = 30,
  kSetpInv = 31,
  kSetpPop = 32,
  kSetpClr = 33,
  kSetpRstr = 34,
  kKillsEq = 35,
  kKillsGt = 36,
  kKillsGe = 37,
  kKillsNe = 38,
  kKillsOne = 39,
  kSqrt = 40,
  kOpcode41 = 41,
  kMulsc0 = 42,
  kMulsc1 = 43,
  kAddsc0 = 44,
  kAddsc1 = 45,
  kSubsc0 = 46,
  kSubsc1 = 47,
  kSin = 48,
  kCos = 49,
  kRetainPrev = 50,
  // 51-63 have no behaviour of their own.
};

// `AluOpcodeInfo::state_change` bits.
enum AluStateChange : uint32_t {
  kAluStateAddressRegister = 1,
  kAluStateWritesPredicate = 2,
  kAluStateCanKill = 4,
};

// One row of the opcode tables. Vector rows: `values` are the component masks read by operands
// 1-3 (bit 0 = x; 0 when absent) and the state change. Scalar rows: the operand count, the
// two-component flag of a one-operand opcode, the state change and 0.
struct AluOpcodeInfo {
  const char* name;
  uint32_t values[4];
};

const AluOpcodeInfo& GetVectorOpcodeInfo(VectorOpcode op);  // 32 rows
const AluOpcodeInfo& GetScalarOpcodeInfo(ScalarOpcode op);  // 64 rows
uint32_t GetVectorOpcodeOperandCount(VectorOpcode op);
inline uint32_t GetVectorOpcodeStateChange(VectorOpcode op) {
  return GetVectorOpcodeInfo(op).values[3];
}
inline uint32_t GetScalarOpcodeOperandCount(ScalarOpcode op) {
  return GetScalarOpcodeInfo(op).values[0];
}
inline bool GetScalarOpcodeTwoComponents(ScalarOpcode op) {
  return GetScalarOpcodeInfo(op).values[1] != 0;
}
inline uint32_t GetScalarOpcodeStateChange(ScalarOpcode op) {
  return GetScalarOpcodeInfo(op).values[2];
}

// Export register numbers of ALU results with w0 bit 15.
inline constexpr uint32_t kExportInterpolator0 = 0;  // 0-15 in a vertex shader
inline constexpr uint32_t kExportColor0 = 0;         // 0-3 in a pixel shader
inline constexpr uint32_t kExportAddress = 32;       // eA
inline constexpr uint32_t kExportData0 = 33;         // eM0-eM4: 33-37
inline constexpr uint32_t kExportDataCount = 5;
inline constexpr uint32_t kExportDepth = 61;              // pixel shaders
inline constexpr uint32_t kExportPosition = 62;           // vertex shaders
inline constexpr uint32_t kExportPointSizeEdgeKill = 63;  // vertex shaders

// One ALU instruction slot.
struct AluInstruction {
  uint32_t words[3];

  uint32_t vector_dest() const { return words[0] & 0x3F; }
  bool vector_dest_relative() const { return (words[0] >> 6) & 1; }
  bool abs_constants() const { return (words[0] >> 7) & 1; }
  uint32_t scalar_dest() const { return (words[0] >> 8) & 0x3F; }
  bool scalar_dest_relative() const { return (words[0] >> 14) & 1; }
  bool export_constant_0() const { return (words[0] >> 14) & 1; }
  bool is_export() const { return (words[0] >> 15) & 1; }
  uint32_t vector_write_mask() const { return (words[0] >> 16) & 0xF; }
  uint32_t scalar_write_mask() const { return (words[0] >> 20) & 0xF; }
  bool vector_saturate() const { return (words[0] >> 24) & 1; }
  bool scalar_saturate() const { return (words[0] >> 25) & 1; }
  ScalarOpcode scalar_opcode() const { return static_cast<ScalarOpcode>(words[0] >> 26); }

  // Operand i of 1-3.
  uint32_t src_swizzle(uint32_t i) const { return (words[1] >> (8 * (3 - i))) & 0xFF; }
  bool src_negate(uint32_t i) const { return (words[1] >> (27 - i)) & 1; }
  bool predicate_condition() const { return (words[1] >> 27) & 1; }
  bool is_predicated() const { return (words[1] >> 28) & 1; }
  bool const_index_by_a0() const { return (words[1] >> 29) & 1; }
  bool const_1_indexed() const { return (words[1] >> 30) & 1; }
  bool const_0_indexed() const { return (words[1] >> 31) & 1; }
  uint32_t src_reg_byte(uint32_t i) const { return (words[2] >> (8 * (3 - i))) & 0xFF; }
  VectorOpcode vector_opcode() const { return static_cast<VectorOpcode>((words[2] >> 24) & 0x1F); }
  bool src_is_temp(uint32_t i) const { return (words[2] >> (32 - i)) & 1; }
};

enum class FetchOpcode : uint32_t {
  kVertexFetch = 0,
  kTextureFetch = 1,
  kGetTextureBorderColorFrac = 16,
  kGetTextureComputedLod = 17,
  kGetTextureGradients = 18,
  kGetTextureWeights = 19,
  kSetTextureLod = 24,
  kSetTextureGradientsHorz = 25,
  kSetTextureGradientsVert = 26,
};

// The opcode field of any fetch slot.
inline FetchOpcode GetFetchOpcode(const uint32_t words[3]) {
  return static_cast<FetchOpcode>(words[0] & 0x1F);
}

struct VertexFetchInstruction {
  uint32_t words[3];

  uint32_t src() const { return (words[0] >> 5) & 0x3F; }
  bool src_relative() const { return (words[0] >> 11) & 1; }
  uint32_t dest() const { return (words[0] >> 12) & 0x3F; }
  bool dest_relative() const { return (words[0] >> 18) & 1; }
  uint32_t const_index() const { return (words[0] >> 20) & 0x1F; }
  uint32_t const_index_select() const { return (words[0] >> 25) & 0x3; }
  // index x 3 + select; 0-95 for valid selects, up to 98 from a select of 3.
  uint32_t fetch_constant() const { return const_index() * 3 + const_index_select(); }
  uint32_t prefetch_count() const { return (words[0] >> 27) & 0x7; }
  uint32_t src_component() const { return words[0] >> 30; }
  uint32_t dest_swizzle() const { return words[1] & 0xFFF; }
  bool is_signed() const { return (words[1] >> 12) & 1; }
  bool is_integer() const { return (words[1] >> 13) & 1; }
  uint32_t signed_mode() const { return (words[1] >> 14) & 1; }
  bool round_index() const { return (words[1] >> 15) & 1; }
  uint32_t data_format() const { return (words[1] >> 16) & 0x3F; }
  int32_t exp_adjust() const { return static_cast<int32_t>(words[1] << 2) >> 26; }
  bool is_mini_fetch() const { return (words[1] >> 30) & 1; }
  bool is_predicated() const { return words[1] >> 31; }
  uint32_t stride() const { return words[2] & 0xFF; }
  int32_t offset() const { return static_cast<int32_t>(words[2] << 1) >> 9; }
  bool predicate_condition() const { return words[2] >> 31; }
};

struct TextureFetchInstruction {
  uint32_t words[3];

  uint32_t src() const { return (words[0] >> 5) & 0x3F; }
  bool src_relative() const { return (words[0] >> 11) & 1; }
  uint32_t dest() const { return (words[0] >> 12) & 0x3F; }
  bool dest_relative() const { return (words[0] >> 18) & 1; }
  bool fetch_valid_only() const { return (words[0] >> 19) & 1; }
  uint32_t fetch_constant() const { return (words[0] >> 20) & 0x1F; }
  bool unnormalized_coordinates() const { return (words[0] >> 25) & 1; }
  // Component i of the source, absolute (0-3 = x-w).
  uint32_t src_swizzle_component(uint32_t i) const { return (words[0] >> (26 + 2 * i)) & 3; }
  uint32_t dest_swizzle() const { return words[1] & 0xFFF; }
  uint32_t mag_filter() const { return (words[1] >> 12) & 3; }
  uint32_t min_filter() const { return (words[1] >> 14) & 3; }
  uint32_t mip_filter() const { return (words[1] >> 16) & 3; }
  uint32_t aniso_filter() const { return (words[1] >> 18) & 7; }
  uint32_t vol_mag_filter() const { return (words[1] >> 24) & 3; }
  uint32_t vol_min_filter() const { return (words[1] >> 26) & 3; }
  bool use_computed_lod() const { return (words[1] >> 28) & 1; }
  bool use_register_lod() const { return (words[1] >> 29) & 1; }
  bool is_predicated() const { return words[1] >> 31; }
  bool use_register_gradients() const { return words[2] & 1; }
  // Sixteenths, signed 7 bits.
  int32_t lod_bias_raw() const { return static_cast<int32_t>(words[2] << 23) >> 25; }
  uint32_t dimension() const { return (words[2] >> 14) & 3; }
  // Halves, signed 5 bits.
  int32_t offset_x_raw() const { return static_cast<int32_t>(words[2] << 11) >> 27; }
  int32_t offset_y_raw() const { return static_cast<int32_t>(words[2] << 6) >> 27; }
  int32_t offset_z_raw() const { return static_cast<int32_t>(words[2] << 1) >> 27; }
  bool predicate_condition() const { return words[2] >> 31; }
};

// Texture filter values ("point", "linear", "basemap", "keep") and anisotropic filter values.
inline constexpr uint32_t kTextureFilterPoint = 0;
inline constexpr uint32_t kTextureFilterBaseMap = 2;
inline constexpr uint32_t kTextureFilterUseFetchConst = 3;
inline constexpr uint32_t kAnisoFilterUseFetchConst = 7;

// The name of a 2-bit filter value, of a 3-bit anisotropic filter value (null for 7).
const char* GetTextureFilterName(uint32_t filter);
const char* GetAnisoFilterName(uint32_t filter);
// "FMT_*" for the vertex data formats that have names, else null.
const char* GetVertexFormatName(uint32_t format);
// The name of a fetch opcode by dimension and mini flag; null for opcodes without one.
const char* GetFetchOpcodeName(FetchOpcode op, uint32_t dimension, bool mini);

// Limits that follow from the field widths.
inline constexpr uint32_t kTemporaryRegisterCount = 64;
inline constexpr uint32_t kFloatConstantCount = 256;
inline constexpr uint32_t kBoolConstantCount = 256;
inline constexpr uint32_t kLoopConstantCount = 32;
inline constexpr uint32_t kVertexFetchConstantCount = 96;
inline constexpr uint32_t kTextureFetchConstantCount = 32;

}  // namespace qov::graphics::ucode
