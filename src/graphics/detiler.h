#pragma once

// The CPU detiler: copies a region of a guest 2D surface, tiled or linear, into a linear buffer,
// applying the guest endian swap of the data on the way.
//
// Blocks are the format's blocks (texels for the uncompressed formats, 4x4 texel blocks of the
// block-compressed ones): 1, 2, 4, 8 or 16 bytes. The tiled layout is the one of
// texture_layout::GetTiledOffset2D; the detiler walks it a row of a 32-block macro tile at a
// time, copying the runs of neighbouring blocks that the layout keeps contiguous whole.

#include <cstddef>
#include <cstdint>
#include <span>

#include "graphics/xenos.h"

namespace qov::graphics {

struct Detile2DInfo {
  uint32_t bytes_per_block = 4;  // 1, 2, 4, 8 or 16.
  bool tiled = true;
  // Tiled: the surface's width in blocks, as texture_layout::GetTiledOffset2D takes it (rows of
  // (pitch + 31) / 32 macro tiles). Linear: bytes between block rows.
  uint32_t pitch = 0;
  // The swap of the guest data, applied to the source memory in its 16- or 32-bit units (so for
  // 1- and 2-byte blocks it moves bytes between neighbouring blocks, as the guest GPU reads them).
  xenos::Endian endian = xenos::Endian::kNone;
  // The region in blocks: [x, x + width) x [y, y + height) of the surface.
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  // Bytes between rows of the destination; 0 for width * bytes_per_block.
  size_t dest_row_pitch = 0;
};

// Copies the region of the surface held in `source` (the surface's first byte at source[0]) to
// `dest`, region row r at dest[r * dest_row_pitch]. Returns false, and writes nothing, when the
// block size is not one of the five, the region lies beyond 2^31 blocks, any byte it reads (with
// the whole 16- or 32-bit unit of the swap) lies outside `source`, the destination rows overlap
// or `dest` is too small. The extent of a tiled surface for `source` is given by
// texture_layout::GetTiledAddressUpperBound2D. An empty region copies nothing and succeeds.
bool Detile2D(const Detile2DInfo& info, std::span<const uint8_t> source, std::span<uint8_t> dest);

}  // namespace qov::graphics
