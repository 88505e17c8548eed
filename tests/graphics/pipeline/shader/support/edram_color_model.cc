/*
 * Works out on the CPU what one colour write leaves in a sample's two dwords.
 * EdramWriteColorSample is the whole path: it calls EdramBlendColor unless the state word is
 * 0x00010001, packs the colour with EdramPackColor and merges it with the old dwords under the
 * keep masks. EdramBlendColor decodes the stored colour with EdramUnpackColor and runs Equation
 * for each channel. The format word picks the encoding by its whole value and the clamping by its
 * flag bits, so it should come from EdramColorFormatWord.
 */
#include "graphics/pipeline/shader/support/edram_color_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "graphics/pipeline/shader/support/encoding_references.h"
#include "graphics/xenos.h"

namespace qov::graphics::test {

namespace {

// Each half holds source factor 1, operation 0 and destination factor 0, that is source * 1 + 0;
// colour is the low half, alpha the high one.
constexpr uint32_t kNoBlending = 0x00010001;

bool Is64bpp(uint32_t format_word) {
  return (format_word & 0x10) != 0;
}

// Clamps with NaN taken as the lower bound.
float NClamp(float value, float low, float high) {
  // A NaN would pass through both std::max and std::min below, and UnormCode would then convert it
  // to an integer, which is undefined.
  if (std::isnan(value)) {
    return low;
  }
  return std::min(std::max(value, low), high);
}

// The IEEE half-float code of a value within the half range, rounded to nearest even.
uint32_t HalfOf(float value) {
  const uint32_t sign = std::signbit(value) ? 0x8000 : 0;
  const double magnitude = std::fabs(double(value));
  // A value just below 2^-14 may round up to 1024; the code 0x400 is then the smallest normal
  // number, so this needs no special case.
  if (magnitude < 0x1p-14) {
    // Denormals (and zero) in units of 2^-24.
    return sign | uint32_t(std::nearbyint(magnitude * 0x1p24));
  }
  int exponent;
  // frexp gives a fraction in [0.5, 1), so one is taken off for a significand in [1, 2). For 1.0
  // the exponent becomes 0 and the significand 1024, and the code is 15 << 10, or 0x3C00.
  std::frexp(magnitude, &exponent);
  exponent -= 1;
  // The significand as 11 bits, 1024 to 2048, rounded; rounding up to 2048 moves to the next
  // exponent.
  double significand = std::nearbyint(std::ldexp(magnitude, 10 - exponent));
  if (significand >= 2048.0) {
    significand = 1024.0;
    ++exponent;
  }
  return sign | (uint32_t(exponent + 15) << 10) | (uint32_t(significand) - 1024);
}

float FloatOfHalf(uint32_t code) {
  const float sign = (code & 0x8000) ? -1.0f : 1.0f;
  const uint32_t exponent = (code >> 10) & 0x1F;
  const uint32_t mantissa = code & 0x3FF;
  if (exponent == 0) {
    return sign * std::ldexp(float(mantissa), -24);
  }
  if (exponent == 31) {
    return mantissa ? std::numeric_limits<float>::quiet_NaN()
                    : sign * std::numeric_limits<float>::infinity();
  }
  return sign * std::ldexp(float(1024 + mantissa), int(exponent) - 25);
}

// A signed 16-bit field as [-32, 32].
float Snorm16(uint32_t word, uint32_t shift) {
  // int16_t brings in the sign. Code -32768 would scale to slightly below -32, so the bound makes
  // it decode like -32767.
  const int16_t code = int16_t(uint16_t(word >> shift));
  return std::max(float(code) * (32.0f / 32767.0f), -32.0f);
}

uint32_t Snorm16Code(float value) {
  if (std::isnan(value)) {
    value = 0.0f;
  }
  value = std::min(std::max(value, -32.0f), 32.0f) * 1023.96875f;
  // The conversion below truncates towards zero, so this rounds to nearest with halves going
  // outwards. -32 becomes -32767.5, then -32767, stored as 0x8001; 0x8000 is never produced.
  value += value < 0.0f ? -0.5f : 0.5f;
  return uint32_t(int32_t(value)) & 0xFFFF;
}

uint32_t UnormCode(float value, float scale) {
  return uint32_t(NClamp(value, 0.0f, 1.0f) * scale + 0.5f);
}

// Float formats pass through unchanged, NaN and infinities included. Unlike in NClamp, NaN becomes
// 0 before the range is applied, so with a range of -32 to 32 it ends as 0 and not as -32.
float ClampInBlending(float value, bool fixed_point, float low, float high) {
  if (!fixed_point) {
    return value;
  }
  if (std::isnan(value)) {
    value = 0.0f;
  }
  return std::min(std::max(value, low), high);
}

// The operands of one channel's equation: the channel's own colour values (the alpha values
// again for the alpha equation).
struct Channel {
  float source, source_alpha, dest, dest_alpha, constant, constant_alpha;
};

float Factor(uint32_t code, const Channel& c, bool is_alpha) {
  // For alpha, the colour codes of an operand mean its alpha.
  if (is_alpha && code >= 4 && code <= 15) {
    // Setting bit 1 turns a colour code into its alpha partner: 4 and 5 become 6 and 7, 8 and 9
    // become 10 and 11.
    code |= 2;
  }
  switch (code) {
    case 4:
      return c.source;
    case 5:
      return 1.0f - c.source;
    case 6:
      return c.source_alpha;
    case 7:
      return 1.0f - c.source_alpha;
    case 8:
      return c.dest;
    case 9:
      return 1.0f - c.dest;
    case 10:
      return c.dest_alpha;
    case 11:
      return 1.0f - c.dest_alpha;
    case 12:
      return c.constant;
    case 13:
      return 1.0f - c.constant;
    case 14:
      return c.constant_alpha;
    case 15:
      return 1.0f - c.constant_alpha;
    case 16:
      return std::fmin(c.source_alpha, 1.0f - c.dest_alpha);
    default:
      return 1.0f;
  }
}

float Term(float value, uint32_t code, const Channel& c, bool is_alpha, bool fixed_point, float low,
           float high) {
  // Factor 0 gives an exact 0 without multiplying, because infinity or NaN times 0 would be NaN in
  // a float format.
  if (code == 0) {
    return 0.0f;
  }
  const uint32_t effective = (is_alpha && code >= 4 && code <= 15) ? (code | 2) : code;
  // Codes 1 to 3 and those above 16 skip the multiplication. The term is clamped here, before
  // Equation adds or subtracts it.
  const bool one = effective < 4 || effective > 16;
  return ClampInBlending(one ? value : value * Factor(code, c, is_alpha), fixed_point, low, high);
}

float Equation(uint32_t operation, uint32_t source_factor, uint32_t dest_factor, const Channel& c,
               bool is_alpha, bool fixed_point, float low, float high) {
  const float source = is_alpha ? c.source_alpha : c.source;
  const float dest = is_alpha ? c.dest_alpha : c.dest;
  // Minimum and maximum ignore both factors and return before Term, so neither operand is clamped
  // here.
  if (operation == 2) {
    return std::min(source, dest);
  }
  if (operation == 3) {
    return std::max(source, dest);
  }
  const float s = Term(source, source_factor, c, is_alpha, fixed_point, low, high);
  const float d = Term(dest, dest_factor, c, is_alpha, fixed_point, low, high);
  if (operation == 1) {
    return s - d;
  }
  if (operation == 4) {
    return d - s;
  }
  return s + d;
}

}  // namespace

// Only the low four bits of the format count. Format 5 is 64bpp with fixed-point colour and alpha:
// 5 | 0x10 | 0x20 | 0x40 is 0x75. Formats 3 and 12 are fixed-point in alpha only.
uint32_t EdramColorFormatWord(uint32_t color_format) {
  // 64bpp 0x10, colour fixed-point 0x20, alpha fixed-point 0x40.
  switch (color_format & 0xF) {
    case 0:
    case 1:
    case 2:
    case 10:
      return 0x60 | (color_format & 0xF);
    case 3:
    case 12:
      return 0x40 | (color_format & 0xF);
    case 4:
      return 0x64;
    case 5:
      return 0x75;
    case 6:
      return 0x06;
    case 7:
      return 0x17;
    case 14:
      return 0x0E;
    case 15:
      return 0x1F;
    default:
      return color_format & 0xF;
  }
}

// Channels that a format does not store read as 0, or as 1 for alpha, so a destination alpha
// factor sees 1 there.
EdramColor EdramUnpackColor(uint32_t format_word, uint32_t low, uint32_t high) {
  auto field = [](uint32_t word, uint32_t shift, uint32_t bits) {
    return (word >> shift) & ((1u << bits) - 1);
  };
  switch (format_word) {
    case 0x60:
    case 0x61: {
      EdramColor color;
      for (uint32_t i = 0; i < 4; ++i) {
        color[i] = float(field(low, 8 * i, 8)) * (1.0f / 255.0f);
      }
      if (format_word == 0x61) {
        for (uint32_t i = 0; i < 3; ++i) {
          color[i] = xenos::PwlGammaToLinear(color[i]);
        }
      }
      return color;
    }
    case 0x62:
    case 0x6A:
      return {
          float(field(low, 0, 10)) * (1.0f / 1023.0f), float(field(low, 10, 10)) * (1.0f / 1023.0f),
          float(field(low, 20, 10)) * (1.0f / 1023.0f), float(field(low, 30, 2)) * (1.0f / 3.0f)};
    case 0x43:
    case 0x4C:
      return {xenos::Float7e3To32(field(low, 0, 10)), xenos::Float7e3To32(field(low, 10, 10)),
              xenos::Float7e3To32(field(low, 20, 10)), float(field(low, 30, 2)) * (1.0f / 3.0f)};
    case 0x64:
      return {Snorm16(low, 0), Snorm16(low, 16), 0.0f, 1.0f};
    case 0x75:
      return {Snorm16(low, 0), Snorm16(low, 16), Snorm16(high, 0), Snorm16(high, 16)};
    case 0x06:
      return {FloatOfHalf(low & 0xFFFF), FloatOfHalf(low >> 16), 0.0f, 1.0f};
    case 0x17:
      return {FloatOfHalf(low & 0xFFFF), FloatOfHalf(low >> 16), FloatOfHalf(high & 0xFFFF),
              FloatOfHalf(high >> 16)};
    case 0x1F:
      return {std::bit_cast<float>(low), std::bit_cast<float>(high), 0.0f, 1.0f};
    default:
      return {std::bit_cast<float>(low), 0.0f, 0.0f, 1.0f};
  }
}

EdramColorDwords EdramPackColor(uint32_t format_word, const EdramColor& color) {
  switch (format_word) {
    case 0x60:
    case 0x61: {
      uint32_t word = 0;
      for (uint32_t i = 0; i < 4; ++i) {
        float value = color[i];
        if (format_word == 0x61) {
          // The clamp comes before the gamma curve, so LinearToPwlGamma gets a value from 0 to 1
          // and never NaN.
          value = NClamp(value, 0.0f, 1.0f);
          if (i < 3) {
            value = xenos::LinearToPwlGamma(value);
          }
        }
        word |= UnormCode(value, 255.0f) << (8 * i);
      }
      return {word, 0};
    }
    case 0x62:
    case 0x6A:
      return {UnormCode(color[0], 1023.0f) | (UnormCode(color[1], 1023.0f) << 10) |
                  (UnormCode(color[2], 1023.0f) << 20) | (UnormCode(color[3], 3.0f) << 30),
              0};
    case 0x43:
    case 0x4C:
      return {Float32To7e3Reference(color[0]) | (Float32To7e3Reference(color[1]) << 10) |
                  (Float32To7e3Reference(color[2]) << 20) | (UnormCode(color[3], 3.0f) << 30),
              0};
    case 0x64:
    case 0x75:
      return {Snorm16Code(color[0]) | (Snorm16Code(color[1]) << 16),
              format_word == 0x75 ? Snorm16Code(color[2]) | (Snorm16Code(color[3]) << 16) : 0};
    case 0x06:
    case 0x17: {
      // Infinities and large values saturate to 65504, the largest finite half, which keeps HalfOf
      // below the exponent code for infinity and NaN.
      auto half = [](float value) {
        return HalfOf(std::isnan(value) ? 0.0f : std::min(std::max(value, -65504.0f), 65504.0f));
      };
      return {half(color[0]) | (half(color[1]) << 16),
              format_word == 0x17 ? half(color[2]) | (half(color[3]) << 16) : 0};
    }
    default:
      // One or two floats, and any word without a format: red, then green.
      return {std::bit_cast<uint32_t>(color[0]), std::bit_cast<uint32_t>(color[1])};
  }
}

EdramColor EdramBlendColor(uint32_t format_word, const EdramBlendState& state,
                           const EdramColor& source, uint32_t low, uint32_t high) {
  const bool color_fixed = (format_word & 0x20) != 0;
  const bool alpha_fixed = (format_word & 0x40) != 0;
  const float color_low = state.clamp[0], alpha_low = state.clamp[1];
  const float color_high = state.clamp[2], alpha_high = state.clamp[3];
  const EdramColor dest = EdramUnpackColor(format_word, low, Is64bpp(format_word) ? high : 0);
  EdramColor src, constant;
  for (uint32_t i = 0; i < 4; ++i) {
    const bool alpha = i == 3;
    src[i] = ClampInBlending(source[i], alpha ? alpha_fixed : color_fixed,
                             alpha ? alpha_low : color_low, alpha ? alpha_high : color_high);
    constant[i] = ClampInBlending(state.constant[i], alpha ? alpha_fixed : color_fixed,
                                  alpha ? alpha_low : color_low, alpha ? alpha_high : color_high);
  }
  const uint32_t word = state.blend_control;
  EdramColor result;
  for (uint32_t i = 0; i < 4; ++i) {
    const bool alpha = i == 3;
    const Channel channel{src[i], src[3], dest[i], dest[3], constant[i], constant[3]};
    // Colour and alpha share one layout, 16 bits apart: five bits of source factor, three of
    // operation, five of destination factor. A half of 0x0706 is source factor 6, operation 0 and
    // destination factor 7.
    const uint32_t shift = alpha ? 16 : 0;
    result[i] =
        Equation((word >> (shift + 5)) & 7, (word >> shift) & 0x1F, (word >> (shift + 8)) & 0x1F,
                 channel, alpha, alpha ? alpha_fixed : color_fixed, alpha ? alpha_low : color_low,
                 alpha ? alpha_high : color_high);
  }
  return result;
}

EdramColorDwords EdramWriteColorSample(uint32_t format_word, const EdramBlendState& state,
                                       const EdramColorDwords& keep, const EdramColor& source,
                                       const EdramColorDwords& old) {
  if (keep[0] == 0xFFFFFFFF && keep[1] == 0xFFFFFFFF) {
    return old;
  }
  const bool is_64bpp = Is64bpp(format_word);
  // Skipping the blend matters although the state means source * 1 + 0: EdramBlendColor would
  // clamp a fixed-point source to state.clamp, and adding 0 would turn -0.0 into 0.0, losing the
  // sign bit in a float format.
  const EdramColor color = state.blend_control == kNoBlending
                               ? source
                               : EdramBlendColor(format_word, state, source, old[0], old[1]);
  const EdramColorDwords packed = EdramPackColor(format_word, color);
  // A set keep bit takes the old bit: with 8-bit channels, a keep[0] of 0xFF000000 replaces red,
  // green and blue and leaves alpha.
  return {(packed[0] & ~keep[0]) | (old[0] & keep[0]),
          is_64bpp ? (packed[1] & ~keep[1]) | (old[1] & keep[1]) : old[1]};
}

}  // namespace qov::graphics::test
