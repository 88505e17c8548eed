#pragma once

// A big-endian guest word that another thread may access at the same time (the result word of an
// overlapped request, which a title polls while the request completes): one atomic access when
// the word is aligned, a plain one otherwise. The store releases what was written before it, the
// load acquires it, so a reader that sees the store also sees those writes.

#include <cstdint>

#include "system/xtypes.h"

namespace qov {

inline uint32_t LoadBE32Acquire(const void* p) {
  if ((reinterpret_cast<uintptr_t>(p) & 3) != 0)
    return LoadBE32(p);
  return __builtin_bswap32(__atomic_load_n(static_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE));
}

inline void StoreBE32Release(void* p, uint32_t v) {
  if ((reinterpret_cast<uintptr_t>(p) & 3) != 0) {
    StoreBE32(p, v);
    return;
  }
  __atomic_store_n(static_cast<uint32_t*>(p), __builtin_bswap32(v), __ATOMIC_RELEASE);
}

}  // namespace qov
