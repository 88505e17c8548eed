/*
 * Decodes guest texture fetch constants into sizes, mip ranges, clamp modes and component signs,
 * and works out where the levels of a texture lie in guest memory. ComputeGuestLayout walks the
 * stored levels in ascending order, asks GetPackedMipOffset where small levels sit inside a shared
 * tail, and for tiled data takes the byte extent from the two upper-bound functions.
 * GetTiledOffset3D gives the position of a single block under the same 3D tiling. The functions
 * share no state; sizes go from texels to blocks to bytes along the way.
 */
#include "graphics/texture_layout.h"

#include <algorithm>
#include <bit>

#include "graphics/texture_format.h"

namespace qov::graphics::texture_layout {
namespace {

using xenos::TextureDimension;

// Arithmetic (sign-extending) right shift of a 32-bit value.
constexpr uint32_t Sar(uint32_t value, uint32_t shift) {
  // The signed cast makes the shift copy the sign bit: 0xFFFFFFFF shifted by 5 stays 0xFFFFFFFF,
  // where an unsigned shift gives 0x07FFFFFF. Unlike in Shl and Shr, the shift must be below 32.
  return static_cast<uint32_t>(static_cast<int32_t>(value) >> shift);
}
// Shifts that give 0 instead of being undefined from 32 bits on (levels and sizes come from
// guest fetch constants).
constexpr uint32_t Shl(uint32_t value, uint32_t shift) {
  return shift < 32 ? value << shift : 0;
}
constexpr uint32_t Shr(uint32_t value, uint32_t shift) {
  return shift < 32 ? value >> shift : 0;
}

// Bits of v − 1: 0 for 1 (and for 0).
constexpr uint32_t Log2Ceil(uint32_t v) {
  // For 5, v − 1 is 4 with 29 leading zeros, so the result is 3; 8 also gives 3.
  return v <= 1 ? 0 : 32 - std::countl_zero(v - 1);
}
// 0 for 0.
constexpr uint32_t Log2Floor(uint32_t v) {
  return v == 0 ? 0 : 31 - std::countl_zero(v);
}
constexpr uint32_t NextPow2(uint32_t v) {
  // 0 and 1 both give 1. Above 2^31 the shift is 32, so Shl returns 0.
  return Shl(1, Log2Ceil(v));
}
constexpr uint32_t DivRoundUp(uint32_t v, uint32_t d) {
  return (v + d - 1) / d;
}
constexpr uint32_t RoundUp(uint32_t v, uint32_t m) {
  return DivRoundUp(v, m) * m;
}

}  // namespace

// Decodes the size word by dimension, then narrows the mip range to levels that exist and have
// storage, and returns the highest one. Sizes keep their stored minus-one form. Any output pointer
// may be null. A page comes back as 0 when the final range does not use it.
uint32_t GetSubresourcesFromFetch(const xenos::TextureFetch& fetch, uint32_t* width_minus_1_out,
                                  uint32_t* height_minus_1_out,
                                  uint32_t* depth_or_array_size_minus_1_out,
                                  uint32_t* base_page_out, uint32_t* mip_page_out,
                                  uint32_t* mip_min_level_out, uint32_t* mip_max_level_out) {
  const uint32_t size = fetch.words[2];
  uint32_t width_minus_1 = 0;
  uint32_t height_minus_1 = 0;
  uint32_t depth_minus_1 = 0;
  uint32_t largest_minus_1 = 0;
  switch (fetch.dimension()) {
    case TextureDimension::k1D:
      width_minus_1 = size & 0xFFFFFF;
      largest_minus_1 = width_minus_1;
      break;
    case TextureDimension::k2D:
      width_minus_1 = size & 0x1FFF;
      height_minus_1 = (size >> 13) & 0x1FFF;
      depth_minus_1 = fetch.stacked() ? size >> 26 : 0;
      // The layer count stays out of the maximum because array layers do not shrink from level to
      // level; the depth of a 3D texture does, so it counts there.
      largest_minus_1 = std::max(width_minus_1, height_minus_1);
      break;
    case TextureDimension::k3D:
      width_minus_1 = size & 0x7FF;
      height_minus_1 = (size >> 11) & 0x7FF;
      depth_minus_1 = size >> 22;
      largest_minus_1 = std::max({width_minus_1, height_minus_1, depth_minus_1});
      break;
    case TextureDimension::kCube:
      width_minus_1 = size & 0x1FFF;
      height_minus_1 = (size >> 13) & 0x1FFF;
      depth_minus_1 = 5;
      largest_minus_1 = std::max(width_minus_1, height_minus_1);
      break;
  }
  // A width of 1280 is stored as 1279, and Log2Floor(1280) is 10, so level 10 is the last.
  const uint32_t highest_level = Log2Floor(largest_minus_1 + 1);

  uint32_t base_page = fetch.base_page();
  uint32_t mip_page = fetch.mip_page();
  uint32_t min_level = 0;
  uint32_t max_level = 0;
  if (mip_page != 0) {
    min_level = std::min(highest_level, fetch.mip_min_level());
    // The outer max keeps the range ordered if the constant has it reversed: minimum 3 with
    // maximum 1 becomes 3 to 3.
    max_level = std::max(min_level, std::min(highest_level, fetch.mip_max_level()));
    if (max_level == 0) {
      min_level = 0;
      mip_page = 0;
    } else {
      // Without a base level the texture can only be sampled from its mips.
      if (base_page == 0) {
        min_level = std::max(min_level, 1u);
      }
      if (min_level != 0) {
        base_page = 0;
      }
    }
  }

  if (width_minus_1_out)
    *width_minus_1_out = width_minus_1;
  if (height_minus_1_out)
    *height_minus_1_out = height_minus_1;
  if (depth_or_array_size_minus_1_out)
    *depth_or_array_size_minus_1_out = depth_minus_1;
  if (base_page_out)
    *base_page_out = base_page;
  if (mip_page_out)
    *mip_page_out = mip_page;
  if (mip_min_level_out)
    *mip_min_level_out = min_level;
  if (mip_max_level_out)
    *mip_max_level_out = max_level;
  return max_level;
}

// Reads the modes of the axes the dimension has and reports 2 for the rest. A cube gets 2 on all
// three axes, whatever the constant says.
void GetFetchClampModes(const xenos::TextureFetch& fetch, uint32_t* clamp_x_out,
                        uint32_t* clamp_y_out, uint32_t* clamp_z_out) {
  uint32_t clamp_x = 2;
  uint32_t clamp_y = 2;
  uint32_t clamp_z = 2;
  switch (fetch.dimension()) {
    case TextureDimension::k1D:
      clamp_x = fetch.clamp(0);
      break;
    case TextureDimension::k2D:
      clamp_x = fetch.clamp(0);
      clamp_y = fetch.clamp(1);
      break;
    case TextureDimension::k3D:
      clamp_x = fetch.clamp(0);
      clamp_y = fetch.clamp(1);
      clamp_z = fetch.clamp(2);
      break;
    case TextureDimension::kCube:
      break;
  }
  if (clamp_x_out)
    *clamp_x_out = clamp_x;
  if (clamp_y_out)
    *clamp_y_out = clamp_y;
  if (clamp_z_out)
    *clamp_z_out = clamp_z;
}

// Packs four two-bit signs, component i at bit 2i, each looked up through the component's swizzle.
// A swizzle with the value 4 bit set selects a constant, which has no sign of its own: it takes 0,
// or 1 when all the real sources have sign 1. With three such sources and a constant last, signs
// is 0x15, the mask 0xC0 and the result 0x55.
uint8_t GetSwizzledSigns(const xenos::TextureFetch& fetch) {
  uint32_t signs = 0;
  uint32_t constant_mask = 0;
  bool any_source = false;
  bool all_sources_signed = true;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t swizzle = fetch.swizzle(i);
    if (swizzle & 4) {
      constant_mask |= 3u << (2 * i);
      continue;
    }
    const uint32_t sign = fetch.sign(swizzle);
    signs |= sign << (2 * i);
    any_source = true;
    all_sources_signed &= sign == 1;
  }
  if (!any_source) {
    // With four constants there is no source to look up, so the raw word decides: 0x154 means that
    // the four two-bit fields in bits 2 to 9 all hold 1.
    return (fetch.words[0] & 0x3FC) == 0x154 ? 0x55 : 0;
  }
  if (all_sources_signed) {
    signs |= 0x55 & constant_mask;
  }
  return static_cast<uint8_t>(signs);
}

// Finds a level's place inside the packed tail. It returns false with zero offsets while the
// smaller side, rounded up to a power of two, is above 16 texels at that level. For 256x64
// tail_base is 2: levels 2, 3 and 4 get y = 16, 8 and 4, and levels 5 and 6 get x = 32 and 16,
// before the division into blocks.
bool GetPackedMipOffset(uint32_t width, uint32_t height, uint32_t depth,
                        xenos::TextureFormat format, uint32_t level, uint32_t* x_blocks_out,
                        uint32_t* y_blocks_out, uint32_t* z_out) {
  const uint32_t log2_width = Log2Ceil(width);
  const uint32_t log2_height = Log2Ceil(height);
  const uint32_t log2_size = std::min(log2_width, log2_height);
  // Widened to 64 bits so that a huge level plus 4 cannot wrap. Getting past this test also
  // guarantees level >= tail_base, so p cannot underflow.
  if (uint64_t{log2_size} > uint64_t{level} + 4) {
    *x_blocks_out = *y_blocks_out = *z_out = 0;
    return false;
  }
  // The tail starts where the smaller side reaches 16 texels; p is the level's place in it.
  const uint32_t tail_base = log2_size > 4 ? log2_size - 4 : 0;
  const uint32_t p = level - tail_base;
  const bool wide = log2_height < log2_width;
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t z = 0;
  if (p <= 2) {
    // The first three tail levels sit beside each other along the longer side.
    const uint32_t v = 16u >> p;
    (wide ? y : x) = v;
  } else {
    // The smaller ones go along the shorter side; the tiniest of a 3D texture move to later
    // slices.
    uint32_t& offset = wide ? x : y;
    offset = Shr(Shl(1, (wide ? log2_width : log2_height) - tail_base), p - 2);
    // Offsets below 4 arise after both width and height have shrunk to 1, so among existing levels
    // they need a deeper 3D texture. For 16x16x256, levels 5, 6 and 7 get y = 2, 1 and 0 with z =
    // 12, 8 and 4.
    if (offset <= 3) {
      const uint32_t log2_depth = Log2Ceil(depth);
      z = uint64_t{log2_depth} > uint64_t{p} + 1 ? (log2_depth - p) * 4 : 4;
    }
  }
  const TextureFormatInfo& info = TextureFormatInfo::Get(format);
  *x_blocks_out = x / info.block_width;
  *y_blocks_out = y / info.block_height;
  *z_out = z;
  return true;
}

// Computes pitches, strides and data extents for the base and the stored mips. The pitch argument
// counts units of 32 texels. Strides reserve whole aligned areas, while extents bound the bytes
// that hold data. If a size is zero, the layout is returned as initialised.
GuestLayout ComputeGuestLayout(xenos::TextureDimension dimension, uint32_t pitch, uint32_t width,
                               uint32_t height, uint32_t depth_or_array_size, bool tiled,
                               xenos::TextureFormat format, bool has_packed_levels, bool has_base,
                               uint32_t max_level) {
  GuestLayout layout{};
  uint32_t depth = 1;
  uint32_t layers = 1;
  switch (dimension) {
    case TextureDimension::k1D:
      height = 1;
      break;
    case TextureDimension::k2D:
      layers = depth_or_array_size;
      break;
    case TextureDimension::k3D:
      depth = depth_or_array_size;
      break;
    case TextureDimension::kCube:
      layers = 6;
      break;
  }
  if (width == 0 || height == 0 || depth == 0 || layers == 0) {
    return layout;
  }
  layout.array_size = layers;

  // Levels beyond the 14 records would not fit; a fetch constant's field allows 15.
  max_level = std::min(max_level, kMaxLevelCount - 1);
  layout.max_level = std::min(Log2Floor(std::max({width, height, depth})), max_level);
  // Must agree with tail_base in GetPackedMipOffset. For 1280x720, Log2Ceil(720) is 10, so the
  // tail starts at level 6. The signed cast lets small sizes go negative before the clamp to 0.
  layout.packed_level =
      has_packed_levels
          ? static_cast<uint32_t>(std::max(int32_t(Log2Ceil(std::min(width, height))) - 4, 0))
          : kNoPackedLevel;

  uint32_t last_level = std::min(layout.max_level, layout.packed_level);
  if (layout.packed_level == 0) {
    // Base and mips both start in the tail; the whole mip chain is mip record 0.
    last_level = layout.max_level > 0 ? 1 : 0;
  }
  const uint32_t first_level = has_base ? 0 : 1;

  const TextureFormatInfo& info = TextureFormatInfo::Get(format);
  const uint32_t block_bytes = info.bytes_per_block();
  const uint32_t block_bytes_log2 = Log2Floor(block_bytes);
  const bool is_3d = dimension == TextureDimension::k3D;
  const bool is_1d = dimension == TextureDimension::k1D;
  // The 3D tiling interleaves groups of four slices, so 5 slices take the room of 8.
  const uint32_t stride_slices = is_3d ? RoundUp(depth_or_array_size, 4) : 1;
  uint32_t mip_offset = 0;

  for (uint32_t level = first_level; level <= last_level; ++level) {
    // When the tail begins at level 0, loop level 1 stands for the whole mip chain and uses record
    // 0, so the shifts below keep the full power-of-two size instead of halving it.
    const uint32_t record_index = layout.packed_level == 0 ? 0 : level;
    GuestLayout::Level& record = level == 0 ? layout.base : layout.mips[record_index];

    // Mips are sized from the power-of-two size of the base; the base from its own pitch.
    const uint32_t pitch_width =
        level == 0 ? pitch * 32 : std::max(NextPow2(width) >> record_index, 1u);
    const uint32_t pitch_height =
        level == 0 ? height : std::max(NextPow2(height) >> record_index, 1u);
    const uint32_t row_blocks = DivRoundUp(pitch_width, info.block_width);
    record.row_pitch_bytes = RoundUp(row_blocks, 32) * block_bytes;
    if (!tiled && level != 0) {
      record.row_pitch_bytes = RoundUp(record.row_pitch_bytes, 256);
    }
    record.z_slice_stride_block_rows =
        is_1d ? 1 : RoundUp(DivRoundUp(pitch_height, info.block_height), 32);
    const uint32_t slice_bytes = record.z_slice_stride_block_rows * record.row_pitch_bytes;
    // Layers start at multiples of 4096 bytes. A 1280x720 base with 4-byte blocks and pitch 40 has
    // 5120-byte rows and 736 rows after rounding: 3768320 bytes, already 920 × 4096.
    record.array_slice_stride_bytes = RoundUp(slice_bytes * stride_slices, 4096);

    if (record_index == layout.packed_level) {
      // The packed tail: the union of its levels at their offsets.
      const uint32_t tail_end = level == 0 ? 0 : layout.max_level;
      for (uint32_t l = layout.packed_level; l <= tail_end; ++l) {
        uint32_t x_offset, y_offset, z_offset;
        // The result can be ignored: l starts at packed_level, where the smaller side is at most
        // 16 texels, so the call succeeds.
        GetPackedMipOffset(width, height, depth, format, l, &x_offset, &y_offset, &z_offset);
        record.x_extent_blocks =
            std::max(record.x_extent_blocks,
                     DivRoundUp(std::max(width >> l, 1u), info.block_width) + x_offset);
        record.y_extent_blocks =
            std::max(record.y_extent_blocks,
                     DivRoundUp(std::max(height >> l, 1u), info.block_height) + y_offset);
        record.z_extent = std::max(record.z_extent, std::max(depth >> l, 1u) + z_offset);
      }
    } else {
      // Extents use the real size, not the rounded one: a width of 100 at level 1 has 50 texels of
      // data in a 64-texel pitch.
      record.x_extent_blocks = DivRoundUp(std::max(width >> record_index, 1u), info.block_width);
      record.y_extent_blocks = DivRoundUp(std::max(height >> record_index, 1u), info.block_height);
      record.z_extent = std::max(depth >> record_index, 1u);
    }

    if (tiled) {
      const int32_t x_extent = static_cast<int32_t>(record.x_extent_blocks);
      const int32_t y_extent = static_cast<int32_t>(record.y_extent_blocks);
      record.array_slice_data_extent_bytes =
          is_3d ? GetTiledAddressUpperBound3D(x_extent, y_extent,
                                              static_cast<int32_t>(record.z_extent), row_blocks,
                                              record.y_extent_blocks, block_bytes_log2)
                : GetTiledAddressUpperBound2D(x_extent, y_extent, row_blocks, block_bytes_log2);
    } else {
      // The last row counts just its used blocks. For one slice of 720 rows of 5120 bytes with
      // 1270 four-byte blocks, that is 719 × 5120 + 5080 = 3686360.
      record.array_slice_data_extent_bytes = (record.y_extent_blocks - 1) * record.row_pitch_bytes +
                                             (record.z_extent - 1) * slice_bytes +
                                             record.x_extent_blocks * block_bytes;
    }
    record.level_data_extent_bytes =
        (layers - 1) * record.array_slice_stride_bytes + record.array_slice_data_extent_bytes;

    // Offsets count from the start of the mip storage, apart from the base. A level stores all its
    // layers before the next level begins, so the running offset depends on the ascending walk.
    if (level != 0) {
      layout.mip_offsets_bytes[record_index] = mip_offset;
      layout.mips_total_extent_bytes =
          std::max(layout.mips_total_extent_bytes, mip_offset + record.level_data_extent_bytes);
      mip_offset += layers * record.array_slice_stride_bytes;
    }
  }
  return layout;
}

// Returns the byte offset of block (x, y, z); pitch and height are in blocks and are rounded up to
// 32. The outer unit is 32x16 blocks by 4 slices: with 4-byte blocks, x = 32 lands at 2048 × 4 =
// 8192.
uint32_t GetTiledOffset3D(int32_t x, int32_t y, int32_t z, uint32_t pitch, uint32_t height,
                          uint32_t bytes_per_block_log2) {
  const uint32_t ux = static_cast<uint32_t>(x);
  const uint32_t uy = static_cast<uint32_t>(y);
  const uint32_t uz = static_cast<uint32_t>(z);
  const uint32_t b = bytes_per_block_log2;
  const uint32_t t = (uy >> 3) + Sar(uz, 2);
  const uint32_t outer =
      ((((height + 31) >> 5) * 2) * Sar(uz, 2) + (uy >> 4)) * ((pitch + 31) >> 5);
  const uint32_t macro = Shl(Sar(ux, 5) + outer, b + 6) & 0x0FFFFFFF;
  const uint32_t micro = Sar(Shl((ux & 7) + ((uy & 6) << 2), b + 6), 6);
  const uint32_t offset = ((uy & 1) << 4) + Shl(uz & 3, b + 6) + (micro & 15) +
                          (((micro & 0x7FFFFFF0) + (macro << 1)) << 1);
  // Spreads the linear offset to make room for bank bits: bits 0 to 5 stay, bits 6 to 8 move to 8
  // to 10, and bits from 9 up move to 12 and above. Bits 6 and 7 come from x and t, and bit 11 is
  // the low bit of t.
  return (((((offset >> 3) & 0x38) | ((t & 1) << 6) | ((((ux >> 2) & 6) + 4 * t) & 6)) << 5) +
          ((offset & ~511u) << 3)) |
         (offset & 63);
}

// Gives an exclusive end for the bytes of a tiled 2D area; right and bottom are exclusive block
// coordinates. The last block's 32x32 tile is located first, then the reach of a tile is added.
uint32_t GetTiledAddressUpperBound2D(int32_t right, int32_t bottom, uint32_t pitch,
                                     uint32_t bytes_per_block_log2) {
  if (right == 0 || bottom == 0) {
    return 0;
  }
  const uint32_t b = bytes_per_block_log2;
  const uint32_t v = Shl(Sar(static_cast<uint32_t>(bottom) - 1, 5) * ((pitch + 31) >> 5) +
                             Sar(static_cast<uint32_t>(right) - 1, 5),
                         b + 7);
  // Tiles of small blocks interleave within 4096 bytes, so they reach further than their own size.
  // With 1-byte blocks, tile 0 ends at 2560 and tile 3 at 1536 + 2560 = 4096.
  const uint32_t tail = b == 0 ? 0xA00 : b == 1 ? 0xC00 : Shl(0x400, b);
  return (v & 63) + ((v & ~511u) << 3) + ((v & 0x1C0) << 2) + tail;
}

uint32_t GetTiledAddressUpperBound3D(int32_t right, int32_t bottom, int32_t back, uint32_t pitch,
                                     uint32_t height, uint32_t bytes_per_block_log2) {
  if (right == 0 || bottom == 0 || back == 0) {
    return 0;
  }
  const uint32_t b = bytes_per_block_log2;
  const uint32_t last_x = static_cast<uint32_t>(right) - 1;
  const uint32_t last_y = static_cast<uint32_t>(bottom) - 1;
  const uint32_t last_z = static_cast<uint32_t>(back) - 1;
  const uint32_t e =
      Shl((((height + 31) >> 5) * 2 * Sar(last_z, 2) + (last_y >> 5) * 2) * ((pitch + 31) >> 5) +
              Sar(last_x, 5),
          b + 6);
  // 0x880 sets bits 7 and 11, the two that an odd group of four slices contributes through t in
  // GetTiledOffset3D.
  const uint32_t r =
      ((e & ~127u) << 5) | ((e << 2) & 0x3C) | ((e & 0x70) << 4) | ((last_z & 4) ? 0x880 : 0);
  const uint32_t p = pitch + 31;
  // The start found above is in the upper 16-row half of the 32-row tile, so the tail spans a full
  // row of 32x16 units plus one more. With pitch 32 and 4-byte blocks it is 4096 × 4 = 16384,
  // exactly 32x32x4 blocks.
  const uint32_t tail = b > 0 ? Shl(((p << 6) & 0xFFFFF800) + 0x800, b)
                              : (((p << 6) & 0xFFFFF000) | ((p & 0x20) << 5)) + 0xC00;
  return r + tail;
}

}  // namespace qov::graphics::texture_layout
