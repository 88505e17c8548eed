#pragma once

// Bit scans and leading- and trailing-zero counts on unsigned values. Zero inputs have defined
// results (the width for the counts, false for the scans), unlike the raw processor instructions.

#include <bit>
#include <cstdint>

namespace qov {

constexpr uint32_t CountLeadingZeros8(uint8_t value) {
  return static_cast<uint32_t>(std::countl_zero(value));
}
constexpr uint32_t CountLeadingZeros32(uint32_t value) {
  return static_cast<uint32_t>(std::countl_zero(value));
}
constexpr uint32_t CountLeadingZeros64(uint64_t value) {
  return static_cast<uint32_t>(std::countl_zero(value));
}
constexpr uint32_t CountTrailingZeros32(uint32_t value) {
  return static_cast<uint32_t>(std::countr_zero(value));
}
constexpr uint32_t CountTrailingZeros64(uint64_t value) {
  return static_cast<uint32_t>(std::countr_zero(value));
}

// Index of the lowest set bit; false with `out_index` untouched when no bit is set.
constexpr bool BitScanForward(uint32_t value, uint32_t* out_index) {
  if (value == 0) {
    return false;
  }
  *out_index = static_cast<uint32_t>(std::countr_zero(value));
  return true;
}
constexpr bool BitScanForward64(uint64_t value, uint32_t* out_index) {
  if (value == 0) {
    return false;
  }
  *out_index = static_cast<uint32_t>(std::countr_zero(value));
  return true;
}

}  // namespace qov
