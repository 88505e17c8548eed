#pragma once

// The loops over guest index data that the primitive processor runs per draw: scans for the
// primitive reset index, the split of an index buffer into reset-free runs, rewriting of index
// values (reset replacement, widening, byte swapping, 24-bit masking) and the conversion of
// triangle fans, line loops and quad lists into triangle lists and line strips.
//
// Index values stay in the guest's byte order unless a kernel swaps them: 16- and 32-bit words are
// read as the host reads them, and a reset index R and a 24-bit mask M are given in that order. A
// 16-bit index matches the reset when it equals R, a 32-bit index v when (v & M) == R.
//
// Every kernel exists three times: a scalar definition, a 128-bit (SSE) loop and a 256-bit (AVX2)
// loop, all with the same results for every count and for any 2- or 4-byte source alignment (a
// scalar head runs until the source reaches a 16-byte boundary, then whole vectors, then a scalar
// tail). No kernel reads a source element at or past its count, and none allocates memory but the
// split, which appends to the caller's range list. Pure functions, safe on any thread.

#include <cstdint>
#include <vector>

namespace qov::graphics {

// One reset-free run of a guest index buffer.
struct PrimitiveRange {
  uint32_t guest_first;  // first guest index of the run
  uint32_t guest_count;  // guest indices in the run
  uint32_t host_count;   // host indices the run converts to
};

namespace index {

// What a guest run of n indices becomes on the host.
enum class ConvertedType : uint32_t {
  kTriangleFan = 5,  // 3n - 6 triangle-list indices for n >= 3, else none
  kLineLoop = 12,    // n + 1 line-strip indices for n >= 2, else none
  kQuadList = 13,    // (n / 4) * 6 triangle-list indices; leftover indices are ignored
};

constexpr uint32_t HostCount(ConvertedType type, uint32_t n) {
  switch (type) {
    case ConvertedType::kTriangleFan:
      return n >= 3 ? 3 * n - 6 : 0;
    case ConvertedType::kLineLoop:
      return n >= 2 ? n + 1 : 0;
    case ConvertedType::kQuadList:
      return n / 4 * 6;
  }
  return 0;
}

// The value transform c(v) of a conversion, with the element sizes of source and destination.
enum class Variant : uint32_t {
  k16 = 0,       // 16-bit source and destination, c(v) = v
  k32Full = 1,   // 32-bit, c(v) = v (the host takes full 32-bit indices)
  k32Swap0 = 2,  // 32-bit, c(v) = v & 0x00FFFFFF
  k32Swap1 = 3,  // 32-bit, bytes exchanged within each 16-bit half, then & 0x00FFFFFF
  k32Swap2 = 4,  // 32-bit, bytes reversed, then & 0x00FFFFFF
  k32Swap3 = 5,  // 32-bit, 16-bit halves exchanged, then & 0x00FFFFFF
  k16To32 = 6,   // 16-bit source, 32-bit destination, c(v) = v zero-extended
};

// The 24-bit variant of a guest swap mode (0 to 3).
constexpr Variant MaskedVariant(uint32_t swap_mode) {
  return static_cast<Variant>(static_cast<uint32_t>(Variant::k32Swap0) + (swap_mode & 3));
}
constexpr bool SourceIs32Bit(Variant variant) {
  return variant != Variant::k16 && variant != Variant::k16To32;
}
constexpr bool DestinationIs32Bit(Variant variant) {
  return variant != Variant::k16;
}

// The 32-bit word byte-swapped by a guest swap mode: 0 none, 1 bytes within each 16-bit half,
// 2 all four bytes reversed, 3 16-bit halves exchanged.
constexpr uint32_t SwapWord(uint32_t value, uint32_t swap_mode) {
  switch (swap_mode & 3) {
    case 1:
      return ((value & 0x00FF00FFu) << 8) | ((value >> 8) & 0x00FF00FFu);
    case 2:
      return __builtin_bswap32(value);
    case 3:
      return (value << 16) | (value >> 16);
  }
  return value;
}

struct ResetUse16 {
  bool reset = false;     // some index equals R
  bool all_ones = false;  // some index equals 0xFFFF
};

// One implementation of every kernel. The conversion of a run writes HostCount(type, n) elements
// of the variant's destination size.
struct Kernels {
  const char* name;
  // Scans.
  bool (*find16)(const uint16_t* data, uint32_t n, uint16_t reset);
  bool (*find_masked32)(const uint32_t* data, uint32_t n, uint32_t reset, uint32_t mask);
  ResetUse16 (*analyze16)(const uint16_t* data, uint32_t n, uint16_t reset);
  // The first matching position at or after `start`, or n.
  uint32_t (*next_reset16)(const uint16_t* data, uint32_t start, uint32_t n, uint16_t reset);
  uint32_t (*next_reset32)(const uint32_t* data, uint32_t start, uint32_t n, uint32_t reset,
                           uint32_t mask);
  // Rewrites: 0xFFFF / 0xFFFFFFFF where the index matches, else the value (zero-extended; masked
  // and then swapped by `swap_mode` for 32-bit data).
  void (*replace16)(uint16_t* dest, const uint16_t* source, uint32_t n, uint16_t reset);
  void (*replace16_to32)(uint32_t* dest, const uint16_t* source, uint32_t n, uint16_t reset);
  void (*replace32)(uint32_t* dest, const uint32_t* source, uint32_t n, uint32_t reset,
                    uint32_t mask, uint32_t swap_mode);
  // SwapWord(v, swap_mode) & 0x00FFFFFF for every index.
  void (*premask32)(uint32_t* dest, const uint32_t* source, uint32_t n, uint32_t swap_mode);
  // The conversion of one run of n indices.
  void (*convert_run)(void* dest, const void* source, uint32_t n, ConvertedType type,
                      Variant variant);
};

const Kernels& ScalarKernels();
const Kernels& SseKernels();
const Kernels& Avx2Kernels();
// The widest loops the build allows (the program requires AVX2 at start-up).
inline const Kernels& FastKernels() {
  return Avx2Kernels();
}

// Appends to `ranges` every run between reset matches whose host count is not 0 (runs are
// [start, match); a reset at the start, two in a row or one at the end make empty runs, which are
// dropped) and returns the sum of their host counts.
uint32_t Split16(const Kernels& kernels, ConvertedType type, const uint16_t* data, uint32_t n,
                 uint16_t reset, std::vector<PrimitiveRange>& ranges);
uint32_t Split32(const Kernels& kernels, ConvertedType type, const uint32_t* data, uint32_t n,
                 uint32_t reset, uint32_t mask, std::vector<PrimitiveRange>& ranges);

// Converts the runs back to back in list order. With `separate`, the all-ones value of the
// destination size is written between consecutive runs (host primitive restart keeps them apart),
// so the output holds the sum of the host counts plus (runs - 1) elements. Returns the elements
// written.
uint32_t ConvertRuns(const Kernels& kernels, void* dest, const void* source, ConvertedType type,
                     Variant variant, const PrimitiveRange* ranges, uint32_t range_count,
                     bool separate);

}  // namespace index
}  // namespace qov::graphics
