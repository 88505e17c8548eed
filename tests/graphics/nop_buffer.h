#pragma once

// A large indirect buffer that costs little to run: `words` words of guest physical memory from
// the system heap, covered by the fewest PM4_NOP packets (16,384 data words each; the data words
// stay zero). The tests of the word budget call it many times.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "graphics/xenos.h"
#include "system/memory.h"

namespace qov::graphics::recording {

// The buffer's guest address (0 when it could not be allocated; SystemHeapFree releases it), and
// its physical address in `physical`.
inline uint32_t AllocateNopBuffer(memory::Memory* memory, uint32_t words, uint32_t* physical) {
  const uint32_t guest = memory->SystemHeapAlloc(words * 4, 0x1000, 2);
  if (guest == 0) {
    return 0;
  }
  *physical = memory->ToPhysicalAddress(guest);
  for (uint32_t at = 0; at < words;) {
    // The last NOP takes what is left; a single word left over becomes a header-0 packet.
    const uint32_t data_words = std::min<uint32_t>(0x4000, words - at - 1);
    const uint32_t header = data_words == 0
                                ? 0
                                : 0xC0000000u | ((data_words - 1) << 16) |
                                      (static_cast<uint32_t>(xenos::PM4Type3Opcode::PM4_NOP) << 8);
    const uint32_t big_endian = __builtin_bswap32(header);
    std::memcpy(memory->PhysicalToHost(*physical + 4 * at), &big_endian, 4);
    at += 1 + data_words;
  }
  return guest;
}

}  // namespace qov::graphics::recording
