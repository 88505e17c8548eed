#pragma once

#include <cstdint>

#include "system/ppc_value.h"

namespace qov::memory {
class Memory;
}

namespace qov::runtime {

// Whether every byte of [address, address + length) is readable guest memory, by the address
// space's range check (Memory::IsGuestRangeAccessible) in the calling thread's guest address space
// (its bound thread state). False for length 0, for address 0 (the guest's null pointer), for a
// range that wraps or leaves its heap, and when no address space is known.
bool IsGuestRangeReadable(uint32_t address, uint64_t length);
// The same in the address space of `memory` (false when it is null), for callers that hold the
// memory rather than a bound thread state.
bool IsGuestRangeReadable(memory::Memory* memory, uint32_t address, uint64_t length);

// Whether every byte of [address, address + length) is committed, readable and writable guest
// memory by the same query. The length is 64-bit so that a guest's count times an element size
// can be passed without wrapping: a range that ends beyond 4 GiB is refused like one that leaves
// its heap. False for length 0 and for address 0 (the guest's null pointer).
bool IsGuestRangeWritable(uint32_t address, uint64_t length);
// The same in the address space of `memory` (false when it is null), for work that runs on a host
// thread without a bound thread state.
bool IsGuestRangeWritable(memory::Memory* memory, uint32_t address, uint64_t length);

// The same checks for the record a guest pointer argument names: false for a null pointer.
template <typename T>
bool IsGuestRangeReadable(const PPCPointer<T>& pointer, uint64_t length) {
  return pointer && IsGuestRangeReadable(pointer.guest_address(), length);
}
template <typename T>
bool IsGuestRangeWritable(const PPCPointer<T>& pointer, uint64_t length) {
  return pointer && IsGuestRangeWritable(pointer.guest_address(), length);
}

}  // namespace qov::runtime
