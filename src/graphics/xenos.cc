/*
 * Supplies names for packet opcodes and render target formats, the size of the emulated EDRAM, and
 * number conversions for 20e4 depth and piecewise linear gamma. The functions are independent of
 * one another apart from two shared pieces: the EDRAM byte size is derived from the tile count,
 * and both gamma curves clamp their input with the same helper. The one piece of lasting state is
 * the tile count, fixed at its first use.
 */
#include "graphics/xenos.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/logging.h"
#include "graphics/flags.h"

// The curve functions spell out each rounding step; this unit is built without contraction of a
// multiplication and an addition into one fused step (see CMakeLists.txt), which would change
// the last bit of some results.

namespace qov::graphics::xenos {

const char* GetPM4Type3OpcodeName(PM4Type3Opcode opcode) {
  // There is no default case, so a compiler that checks switches over enums can point out an
  // enumerator without a name. Values outside the enum leave the switch and get the fallback
  // string.
  switch (opcode) {
    case PM4Type3Opcode::PM4_NOP:
      return "PM4_NOP";
    case PM4Type3Opcode::PM4_REG_RMW:
      return "PM4_REG_RMW";
    case PM4Type3Opcode::PM4_DRAW_INDX:
      return "PM4_DRAW_INDX";
    case PM4Type3Opcode::PM4_VIZ_QUERY:
      return "PM4_VIZ_QUERY";
    case PM4Type3Opcode::PM4_WAIT_FOR_IDLE:
      return "PM4_WAIT_FOR_IDLE";
    case PM4Type3Opcode::PM4_IM_LOAD:
      return "PM4_IM_LOAD";
    case PM4Type3Opcode::PM4_IM_LOAD_IMMEDIATE:
      return "PM4_IM_LOAD_IMMEDIATE";
    case PM4Type3Opcode::PM4_SET_CONSTANT:
      return "PM4_SET_CONSTANT";
    case PM4Type3Opcode::PM4_LOAD_ALU_CONSTANT:
      return "PM4_LOAD_ALU_CONSTANT";
    case PM4Type3Opcode::PM4_DRAW_INDX_2:
      return "PM4_DRAW_INDX_2";
    case PM4Type3Opcode::PM4_INDIRECT_BUFFER_PFD:
      return "PM4_INDIRECT_BUFFER_PFD";
    case PM4Type3Opcode::PM4_INVALIDATE_STATE:
      return "PM4_INVALIDATE_STATE";
    case PM4Type3Opcode::PM4_WAIT_REG_MEM:
      return "PM4_WAIT_REG_MEM";
    case PM4Type3Opcode::PM4_MEM_WRITE:
      return "PM4_MEM_WRITE";
    case PM4Type3Opcode::PM4_REG_TO_MEM:
      return "PM4_REG_TO_MEM";
    case PM4Type3Opcode::PM4_INDIRECT_BUFFER:
      return "PM4_INDIRECT_BUFFER";
    case PM4Type3Opcode::PM4_COND_WRITE:
      return "PM4_COND_WRITE";
    case PM4Type3Opcode::PM4_EVENT_WRITE:
      return "PM4_EVENT_WRITE";
    case PM4Type3Opcode::PM4_ME_INIT:
      return "PM4_ME_INIT";
    case PM4Type3Opcode::PM4_TYPE3_0x50:
      return "PM4_TYPE3_0x50";
    case PM4Type3Opcode::PM4_TYPE3_0x51:
      return "PM4_TYPE3_0x51";
    case PM4Type3Opcode::PM4_INTERRUPT:
      return "PM4_INTERRUPT";
    case PM4Type3Opcode::PM4_SET_CONSTANT2:
      return "PM4_SET_CONSTANT2";
    case PM4Type3Opcode::PM4_SET_SHADER_CONSTANTS:
      return "PM4_SET_SHADER_CONSTANTS";
    case PM4Type3Opcode::PM4_EVENT_WRITE_SHD:
      return "PM4_EVENT_WRITE_SHD";
    case PM4Type3Opcode::PM4_EVENT_WRITE_EXT:
      return "PM4_EVENT_WRITE_EXT";
    case PM4Type3Opcode::PM4_EVENT_WRITE_ZPD:
      return "PM4_EVENT_WRITE_ZPD";
    case PM4Type3Opcode::PM4_CONTEXT_UPDATE:
      return "PM4_CONTEXT_UPDATE";
    case PM4Type3Opcode::PM4_SET_BIN_MASK_LO:
      return "PM4_SET_BIN_MASK_LO";
    case PM4Type3Opcode::PM4_SET_BIN_MASK_HI:
      return "PM4_SET_BIN_MASK_HI";
    case PM4Type3Opcode::PM4_SET_BIN_SELECT_LO:
      return "PM4_SET_BIN_SELECT_LO";
    case PM4Type3Opcode::PM4_SET_BIN_SELECT_HI:
      return "PM4_SET_BIN_SELECT_HI";
    case PM4Type3Opcode::PM4_QOV_SWAP:
      return "PM4_QOV_SWAP";
  }
  return "PM4_TYPE3_UNKNOWN";
}

uint32_t GetEdramTileCount() {
  // The lambda runs once, on the first call, and C++ makes that initialisation thread-safe. Later
  // changes to the setting have no effect, so sizes computed from the count stay consistent
  // through the run, and the log line appears once.
  static const uint32_t tile_count = [] {
    // Any setting other than 4096 gives 2048.
    const uint32_t count = cvars::edram_tiles == 4096 ? 4096 : 2048;
    QOV_LOG_INFO(kLogCore, "[qov-edram] edram_tiles={} buffer_bytes={} (emulated EDRAM model)",
                 count, count * kEdramTileBytes);
    return count;
  }();
  return tile_count;
}

uint32_t GetEdramSizeBytes() {
  return GetEdramTileCount() * kEdramTileBytes;
}

namespace detail {

uint32_t Float32To20e4Outside(float value, bool round_to_nearest_even) {
  // Zero, negative values and NaN.
  if (!(value > 0.0f)) {
    return 0;
  }
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  // The largest input let through, 0x3FFFFFF7, rebiases to 0x7FFFFF7 and rounds to exactly
  // 0xFFFFFF. Larger inputs, infinity included, get that same maximum and cannot carry into a 25th
  // bit.
  if (bits > 0x3FFFFFF7) {
    // Rounding would reach 2.0, beyond the largest 20e4 value.
    return 0xFFFFFF;
  }
  uint32_t mantissa;
  if (bits <= 0x387FFFFF) {
    // Below 2^-14: a 20e4 denormal, the float's mantissa with its implicit bit shifted down
    // (past all bits for the smallest values).
    const uint32_t shift = std::min(113 - (bits >> 23), 24u);
    // For 2^-15 (0x38000000) the exponent field is 112, so the shift is 1 and the mantissa
    // 0x400000; the final shift gives 0x80000, half the denormal range. The limit of 24 keeps the
    // shift below the width of the type, beyond which it would be undefined.
    mantissa = ((bits & 0x7FFFFF) | 0x800000) >> shift;
  } else {
    // Moves the exponent bias from 127 to 15 by subtracting 112 << 23. 1.0 (0x3F800000) becomes
    // 0x7800000, and 0xF00000 after the final shift.
    mantissa = bits - 0x38000000;
  }
  if (round_to_nearest_even) {
    // Three extra bits are dropped below. Adding 3, or 4 when the lowest kept bit is odd, sends an
    // exact half to the even neighbour: low bits 0100 stay at 0, while 1100 carry upwards.
    mantissa += 3 + ((mantissa >> 3) & 1);
  }
  return mantissa >> 3;
}

}  // namespace detail

namespace {

// [0, 1], NaN to 0.
float ClampUnit(float value) {
  // Written as a negated comparison because NaN fails every comparison; testing for value <= 0
  // would let it through.
  if (!(value > 0.0f)) {
    value = 0.0f;
  }
  if (!(1.0f > value)) {
    value = 1.0f;
  }
  return value;
}

}  // namespace

float PwlGammaToLinear(float gamma) {
  gamma = ClampUnit(gamma);
  float scale, offset;
  // Pieces are tested from the top down, so each test needs only its lower bound. In steps of
  // 1/255 the slopes are 8, 4, 2 and 1 output steps.
  if (gamma >= 192.0f / 255.0f) {
    scale = 1.0f / 128.0f;
    offset = -1024.0f;
  } else if (gamma >= 96.0f / 255.0f) {
    scale = 1.0f / 256.0f;
    offset = -256.0f;
  } else if (gamma >= 64.0f / 255.0f) {
    scale = 1.0f / 512.0f;
    offset = -64.0f;
  } else {
    scale = 1.0f / 1024.0f;
    offset = 0.0f;
  }
  // 261,120 = 255 x 1024: the piece's slope over 10-bit output.
  const float product = gamma * (scale * 261120.0f);
  const float v = product + offset;
  // The truncated term stretches the upper pieces to the full range: an input of 1 gives v = 1016,
  // plus 7 makes 1023. For 200/255, v is 1600 - 1024 = 576, plus 4 makes 580, so the result is
  // about 580/1023.
  return (v + std::trunc(v * scale)) * (1.0f / 1023.0f);
}

float LinearToPwlGamma(float linear) {
  linear = ClampUnit(linear);
  float scale, bias;
  // The scales are 1023 divided by 8, 4, 2 and 1, the inverse slopes of PwlGammaToLinear, and the
  // bias is the gamma value at which the piece begins.
  if (linear >= 512.0f / 1023.0f) {
    scale = 127.875f;
    bias = 128.0f / 255.0f;
  } else if (linear >= 128.0f / 1023.0f) {
    scale = 255.75f;
    bias = 64.0f / 255.0f;
  } else if (linear >= 64.0f / 1023.0f) {
    scale = 511.5f;
    bias = 32.0f / 255.0f;
  } else {
    scale = 1023.0f;
    bias = 0.0f;
  }
  // Truncation puts the result on a multiple of 1/255. Taking 580/1023 back gives 72.5, cut to 72,
  // and the bias of 128 restores 200/255.
  const float steps = std::trunc(linear * scale);
  const float product = steps * (1.0f / 255.0f);
  return product + bias;
}

const char* GetColorRenderTargetFormatName(uint32_t format) {
  // The argument is a plain number that may match no enumerator, in which case control falls out
  // of the switch to the fallback string.
  switch (static_cast<ColorRenderTargetFormat>(format)) {
    case ColorRenderTargetFormat::k_8_8_8_8:
      return "k_8_8_8_8";
    case ColorRenderTargetFormat::k_8_8_8_8_GAMMA:
      return "k_8_8_8_8_GAMMA";
    case ColorRenderTargetFormat::k_2_10_10_10:
      return "k_2_10_10_10";
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT:
      return "k_2_10_10_10_FLOAT";
    case ColorRenderTargetFormat::k_16_16:
      return "k_16_16";
    case ColorRenderTargetFormat::k_16_16_16_16:
      return "k_16_16_16_16";
    case ColorRenderTargetFormat::k_16_16_FLOAT:
      return "k_16_16_FLOAT";
    case ColorRenderTargetFormat::k_16_16_16_16_FLOAT:
      return "k_16_16_16_16_FLOAT";
    case ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10:
      return "k_2_10_10_10_AS_10_10_10_10";
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      return "k_2_10_10_10_FLOAT_AS_16_16_16_16";
    case ColorRenderTargetFormat::k_32_FLOAT:
      return "k_32_FLOAT";
    case ColorRenderTargetFormat::k_32_32_FLOAT:
      return "k_32_32_FLOAT";
  }
  return "kUnknown";
}

// A bare number does not tell colour from depth, so the caller has to know which kind it holds and
// pick the matching function.
const char* GetDepthRenderTargetFormatName(uint32_t format) {
  switch (static_cast<DepthRenderTargetFormat>(format)) {
    case DepthRenderTargetFormat::kD24S8:
      return "kD24S8";
    case DepthRenderTargetFormat::kD24FS8:
      return "kD24FS8";
  }
  return "kUnknown";
}

}  // namespace qov::graphics::xenos
