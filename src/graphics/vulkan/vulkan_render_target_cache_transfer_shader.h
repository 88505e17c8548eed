#pragma once

// The fragment shaders of ownership transfers: when EDRAM tiles pass from one host render target
// to another, rectangles are drawn over the new owner with a shader that fetches, for every
// destination sample, the source sample the guest would find at the same EDRAM word and
// reinterprets its bits in the destination's format. One shader per TransferShaderKey, generated
// with the SPIR-V builder; the cache keeps the modules and the pipelines made from them.
//
// EDRAM in-tile addressing, shared with the dumps: a tile is 80 x scale x columns of 32-bit words
// by 16 x scale y rows. A sample of pixel (px, py), host sample s and word w (of B words per
// sample, 2 for 64bpp colour) lies at column (px * Wx + ix(s)) * B + w and row py * Hy + iy(s),
// Wx = 2 for 4 samples, Hy = 2 for 2 and 4 samples:
// - 4 samples: ix = s & 1, iy = s >> 1;
// - 2 samples: ix = 0, iy = s ^ 1 on a real 2-sample image, or s >> 1 where guest 2x is held by
//   host samples 0 and 3 of a 4-sample image;
// - 1 sample: ix = iy = 0.
// Depth render targets hold their samples with the two halves of each tile exchanged: host
// column c is EDRAM column (c + 40 x scale x) mod (80 x scale x).
//
// Bindings follow the transfer pipeline layouts: each used set kind (host depth buffer, host depth
// texture, depth and stencil textures, colour texture, in this order) takes the next set number,
// every resource at binding 0 but the stencil texture at binding 1. Push constants are the used
// ones of "host_depth_address", "address" and "stencil_mask", 4 bytes each from offset 0.

#include <cstdint>
#include <vector>

#include "graphics/vulkan/edram_words.h"
#include "graphics/vulkan/vulkan_render_pass_keys.h"
#include "graphics/xenos.h"

namespace qov::graphics::vulkan {

// What a transfer shader reads and writes; the names say the source and the output.
enum class TransferKind : uint32_t {
  kColorIntoDepth = 0,
  kColorIntoColor = 1,
  kDepthIntoDepth = 2,
  kDepthIntoColor = 3,
  kColorIntoStencilBit = 4,
  kDepthIntoStencilBit = 5,
  // Host depth from another depth render target's image.
  kColorPlusHostDepthIntoDepth = 6,
  kDepthPlusHostDepthIntoDepth = 7,
  // The destination's own host depth, stored into the EDRAM buffer before the transfer.
  kColorPlusStoredHostDepthIntoDepth = 8,
  kDepthPlusStoredHostDepthIntoDepth = 9,
};
constexpr uint32_t kTransferKindCount = 10;

enum class TransferTarget : uint32_t {
  kColor = 0,
  kDepth = 1,
  kStencilBit = 2,
};

struct TransferKindInfo {
  bool source_is_depth;
  TransferTarget target;
  // Index into the cache's transfer pipeline layouts.
  uint32_t layout_index;
};
constexpr TransferKindInfo kTransferKindInfos[kTransferKindCount] = {
    {false, TransferTarget::kDepth, 0},      {false, TransferTarget::kColor, 0},
    {true, TransferTarget::kDepth, 1},       {true, TransferTarget::kColor, 1},
    {false, TransferTarget::kStencilBit, 2}, {true, TransferTarget::kStencilBit, 3},
    {false, TransferTarget::kDepth, 4},      {true, TransferTarget::kDepth, 6},
    {false, TransferTarget::kDepth, 5},      {true, TransferTarget::kDepth, 7},
};
constexpr bool TransferKindReadsHostDepthTexture(TransferKind kind) {
  return kind == TransferKind::kColorPlusHostDepthIntoDepth ||
         kind == TransferKind::kDepthPlusHostDepthIntoDepth;
}
constexpr bool TransferKindReadsStoredHostDepth(TransferKind kind) {
  return kind == TransferKind::kColorPlusStoredHostDepthIntoDepth ||
         kind == TransferKind::kDepthPlusStoredHostDepthIntoDepth;
}

// bits 0-1 dest_msaa, 2-3 dest_color_rt_index, 4-7 dest_resource_format, 8-9 source_msaa,
// 10-11 host_depth_source_msaa (host depth from another render target only), 12-15
// source_resource_format, 16-19 mode; the rest zero. Printed as "0x{:08X}".
struct TransferShaderKey {
  uint32_t key = 0;

  static constexpr TransferShaderKey Make(TransferKind mode, xenos::MsaaSamples dest_msaa,
                                          uint32_t dest_resource_format,
                                          xenos::MsaaSamples source_msaa,
                                          uint32_t source_resource_format,
                                          xenos::MsaaSamples host_depth_source_msaa = {},
                                          uint32_t dest_color_rt_index = 0) {
    return {(uint32_t(dest_msaa) & 3) | (dest_color_rt_index & 3) << 2 |
            (dest_resource_format & 0xF) << 4 | (uint32_t(source_msaa) & 3) << 8 |
            (uint32_t(host_depth_source_msaa) & 3) << 10 | (source_resource_format & 0xF) << 12 |
            (uint32_t(mode) & 0xF) << 16};
  }

  constexpr xenos::MsaaSamples dest_msaa() const { return xenos::MsaaSamples(key & 3); }
  constexpr uint32_t dest_color_rt_index() const { return (key >> 2) & 3; }
  constexpr uint32_t dest_resource_format() const { return (key >> 4) & 0xF; }
  constexpr xenos::MsaaSamples source_msaa() const { return xenos::MsaaSamples((key >> 8) & 3); }
  constexpr xenos::MsaaSamples host_depth_source_msaa() const {
    return xenos::MsaaSamples((key >> 10) & 3);
  }
  constexpr uint32_t source_resource_format() const { return (key >> 12) & 0xF; }
  constexpr TransferKind mode() const { return TransferKind((key >> 16) & 0xF); }

  constexpr bool operator==(const TransferShaderKey& other) const = default;
};
static_assert(sizeof(TransferShaderKey) == 4);

// The render pass key in the low half, the transfer shader key in the high half. Printed as
// "render pass 0x{:08X}, shader 0x{:08X}".
struct TransferPipelineKey {
  RenderPassKey render_pass_key;
  TransferShaderKey shader_key;

  constexpr bool operator==(const TransferPipelineKey& other) const = default;
};
static_assert(sizeof(TransferPipelineKey) == 8);

// "address" and "host_depth_address": bits 0-9 the destination's pitch in tiles, 10-19 the
// source's (doubled for 64bpp colour), 20-31 the destination's base tile minus the source's,
// signed.
constexpr uint32_t MakeTransferAddressWord(uint32_t dest_pitch, uint32_t source_pitch,
                                           int32_t source_to_dest) {
  return (dest_pitch & 0x3FF) | (source_pitch & 0x3FF) << 10 | (uint32_t(source_to_dest) << 20);
}

// In-tile addressing of one render target's samples.
struct TransferSampleLayout {
  xenos::MsaaSamples msaa = xenos::MsaaSamples::k1X;
  bool is_64bpp = false;
  bool is_depth = false;
  // Guest 2x is a real 2-sample host image (else host samples 0 and 3 of a 4-sample one).
  bool native_2x = false;
};
// A tile's size in the render target's pixels.
uint32_t TransferTileWidthPixels(const TransferSampleLayout& layout, uint32_t scale_x);
uint32_t TransferTileHeightPixels(const TransferSampleLayout& layout, uint32_t scale_y);
// A sample's column and row of 32-bit words in its tile, before the depth half swap.
struct TileWordLocation {
  uint32_t column;
  uint32_t row;
};
TileWordLocation SampleToTileWord(const TransferSampleLayout& layout, uint32_t pixel_x,
                                  uint32_t pixel_y, uint32_t host_sample, uint32_t word);
struct TileSampleLocation {
  uint32_t pixel_x;
  uint32_t pixel_y;
  uint32_t host_sample;
  uint32_t word;
};
TileSampleLocation TileWordToSample(const TransferSampleLayout& layout, uint32_t column,
                                    uint32_t row);
// Column c of one half of a tile to the same column of the other half.
constexpr uint32_t DepthHalfSwapColumn(uint32_t column, uint32_t scale_x) {
  const uint32_t half = 40 * scale_x;
  return column < half ? column + half : column - half;
}

// Where a destination sample's word `dest_word` of a transfer comes from: the source texel (in
// whole-image pixels), its host sample and which of its words.
struct TransferSourceTexel {
  uint32_t x;
  uint32_t y;
  uint32_t host_sample;
  uint32_t word;
};
TransferSourceTexel TransferSourceTexelOf(const TransferSampleLayout& dest,
                                          const TransferSampleLayout& source, uint32_t address,
                                          uint32_t dest_x, uint32_t dest_y, uint32_t dest_sample,
                                          uint32_t dest_word, uint32_t scale_x, uint32_t scale_y,
                                          uint32_t edram_tile_count);

// What a transfer shader depends on besides its key: the cache's set-up and the device.
struct TransferShaderOptions {
  uint32_t draw_resolution_scale_x = 1;
  uint32_t draw_resolution_scale_y = 1;
  uint32_t edram_tile_count = 2048;
  bool native_2x_msaa = false;
  // The device can shade per sample (else the host sample is specialization constant 0).
  bool sample_rate_shading = false;
  // The device can export the stencil reference from fragment shaders.
  bool stencil_export = false;
  // The colour source and the colour destination are drawn and sampled through integer views
  // (their ownership transfer formats).
  bool source_is_integer = false;
  bool dest_is_integer = false;
  // How 16-bit components and gamma are held outside the integer views.
  bool k_16_16_as_float = false;
  bool k_16_16_16_16_as_float = false;
  bool gamma_as_linear = false;
  bool float24_round = false;
};

// The module's words; empty for a key whose mode, formats or sample counts name nothing.
std::vector<uint32_t> BuildTransferShader(TransferShaderKey key,
                                          const TransferShaderOptions& options);

}  // namespace qov::graphics::vulkan
