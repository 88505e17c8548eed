// The scalar definitions of the index kernels, and the split and the run conversion that every
// implementation shares.

#include "graphics/index_kernels.h"

#include <cstring>

namespace qov::graphics::index {

namespace {

// c(v) of a variant, for one source element.
inline uint32_t Transform(uint32_t value, Variant variant) {
  switch (variant) {
    case Variant::k16:
    case Variant::k32Full:
    case Variant::k16To32:
      return value;
    case Variant::k32Swap0:
    case Variant::k32Swap1:
    case Variant::k32Swap2:
    case Variant::k32Swap3:
      // The distance from k32Swap0 is the swap mode, so k32Swap2 gives 2; the four enumerators
      // have to stay consecutive. The mask is applied after the swap: a swapped 0x12345678 becomes
      // 0x00345678.
      return SwapWord(value,
                      static_cast<uint32_t>(variant) - static_cast<uint32_t>(Variant::k32Swap0)) &
             0x00FFFFFFu;
  }
  return value;
}

bool Find16(const uint16_t* data, uint32_t n, uint16_t reset) {
  for (uint32_t i = 0; i < n; ++i) {
    if (data[i] == reset)
      return true;
  }
  return false;
}

bool FindMasked32(const uint32_t* data, uint32_t n, uint32_t reset, uint32_t mask) {
  for (uint32_t i = 0; i < n; ++i) {
    // The reset value is compared in the source's byte order and has to lie within the mask: with
    // mask 0x00FFFFFF, a reset with any of its top eight bits set matches nothing.
    if ((data[i] & mask) == reset)
      return true;
  }
  return false;
}

ResetUse16 Analyze16(const uint16_t* data, uint32_t n, uint16_t reset) {
  ResetUse16 use;
  // Stops once both facts are known. With reset 0xFFFF a single matching element settles both.
  for (uint32_t i = 0; i < n && !(use.reset && use.all_ones); ++i) {
    use.reset |= data[i] == reset;
    use.all_ones |= data[i] == 0xFFFF;
  }
  return use;
}

// The result is a position in the whole array, not an offset from start. With start equal to n it
// is n, which SplitRuns relies on.
uint32_t NextReset16(const uint16_t* data, uint32_t start, uint32_t n, uint16_t reset) {
  for (uint32_t i = start; i < n; ++i) {
    if (data[i] == reset)
      return i;
  }
  return n;
}

uint32_t NextReset32(const uint32_t* data, uint32_t start, uint32_t n, uint32_t reset,
                     uint32_t mask) {
  for (uint32_t i = start; i < n; ++i) {
    if ((data[i] & mask) == reset)
      return i;
  }
  return n;
}

void Replace16(uint16_t* dest, const uint16_t* source, uint32_t n, uint16_t reset) {
  for (uint32_t i = 0; i < n; ++i) {
    dest[i] = source[i] == reset ? uint16_t{0xFFFF} : source[i];
  }
}

void Replace16To32(uint32_t* dest, const uint16_t* source, uint32_t n, uint16_t reset) {
  for (uint32_t i = 0; i < n; ++i) {
    // A source 0xFFFF that is not the reset value widens to 0x0000FFFF and so stays distinct from
    // the 32-bit marker, which Replace16 cannot offer.
    dest[i] = source[i] == reset ? 0xFFFFFFFFu : source[i];
  }
}

void Replace32(uint32_t* dest, const uint32_t* source, uint32_t n, uint32_t reset, uint32_t mask,
               uint32_t swap_mode) {
  for (uint32_t i = 0; i < n; ++i) {
    // Masked and compared before the swap, so mask and reset are in source byte order. PreMask32
    // works the other way round and masks the swapped value.
    const uint32_t masked = source[i] & mask;
    dest[i] = masked == reset ? 0xFFFFFFFFu : SwapWord(masked, swap_mode);
  }
}

void PreMask32(uint32_t* dest, const uint32_t* source, uint32_t n, uint32_t swap_mode) {
  for (uint32_t i = 0; i < n; ++i) {
    dest[i] = SwapWord(source[i], swap_mode) & 0x00FFFFFFu;
  }
}

// Writes 3 * (n - 2) elements for a fan, n + 1 for a line loop and 6 * (n / 4) for quads, or
// nothing for a run too short. The caller provides the room.
template <typename Source, typename Dest>
void ConvertRunTyped(Dest* dest, const Source* s, uint32_t n, ConvertedType type, Variant variant) {
  auto c = [&](uint32_t i) { return static_cast<Dest>(Transform(s[i], variant)); };
  switch (type) {
    case ConvertedType::kTriangleFan:
      if (n < 3)
        return;
      // The hub goes last in each triangle, which is a rotation and keeps the winding: five
      // vertices give 1 2 0, 2 3 0, 3 4 0.
      for (uint32_t k = 0; k + 2 < n; ++k) {
        *dest++ = c(k + 1);
        *dest++ = c(k + 2);
        *dest++ = c(0);
      }
      return;
    case ConvertedType::kLineLoop:
      if (n < 2)
        return;
      // The loop becomes a strip that returns to its first vertex: four vertices give 0 1 2 3 0.
      for (uint32_t i = 0; i < n; ++i) {
        *dest++ = c(i);
      }
      *dest = c(0);
      return;
    case ConvertedType::kQuadList:
      // Vertices left over after the last whole quad are dropped, so n = 10 gives two quads and 12
      // indices. The second quad becomes 4 5 6 and 4 6 7.
      for (uint32_t q = 0; q < n / 4; ++q) {
        const uint32_t b = 4 * q;
        *dest++ = c(b);
        *dest++ = c(b + 1);
        *dest++ = c(b + 2);
        *dest++ = c(b);
        *dest++ = c(b + 2);
        *dest++ = c(b + 3);
      }
      return;
  }
}

}  // namespace

void ConvertRunScalar(void* dest, const void* source, uint32_t n, ConvertedType type,
                      Variant variant) {
  switch (variant) {
    case Variant::k16:
      ConvertRunTyped(static_cast<uint16_t*>(dest), static_cast<const uint16_t*>(source), n, type,
                      variant);
      return;
    case Variant::k16To32:
      ConvertRunTyped(static_cast<uint32_t*>(dest), static_cast<const uint16_t*>(source), n, type,
                      variant);
      return;
    default:
      ConvertRunTyped(static_cast<uint32_t*>(dest), static_cast<const uint32_t*>(source), n, type,
                      variant);
      return;
  }
}

const Kernels& ScalarKernels() {
  // The entries are positional and have to follow the field order of Kernels.
  static constexpr Kernels kKernels = {
      "scalar",  Find16,        FindMasked32, Analyze16, NextReset16,      NextReset32,
      Replace16, Replace16To32, Replace32,    PreMask32, ConvertRunScalar,
  };
  return kKernels;
}

namespace {

// The split over `next_reset(start)`, the first match at or after start (or n).
template <typename NextReset>
uint32_t SplitRuns(ConvertedType type, uint32_t n, NextReset next_reset,
                   std::vector<PrimitiveRange>& ranges) {
  uint32_t total = 0;
  uint32_t start = 0;
  // The bound includes n, so a reset in the last element leads to one more pass with an empty run.
  // Example for a fan with n = 9 and resets at 3 and 4: runs of 3, 0 and 4 vertices, of which the
  // first and last are kept with 3 and 6 host indices, total 9.
  while (start <= n) {
    const uint32_t match = next_reset(start);
    const uint32_t count = match - start;
    const uint32_t host = HostCount(type, count);
    if (host != 0) {
      // Appended without clearing, so ranges already in the vector stay in front.
      ranges.push_back({start, count, host});
      total += host;
    }
    if (match >= n)
      break;
    start = match + 1;
  }
  return total;
}

}  // namespace

uint32_t Split16(const Kernels& kernels, ConvertedType type, const uint16_t* data, uint32_t n,
                 uint16_t reset, std::vector<PrimitiveRange>& ranges) {
  return SplitRuns(
      type, n, [&](uint32_t start) { return kernels.next_reset16(data, start, n, reset); }, ranges);
}

uint32_t Split32(const Kernels& kernels, ConvertedType type, const uint32_t* data, uint32_t n,
                 uint32_t reset, uint32_t mask, std::vector<PrimitiveRange>& ranges) {
  return SplitRuns(
      type, n, [&](uint32_t start) { return kernels.next_reset32(data, start, n, reset, mask); },
      ranges);
}

uint32_t ConvertRuns(const Kernels& kernels, void* dest, const void* source, ConvertedType type,
                     Variant variant, const PrimitiveRange* ranges, uint32_t range_count,
                     bool separate) {
  const uint32_t source_size = SourceIs32Bit(variant) ? 4 : 2;
  const uint32_t dest_size = DestinationIs32Bit(variant) ? 4 : 2;
  auto* out = static_cast<uint8_t*>(dest);
  const auto* in = static_cast<const uint8_t*>(source);
  uint32_t written = 0;
  for (uint32_t i = 0; i < range_count; ++i) {
    const PrimitiveRange& range = ranges[i];
    if (separate && i != 0) {
      // Filling with 0xFF bytes gives 0xFFFF or 0xFFFFFFFF, whichever the destination size needs.
      // The offset is widened to size_t so that the multiplication does not wrap at 32 bits.
      std::memset(out + size_t{written} * dest_size, 0xFF, dest_size);
      ++written;
    }
    kernels.convert_run(out + size_t{written} * dest_size,
                        in + size_t{range.guest_first} * source_size, range.guest_count, type,
                        variant);
    // The next run's place rests on host_count matching what convert_run wrote.
    written += range.host_count;
  }
  // Counts elements with the separators: runs of 3 and 6 return 10 when separated, one more than
  // the total from SplitRuns, so the buffer needs range_count - 1 extra elements.
  return written;
}

}  // namespace qov::graphics::index
