#pragma once

// Float to the signed 16.8 fixed-point form of scissor and resolve rectangles.

#include <bit>
#include <cmath>
#include <cstdint>

namespace qov {

// A signed value with 8 fractional bits in 24 bits: 0 when |value| is below 2^-9 (NaN too),
// 0x7FFFFF from 32767.99609375 up, -0x800000 from -32768 down, otherwise value * 256 rounded to
// the nearest integer with ties to even. The rounding works on the float's significand in integer
// arithmetic, so it is exact and does not depend on the thread's floating-point rounding mode
// (which translated guest code may have changed).
inline int32_t FloatToFixed16p8(float value) {
  if (!(std::fabs(value) >= 0x1p-9f)) {
    return 0;
  }
  if (value >= 32767.99609375f) {
    return 0x7FFFFF;
  }
  if (value <= -32768.0f) {
    return -0x800000;
  }
  uint32_t bits = std::bit_cast<uint32_t>(value);
  uint32_t biased_exponent = (bits >> 23) & 0xFF;
  uint32_t significand = (bits & 0x7FFFFF) | 0x800000;
  // value * 256 = significand * 2^(biased_exponent - 127 - 23 + 8); the range checks above keep
  // the shift within 1 to 24.
  uint32_t shift = 142 - biased_exponent;
  uint32_t magnitude = significand >> shift;
  uint32_t remainder = significand & ((uint32_t(1) << shift) - 1);
  uint32_t half = uint32_t(1) << (shift - 1);
  if (remainder > half || (remainder == half && (magnitude & 1))) {
    ++magnitude;
  }
  int32_t result = static_cast<int32_t>(magnitude);
  return (bits >> 31) ? -result : result;
}

}  // namespace qov
