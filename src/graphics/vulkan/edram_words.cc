/*
 * Converts colours and depths between shader-style components and the packed words of EDRAM
 * formats, in both directions. ColorToWords and ColorFromWords choose a layout by format and pass
 * each component to the scalar helpers for unorm, snorm, half and 7e3 values; depth has its own
 * pairs. Components travel as 32-bit patterns, so one array can carry floats or raw integers.
 * Nothing here holds state, but each packing rule must stay matched with its unpacking rule.
 */
#include "graphics/vulkan/edram_words.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace qov::graphics::vulkan::edram {

namespace {

using xenos::ColorRenderTargetFormat;

float AsFloat(uint32_t bits) {
  return std::bit_cast<float>(bits);
}
uint32_t AsBits(float value) {
  return std::bit_cast<uint32_t>(value);
}

// NClamp: NaN gives the lower bound.
float NClamp(float x, float low, float high) {
  // Written as a negated comparison because every ordered comparison with NaN is false; `x < low`
  // would let NaN through.
  if (!(x >= low)) {
    return low;
  }
  return x > high ? high : x;
}

// Round to nearest, ties to even, whatever the thread's rounding mode.
float RoundEven(float x) {
  const float floor = std::floor(x);
  const float fraction = x - floor;
  // 2.5 gives 2 and 3.5 gives 4. For an odd negative floor fmod returns -1, so the test is against
  // zero rather than one.
  if (fraction > 0.5f || (fraction == 0.5f && std::fmod(floor, 2.0f) != 0.0f)) {
    return floor + 1.0f;
  }
  return floor;
}

// With kInteger the component is a plain integer whose low 16 bits are kept; with the other two it
// is the bit pattern of a float.
uint32_t Pack16(uint32_t component, Component16 storage) {
  switch (storage) {
    case Component16::kInteger:
      return component & 0xFFFF;
    case Component16::kFloat16:
      return Float32ToFloat16Field(AsFloat(component));
    case Component16::kSnorm16:
      break;
  }
  return SnormToField16(AsFloat(component));
}

uint32_t Unpack16(uint32_t field, Component16 storage) {
  // ColorFromWords shifts a word without masking it, so the other half may still sit above the
  // field.
  field &= 0xFFFF;
  switch (storage) {
    case Component16::kInteger:
      return field;
    case Component16::kFloat16:
      return AsBits(Float16FieldToFloat32(field));
    case Component16::kSnorm16:
      break;
  }
  return AsBits(Field16ToSnorm(field));
}

}  // namespace

bool IsColorFormatValid(uint32_t format) {
  return format <= 15 && format != 8 && format != 9 && format != 11 && format != 13;
}

// Rounds halves up: 0.5 at scale 255 gives 128. Negative input and NaN fail the comparison and
// give 0, which also avoids an undefined conversion. There is no upper clamp, so x must not exceed
// 1 for the code to stay within `scale`.
uint32_t UnormToCode(float x, float scale) {
  const float scaled = x * scale + 0.5f;
  return scaled > 0.0f ? uint32_t(scaled) : 0;
}

uint32_t Float32ToFloat16Field(float x) {
  const uint32_t bits = AsBits(x);
  const uint32_t sign = (bits >> 16) & 0x8000;
  const uint32_t magnitude = bits & 0x7FFFFFFF;
  if (magnitude > 0x7F800000) {
    // Any NaN becomes one quiet NaN; its sign is kept and its payload dropped.
    return sign | 0x7E00;
  }
  // 65520 lies halfway between the largest half (65504, odd mantissa) and 65536.
  if (magnitude >= 0x477FF000) {
    return sign | 0x7C00;
  }
  uint32_t code, dropped, shift;
  if (magnitude < 0x38800000) {
    // Below 2^-14: a count of 2^-24 units, the mantissa with its implicit one shifted down.
    if (magnitude < 0x33000000) {
      // Below 2^-25, half the smallest denormal, the result is a signed zero.
      return sign;
    }
    const uint32_t mantissa = (magnitude & 0x7FFFFF) | 0x800000;
    // Ranges from 14 just below 2^-14 to 24 at 2^-25. In that last case the code is 0 with an
    // exact tie, which goes to even and stays 0.
    shift = 126 - (magnitude >> 23);
    code = mantissa >> shift;
    dropped = mantissa & ((1u << shift) - 1);
  } else {
    shift = 13;
    // Rebases the exponent from 127 to 15 by taking off 112 << 23: 1.0 is 0x3F800000, leaving
    // 0x07800000, which shifts down to 0x3C00.
    code = (magnitude - 0x38000000) >> 13;
    dropped = magnitude & 0x1FFF;
  }
  const uint32_t half = 1u << (shift - 1);
  if (dropped > half || (dropped == half && (code & 1))) {
    // A carry out of the mantissa runs into the exponent and is still right: denormal 0x3FF
    // becomes 0x400, the smallest normal half.
    ++code;
  }
  return sign | code;
}

float Float16FieldToFloat32(uint32_t field) {
  const uint32_t sign = (field & 0x8000) << 16;
  const uint32_t exponent = (field >> 10) & 0x1F;
  const uint32_t mantissa = field & 0x3FF;
  if (exponent == 0x1F) {
    return AsFloat(sign | 0x7F800000 | mantissa << 13);
  }
  if (exponent == 0) {
    // Exact: a 10-bit integer times a power of two.
    const float magnitude = float(mantissa) * 0x1p-24f;
    // Negating the float, rather than an integer, keeps the sign of a negative zero.
    return sign ? -magnitude : magnitude;
  }
  return AsFloat(sign | (exponent + 112) << 23 | mantissa << 13);
}

uint32_t SnormToField16(float x) {
  // Goes through int32_t because converting a negative float straight to unsigned is undefined. -1
  // gives -32767, stored as 0x8001, and 0.5 gives the tie 16383.5, rounded to 0x4000. NaN is
  // clamped to -1.
  return uint32_t(int32_t(RoundEven(NClamp(x, -1.0f, 1.0f) * 32767.0f))) & 0xFFFF;
}

float Field16ToSnorm(uint32_t field) {
  // Both 0x8000 and 0x8001 give -1: the former scales to slightly below it and is clamped.
  return NClamp(float(int16_t(uint16_t(field))) * 3.0518509e-05f, -1.0f, 1.0f);
}

uint32_t Float32To7e3(float x) {
  // 31.875 is the largest 7e3 value, (1 + 127/128) x 16. The mask clears the sign of a negative
  // zero, which passes the clamp unchanged.
  const uint32_t bits = AsBits(NClamp(x, 0.0f, 31.875f)) & 0x7FFFFFFF;
  uint32_t biased;
  if (bits < 0x3E800000) {
    // Below 0.25: a denormal, m x 2^-9, its 7 bits landing in bits 16-22.
    const uint32_t shift = std::min(125 - (bits >> 23), 24u);
    biased = ((bits & 0x7FFFFF) | 0x800000) >> shift;
  } else {
    // The exponent rebased from 127 to 3.
    biased = bits - 0x3E000000;
  }
  // Rounds the low 16 bits to nearest, ties to even: the lowest kept bit is added so that an exact
  // half carries only when the code is odd. For 1.0, `biased` is 0x01800000 and the code 0x180.
  return ((biased + 0x7FFF + ((biased >> 16) & 1)) >> 16) & 0x3FF;
}

std::array<uint32_t, 2> ColorToWords(ColorRenderTargetFormat format,
                                     const std::array<uint32_t, 4>& components,
                                     const ColorWordOptions& options) {
  const auto c = [&](int i) { return AsFloat(components[i]); };
  switch (format) {
    case ColorRenderTargetFormat::k_8_8_8_8:
    case ColorRenderTargetFormat::k_8_8_8_8_GAMMA: {
      const bool curve =
          format == ColorRenderTargetFormat::k_8_8_8_8_GAMMA && options.gamma_as_linear;
      uint32_t word = 0;
      for (int i = 0; i < 4; ++i) {
        // The curve applies to the first three components only; the fourth stays linear.
        const float value = curve && i < 3 ? xenos::LinearToPwlGamma(c(i)) : c(i);
        word |= UnormToCode(value, 255.0f) << (8 * i);
      }
      return {word, 0};
    }
    case ColorRenderTargetFormat::k_2_10_10_10:
    case ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10:
      return {UnormToCode(c(0), 1023.0f) | UnormToCode(c(1), 1023.0f) << 10 |
                  UnormToCode(c(2), 1023.0f) << 20 | UnormToCode(c(3), 3.0f) << 30,
              0};
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT:
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      // The fourth component is clamped because UnormToCode has no upper bound: 2.0 would give
      // code 6, and the shift would keep only its low two bits.
      return {Float32To7e3(c(0)) | Float32To7e3(c(1)) << 10 | Float32To7e3(c(2)) << 20 |
                  UnormToCode(NClamp(c(3), 0.0f, 1.0f), 3.0f) << 30,
              0};
    case ColorRenderTargetFormat::k_16_16:
    case ColorRenderTargetFormat::k_16_16_FLOAT:
    case ColorRenderTargetFormat::k_16_16_16_16:
    case ColorRenderTargetFormat::k_16_16_16_16_FLOAT: {
      std::array<uint32_t, 2> words{};
      // The format decides how many fields there are, while `options.component_16` alone decides
      // how each is encoded. With two fields the second word stays 0.
      const int count = IsColorFormat64bpp(format) ? 4 : 2;
      for (int i = 0; i < count; ++i) {
        words[i >> 1] |= Pack16(components[i], options.component_16) << (16 * (i & 1));
      }
      return words;
    }
    case ColorRenderTargetFormat::k_32_FLOAT:
      // Bits are copied without passing through a float conversion, so NaN payloads survive.
      return {components[0], 0};
    case ColorRenderTargetFormat::k_32_32_FLOAT:
      return {components[0], components[1]};
  }
  return {0, 0};
}

std::array<uint32_t, 4> ColorFromWords(ColorRenderTargetFormat format,
                                       const std::array<uint32_t, 2>& words,
                                       const ColorWordOptions& options) {
  const uint32_t v = words[0];
  // Components that the format does not store stay at zero bits, the fourth included; no 1.0 is
  // filled in.
  std::array<uint32_t, 4> c{};
  switch (format) {
    case ColorRenderTargetFormat::k_8_8_8_8:
    case ColorRenderTargetFormat::k_8_8_8_8_GAMMA: {
      const bool curve =
          format == ColorRenderTargetFormat::k_8_8_8_8_GAMMA && options.gamma_as_linear;
      for (int i = 0; i < 4; ++i) {
        const float value = float((v >> (8 * i)) & 0xFF) * 0.003921569f;
        c[i] = AsBits(curve && i < 3 ? xenos::PwlGammaToLinear(value) : value);
      }
      break;
    }
    case ColorRenderTargetFormat::k_2_10_10_10:
    case ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10:
      for (int i = 0; i < 3; ++i) {
        c[i] = AsBits(float((v >> (10 * i)) & 0x3FF) * 0.0009775171f);
      }
      c[3] = AsBits(float(v >> 30) * 0.33333334f);
      break;
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT:
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      for (int i = 0; i < 3; ++i) {
        c[i] = AsBits(xenos::Float7e3To32(v >> (10 * i)));
      }
      c[3] = AsBits(float(v >> 30) * 0.33333334f);
      break;
    case ColorRenderTargetFormat::k_16_16:
    case ColorRenderTargetFormat::k_16_16_FLOAT:
    case ColorRenderTargetFormat::k_16_16_16_16:
    case ColorRenderTargetFormat::k_16_16_16_16_FLOAT: {
      const int count = IsColorFormat64bpp(format) ? 4 : 2;
      for (int i = 0; i < count; ++i) {
        // Component 3, for example, comes from the upper half of the second word, mirroring the
        // placement in ColorToWords.
        c[i] = Unpack16(words[i >> 1] >> (16 * (i & 1)), options.component_16);
      }
      break;
    }
    case ColorRenderTargetFormat::k_32_FLOAT:
      c[0] = v;
      break;
    case ColorRenderTargetFormat::k_32_32_FLOAT:
      c[0] = v;
      c[1] = words[1];
      break;
  }
  return c;
}

uint32_t UnormDepthToD24(float depth) {
  // 0.5 scales to the tie 8388607.5 and rounds to the even 0x800000. Negative depths and NaN end
  // up as 0.
  const float scaled = RoundEven(depth * 16777215.0f);
  return scaled > 0.0f ? uint32_t(scaled) : 0;
}

float D24ToUnormDepth(uint32_t g) {
  g &= 0xFFFFFF;
  // Adding the top bit stretches the range so that 0xFFFFFF becomes 2^24 and gives exactly 1.0,
  // while 0 stays 0. The sum never needs more than a float's 24-bit precision.
  return float(g + (g >> 23)) * 0x1p-24f;
}

uint32_t HostDepthTo20e4(float host_depth, bool round_to_nearest_even) {
  // Host depth holds half the guest value, so guest 1.0 is host 0.5. The factor must stay the
  // reciprocal of the one in Float20e4ToHostDepth, or depths would shift on each round trip.
  return xenos::Float32To20e4(host_depth * 2.0f, round_to_nearest_even);
}

float Float20e4ToHostDepth(uint32_t g) {
  return xenos::Float20e4To32(g) * 0.5f;
}

}  // namespace qov::graphics::vulkan::edram
