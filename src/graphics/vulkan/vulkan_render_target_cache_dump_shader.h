#pragma once

// The compute shaders that dump host render targets into the EDRAM buffer: before a resolve or a
// trace snapshot reads EDRAM, the samples of the render targets that own the area are written to
// the buffer as the guest's words at the guest's addresses. One shader per DumpShaderKey (sample
// count, format, colour or depth), generated with the SPIR-V builder.
//
// Bindings: set 0 binding 0 the EDRAM buffer (written only; 32-bit elements, 64-bit ones for the
// 64bpp colour formats); set 1 binding 0 the render target's sampled image (its ownership
// transfer view where it has one; the depth view for depth), binding 1 for depth its stencil
// view. Push constants (compute, 8 bytes):
//   word 0 "pitches": bits 0-9 the dumped area's pitch in tiles, bits 10-19 the render target's
//     pitch in tiles at its own sample size (doubled for 64bpp);
//   word 1 "offsets": bits 0-11 the area's tile at which the dispatch's block starts, bits 12-22
//     the render target's base tile.
// A dispatch covers a block of whole tile rows: groups of 8 x 16 invocations, each invocation
// dumping kDumpColumnsPerInvocation consecutive elements of a row, so a group covers 40 columns
// by 16 rows: (80 >> 64bpp) x scale x x tiles per row / 40 groups across and scale y x rows
// down. Tile indices wrap at the tile count, on the EDRAM side and, for a render target based
// near the end of EDRAM, on the render target's side too.

#include <cstdint>
#include <vector>

#include "graphics/vulkan/edram_words.h"
#include "graphics/xenos.h"

namespace qov::graphics::vulkan {

// The elements of a row that one invocation dumps. A tile is 40 x scale columns wide for 64bpp
// formats and 80 x scale for the others, so a group's 8 runs never cross a tile and a run never
// crosses the middle of a depth tile.
constexpr uint32_t kDumpColumnsPerInvocation = 5;
constexpr uint32_t kDumpColumnsPerGroup = 8 * kDumpColumnsPerInvocation;

// bits 0-1 xenos::MsaaSamples, 2-5 the colour or depth format, 6 depth.
struct DumpShaderKey {
  uint32_t key = 0;

  static constexpr DumpShaderKey Make(xenos::MsaaSamples msaa, uint32_t resource_format,
                                      bool is_depth) {
    return {(static_cast<uint32_t>(msaa) & 3) | (resource_format & 0xF) << 2 |
            uint32_t{is_depth} << 6};
  }

  constexpr xenos::MsaaSamples msaa() const { return static_cast<xenos::MsaaSamples>(key & 3); }
  constexpr uint32_t resource_format() const { return (key >> 2) & 0xF; }
  constexpr bool is_depth() const { return ((key >> 6) & 1) != 0; }
  constexpr bool is_64bpp() const {
    return !is_depth() && edram::IsColorFormat64bpp(
                              static_cast<xenos::ColorRenderTargetFormat>(resource_format()));
  }

  constexpr bool operator==(const DumpShaderKey& other) const = default;
};

// What the shader of a key depends on besides the key: the cache's set-up.
struct DumpShaderOptions {
  uint32_t draw_resolution_scale_x = 1;
  uint32_t draw_resolution_scale_y = 1;
  // xenos::GetEdramTileCount, a power of two.
  uint32_t edram_tile_count = 2048;
  // Guest 2x is a real 2-sample image (else samples 0 and 3 of a 4-sample one).
  bool native_2x_msaa = false;
  // The colour source is read through an integer view (its ownership transfer format).
  bool source_is_integer = false;
  // The colour words of the key's format: how 16-bit components are held, and whether gamma
  // render targets are held linearly.
  edram::ColorWordOptions color;
  // kD24FS8 depth rounds to the nearest 20e4 value (else truncates).
  bool float24_round = false;
};

// The module's words; empty for a key that names no render target format.
std::vector<uint32_t> BuildDumpShader(DumpShaderKey key, const DumpShaderOptions& options);

}  // namespace qov::graphics::vulkan
