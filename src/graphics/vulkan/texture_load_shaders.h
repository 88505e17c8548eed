#pragma once

// The prebuilt SPIR-V of the texture load shaders, indexed by TextureLoadShader, unscaled and
// resolution-scaled. Every module has a local size of 4 x 32 x 1, the destination buffer as set 0
// and the source buffer as set 1 (binding 0 each), and takes TextureLoadConstants as 40 bytes of
// push constants at offset 0.

#include <cstdint>

#include "graphics/vulkan/resolve_shaders.h"
#include "graphics/vulkan/vulkan_texture_formats.h"

namespace qov::graphics::vulkan {

// The push constants of every load shader.
struct TextureLoadConstants {
  // Bit 0 tiled, 1 3D tiling, 2-3 endianness, 4-6 scale x, 7-9 scale y.
  uint32_t flags;
  // Bytes from the start of the bound source range.
  uint32_t guest_offset;
  // In blocks for tiled data, in bytes for linear data.
  uint32_t guest_pitch;
  uint32_t guest_rows_per_slice;
  // Width in guest blocks times scale x, height in guest blocks times scale y, depth.
  uint32_t size[3];
  // Bytes from the start of the destination.
  uint32_t host_offset;
  uint32_t host_pitch;
  // The level's height in texels, unscaled.
  uint32_t height;
};
static_assert(sizeof(TextureLoadConstants) == 40);

// What a load needs to know of each shader to lay out its work.
struct TextureLoadShaderInfo {
  // Bytes of the unit the source range is aligned to and the resolution-scaled layout is organised
  // in.
  uint32_t source_element_bytes;
  // Bytes of host data per guest block when the host format stores blocks, per host texel
  // otherwise (per guest block of two texels for the 4:2:2 expansions).
  uint32_t host_bytes_per_block;
  // Host texels the shader writes per guest block column when the host format does not store
  // blocks and the guest block is not expanded texel by texel: 2 for the 4:2:2 expansions.
  uint32_t host_texels_per_block_unit;
  // Each invocation handles 2^blocks_per_invocation_log2 guest blocks of a row.
  uint32_t blocks_per_invocation_log2;
  bool has_scaled_variant;
};
// The row of `shader`; kTexLoadCount and the reserved indices give their table rows too.
const TextureLoadShaderInfo& GetTextureLoadShaderInfo(TextureLoadShader shader);

// The module of `shader` (scaled or not); code null when there is none (a reserved index, an
// unscaled-only shader asked for scaled, or kTexLoadCount).
PrebuiltShader GetTextureLoadShader(TextureLoadShader shader, bool scaled);

}  // namespace qov::graphics::vulkan
