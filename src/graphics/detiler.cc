#include "graphics/detiler.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "graphics/texture_layout.h"

namespace qov::graphics {
namespace {

using xenos::Endian;

// The swap as a byte permutation of guest memory: the byte at address a comes from a ^ xor.
struct Swap {
  uint32_t xor_mask;  // 0, 1, 3 or 2.
  uint32_t unit;      // 1, 2 or 4 bytes.
  __m128i shuffle;    // The same permutation over 16 bytes (unit-aligned).
};

Swap MakeSwap(Endian endian) {
  uint32_t xor_mask = 0;
  uint32_t unit = 1;
  switch (endian) {
    case Endian::kNone:
      break;
    case Endian::k8in16:
      xor_mask = 1;
      unit = 2;
      break;
    case Endian::k8in32:
      xor_mask = 3;
      unit = 4;
      break;
    case Endian::k16in32:
      xor_mask = 2;
      unit = 4;
      break;
  }
  alignas(16) uint8_t indices[16];
  for (uint32_t i = 0; i < 16; ++i) {
    indices[i] = static_cast<uint8_t>(i ^ xor_mask);
  }
  return {xor_mask, unit, _mm_load_si128(reinterpret_cast<const __m128i*>(indices))};
}

// The end of a read of [offset, offset + bytes), widened to whole units of the swap.
constexpr uint64_t ReadEnd(uint64_t offset, uint64_t bytes, uint32_t unit) {
  return (offset + bytes + unit - 1) / unit * unit;
}

// Byte by byte through the permutation: edges of runs, and rows not aligned to the swap unit.
inline void CopyBytesSwapped(uint8_t* dest, const uint8_t* source, uint64_t offset, size_t bytes,
                             uint32_t xor_mask) {
  for (size_t i = 0; i < bytes; ++i) {
    dest[i] = source[(offset + i) ^ xor_mask];
  }
}

// One contiguous run of 8 or 16 bytes at a unit-aligned source offset.
template <uint32_t kBytes, bool kSwap>
inline void CopyRun(uint8_t* dest, const uint8_t* source, __m128i shuffle) {
  if constexpr (kBytes == 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    if constexpr (kSwap) {
      v = _mm_shuffle_epi8(v, shuffle);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest), v);
  } else {
    static_assert(kBytes == 8);
    __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(source));
    if constexpr (kSwap) {
      v = _mm_shuffle_epi8(v, shuffle);
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dest), v);
  }
}

// The tiled layout keeps a run of neighbouring blocks of a row contiguous: 8 bytes for 1-byte
// blocks, 16 bytes otherwise (8, 8, 4, 2 and 1 blocks), always at a 16-byte aligned (8 for
// 1-byte blocks) offset. A block's offset is the sum of two parts with disjoint bits: the macro
// tile's (from the block's row and column of 32-block macro tiles) and the position inside it
// (from x & 31 and y & 31), so a row costs one offset computation per macro tile and one per run.
template <uint32_t kBlockBytes>
struct TiledShape {
  static constexpr uint32_t kRunBytes = kBlockBytes == 1 ? 8 : 16;
  static constexpr uint32_t kRunBlocks = kRunBytes / kBlockBytes;
  static constexpr uint32_t kRuns = 32 / kRunBlocks;
  static constexpr uint32_t kLog2 = kBlockBytes == 1   ? 0
                                    : kBlockBytes == 2 ? 1
                                    : kBlockBytes == 4 ? 2
                                    : kBlockBytes == 8 ? 3
                                                       : 4;
};

// The offsets of the runs of a row inside its macro tile, by y & 31; filled on first use, so a
// copy of a few rows computes only those.
template <uint32_t kBlockBytes>
class RunOffsets {
 public:
  using S = TiledShape<kBlockBytes>;
  const uint32_t* Row(uint32_t y) {
    const uint32_t row = y & 31;
    if (!(filled_ & (1u << row))) {
      filled_ |= 1u << row;
      for (uint32_t r = 0; r < S::kRuns; ++r) {
        offsets_[row][r] = texture_layout::GetTiledOffset2D(static_cast<int32_t>(r * S::kRunBlocks),
                                                            static_cast<int32_t>(row), 0, S::kLog2);
      }
      ends_[row] = *std::max_element(offsets_[row], offsets_[row] + S::kRuns) + S::kRunBytes;
    }
    return offsets_[row];
  }
  // The end of the farthest run of a whole row inside its macro tile.
  uint32_t FullRowEnd(uint32_t y) {
    Row(y);
    return ends_[y & 31];
  }

 private:
  uint32_t filled_ = 0;
  uint32_t offsets_[32][S::kRuns];
  uint32_t ends_[32];
};

// The offset of a macro tile: the tiled offset of its first block, whose position bits inside the
// tile are all zero (GetTiledOffset2D with x and y multiples of 32).
template <uint32_t kBlockBytes>
inline uint32_t MacroTileOffset(uint32_t macro_index) {
  const uint32_t v = macro_index << (TiledShape<kBlockBytes>::kLog2 + 7);
  return ((v & ~511u) << 3) + ((v & 0x1C0) << 2);
}

// Macro tiles of the row of macro tiles that holds row y, before the first tile of that row.
inline uint32_t MacroRowIndex(uint32_t y, uint32_t pitch) {
  return static_cast<uint32_t>(static_cast<int32_t>(y) >> 5) * ((pitch + 31) >> 5);
}

// Whether every byte the tiled copy reads lies inside the source.
template <uint32_t kBlockBytes>
bool TiledReadsFit(const Detile2DInfo& info, size_t source_size, uint32_t unit,
                   RunOffsets<kBlockBytes>& runs) {
  using S = TiledShape<kBlockBytes>;
  const uint32_t x_end = info.x + info.width;
  const uint32_t first_tile = info.x >> 5;
  const uint32_t last_tile = (x_end - 1) >> 5;
  for (uint32_t row = 0; row < info.height; ++row) {
    const uint32_t y = info.y + row;
    const uint32_t* run_offsets = runs.Row(y);
    const uint64_t full_row_end = runs.FullRowEnd(y);
    const uint32_t row_index = MacroRowIndex(y, info.pitch);
    auto tile_fits = [&](uint32_t tile) {
      const uint64_t base = MacroTileOffset<kBlockBytes>(row_index + tile);
      const uint32_t first = std::max(info.x, tile << 5) - (tile << 5);
      const uint32_t end = std::min(x_end, (tile << 5) + 32) - (tile << 5);
      if (first == 0 && end == 32) {
        return base + full_row_end <= source_size;
      }
      for (uint32_t r = first / S::kRunBlocks; r * S::kRunBlocks < end; ++r) {
        const uint32_t run_first = std::max(first, r * S::kRunBlocks);
        const uint32_t run_end = std::min(end, (r + 1) * S::kRunBlocks);
        const uint64_t offset =
            base + run_offsets[r] + (run_first - r * S::kRunBlocks) * kBlockBytes;
        if (ReadEnd(offset, (run_end - run_first) * kBlockBytes, unit) > source_size) {
          return false;
        }
      }
      return true;
    };
    // Without 32-bit wrapping of the offsets, macro tiles lie in index order: of the whole tiles
    // between the row's first and last, the one before the last ends farthest.
    const uint64_t exact_last_index =
        uint64_t{static_cast<uint32_t>(static_cast<int32_t>(y) >> 5)} * ((info.pitch + 31) >> 5) +
        last_tile;
    const bool ordered = (exact_last_index << (S::kLog2 + 10)) >> 32 == 0;
    if (ordered) {
      if (!tile_fits(first_tile) || !tile_fits(last_tile) ||
          (last_tile > first_tile + 1 && !tile_fits(last_tile - 1))) {
        return false;
      }
      continue;
    }
    for (uint32_t tile = first_tile; tile <= last_tile; ++tile) {
      if (!tile_fits(tile)) {
        return false;
      }
    }
  }
  return true;
}

template <uint32_t kBlockBytes, bool kSwap>
void CopyTiled(const Detile2DInfo& info, const uint8_t* source, uint8_t* dest,
               size_t dest_row_pitch, const Swap& swap, RunOffsets<kBlockBytes>& runs) {
  using S = TiledShape<kBlockBytes>;
  const uint32_t x_end = info.x + info.width;
  for (uint32_t row = 0; row < info.height; ++row) {
    const uint32_t y = info.y + row;
    const uint32_t* run_offsets = runs.Row(y);
    const uint32_t row_index = MacroRowIndex(y, info.pitch);
    uint8_t* dest_row = dest + row * dest_row_pitch;
    for (uint32_t tile = info.x >> 5; tile <= (x_end - 1) >> 5; ++tile) {
      const uint8_t* tile_source = source + MacroTileOffset<kBlockBytes>(row_index + tile);
      const uint32_t first = std::max(info.x, tile << 5) - (tile << 5);
      const uint32_t end = std::min(x_end, (tile << 5) + 32) - (tile << 5);
      // The destination of block `first` of the tile.
      uint8_t* tile_dest = dest_row + size_t{(tile << 5) + first - info.x} * kBlockBytes;
      if (first == 0 && end == 32) [[likely]] {
        for (uint32_t r = 0; r < S::kRuns; ++r) {
          CopyRun<S::kRunBytes, kSwap>(tile_dest + r * S::kRunBytes, tile_source + run_offsets[r],
                                       swap.shuffle);
        }
        continue;
      }
      for (uint32_t r = first / S::kRunBlocks; r * S::kRunBlocks < end; ++r) {
        const uint32_t run_first = std::max(first, r * S::kRunBlocks);
        const uint32_t run_end = std::min(end, (r + 1) * S::kRunBlocks);
        uint8_t* run_dest = tile_dest + (run_first - first) * kBlockBytes;
        if (run_end - run_first == S::kRunBlocks) {
          CopyRun<S::kRunBytes, kSwap>(run_dest, tile_source + run_offsets[r], swap.shuffle);
          continue;
        }
        // Through the permutation relative to the macro tile, which starts unit-aligned.
        const uint32_t offset = run_offsets[r] + (run_first - r * S::kRunBlocks) * kBlockBytes;
        CopyBytesSwapped(run_dest, tile_source, offset, (run_end - run_first) * kBlockBytes,
                         kSwap ? swap.xor_mask : 0);
      }
    }
  }
}

template <uint32_t kBlockBytes>
bool DetileTiled(const Detile2DInfo& info, std::span<const uint8_t> source, uint8_t* dest,
                 size_t dest_row_pitch, const Swap& swap) {
  RunOffsets<kBlockBytes> runs;
  if (!TiledReadsFit<kBlockBytes>(info, source.size(), swap.unit, runs)) {
    return false;
  }
  if (swap.xor_mask != 0) {
    CopyTiled<kBlockBytes, true>(info, source.data(), dest, dest_row_pitch, swap, runs);
  } else {
    CopyTiled<kBlockBytes, false>(info, source.data(), dest, dest_row_pitch, swap, runs);
  }
  return true;
}

bool DetileLinear(const Detile2DInfo& info, std::span<const uint8_t> source, uint8_t* dest,
                  size_t dest_row_pitch, const Swap& swap) {
  const uint64_t row_bytes = uint64_t{info.width} * info.bytes_per_block;
  const uint64_t first_offset =
      uint64_t{info.y} * info.pitch + uint64_t{info.x} * info.bytes_per_block;
  const uint64_t last_offset = first_offset + uint64_t{info.height - 1} * info.pitch;
  // Rows ascend, so the last row ends last; the first row's start may reach back to its unit.
  if (ReadEnd(last_offset, row_bytes, swap.unit) > source.size()) {
    return false;
  }
  for (uint32_t row = 0; row < info.height; ++row) {
    const uint64_t offset = first_offset + uint64_t{row} * info.pitch;
    uint8_t* dest_row = dest + row * dest_row_pitch;
    if (swap.xor_mask == 0) {
      std::memcpy(dest_row, source.data() + offset, row_bytes);
      continue;
    }
    size_t done = 0;
    if (offset % swap.unit == 0) {
      for (; done + 16 <= row_bytes; done += 16) {
        CopyRun<16, true>(dest_row + done, source.data() + offset + done, swap.shuffle);
      }
    }
    CopyBytesSwapped(dest_row + done, source.data(), offset + done, row_bytes - done,
                     swap.xor_mask);
  }
  return true;
}

}  // namespace

bool Detile2D(const Detile2DInfo& info, std::span<const uint8_t> source, std::span<uint8_t> dest) {
  const uint32_t block_bytes = info.bytes_per_block;
  if (block_bytes != 1 && block_bytes != 2 && block_bytes != 4 && block_bytes != 8 &&
      block_bytes != 16) {
    return false;
  }
  if (info.width == 0 || info.height == 0) {
    return true;
  }
  // Block coordinates are signed 32-bit in the tiled arithmetic.
  if (uint64_t{info.x} + info.width > 0x80000000ull ||
      uint64_t{info.y} + info.height > 0x80000000ull) {
    return false;
  }
  const uint64_t row_bytes = uint64_t{info.width} * block_bytes;
  const size_t dest_row_pitch = info.dest_row_pitch != 0 ? info.dest_row_pitch : row_bytes;
  if (dest_row_pitch < row_bytes ||
      (info.height - 1) * uint64_t{dest_row_pitch} + row_bytes > dest.size()) {
    return false;
  }
  const Swap swap = MakeSwap(info.endian);
  if (!info.tiled) {
    return DetileLinear(info, source, dest.data(), dest_row_pitch, swap);
  }
  switch (block_bytes) {
    case 1:
      return DetileTiled<1>(info, source, dest.data(), dest_row_pitch, swap);
    case 2:
      return DetileTiled<2>(info, source, dest.data(), dest_row_pitch, swap);
    case 4:
      return DetileTiled<4>(info, source, dest.data(), dest_row_pitch, swap);
    case 8:
      return DetileTiled<8>(info, source, dest.data(), dest_row_pitch, swap);
    default:
      return DetileTiled<16>(info, source, dest.data(), dest_row_pitch, swap);
  }
}

}  // namespace qov::graphics
