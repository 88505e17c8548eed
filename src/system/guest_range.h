#pragma once

#include <cstdint>

namespace qov::memory {
class Memory;
}

namespace qov::runtime {

// Whether every byte of [address, address + length) is readable guest memory, by the page-table
// heap's range query in the calling thread's guest address space (its bound thread state). False
// for length 0, for a range that wraps or leaves its heap, and when no address space is known.
bool IsGuestRangeReadable(uint32_t address, uint32_t length);
// The same in the address space of `memory` (false when it is null), for callers that hold the
// memory rather than a bound thread state.
bool IsGuestRangeReadable(memory::Memory* memory, uint32_t address, uint32_t length);

}  // namespace qov::runtime
