#pragma once

#include <cstdint>

namespace qov::runtime {

// Whether every byte of [address, address + length) is readable guest memory, by the page-table
// heap's range query in the calling thread's guest address space (its bound thread state). False
// for length 0, for a range that wraps or leaves its heap, and when no address space is known.
bool IsGuestRangeReadable(uint32_t address, uint32_t length);

}  // namespace qov::runtime
