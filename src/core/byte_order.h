#pragma once

// Byte-reversing bulk copies between guest memory (big-endian) and host buffers.
//
// Each copy writes destination element i = source element i with its bytes reversed, for every i
// below `count` (a number of elements, never of bytes). Destination and source may be the same
// buffer (an in-place swap); any other overlap is not supported. The copies never allocate, lock
// or fail, and are not atomic: a caller that shares the memory with another thread guards it.
//
// The *Aligned members promise only that both addresses are multiples of 16; the *Unaligned ones
// take any address, including addresses that are not a multiple of the element size. Both run the
// same vector code, since unaligned vector loads cost nothing extra on aligned data.

#include <cstddef>
#include <cstdint>

namespace qov::memory {

void CopyAndSwap16Aligned(void* dest, const void* src, size_t count);
void CopyAndSwap16Unaligned(void* dest, const void* src, size_t count);
void CopyAndSwap32Aligned(void* dest, const void* src, size_t count);
void CopyAndSwap32Unaligned(void* dest, const void* src, size_t count);
void CopyAndSwap64Aligned(void* dest, const void* src, size_t count);
void CopyAndSwap64Unaligned(void* dest, const void* src, size_t count);

// The entry point callers use: the aligned member when both addresses are multiples of 32, else
// the unaligned one.
template <typename T>
inline void CopyAndSwap(T* dest, const T* src, size_t count) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
                "CopyAndSwap handles 16-, 32- and 64-bit elements");
  const bool aligned =
      ((reinterpret_cast<uintptr_t>(dest) | reinterpret_cast<uintptr_t>(src)) & 0x1F) == 0;
  if constexpr (sizeof(T) == 2) {
    aligned ? CopyAndSwap16Aligned(dest, src, count) : CopyAndSwap16Unaligned(dest, src, count);
  } else if constexpr (sizeof(T) == 4) {
    aligned ? CopyAndSwap32Aligned(dest, src, count) : CopyAndSwap32Unaligned(dest, src, count);
  } else {
    aligned ? CopyAndSwap64Aligned(dest, src, count) : CopyAndSwap64Unaligned(dest, src, count);
  }
}

}  // namespace qov::memory
