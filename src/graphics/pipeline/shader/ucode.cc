/*
 * Holds the constant tables that describe the ALU opcodes, and the functions that turn raw field
 * values into table rows or display names. The two row lookups return references into the tables;
 * the operand counter below and the header's inline helpers read their answers from those rows.
 * Table indices are masked to the table's size, whereas the two switches return null for values
 * they do not list. Nothing here changes at run time, so the calls need no order.
 */
#include "graphics/pipeline/shader/ucode.h"

namespace qov::graphics::ucode {

namespace {

// Bit 0 is x and bit 3 is w. Rows that read fewer components spell the mask out: 0b0111 for dp3 is
// xyz, 0b1001 for the setp_*_push rows is x and w, and the two masks of dst are yz and yw.
constexpr uint32_t kXyzw = 0b1111;

// Operand masks then state change.
constexpr AluOpcodeInfo kVectorOpcodeInfos[32] = {
    {"add", {kXyzw, kXyzw, 0, 0}},
    {"mul", {kXyzw, kXyzw, 0, 0}},
    {"max", {kXyzw, kXyzw, 0, 0}},
    {"min", {kXyzw, kXyzw, 0, 0}},
    {"seq", {kXyzw, kXyzw, 0, 0}},
    {"sgt", {kXyzw, kXyzw, 0, 0}},
    {"sge", {kXyzw, kXyzw, 0, 0}},
    {"sne", {kXyzw, kXyzw, 0, 0}},
    {"frc", {kXyzw, 0, 0, 0}},
    {"trunc", {kXyzw, 0, 0, 0}},
    {"floor", {kXyzw, 0, 0, 0}},
    {"mad", {kXyzw, kXyzw, kXyzw, 0}},
    {"cndeq", {kXyzw, kXyzw, kXyzw, 0}},
    {"cndge", {kXyzw, kXyzw, kXyzw, 0}},
    {"cndgt", {kXyzw, kXyzw, kXyzw, 0}},
    {"dp4", {kXyzw, kXyzw, 0, 0}},
    {"dp3", {0b0111, 0b0111, 0, 0}},
    {"dp2add", {0b0011, 0b0011, 0b0001, 0}},
    {"cube", {kXyzw, kXyzw, 0, 0}},
    {"max4", {kXyzw, 0, 0, 0}},
    {"setp_eq_push", {0b1001, 0b1001, 0, kAluStateWritesPredicate}},
    {"setp_ne_push", {0b1001, 0b1001, 0, kAluStateWritesPredicate}},
    {"setp_gt_push", {0b1001, 0b1001, 0, kAluStateWritesPredicate}},
    {"setp_ge_push", {0b1001, 0b1001, 0, kAluStateWritesPredicate}},
    {"kill_eq", {kXyzw, kXyzw, 0, kAluStateCanKill}},
    {"kill_gt", {kXyzw, kXyzw, 0, kAluStateCanKill}},
    {"kill_ge", {kXyzw, kXyzw, 0, kAluStateCanKill}},
    {"kill_ne", {kXyzw, kXyzw, 0, kAluStateCanKill}},
    {"dst", {0b0110, 0b1010, 0, 0}},
    {"maxa", {kXyzw, kXyzw, 0, kAluStateAddressRegister}},
    {"opcode_30", {0, 0, 0, 0}},
    {"opcode_31", {0, 0, 0, 0}},
};

// Operand count, two-component flag, state change.
constexpr AluOpcodeInfo kScalarOpcodeInfos[64] = {
    {"adds", {1, 1, 0, 0}},
    {"adds_prev", {1, 0, 0, 0}},
    {"muls", {1, 1, 0, 0}},
    {"muls_prev", {1, 0, 0, 0}},
    {"muls_prev2", {1, 1, 0, 0}},
    {"maxs", {1, 1, 0, 0}},
    {"mins", {1, 1, 0, 0}},
    {"seqs", {1, 0, 0, 0}},
    {"sgts", {1, 0, 0, 0}},
    {"sges", {1, 0, 0, 0}},
    {"snes", {1, 0, 0, 0}},
    {"frcs", {1, 0, 0, 0}},
    {"truncs", {1, 0, 0, 0}},
    {"floors", {1, 0, 0, 0}},
    {"exp", {1, 0, 0, 0}},
    {"logc", {1, 0, 0, 0}},
    {"log", {1, 0, 0, 0}},
    {"rcpc", {1, 0, 0, 0}},
    {"rcpf", {1, 0, 0, 0}},
    {"rcp", {1, 0, 0, 0}},
    {"rsqc", {1, 0, 0, 0}},
    {"rsqf", {1, 0, 0, 0}},
    {"rsq", {1, 0, 0, 0}},
    {"maxas", {1, 1, kAluStateAddressRegister, 0}},
    {"maxasf", {1, 1, kAluStateAddressRegister, 0}},
    {"subs", {1, 1, 0, 0}},
    {"subs_prev", {1, 0, 0, 0}},
    {"setp_eq", {1, 0, kAluStateWritesPredicate, 0}},
    {"setp_ne", {1, 0, kAluStateWritesPredicate, 0}},
    {"setp_gt", {1, 0, kAluStateWritesPredicate, 0}},
    {"setp_ge", {1, 0, kAluStateWritesPredicate, 0}},
    {"setp_inv", {1, 0, kAluStateWritesPredicate, 0}},
    {"setp_pop", {1, 0, kAluStateWritesPredicate, 0}},
    {"setp_clr", {0, 0, kAluStateWritesPredicate, 0}},
    {"setp_rstr", {1, 0, kAluStateWritesPredicate, 0}},
    {"kills_eq", {1, 0, kAluStateCanKill, 0}},
    {"kills_gt", {1, 0, kAluStateCanKill, 0}},
    {"kills_ge", {1, 0, kAluStateCanKill, 0}},
    {"kills_ne", {1, 0, kAluStateCanKill, 0}},
    {"kills_one", {1, 0, kAluStateCanKill, 0}},
    {"sqrt", {1, 0, 0, 0}},
    {"opcode_41", {0, 0, 0, 0}},
    {"mulsc", {2, 0, 0, 0}},
    {"mulsc", {2, 0, 0, 0}},
    {"addsc", {2, 0, 0, 0}},
    {"addsc", {2, 0, 0, 0}},
    {"subsc", {2, 0, 0, 0}},
    {"subsc", {2, 0, 0, 0}},
    {"sin", {1, 0, 0, 0}},
    {"cos", {1, 0, 0, 0}},
    {"retain_prev", {0, 0, 0, 0}},
    {"opcode_51", {0, 0, 0, 0}},
    {"opcode_52", {0, 0, 0, 0}},
    {"opcode_53", {0, 0, 0, 0}},
    {"opcode_54", {0, 0, 0, 0}},
    {"opcode_55", {0, 0, 0, 0}},
    {"opcode_56", {0, 0, 0, 0}},
    {"opcode_57", {0, 0, 0, 0}},
    {"opcode_58", {0, 0, 0, 0}},
    {"opcode_59", {0, 0, 0, 0}},
    {"opcode_60", {0, 0, 0, 0}},
    {"opcode_61", {0, 0, 0, 0}},
    {"opcode_62", {0, 0, 0, 0}},
    {"opcode_63", {0, 0, 0, 0}},
};

}  // namespace

// The row number is the opcode's value, so the table must keep the order of VectorOpcode; a row
// added in the middle would misdescribe every opcode after it.
const AluOpcodeInfo& GetVectorOpcodeInfo(VectorOpcode op) {
  // Decoded opcodes are already 5 bits wide; the mask matters only for a value cast from
  // elsewhere, where 33 would select row 1, "mul". The reference points to static storage and
  // stays valid.
  return kVectorOpcodeInfos[static_cast<uint32_t>(op) & 31];
}

// Scalar rows lay out `values` differently from vector rows: the state change is in values[2], not
// values[3], so a row must be read with the helpers of its own kind. Names are not unique either:
// opcodes 42 and 43 are both "mulsc", so a name cannot be mapped back to one opcode.
const AluOpcodeInfo& GetScalarOpcodeInfo(ScalarOpcode op) {
  // The 64 rows cover the whole 6-bit field, so opcodes without behaviour, such as 51-63, still
  // get a row, with a placeholder name and zero operands.
  return kScalarOpcodeInfos[static_cast<uint32_t>(op) & 63];
}

// Derives the count from the read masks, since vector rows do not store it as scalar rows do. This
// works because the masks are filled from operand 1 without gaps, so the last nonzero one gives
// the count.
uint32_t GetVectorOpcodeOperandCount(VectorOpcode op) {
  const AluOpcodeInfo& info = GetVectorOpcodeInfo(op);
  // Tested from the last operand down. "dp2add" has 0b0001 here and returns 3; "maxa" has 0 here
  // and returns 2, as its state change sits in values[3] and is not an operand.
  if (info.values[2]) {
    return 3;
  }
  if (info.values[1]) {
    return 2;
  }
  // "frc" ends here with 1, and the placeholder rows 30 and 31 with 0.
  return info.values[0] ? 1 : 0;
}

const char* GetTextureFilterName(uint32_t filter) {
  static constexpr const char* kNames[4] = {"point", "linear", "basemap", "keep"};
  // Four names for two bits, so the result is never null. Value 3, "keep", is
  // kTextureFilterUseFetchConst.
  return kNames[filter & 3];
}

const char* GetAnisoFilterName(uint32_t filter) {
  static constexpr const char* kNames[8] = {"disabled", "max1to1",  "max2to1", "max4to1",
                                            "max8to1",  "max16to1", "keep",    nullptr};
  // Values 1-5 name the ratio 2^(n-1), so 4 gives "max8to1". Value 7 gives null, which a caller
  // must test for before printing.
  return kNames[filter & 7];
}

const char* GetVertexFormatName(uint32_t format) {
  // The value is not masked here: 70 returns null, although its low six bits are 6, a listed
  // format.
  switch (format) {
    case 6:
      return "FMT_8_8_8_8";
    case 7:
      return "FMT_2_10_10_10";
    case 16:
      return "FMT_10_11_11";
    case 17:
      return "FMT_11_11_10";
    case 25:
      return "FMT_16_16";
    case 26:
      return "FMT_16_16_16_16";
    case 31:
      return "FMT_16_16_FLOAT";
    case 32:
      return "FMT_16_16_16_16_FLOAT";
    case 33:
      return "FMT_32";
    case 34:
      return "FMT_32_32";
    case 35:
      return "FMT_32_32_32_32";
    case 36:
      return "FMT_32_FLOAT";
    case 37:
      return "FMT_32_32_FLOAT";
    case 38:
      return "FMT_32_32_32_32_FLOAT";
    // The three-component float format stands apart from its one, two and four-component relatives
    // at 36-38.
    case 57:
      return "FMT_32_32_32_FLOAT";
    default:
      return nullptr;
  }
}

// Which argument counts depends on the opcode: `mini` matters only for vertex fetches, `dimension`
// only for four of the texture opcodes.
const char* GetFetchOpcodeName(FetchOpcode op, uint32_t dimension, bool mini) {
  static constexpr const char* kTfetch[4] = {"tfetch1D", "tfetch2D", "tfetch3D", "tfetchCube"};
  static constexpr const char* kGetBcf[4] = {"getBCF1D", "getBCF2D", "getBCF3D", "getBCFCube"};
  static constexpr const char* kGetLod[4] = {"getCompTexLOD1D", "getCompTexLOD2D",
                                             "getCompTexLOD3D", "getCompTexLODCube"};
  static constexpr const char* kGetWeights[4] = {"getWeights1D", "getWeights2D", "getWeights3D",
                                                 "getWeightsCube"};
  // Keeps the index inside the four-entry tables: 0-2 are 1D to 3D and 3 is cube. For a vertex
  // fetch the value has no meaning, because those bits of the third word belong to its offset.
  dimension &= 3;
  switch (op) {
    case FetchOpcode::kVertexFetch:
      return mini ? "vfetch_mini" : "vfetch_full";
    case FetchOpcode::kTextureFetch:
      return kTfetch[dimension];
    case FetchOpcode::kGetTextureBorderColorFrac:
      return kGetBcf[dimension];
    case FetchOpcode::kGetTextureComputedLod:
      return kGetLod[dimension];
    case FetchOpcode::kGetTextureGradients:
      // The gradient and set opcodes have a single name for all dimensions.
      return "getGradients";
    case FetchOpcode::kGetTextureWeights:
      return kGetWeights[dimension];
    case FetchOpcode::kSetTextureLod:
      return "setTexLOD";
    case FetchOpcode::kSetTextureGradientsHorz:
      return "setGradientH";
    case FetchOpcode::kSetTextureGradientsVert:
      return "setGradientV";
    default:
      // The opcode field has 5 bits but only nine values are named, so a decoded slot can reach
      // this; opcode 2 does.
      return nullptr;
  }
}

}  // namespace qov::graphics::ucode
