#pragma once

// Plain references of the guest's colour encodings for the shader suites, written from the
// formats' definitions rather than from bit tricks, so that generated code and the CPU
// conversions are checked against a second implementation: the 7e3 packing (the CPU conversions
// only unpack it) and the piecewise-linear gamma curve as integer codes.

#include <cstdint>

namespace qov::graphics::test {

// The 10-bit 7e3 code of `value`, rounded to the nearest code (ties to the even one); NaN and
// values from -0 down give 0, values above 31.875 every bit.
uint32_t Float32To7e3Reference(float value);

// The piecewise-linear gamma curve on codes: the 10-bit linear code of an 8-bit gamma code, and
// the 8-bit gamma code of a 10-bit linear code (rounded down within each piece).
uint32_t PwlLinearCodeOfGammaCode(uint32_t gamma_code);
uint32_t PwlGammaCodeOfLinearCode(uint32_t linear_code);

}  // namespace qov::graphics::test
