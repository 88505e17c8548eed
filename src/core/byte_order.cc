#include "core/byte_order.h"

#include <immintrin.h>

#include <cstring>

#include "core/cvar.h"

// Held, parsed, shown and saved like any other setting; nothing reads it.
QOV_DEFINE_BOOL(writable_executable_memory, true, "Allow executable memory to be writable",
                "Memory");
QOV_CVAR_LIFECYCLE(writable_executable_memory, qov::cvar::FlagLifecycle::kRequiresRestart);

namespace qov::memory {
namespace {

// Byte shuffles that reverse each element of a 16-byte block (the same pattern in both halves of
// a 32-byte register, since vpshufb permutes within 128-bit lanes).
template <size_t kWidth>
constexpr int8_t ShuffleIndex(int k) {
  return static_cast<int8_t>((k / kWidth) * kWidth + (kWidth - 1 - k % kWidth));
}

template <size_t kWidth>
inline __m128i ShuffleMask128() {
  return _mm_setr_epi8(ShuffleIndex<kWidth>(0), ShuffleIndex<kWidth>(1), ShuffleIndex<kWidth>(2),
                       ShuffleIndex<kWidth>(3), ShuffleIndex<kWidth>(4), ShuffleIndex<kWidth>(5),
                       ShuffleIndex<kWidth>(6), ShuffleIndex<kWidth>(7), ShuffleIndex<kWidth>(8),
                       ShuffleIndex<kWidth>(9), ShuffleIndex<kWidth>(10), ShuffleIndex<kWidth>(11),
                       ShuffleIndex<kWidth>(12), ShuffleIndex<kWidth>(13), ShuffleIndex<kWidth>(14),
                       ShuffleIndex<kWidth>(15));
}

template <size_t kWidth>
inline void SwapElement(uint8_t* dest, const uint8_t* src) {
  if constexpr (kWidth == 2) {
    uint16_t v;
    std::memcpy(&v, src, 2);
    v = __builtin_bswap16(v);
    std::memcpy(dest, &v, 2);
  } else if constexpr (kWidth == 4) {
    uint32_t v;
    std::memcpy(&v, src, 4);
    v = __builtin_bswap32(v);
    std::memcpy(dest, &v, 4);
  } else {
    uint64_t v;
    std::memcpy(&v, src, 8);
    v = __builtin_bswap64(v);
    std::memcpy(dest, &v, 8);
  }
}

// From this size on the destination is streamed past the caches (non-temporal stores), which
// saves reading every destination line before it is overwritten: measured here, a 64 MiB copy
// runs about 1.4x faster. Below it the regular stores win as soon as the caller reads the result:
// an 8 MiB copy followed by a read of the destination takes twice as long when streamed, and the
// two break even near 16 MiB (half the last-level cache of the machines this runs on).
constexpr size_t kStreamingThreshold = 16 * 1024 * 1024;

// Four 32-byte blocks per step: loads first, then stores, so an in-place call reads every byte
// before it is overwritten. Streaming stores need a 32-byte aligned destination.
template <bool kStream>
inline void StoreBlock(uint8_t* p, __m256i v) {
  if constexpr (kStream) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
}

inline __m256i LoadBlock(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

template <bool kStream>
inline void SwapBlocks128(uint8_t* d, const uint8_t* s, size_t& i, size_t bytes, __m256i mask) {
  for (; i + 128 <= bytes; i += 128) {
    __m256i a = LoadBlock(s + i);
    __m256i b = LoadBlock(s + i + 32);
    __m256i c = LoadBlock(s + i + 64);
    __m256i e = LoadBlock(s + i + 96);
    StoreBlock<kStream>(d + i, _mm256_shuffle_epi8(a, mask));
    StoreBlock<kStream>(d + i + 32, _mm256_shuffle_epi8(b, mask));
    StoreBlock<kStream>(d + i + 64, _mm256_shuffle_epi8(c, mask));
    StoreBlock<kStream>(d + i + 96, _mm256_shuffle_epi8(e, mask));
  }
}

// Large copy into a separate buffer: element-wise head up to a 32-byte aligned destination, then
// non-temporal stores. Needs a destination aligned to the element size.
template <size_t kWidth>
inline void SwapBlocksStreaming(uint8_t* d, const uint8_t* s, size_t& i, size_t bytes,
                                __m256i mask) {
  while ((reinterpret_cast<uintptr_t>(d + i) & 31) != 0) {
    SwapElement<kWidth>(d + i, s + i);
    i += kWidth;
  }
  SwapBlocks128<true>(d, s, i, bytes, mask);
  // Streaming stores are weakly ordered: make them visible before anything the caller does next.
  _mm_sfence();
}

// Element i of the source goes to element i of the destination with its bytes reversed. Elements
// are taken 128 bytes, then 32 bytes per step with 256-bit shuffles, then one 16-byte block with a
// 128-bit shuffle; the last count mod (16 / width) elements one at a time. In place (dest == src)
// every block is loaded before the same bytes are stored.
template <size_t kWidth>
void CopyAndSwapImpl(void* dest, const void* src, size_t count) {
  auto* d = static_cast<uint8_t*>(dest);
  const auto* s = static_cast<const uint8_t*>(src);
  const size_t bytes = count * kWidth;
  const __m128i mask128 = ShuffleMask128<kWidth>();
  const __m256i mask256 = _mm256_broadcastsi128_si256(mask128);
  size_t i = 0;
  if (bytes >= kStreamingThreshold && d != s &&
      (reinterpret_cast<uintptr_t>(d) & (kWidth - 1)) == 0) [[unlikely]] {
    SwapBlocksStreaming<kWidth>(d, s, i, bytes, mask256);
  }
  SwapBlocks128<false>(d, s, i, bytes, mask256);
  for (; i + 32 <= bytes; i += 32) {
    StoreBlock<false>(d + i, _mm256_shuffle_epi8(LoadBlock(s + i), mask256));
  }
  if (i + 16 <= bytes) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_shuffle_epi8(a, mask128));
    i += 16;
  }
  for (; i < bytes; i += kWidth) {
    SwapElement<kWidth>(d + i, s + i);
  }
}

}  // namespace

void CopyAndSwap16Aligned(void* dest, const void* src, size_t count) {
  CopyAndSwapImpl<2>(dest, src, count);
}
void CopyAndSwap16Unaligned(void* dest, const void* src, size_t count) {
  CopyAndSwapImpl<2>(dest, src, count);
}
void CopyAndSwap32Aligned(void* dest, const void* src, size_t count) {
  CopyAndSwapImpl<4>(dest, src, count);
}
void CopyAndSwap32Unaligned(void* dest, const void* src, size_t count) {
  CopyAndSwapImpl<4>(dest, src, count);
}
void CopyAndSwap64Aligned(void* dest, const void* src, size_t count) {
  CopyAndSwapImpl<8>(dest, src, count);
}
void CopyAndSwap64Unaligned(void* dest, const void* src, size_t count) {
  CopyAndSwapImpl<8>(dest, src, count);
}

}  // namespace qov::memory
