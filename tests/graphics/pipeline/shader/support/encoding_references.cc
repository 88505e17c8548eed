#include "graphics/pipeline/shader/support/encoding_references.h"

#include <cmath>

namespace qov::graphics::test {

namespace {

// `value` rounded to an integer, ties to even, whatever the rounding mode of the thread.
double RoundHalfEven(double value) {
  const double floor = std::floor(value);
  const double fraction = value - floor;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0.0)) {
    return floor + 1.0;
  }
  return floor;
}

}  // namespace

uint32_t Float32To7e3Reference(float value) {
  if (!(value > 0.0f)) {
    return 0;
  }
  if (value >= 31.875f) {
    return 0x3FF;
  }
  // Below 0.25 the code is the count of 2^-9 units; a count that rounds up to 128 is the smallest
  // normal value's code.
  if (value < 0.25f) {
    return uint32_t(RoundHalfEven(double(value) * 512.0));
  }
  // value = (1 + m / 128) x 2^(e - 3) for e = 1..7: the code is e x 128 + m, and a mantissa that
  // rounds up to 128 carries into the exponent by the same sum.
  int exponent;
  const double fraction = std::frexp(double(value), &exponent);  // [0.5, 1) x 2^exponent
  const int code_exponent = exponent - 1 + 3;
  const double mantissa = RoundHalfEven((fraction * 2.0 - 1.0) * 128.0);
  return uint32_t(code_exponent * 128 + int(mantissa));
}

uint32_t PwlLinearCodeOfGammaCode(uint32_t g) {
  if (g < 64) {
    return g;
  }
  if (g < 96) {
    return 2 * g - 64;
  }
  // The two steeper pieces rise by a further unit every 256 and 128 linear codes, which brings
  // gamma 255 to linear 1023.
  if (g < 192) {
    const uint32_t base = 4 * g - 256;
    return base + base / 256;
  }
  const uint32_t base = 8 * g - 1024;
  return base + base / 128;
}

uint32_t PwlGammaCodeOfLinearCode(uint32_t l) {
  if (l < 64) {
    return l;
  }
  if (l < 128) {
    return l / 2 + 32;
  }
  if (l < 512) {
    return l / 4 + 64;
  }
  return l / 8 + 128;
}

}  // namespace qov::graphics::test
