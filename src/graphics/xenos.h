#pragma once

// The guest GPU's own encodings, shared by the GPU parts: the physical address range, the type-3
// PM4 opcodes and the constant kinds of the constant loads, primitive types, texture formats and
// dimensions, the endian modes of guest data, render-target formats, the texture fetch constant's
// fields, the embedded framebuffer (EDRAM) size, the 20e4 and 7e3 floats and the piecewise-linear
// gamma curve. Everything here is free of state (but the EDRAM tile count, decided once) and safe
// on any thread.

#include <bit>
#include <cstdint>
#include <iterator>

namespace qov::graphics::xenos {

// Physical memory as the GPU addresses it: 512 MiB, guest addresses masked to their low 29 bits.
inline constexpr uint32_t kPhysicalMemorySize = 0x20000000;

// Whether [address, address + length) lies inside physical memory. The sum is taken in 64 bits,
// so a 32-bit count times any element size (a guest's, a trace file's) is checked without wrapping.
constexpr bool InPhysicalView(uint32_t address, uint64_t length) {
  return uint64_t{address} + length <= kPhysicalMemorySize;
}

// The type-3 PM4 opcodes (bits 8-14 of a type-3 header) that the command processor executes.
enum class PM4Type3Opcode : uint32_t {
  PM4_NOP = 0x10,
  PM4_REG_RMW = 0x21,
  PM4_DRAW_INDX = 0x22,
  PM4_VIZ_QUERY = 0x23,
  PM4_WAIT_FOR_IDLE = 0x26,
  PM4_IM_LOAD = 0x27,
  PM4_IM_LOAD_IMMEDIATE = 0x2B,
  PM4_SET_CONSTANT = 0x2D,
  PM4_LOAD_ALU_CONSTANT = 0x2F,
  PM4_DRAW_INDX_2 = 0x36,
  PM4_INDIRECT_BUFFER_PFD = 0x37,
  PM4_INVALIDATE_STATE = 0x3B,
  PM4_WAIT_REG_MEM = 0x3C,
  PM4_MEM_WRITE = 0x3D,
  PM4_REG_TO_MEM = 0x3E,
  PM4_INDIRECT_BUFFER = 0x3F,
  PM4_COND_WRITE = 0x45,
  PM4_EVENT_WRITE = 0x46,
  PM4_ME_INIT = 0x48,
  PM4_TYPE3_0x50 = 0x50,  // sets the bin mask
  PM4_TYPE3_0x51 = 0x51,  // sets the bin select
  PM4_INTERRUPT = 0x54,
  PM4_SET_CONSTANT2 = 0x55,
  PM4_SET_SHADER_CONSTANTS = 0x56,
  PM4_EVENT_WRITE_SHD = 0x58,
  PM4_EVENT_WRITE_EXT = 0x5A,
  PM4_EVENT_WRITE_ZPD = 0x5B,
  PM4_CONTEXT_UPDATE = 0x5E,
  PM4_SET_BIN_MASK_LO = 0x60,
  PM4_SET_BIN_MASK_HI = 0x61,
  PM4_SET_BIN_SELECT_LO = 0x62,
  PM4_SET_BIN_SELECT_HI = 0x63,
  PM4_QOV_SWAP = 0x64,
};

// The opcode field of a type-3 header (any of the 128 values; not all are enumerated).
constexpr PM4Type3Opcode GetPM4Type3Opcode(uint32_t header) {
  return static_cast<PM4Type3Opcode>((header >> 8) & 0x7F);
}

// "PM4_NOP" and so on; "PM4_TYPE3_UNKNOWN" for an opcode outside the enumeration.
const char* GetPM4Type3OpcodeName(PM4Type3Opcode opcode);

// The first register that a constant load names with its kind-and-index word (PM4_SET_CONSTANT,
// PM4_LOAD_ALU_CONSTANT): the index (bits 0-10) above the base of the kind (bits 16-23), which is
// 0x4000 for ALU constants, 0x4800 for fetch constants, 0x4900 for boolean constants, 0x4908 for
// loop constants and 0x2000 for registers. False for a kind above 4, which has no base.
inline constexpr uint32_t kConstantKindBases[] = {0x4000, 0x4800, 0x4900, 0x4908, 0x2000};
constexpr bool GetConstantKindRegister(uint32_t kind_and_index, uint32_t* first_register) {
  const uint32_t kind = (kind_and_index >> 16) & 0xFF;
  if (kind >= std::size(kConstantKindBases)) {
    return false;
  }
  *first_register = kConstantKindBases[kind] + (kind_and_index & 0x7FF);
  return true;
}

// Guest texture and vertex data formats: the 6-bit format field of a fetch constant.
enum class TextureFormat : uint32_t {
  k_1_REVERSE = 0,
  k_1 = 1,
  k_8 = 2,
  k_1_5_5_5 = 3,
  k_5_6_5 = 4,
  k_6_5_5 = 5,
  k_8_8_8_8 = 6,
  k_2_10_10_10 = 7,
  k_8_A = 8,
  k_8_B = 9,
  k_8_8 = 10,
  k_Cr_Y1_Cb_Y0_REP = 11,
  k_Y1_Cr_Y0_Cb_REP = 12,
  k_16_16_EDRAM = 13,
  k_8_8_8_8_A = 14,
  k_4_4_4_4 = 15,
  k_10_11_11 = 16,
  k_11_11_10 = 17,
  k_DXT1 = 18,
  k_DXT2_3 = 19,
  k_DXT4_5 = 20,
  k_16_16_16_16_EDRAM = 21,
  k_24_8 = 22,
  k_24_8_FLOAT = 23,
  k_16 = 24,
  k_16_16 = 25,
  k_16_16_16_16 = 26,
  k_16_EXPAND = 27,
  k_16_16_EXPAND = 28,
  k_16_16_16_16_EXPAND = 29,
  k_16_FLOAT = 30,
  k_16_16_FLOAT = 31,
  k_16_16_16_16_FLOAT = 32,
  k_32 = 33,
  k_32_32 = 34,
  k_32_32_32_32 = 35,
  k_32_FLOAT = 36,
  k_32_32_FLOAT = 37,
  k_32_32_32_32_FLOAT = 38,
  k_32_AS_8 = 39,
  k_32_AS_8_8 = 40,
  k_16_MPEG = 41,
  k_16_16_MPEG = 42,
  k_8_INTERLACED = 43,
  k_32_AS_8_INTERLACED = 44,
  k_32_AS_8_8_INTERLACED = 45,
  k_16_INTERLACED = 46,
  k_16_MPEG_INTERLACED = 47,
  k_16_16_MPEG_INTERLACED = 48,
  k_DXN = 49,
  k_8_8_8_8_AS_16_16_16_16 = 50,
  k_DXT1_AS_16_16_16_16 = 51,
  k_DXT2_3_AS_16_16_16_16 = 52,
  k_DXT4_5_AS_16_16_16_16 = 53,
  k_2_10_10_10_AS_16_16_16_16 = 54,
  k_10_11_11_AS_16_16_16_16 = 55,
  k_11_11_10_AS_16_16_16_16 = 56,
  k_32_32_32_FLOAT = 57,
  k_DXT3A = 58,
  k_DXT5A = 59,
  k_CTX1 = 60,
  k_DXT3A_AS_1_1_1_1 = 61,
  k_8_8_8_8_GAMMA_EDRAM = 62,
  k_2_10_10_10_FLOAT_EDRAM = 63,
};
inline constexpr uint32_t kTextureFormatCount = 64;

// The dimension field of a texture fetch constant.
enum class TextureDimension : uint32_t {
  k1D = 0,
  k2D = 1,  // With the stacked bit, a 2D array.
  k3D = 2,
  kCube = 3,
};

// The primitive type of a draw initiator (bits 0-5). Types 16 and above are explicit-major-mode
// patch types, drawn only with tessellation; the values not named here are not drawn.
enum class PrimitiveType : uint32_t {
  kNone = 0,
  kPointList = 1,
  kLineList = 2,
  kLineStrip = 3,
  kTriangleList = 4,
  kTriangleFan = 5,
  kTriangleStrip = 6,
  kRectangleList = 8,
  kLineLoop = 12,
  kQuadList = 13,
  kTrianglePatch = 17,
  kQuadPatch = 18,
};

// The byte order of guest data that the GPU reads, applied to the memory in 16- or 32-bit units.
enum class Endian : uint32_t {
  kNone = 0,
  k8in16 = 1,   // Bytes swapped within each 16-bit unit.
  k8in32 = 2,   // Bytes reversed within each 32-bit unit.
  k16in32 = 3,  // 16-bit halves swapped within each 32-bit unit.
};

// Colour render-target formats (a 4-bit field; 8, 9, 11 and 13 are not used).
enum class ColorRenderTargetFormat : uint32_t {
  k_8_8_8_8 = 0,
  k_8_8_8_8_GAMMA = 1,
  k_2_10_10_10 = 2,
  k_2_10_10_10_FLOAT = 3,
  k_16_16 = 4,
  k_16_16_16_16 = 5,
  k_16_16_FLOAT = 6,
  k_16_16_16_16_FLOAT = 7,
  k_2_10_10_10_AS_10_10_10_10 = 10,
  k_2_10_10_10_FLOAT_AS_16_16_16_16 = 12,
  k_32_FLOAT = 14,
  k_32_32_FLOAT = 15,
};

enum class DepthRenderTargetFormat : uint32_t {
  kD24S8 = 0,   // 24-bit unsigned normalised depth.
  kD24FS8 = 1,  // 24-bit 20e4 float depth.
};

// Multisampling of a surface (RB_SURFACE_INFO bits 16-17); 3 is not a mode of the guest GPU.
// 2x stacks its samples vertically (1 wide, 2 high); 4x is 2 by 2.
enum class MsaaSamples : uint32_t {
  k1X = 0,
  k2X = 1,
  k4X = 2,
};

// A texture fetch constant: six words of the register file (SHADER_CONSTANT_FETCH_nn_0 to _5),
// word 0 first, with accessors for the fields the texture code reads.
struct TextureFetch {
  uint32_t words[6];

  // Word 0 bits 0-1: the kind of fetch constant (2 for a texture).
  uint32_t type() const { return words[0] & 3; }
  // Word 0: sign code of source component 0-3 (X, Y, Z, W), 2 bits each from bit 2 (1 = signed).
  uint32_t sign(uint32_t component) const { return (words[0] >> (2 + 2 * component)) & 3; }
  // Word 0: clamp mode of coordinate 0-2 (X, Y, Z), 3 bits each from bit 10.
  uint32_t clamp(uint32_t coordinate) const { return (words[0] >> (10 + 3 * coordinate)) & 7; }
  // Word 0 bits 22-30: row pitch of the base level in units of 32 texels.
  uint32_t pitch() const { return (words[0] >> 22) & 0x1FF; }
  // Word 0 bit 31: tiled (else linear).
  bool tiled() const { return (words[0] >> 31) != 0; }
  // Word 1 bits 0-5.
  TextureFormat format() const { return static_cast<TextureFormat>(words[1] & 0x3F); }
  // Word 1 bits 6-7.
  Endian endianness() const { return static_cast<Endian>((words[1] >> 6) & 3); }
  // Word 1 bit 10: a 2D texture with array layers.
  bool stacked() const { return ((words[1] >> 10) & 1) != 0; }
  // Word 1 bits 12-28: base address in 4 KiB pages.
  uint32_t base_page() const { return (words[1] >> 12) & 0x1FFFF; }
  // Word 3 bits 1-12: the swizzle code of output component 0-3, 3 bits each; 0-3 select a
  // source component, 4-7 a constant.
  uint32_t swizzle(uint32_t component) const { return (words[3] >> (1 + 3 * component)) & 7; }
  // Word 4 bits 2-5 and 6-9.
  uint32_t mip_min_level() const { return (words[4] >> 2) & 0xF; }
  uint32_t mip_max_level() const { return (words[4] >> 6) & 0xF; }
  // Word 5 bits 9-10.
  TextureDimension dimension() const { return static_cast<TextureDimension>((words[5] >> 9) & 3); }
  // Word 5 bit 11: the smallest levels share one packed tail.
  bool packed_mips() const { return ((words[5] >> 11) & 1) != 0; }
  // Word 5 bits 12-28: mip address in 4 KiB pages (0: no mips).
  uint32_t mip_page() const { return (words[5] >> 12) & 0x1FFFF; }
};

// EDRAM: tiles of 5,120 bytes; 2,048 tiles (10 MiB) or, with the setting edram_tiles at 4096,
// 4,096 tiles (20 MiB).
inline constexpr uint32_t kEdramTileBytes = 5120;
// The tile count, decided at the first call in the process (thread-safe; concurrent first
// callers wait for it) from edram_tiles and logged once; later changes of the setting have no
// effect.
uint32_t GetEdramTileCount();
// GetEdramTileCount() * kEdramTileBytes.
uint32_t GetEdramSizeBytes();

// The 24-bit 20e4 depth float (in the low bits): 4 exponent bits (bias 15) over 20 mantissa
// bits; exponent 0 is denormal; no sign, infinity or NaN, so the range is 0 to just below 2.
// Zero, negative values and NaN give 0; values from 2 (just below it, in fact) on saturate to
// 0xFFFFFF. With round_to_nearest_even false the dropped mantissa bits are truncated.
// Inline, so loops over arrays of depths cost a few instructions a value.
namespace detail {
// Everything outside the normal range: zero, negative values, NaN, denormals, saturation.
uint32_t Float32To20e4Outside(float value, bool round_to_nearest_even);
}  // namespace detail
inline uint32_t Float32To20e4(float value, bool round_to_nearest_even) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  // From 2^-14 up to the last value that cannot round up to 2.0.
  if (bits - 0x38800000u <= 0x3FFFFFF7u - 0x38800000u) [[likely]] {
    // Rebase the exponent from 127 to 15 and drop 3 mantissa bits, rounding half to even.
    uint32_t mantissa = bits - 0x38000000;
    if (round_to_nearest_even) {
      mantissa += 3 + ((mantissa >> 3) & 1);
    }
    return mantissa >> 3;
  }
  return detail::Float32To20e4Outside(value, round_to_nearest_even);
}

// Bits above bit 23 are ignored. Exact (every 20e4 value is a float).
inline float Float20e4To32(uint32_t f24) {
  f24 &= 0xFFFFFF;
  // Exponent and mantissa move up 3 bits into the float's fields and the exponent is rebased
  // from 15 to 127. A denormal (or zero) is its mantissa times 2^-34: the conversion of a 20-bit
  // integer and the scaling by a power of two are both exact.
  const float denormal = static_cast<float>(static_cast<int32_t>(f24)) * 0x1p-34f;
  return f24 >= 0x100000 ? std::bit_cast<float>((f24 << 3) + (112u << 23)) : denormal;
}

// The 10-bit 7e3 colour float (in the low bits): 3 exponent bits (bias 3) over 7 mantissa bits,
// exponent 0 denormal, no sign; 0 to 31.875. Bits above bit 9 are ignored.
inline float Float7e3To32(uint32_t f10) {
  f10 &= 0x3FF;
  // As Float20e4To32: the 7 mantissa bits become the top of the float's fraction and the
  // exponent is rebased from 3 to 127; a denormal is its mantissa times 2^-9.
  const float denormal = static_cast<float>(static_cast<int32_t>(f10)) * 0x1p-9f;
  return f10 >= 0x80 ? std::bit_cast<float>((f10 << 16) + (124u << 23)) : denormal;
}

// The guest's piecewise-linear gamma curve and its inverse, in single precision; inputs are
// clamped to [0, 1] (NaN counts as 0), and both map 0 to 0 and 1 to 1.
float PwlGammaToLinear(float gamma);
float LinearToPwlGamma(float linear);

// Printable names ("k_8_8_8_8", "kD24S8"); "kUnknown" for a value without a name.
const char* GetColorRenderTargetFormatName(uint32_t format);
const char* GetDepthRenderTargetFormatName(uint32_t format);

}  // namespace qov::graphics::xenos
