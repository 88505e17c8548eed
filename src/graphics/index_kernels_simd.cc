// The 128-bit (SSE4.1) and 256-bit (AVX2) index kernels: one template per kernel over a small
// vector type, instantiated for both widths. Byte shuffles work within 16-byte lanes at both
// widths, so every shuffle pattern is written for one lane; the 256-bit fan store puts the lanes'
// outputs back in order.

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstdint>

#include "graphics/index_kernels.h"

namespace qov::graphics::index {

namespace {

using Lane = std::array<uint8_t, 16>;

// Both vector types offer the same static members, so a kernel template changes width by its V
// parameter alone. Loads and stores are the unaligned forms, because the scalar heads align only
// the source, and only to 16 bytes, while the destination falls where it may.
struct V128 {
  using T = __m128i;
  static constexpr uint32_t kBytes = 16;
  static T Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static void Store(void* p, T v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
  static T Pattern(const Lane& lane) { return Load(lane.data()); }
  static T Set16(uint32_t x) { return _mm_set1_epi16(static_cast<int16_t>(x)); }
  static T Set32(uint32_t x) { return _mm_set1_epi32(static_cast<int32_t>(x)); }
  static T And(T a, T b) { return _mm_and_si128(a, b); }
  static T Or(T a, T b) { return _mm_or_si128(a, b); }
  static T Eq16(T a, T b) { return _mm_cmpeq_epi16(a, b); }
  static T Eq32(T a, T b) { return _mm_cmpeq_epi32(a, b); }
  static T Shuffle(T v, T pattern) { return _mm_shuffle_epi8(v, pattern); }
  // One bit per byte, not per element: a matching 16-bit element sets two neighbouring bits and a
  // 32-bit one sets four. FindFirst divides that out again.
  static uint32_t MoveMask(T v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }
  static bool Any(T v) { return !_mm_testz_si128(v, v); }
  // kBytes / 4 16-bit values, zero-extended to 32 bits.
  static T LoadWiden16(const uint16_t* p) {
    return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  // Three vectors of one lane's outputs, in order.
  static void Store3(void* p, T y0, T y1, T y2) {
    auto* out = static_cast<uint8_t*>(p);
    Store(out, y0);
    Store(out + 16, y1);
    Store(out + 32, y2);
  }
  // 16 bytes of `a` and the low 8 bytes of `b` per lane.
  static void Store24(void* p, T a, T b) {
    auto* out = static_cast<uint8_t*>(p);
    Store(out, a);
    // Writes 8 bytes, not 16, so the last group of quads does not write past its 24 output bytes.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), b);
  }
};

struct V256 {
  using T = __m256i;
  static constexpr uint32_t kBytes = 32;
  static T Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static void Store(void* p, T v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
  // The 16-byte pattern is repeated in both lanes because the 256-bit byte shuffle cannot fetch a
  // byte from the other lane.
  static T Pattern(const Lane& lane) {
    return _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane.data())));
  }
  static T Set16(uint32_t x) { return _mm256_set1_epi16(static_cast<int16_t>(x)); }
  static T Set32(uint32_t x) { return _mm256_set1_epi32(static_cast<int32_t>(x)); }
  static T And(T a, T b) { return _mm256_and_si256(a, b); }
  static T Or(T a, T b) { return _mm256_or_si256(a, b); }
  static T Eq16(T a, T b) { return _mm256_cmpeq_epi16(a, b); }
  static T Eq32(T a, T b) { return _mm256_cmpeq_epi32(a, b); }
  static T Shuffle(T v, T pattern) { return _mm256_shuffle_epi8(v, pattern); }
  static uint32_t MoveMask(T v) { return static_cast<uint32_t>(_mm256_movemask_epi8(v)); }
  static bool Any(T v) { return !_mm256_testz_si256(v, v); }
  // Reads 16 bytes for 8 outputs. The widening conversion crosses lanes by itself, so the results
  // are already in source order and need no permute.
  static T LoadWiden16(const uint16_t* p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  // Lane 0 holds the first outputs, lane 1 the next ones: y0.lo y1.lo y2.lo y0.hi y1.hi y2.hi.
  static void Store3(void* p, T y0, T y1, T y2) {
    auto* out = static_cast<uint8_t*>(p);
    // In each selector the low digit picks the low output half and the high digit the high half; 0
    // and 1 are the lanes of the first operand, 2 and 3 those of the second. So 0x30 on (y2, y0)
    // gives y2.lo followed by y0.hi.
    Store(out, _mm256_permute2x128_si256(y0, y1, 0x20));
    Store(out + 32, _mm256_permute2x128_si256(y2, y0, 0x30));
    Store(out + 64, _mm256_permute2x128_si256(y1, y2, 0x31));
  }
  static void Store24(void* p, T a, T b) {
    auto* out = static_cast<uint8_t*>(p);
    // Each lane yields only 24 bytes, so the second lane's output starts at byte 24 and not at 32.
    // Storing the lanes separately closes the gap between them.
    V128::Store24(out, _mm256_castsi256_si128(a), _mm256_castsi256_si128(b));
    V128::Store24(out + 24, _mm256_extracti128_si256(a, 1), _mm256_extracti128_si256(b, 1));
  }
};

// Builds a shuffle pattern in which result byte i is taken from input byte lane[i]; adding `word`
// keeps the source inside the same 32-bit element. In mode 2, byte 5 has word 4 and byte 1, so it
// takes input byte 4 + (3 - 1) = 6. The patterns must agree with SwapWord, which handles the
// scalar heads and tails.
constexpr Lane SwapPattern(uint32_t swap_mode) {
  Lane lane{};
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t word = i & ~3u;
    const uint32_t byte = i & 3;
    uint32_t from = byte;
    switch (swap_mode) {
      case 1:
        from = byte ^ 1;
        break;
      case 2:
        from = 3 - byte;
        break;
      case 3:
        from = byte ^ 2;
        break;
    }
    lane[i] = static_cast<uint8_t>(word + from);
  }
  return lane;
}
// Indexed directly by swap mode, so the order counts. Entry 0 is the identity, and the templates
// leave out its shuffle.
constexpr Lane kSwapPatterns[4] = {SwapPattern(0), SwapPattern(1), SwapPattern(2), SwapPattern(3)};

// The fan's three output vectors per lane, for element size E: with a = s[k+1 ...] and
// b = s[k+2 ...] in the lane, output element j is triangle j / 3's a, b or the first index.
struct FanPatterns {
  // Index i is the output vector. a and b are shuffle patterns in which 0x80 produces a zero byte,
  // and c is an AND mask for the repeated first index. For each output byte just one of the three
  // is active, so the partial results can be merged with OR.
  Lane a[3];
  Lane b[3];
  Lane c[3];
};
// One lane of source yields 16 / e triangles and fills three lanes of output. For e = 4 the
// vectors are a0 b0 c a1, then b1 c a2 b2, then c a3 b3 c. Output j = 5, for instance, has t = 5 /
// 3 = 1 and p = 5 % 3 = 2, so it is the first index closing triangle 1.
constexpr FanPatterns MakeFanPatterns(uint32_t e) {
  FanPatterns patterns{};
  const uint32_t lanes = 16 / e;
  for (uint32_t i = 0; i < 3; ++i) {
    for (uint32_t element = 0; element < lanes; ++element) {
      const uint32_t j = i * lanes + element;
      const uint32_t t = j / 3;
      const uint32_t p = j % 3;
      for (uint32_t x = 0; x < e; ++x) {
        const uint32_t at = element * e + x;
        patterns.a[i][at] = p == 0 ? static_cast<uint8_t>(t * e + x) : 0x80;
        patterns.b[i][at] = p == 1 ? static_cast<uint8_t>(t * e + x) : 0x80;
        patterns.c[i][at] = p == 2 ? 0xFF : 0x00;
      }
    }
  }
  return patterns;
}
constexpr FanPatterns kFanPatterns16 = MakeFanPatterns(2);
constexpr FanPatterns kFanPatterns32 = MakeFanPatterns(4);

// The quad list's outputs per lane: the lane's first 16 output bytes and the next 8.
struct QuadPatterns {
  Lane a;
  Lane b;
};
// For e = 4 one quad gives a = elements 0 1 2 0 and b = 2 3. For e = 2 a lane holds two quads,
// giving a = 0 1 2 0 2 3 4 5 and b = 6 4 6 7. The term 4 * (j / 6) is the first element of the
// quad that output j belongs to.
constexpr QuadPatterns MakeQuadPatterns(uint32_t e) {
  constexpr uint32_t kOrder[6] = {0, 1, 2, 0, 2, 3};
  QuadPatterns patterns{};
  const uint32_t lanes = 16 / e;
  for (uint32_t j = 0; j < lanes + lanes / 2; ++j) {
    const uint32_t source = 4 * (j / 6) + kOrder[j % 6];
    for (uint32_t x = 0; x < e; ++x) {
      const auto byte = static_cast<uint8_t>(source * e + x);
      if (j < lanes) {
        patterns.a[j * e + x] = byte;
      } else {
        patterns.b[(j - lanes) * e + x] = byte;
      }
    }
  }
  // Only the low 8 bytes of b carry output; the rest become zero and are not stored by Store24.
  for (uint32_t i = 8; i < 16; ++i) {
    patterns.b[i] = 0x80;
  }
  return patterns;
}
constexpr QuadPatterns kQuadPatterns16 = MakeQuadPatterns(2);
constexpr QuadPatterns kQuadPatterns32 = MakeQuadPatterns(4);

// Tests for 16 bytes at both widths, so 256-bit loads may still straddle a 32-byte boundary. An
// address that is not a multiple of the element size never passes, and a head loop without a cap
// then covers the whole run in scalar code.
bool Aligned(const void* p) {
  return (reinterpret_cast<uintptr_t>(p) & 15) == 0;
}

// c(v) of a 32-bit variant, scalar and vector. kSwap < 0: no transform (16-bit or full 32-bit).
template <int kSwap>
struct Transform {
  static uint32_t Scalar(uint32_t v) {
    if constexpr (kSwap < 0) {
      return v;
    } else {
      // The mask follows the swap because the 24 index bits are the low ones only after it. In
      // mode 2, 0x563412FF becomes 0xFF123456 and then 0x00123456.
      return SwapWord(v, kSwap) & 0x00FFFFFFu;
    }
  }
  // Has to give the same value as Scalar for every element, since one run uses Scalar at its ends
  // and this in the middle.
  template <class V>
  static typename V::T Vector(typename V::T v) {
    if constexpr (kSwap < 0) {
      return v;
    } else {
      if constexpr (kSwap != 0) {
        v = V::Shuffle(v, V::Pattern(kSwapPatterns[kSwap]));
      }
      return V::And(v, V::Set32(0x00FFFFFFu));
    }
  }
};

// Element-wise dest[i] = op(source[i]) with a head up to the source's 16-byte boundary.
template <class V, typename E, typename Scalar, typename Vector>
void Map(E* dest, const E* source, uint32_t n, Scalar scalar, Vector vector) {
  // The head advances both pointers by the same count. After it come pairs of vectors, then single
  // vectors, then single elements: with 8 elements per vector and an aligned source, n = 29 is
  // handled as 16 + 8 + 5.
  constexpr uint32_t kPer = V::kBytes / sizeof(E);
  uint32_t i = 0;
  for (; i < n && !Aligned(source + i); ++i) {
    dest[i] = scalar(source[i]);
  }
  for (; i + 2 * kPer <= n; i += 2 * kPer) {
    // Both loads come before both stores, so with dest equal to source each element is still read
    // before it is overwritten.
    const typename V::T v0 = V::Load(source + i);
    const typename V::T v1 = V::Load(source + i + kPer);
    V::Store(dest + i, vector(v0));
    V::Store(dest + i + kPer, vector(v1));
  }
  for (; i + kPer <= n; i += kPer) {
    V::Store(dest + i, vector(V::Load(source + i)));
  }
  for (; i < n; ++i) {
    dest[i] = scalar(source[i]);
  }
}

// The first index at or after `start` whose vector test has a set byte, or n.
template <class V, typename E, typename Scalar, typename Vector>
uint32_t FindFirst(const E* data, uint32_t start, uint32_t n, Scalar scalar, Vector vector) {
  // The head starts again from `start`, so a search can resume at any position, such as the one
  // after the last match. A start at or past n falls through all three loops and gives n.
  constexpr uint32_t kPer = V::kBytes / sizeof(E);
  uint32_t i = start;
  for (; i < n && !Aligned(data + i); ++i) {
    if (scalar(data[i]))
      return i;
  }
  for (; i + kPer <= n; i += kPer) {
    // The vector test must give all-ones or zero per element. The lowest set bit is then the first
    // byte of the first match: with 16-bit data a match in element 3 sets bits 6 and 7, and 6 / 2
    // = 3.
    const uint32_t mask = V::MoveMask(vector(V::Load(data + i)));
    if (mask != 0)
      return i + static_cast<uint32_t>(std::countr_zero(mask)) / sizeof(E);
  }
  for (; i < n; ++i) {
    if (scalar(data[i]))
      return i;
  }
  return n;
}

template <class V>
uint32_t NextReset16(const uint16_t* data, uint32_t start, uint32_t n, uint16_t reset) {
  const typename V::T r = V::Set16(reset);
  return FindFirst<V>(
      data, start, n, [reset](uint16_t v) { return v == reset; },
      [r](typename V::T v) { return V::Eq16(v, r); });
}

template <class V>
uint32_t NextReset32(const uint32_t* data, uint32_t start, uint32_t n, uint32_t reset,
                     uint32_t mask) {
  // The mask is applied to the data but not to the reset value, so a reset value with bits outside
  // the mask matches nothing.
  const typename V::T r = V::Set32(reset);
  const typename V::T m = V::Set32(mask);
  return FindFirst<V>(
      data, start, n, [reset, mask](uint32_t v) { return (v & mask) == reset; },
      [r, m](typename V::T v) { return V::Eq32(V::And(v, m), r); });
}

template <class V>
bool Find16(const uint16_t* data, uint32_t n, uint16_t reset) {
  // n doubles as the "not found" result, as a real match lies below it. An empty buffer therefore
  // gives false.
  return NextReset16<V>(data, 0, n, reset) != n;
}

template <class V>
bool FindMasked32(const uint32_t* data, uint32_t n, uint32_t reset, uint32_t mask) {
  return NextReset32<V>(data, 0, n, reset, mask) != n;
}

template <class V>
ResetUse16 Analyze16(const uint16_t* data, uint32_t n, uint16_t reset) {
  constexpr uint32_t kPer = V::kBytes / 2;
  ResetUse16 use;
  uint32_t i = 0;
  for (; i < n && !Aligned(data + i); ++i) {
    use.reset |= data[i] == reset;
    use.all_ones |= data[i] == 0xFFFF;
  }
  const typename V::T r = V::Set16(reset);
  const typename V::T ones = V::Set16(0xFFFF);
  // Once both flags are set no later index can change the answer, so the scan stops there. With
  // only one of them found it runs to the end of the data.
  while (i + kPer <= n && !(use.reset && use.all_ones)) {
    // Several vectors between the checks of the two flags.
    const typename V::T first = V::Load(data + i);
    typename V::T any_reset = V::Eq16(first, r);
    typename V::T any_ones = V::Eq16(first, ones);
    i += kPer;
    // Folds up to 8 vectors (64 indices at 128 bits, 128 at 256 bits) into the two accumulators
    // before they are tested, which keeps that branch rare. OR loses no match, and the bound on i
    // keeps the extra loads below n.
    for (uint32_t step = 1; step < 8 && i + kPer <= n; ++step, i += kPer) {
      const typename V::T v = V::Load(data + i);
      any_reset = V::Or(any_reset, V::Eq16(v, r));
      any_ones = V::Or(any_ones, V::Eq16(v, ones));
    }
    use.reset |= V::Any(any_reset);
    use.all_ones |= V::Any(any_ones);
  }
  for (; i < n && !(use.reset && use.all_ones); ++i) {
    use.reset |= data[i] == reset;
    use.all_ones |= data[i] == 0xFFFF;
  }
  return use;
}

template <class V>
void Replace16(uint16_t* dest, const uint16_t* source, uint32_t n, uint16_t reset) {
  // The compare gives 0xFFFF in matching elements and 0 in the others, so an OR with the source
  // writes the replacement and leaves the rest alone.
  const typename V::T r = V::Set16(reset);
  Map<V>(
      dest, source, n, [reset](uint16_t v) { return v == reset ? uint16_t{0xFFFF} : v; },
      [r](typename V::T v) { return V::Or(v, V::Eq16(v, r)); });
}

template <class V>
void Replace16To32(uint32_t* dest, const uint16_t* source, uint32_t n, uint16_t reset) {
  // Counts 32-bit outputs per vector; each step reads only half a vector of source.
  constexpr uint32_t kPer = V::kBytes / 4;
  uint32_t i = 0;
  for (; i < n && !Aligned(source + i); ++i) {
    dest[i] = source[i] == reset ? 0xFFFFFFFFu : source[i];
  }
  // The compare runs after widening, against the zero-extended reset, so a match becomes
  // 0xFFFFFFFF and not 0x0000FFFF. An index 0xFFFF that is not the reset stays 0x0000FFFF.
  const typename V::T r = V::Set32(reset);
  for (; i + kPer <= n; i += kPer) {
    const typename V::T v = V::LoadWiden16(source + i);
    V::Store(dest + i, V::Or(v, V::Eq32(v, r)));
  }
  for (; i < n; ++i) {
    dest[i] = source[i] == reset ? 0xFFFFFFFFu : source[i];
  }
}

// The swap mode is a template argument, so it is chosen once per call and not once per vector.
template <class V, int kSwap>
void Replace32Mode(uint32_t* dest, const uint32_t* source, uint32_t n, uint32_t reset,
                   uint32_t mask) {
  const typename V::T r = V::Set32(reset);
  const typename V::T m = V::Set32(mask);
  Map<V>(
      dest, source, n,
      [reset, mask](uint32_t v) {
        const uint32_t masked = v & mask;
        return masked == reset ? 0xFFFFFFFFu : SwapWord(masked, kSwap);
      },
      [r, m](typename V::T v) {
        typename V::T masked = V::And(v, m);
        // The compare must see the value before the swap, because reset and mask are given in
        // guest order. The all-ones result is ORed in after the shuffle. With mask 0xFFFFFF00 and
        // mode 2, 0x563412FF is masked to 0x56341200 and, if that is not the reset, swapped to
        // 0x00123456.
        const typename V::T eq = V::Eq32(masked, r);
        if constexpr (kSwap != 0) {
          masked = V::Shuffle(masked, V::Pattern(kSwapPatterns[kSwap]));
        }
        return V::Or(masked, eq);
      });
}

template <class V>
void Replace32(uint32_t* dest, const uint32_t* source, uint32_t n, uint32_t reset, uint32_t mask,
               uint32_t swap_mode) {
  switch (swap_mode & 3) {
    case 0:
      return Replace32Mode<V, 0>(dest, source, n, reset, mask);
    case 1:
      return Replace32Mode<V, 1>(dest, source, n, reset, mask);
    case 2:
      return Replace32Mode<V, 2>(dest, source, n, reset, mask);
    default:
      return Replace32Mode<V, 3>(dest, source, n, reset, mask);
  }
}

// Works the other way round from Replace32Mode: Transform swaps first and then applies the fixed
// 24-bit mask, and there is no reset test.
template <class V, int kSwap>
void PreMask32Mode(uint32_t* dest, const uint32_t* source, uint32_t n) {
  Map<V>(dest, source, n, Transform<kSwap>::Scalar,
         [](typename V::T v) { return Transform<kSwap>::template Vector<V>(v); });
}

template <class V>
void PreMask32(uint32_t* dest, const uint32_t* source, uint32_t n, uint32_t swap_mode) {
  switch (swap_mode & 3) {
    case 0:
      return PreMask32Mode<V, 0>(dest, source, n);
    case 1:
      return PreMask32Mode<V, 1>(dest, source, n);
    case 2:
      return PreMask32Mode<V, 2>(dest, source, n);
    default:
      return PreMask32Mode<V, 3>(dest, source, n);
  }
}

// Triangles (s[k+1], s[k+2], s[0]) for k = 0 ... n - 3.
template <class V, typename E, int kSwap>
void ConvertFan(E* dest, const E* s, uint32_t n) {
  using X = Transform<kSwap>;
  // Besides dropping runs that make no triangle, this keeps n - 2 below from wrapping around for n
  // = 0 or 1.
  if (n < 3)
    return;
  constexpr uint32_t kPer = V::kBytes / sizeof(E);
  const FanPatterns& patterns = sizeof(E) == 2 ? kFanPatterns16 : kFanPatterns32;
  // Transformed once, as each triangle ends in the same value.
  const E first = static_cast<E>(X::Scalar(s[0]));
  const uint32_t triangles = n - 2;
  uint32_t k = 0;
  auto scalar = [&](uint32_t t) {
    dest[3 * t] = static_cast<E>(X::Scalar(s[t + 1]));
    dest[3 * t + 1] = static_cast<E>(X::Scalar(s[t + 2]));
    dest[3 * t + 2] = first;
  };
  // Aligns s + k + 1, where the loads of `a` begin. The loads of `b` start one element later and
  // stay unaligned.
  for (; k < triangles && !Aligned(s + k + 1); ++k) {
    scalar(k);
  }
  // The last element loaded is s[k + 1 + kPer], so this bound keeps both loads inside the run.
  // With 8 elements per vector and k = 0 it takes n >= 10, which is exactly 8 triangles. Shorter
  // runs skip the pattern setup as well.
  if (k + kPer + 2 <= n) {
    const typename V::T c = sizeof(E) == 2 ? V::Set16(first) : V::Set32(first);
    const typename V::T pa[3] = {V::Pattern(patterns.a[0]), V::Pattern(patterns.a[1]),
                                 V::Pattern(patterns.a[2])};
    const typename V::T pb[3] = {V::Pattern(patterns.b[0]), V::Pattern(patterns.b[1]),
                                 V::Pattern(patterns.b[2])};
    // The first index does not depend on k, so its three masked vectors are prepared outside the
    // loop.
    const typename V::T pc[3] = {V::And(c, V::Pattern(patterns.c[0])),
                                 V::And(c, V::Pattern(patterns.c[1])),
                                 V::And(c, V::Pattern(patterns.c[2]))};
    for (; k + kPer + 2 <= n; k += kPer) {
      const typename V::T a = X::template Vector<V>(V::Load(s + k + 1));
      const typename V::T b = X::template Vector<V>(V::Load(s + k + 2));
      typename V::T y[3];
      for (uint32_t i = 0; i < 3; ++i) {
        y[i] = V::Or(V::Or(V::Shuffle(a, pa[i]), V::Shuffle(b, pb[i])), pc[i]);
      }
      V::Store3(dest + 3 * k, y[0], y[1], y[2]);
    }
  }
  for (; k < triangles; ++k) {
    scalar(k);
  }
}

// Per whole quad q the triangles (4q, 4q+1, 4q+2) and (4q, 4q+2, 4q+3).
template <class V, typename E, int kSwap>
void ConvertQuads(E* dest, const E* s, uint32_t n) {
  using X = Transform<kSwap>;
  // Whole quads per vector: 2 or 4 with 16-bit elements, 1 or 2 with 32-bit ones.
  constexpr uint32_t kQuadsPer = V::kBytes / sizeof(E) / 4;
  const QuadPatterns& patterns = sizeof(E) == 2 ? kQuadPatterns16 : kQuadPatterns32;
  const uint32_t quads = n / 4;
  uint32_t q = 0;
  auto scalar = [&](uint32_t quad) {
    const E* in = s + 4 * quad;
    E* out = dest + 6 * quad;
    // Elements 0 and 2 are the ends of the shared diagonal and appear in both triangles, so each
    // is transformed once and written twice.
    const E v0 = static_cast<E>(X::Scalar(in[0]));
    const E v2 = static_cast<E>(X::Scalar(in[2]));
    out[0] = v0;
    out[1] = static_cast<E>(X::Scalar(in[1]));
    out[2] = v2;
    out[3] = v0;
    out[4] = v2;
    out[5] = static_cast<E>(X::Scalar(in[3]));
  };
  // A quad is 8 or 16 bytes: a source whose alignment no whole quad can fix runs unaligned.
  for (uint32_t head = 0; q < quads && head < 16 / (4 * sizeof(E)) && !Aligned(s + 4 * q);
       ++q, ++head) {
    scalar(q);
  }
  const typename V::T pa = V::Pattern(patterns.a);
  const typename V::T pb = V::Pattern(patterns.b);
  // A step writes 6 * kQuadsPer elements, exactly as far as the next step's destination, so the
  // vector loop does not touch memory behind the last quad.
  for (; q + kQuadsPer <= quads; q += kQuadsPer) {
    const typename V::T v = X::template Vector<V>(V::Load(s + 4 * q));
    V::Store24(dest + 6 * q, V::Shuffle(v, pa), V::Shuffle(v, pb));
  }
  for (; q < quads; ++q) {
    scalar(q);
  }
}

template <class V, typename E, int kSwap>
void ConvertLineLoop(E* dest, const E* s, uint32_t n) {
  using X = Transform<kSwap>;
  // Also protects the read of s[0] below when the run is empty.
  if (n < 2)
    return;
  Map<V>(
      dest, s, n, [](E v) { return static_cast<E>(X::Scalar(v)); },
      [](typename V::T v) { return X::template Vector<V>(v); });
  // Closes the loop. s[0] is read again after the map has written its output, so dest must not
  // overlap the source.
  dest[n] = static_cast<E>(X::Scalar(s[0]));
}

template <class V>
void ConvertLineLoopWiden(uint32_t* dest, const uint16_t* s, uint32_t n) {
  if (n < 2)
    return;
  // Map has one element type for both sides, so the widening copy needs its own loops. kPer again
  // counts 32-bit outputs.
  constexpr uint32_t kPer = V::kBytes / 4;
  uint32_t i = 0;
  for (; i < n && !Aligned(s + i); ++i) {
    dest[i] = s[i];
  }
  for (; i + kPer <= n; i += kPer) {
    V::Store(dest + i, V::LoadWiden16(s + i));
  }
  for (; i < n; ++i) {
    dest[i] = s[i];
  }
  dest[n] = s[0];
}

// Gives the untyped pointers their element type. Source and destination share E, so a conversion
// that changes the element size cannot pass through here.
template <class V, typename E, int kSwap>
void ConvertTyped(void* dest, const void* source, uint32_t n, ConvertedType type) {
  auto* out = static_cast<E*>(dest);
  const auto* in = static_cast<const E*>(source);
  switch (type) {
    case ConvertedType::kTriangleFan:
      return ConvertFan<V, E, kSwap>(out, in, n);
    case ConvertedType::kLineLoop:
      return ConvertLineLoop<V, E, kSwap>(out, in, n);
    case ConvertedType::kQuadList:
      return ConvertQuads<V, E, kSwap>(out, in, n);
  }
}

template <class V>
void ConvertRun(void* dest, const void* source, uint32_t n, ConvertedType type, Variant variant) {
  // A swap argument of -1 means no transform at all, while 0 still applies the 24-bit mask. That
  // is the whole difference between k32Full and k32Swap0.
  switch (variant) {
    case Variant::k16:
      return ConvertTyped<V, uint16_t, -1>(dest, source, n, type);
    case Variant::k32Full:
      return ConvertTyped<V, uint32_t, -1>(dest, source, n, type);
    case Variant::k32Swap0:
      return ConvertTyped<V, uint32_t, 0>(dest, source, n, type);
    case Variant::k32Swap1:
      return ConvertTyped<V, uint32_t, 1>(dest, source, n, type);
    case Variant::k32Swap2:
      return ConvertTyped<V, uint32_t, 2>(dest, source, n, type);
    case Variant::k32Swap3:
      return ConvertTyped<V, uint32_t, 3>(dest, source, n, type);
    case Variant::k16To32:
      if (type == ConvertedType::kLineLoop) {
        return ConvertLineLoopWiden<V>(static_cast<uint32_t*>(dest),
                                       static_cast<const uint16_t*>(source), n);
      }
      // Widened fans and quad lists are never asked for by the processor.
      return ScalarKernels().convert_run(dest, source, n, type, variant);
  }
}

// The initializers are positional and must follow the member order of Kernels. Each member has a
// different function type, so swapping two of them does not compile.
template <class V>
constexpr Kernels MakeKernels(const char* name) {
  return {name,           Find16<V>,      FindMasked32<V>, Analyze16<V>,
          NextReset16<V>, NextReset32<V>, Replace16<V>,    Replace16To32<V>,
          Replace32<V>,   PreMask32<V>,   ConvertRun<V>};
}

}  // namespace

const Kernels& SseKernels() {
  // A compile-time constant, so the table can be used from any thread and during static
  // initialization.
  static constexpr Kernels kKernels = MakeKernels<V128>("sse");
  return kKernels;
}

// Callers must have made sure of AVX2 support before they call through this table.
const Kernels& Avx2Kernels() {
  static constexpr Kernels kKernels = MakeKernels<V256>("avx2");
  return kKernels;
}

}  // namespace qov::graphics::index
