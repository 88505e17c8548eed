#pragma once

// Guest texture layout: decoding of the texture fetch constant (size, mip range, clamp modes,
// component signs), the byte layout of a texture's levels in guest memory, and the block
// addressing of the guest's tiled surfaces.
//
// The guest stores a texture tiled in macro tiles of 32x32 blocks (or linear, its rows aligned to
// 256 bytes for the mips), its levels in power-of-two sizes and its smallest levels packed into
// one tail. All functions are pure: no state, no allocation, no lock, any thread. Their
// arithmetic is 32-bit and wraps, as the guest GPU's address arithmetic does; a fetch constant is
// guest data and any value of it gives a defined result.

#include <cstdint>

#include "graphics/xenos.h"

namespace qov::graphics::texture_layout {

// Levels 0 to 13 (the largest texture, 8192 texels wide, has 14).
inline constexpr uint32_t kMaxLevelCount = 14;

// Decodes the size and mip range of a fetch constant. Outputs (each may be null): width − 1,
// height − 1, depth − 1 (3D), layer count − 1 (stacked 2D; 0 when not stacked) or 5 (cube), the
// base and mip addresses in 4 KiB pages and the lowest and highest mip level to sample. A fetch
// without a mip address samples level 0 only (mip page output 0); a fetch without a base address
// starts at level 1 (base page output 0 whenever the lowest level is above 0). Returns the
// highest level.
uint32_t GetSubresourcesFromFetch(
    const xenos::TextureFetch& fetch, uint32_t* width_minus_1_out = nullptr,
    uint32_t* height_minus_1_out = nullptr, uint32_t* depth_or_array_size_minus_1_out = nullptr,
    uint32_t* base_page_out = nullptr, uint32_t* mip_page_out = nullptr,
    uint32_t* mip_min_level_out = nullptr, uint32_t* mip_max_level_out = nullptr);

// The clamp modes of the coordinates the dimension uses; the others (and all three of a cube)
// read 2.
void GetFetchClampModes(const xenos::TextureFetch& fetch, uint32_t* clamp_x_out,
                        uint32_t* clamp_y_out, uint32_t* clamp_z_out);

// The sign code (1 = signed) of each output component after the swizzle, component X in bits 0-1
// up to W in bits 6-7. A component that selects a source takes that source's sign; a constant
// component is signed when every selected source is signed (and at least one is selected). With
// four constants the result is 0x55 when all four source signs are 1, else 0.
uint8_t GetSwizzledSigns(const xenos::TextureFetch& fetch);

// Where a level lies inside the packed mip tail of a texture of the given size: its offsets in
// blocks of the format (x, y) and in slices (z). False, with zero offsets, for a level that is
// not in the tail.
bool GetPackedMipOffset(uint32_t width, uint32_t height, uint32_t depth,
                        xenos::TextureFormat format, uint32_t level, uint32_t* x_blocks_out,
                        uint32_t* y_blocks_out, uint32_t* z_out);

struct GuestLayout {
  struct Level {
    // Bytes between block rows.
    uint32_t row_pitch_bytes;
    // Block rows between depth slices: a multiple of 32; 1 for 1D.
    uint32_t z_slice_stride_block_rows;
    // Bytes between array layers: a multiple of 4,096.
    uint32_t array_slice_stride_bytes;
    uint32_t x_extent_blocks;
    uint32_t y_extent_blocks;
    // Slices.
    uint32_t z_extent;
    // Bytes that one array layer of the level covers, and that all its layers cover.
    uint32_t array_slice_data_extent_bytes;
    uint32_t level_data_extent_bytes;
  };

  Level base;
  // By level; record 0 is used only when the whole mip chain sits in the packed tail (packed
  // level 0), and then holds that tail.
  Level mips[kMaxLevelCount];
  // Byte offsets from the mip address, indexed like `mips`.
  uint32_t mip_offsets_bytes[kMaxLevelCount];
  // Bytes that all mip levels cover from the mip address.
  uint32_t mips_total_extent_bytes;
  uint32_t max_level;
  // The first level of the packed tail; kNoPackedLevel when the texture has none.
  uint32_t packed_level;
  // Layers: 6 for a cube, 1 for 1D and 3D.
  uint32_t array_size;
};
inline constexpr uint32_t kNoPackedLevel = 0xFFFFFFFF;

// The guest memory layout of a texture. `pitch` is the base level's row pitch in units of 32
// texels; `depth_or_array_size` is the depth of a 3D texture and the layer count of a 2D one (a
// cube has 6, 1D ignores it). `max_level` above 13 is taken as 13. A size of 0 (or a 2D texture
// without layers) gives an all-zero layout. Fields the texture does not use are 0.
GuestLayout ComputeGuestLayout(xenos::TextureDimension dimension, uint32_t pitch, uint32_t width,
                               uint32_t height, uint32_t depth_or_array_size, bool tiled,
                               xenos::TextureFormat format, bool has_packed_levels, bool has_base,
                               uint32_t max_level);

// The byte offset of block (x, y) in a 2D tiled surface `pitch` blocks wide, with 2^b bytes per
// block (b = 0 to 4). Blocks of 32x32 form macro tiles of 2^(b+10) bytes laid out row by row;
// inside one, neighbours of a row are interleaved with those of the next rows, so that runs of up
// to 8 blocks (16 bytes at most) stay contiguous. Inline, since loaders call it per block or run.
constexpr uint32_t GetTiledOffset2D(int32_t x, int32_t y, uint32_t pitch,
                                    uint32_t bytes_per_block_log2) {
  const uint32_t ux = static_cast<uint32_t>(x);
  const uint32_t uy = static_cast<uint32_t>(y);
  const uint32_t b = bytes_per_block_log2 & 31;
  // Right shifts of the coordinates are arithmetic (the coordinates are signed).
  const uint32_t macro_index =
      static_cast<uint32_t>(y >> 5) * ((pitch + 31) >> 5) + static_cast<uint32_t>(x >> 5);
  const uint32_t macro = b + 7 < 32 ? macro_index << (b + 7) : 0;
  const uint32_t micro = ((ux & 7) + ((uy & 14) << 2)) << b;
  const uint32_t offset = macro + ((micro & ~15u) << 1) + (micro & 15) + ((uy & 1) << 4);
  return ((offset & ~511u) << 3) + ((offset & 0x1C0) << 2) + ((uy & 16) << 7) +
         ((((ux >> 3) + ((uy >> 2) & 2)) & 3) << 6) + (offset & 63);
}
// The same for block (x, y, z) of a 3D tiled surface `pitch` by `height` blocks.
uint32_t GetTiledOffset3D(int32_t x, int32_t y, int32_t z, uint32_t pitch, uint32_t height,
                          uint32_t bytes_per_block_log2);
// A byte count that covers every block of [0, right) x [0, bottom) (x [0, back)) of a tiled
// surface: the extent a copy of that region may read. 0 for an empty region.
uint32_t GetTiledAddressUpperBound2D(int32_t right, int32_t bottom, uint32_t pitch,
                                     uint32_t bytes_per_block_log2);
uint32_t GetTiledAddressUpperBound3D(int32_t right, int32_t bottom, int32_t back, uint32_t pitch,
                                     uint32_t height, uint32_t bytes_per_block_log2);

}  // namespace qov::graphics::texture_layout
