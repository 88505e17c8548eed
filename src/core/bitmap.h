#pragma once

// Scans over bitmaps kept as arrays of 64-bit words: bit i lives in word i / 64 at bit i % 64, bit
// 0 the lowest. The page tables of the GPU's view of guest memory and the texture cache use them.

#include <cstdint>
#include <utility>

#include "core/bits.h"

namespace qov::bitmap {

// The first maximal run of clear bits inside the window [first_bit, first_bit + bit_count), as
// (run start, run length). Bits outside the window count as set, so a run ends at the window's
// end at the latest. No clear bit in the window gives (first_bit + bit_count, 0), and an empty
// window (first_bit, 0). Reads only the words the window touches, a word at a time.
inline std::pair<uint32_t, uint32_t> FindFirstClearRun(const uint64_t* words, uint32_t first_bit,
                                                       uint32_t bit_count) {
  if (bit_count == 0)
    return {first_bit, 0};
  const uint64_t end = uint64_t{first_bit} + bit_count;
  const uint64_t last_word = (end - 1) / 64;
  // Bits of word `w` that lie inside the window.
  auto window_mask = [&](uint64_t w, uint64_t from) {
    uint64_t mask = ~uint64_t{0} << (from % 64);
    if (w == last_word && end % 64 != 0)
      mask &= (uint64_t{1} << (end % 64)) - 1;
    return mask;
  };

  uint64_t start = end;
  for (uint64_t at = first_bit; at < end; at = (at / 64 + 1) * 64) {
    const uint64_t w = at / 64;
    const uint64_t clear = ~words[w] & window_mask(w, at);
    if (clear != 0) {
      start = w * 64 + CountTrailingZeros64(clear);
      break;
    }
  }
  if (start == end)
    return {static_cast<uint32_t>(end), 0};

  uint64_t run_end = end;
  for (uint64_t at = start; at < end; at = (at / 64 + 1) * 64) {
    const uint64_t w = at / 64;
    const uint64_t set = words[w] & window_mask(w, at);
    if (set != 0) {
      run_end = w * 64 + CountTrailingZeros64(set);
      break;
    }
  }
  return {static_cast<uint32_t>(start), static_cast<uint32_t>(run_end - start)};
}

}  // namespace qov::bitmap
