#pragma once

// Stateless functions that turn the guest GPU register file into the facts a host draw needs:
// whether anything is rasterised, the depth control, polygon offset and colour mask that really
// apply, whether the pixel shader has a visible effect, the host viewport and scissor, the guest
// memory a memory-exporting shader may write, and the decoded form of a resolve (a copy of an
// EDRAM rectangle to guest memory) with the choice of the compute shader that performs it.
//
// Everything reads only the register file (and, for a resolve, three vertices of guest memory)
// and runs on the GPU command thread; the only shared state is the resolve diagnostics' process-
// wide counter (atomic) and table of logged empty resolves (under its own mutex).

#include <cstdint>
#include <vector>

#include "core/cvar.h"
#include "graphics/register_file.h"
#include "graphics/xenos.h"

QOV_DECLARE_BOOL(half_pixel_offset);
QOV_DECLARE_BOOL(resolve_resolution_scale_fill_half_pixel_offset);

namespace qov::memory {
class Memory;
}

namespace qov::graphics {

class Shader;
class TraceWriter;

namespace draw_util {

// The component count of each colour render target format (0 for the values without a format).
uint32_t GetColorRenderTargetComponentCount(uint32_t format);

// False in copy and no-op EDRAM modes, in the multipass export mode, with a surface pitch of 0,
// and for a polygon whose front and back faces are both culled.
bool IsRasterizationEnabled(const RegisterFile& regs, bool primitive_polygonal);
// RB_DEPTHCONTROL as it applies: 0 outside the colour-depth and depth-only modes; a test that
// always passes without writing is dropped.
uint32_t GetEffectiveDepthControl(const RegisterFile& regs);
void GetPolygonOffset(const RegisterFile& regs, bool primitive_polygonal, float& scale,
                      float& offset);
// Whether the pixel shader can change anything the guest sees (colour-depth mode only).
bool PixelShaderHasEffect(const Shader& shader, const RegisterFile& regs, bool memexport_counts);
// RB_COLOR_MASK reduced to the components the formats have, for the targets the pixel shader
// writes (bit i of `written_targets`); a target with a written component gets every bit of the
// components its format lacks set too.
uint32_t GetEffectiveColorMask(const RegisterFile& regs, uint32_t written_targets);

struct HostViewport {
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  float z_min = 0.0f;
  float z_max = 1.0f;
  float ndc_scale[3] = {1.0f, 1.0f, 1.0f};
  float ndc_offset[3] = {0.0f, 0.0f, 0.0f};
};
// The host viewport (host pixels: guest pixels times the scales) and the clip-space factors that
// map the guest viewport transform onto it. `x_max` and `y_max` are the device's largest
// viewport; `depth_control` is GetEffectiveDepthControl's value.
void ComputeHostViewport(const RegisterFile& regs, uint32_t scale_x, uint32_t scale_y,
                         bool origin_bottom_left, uint32_t x_max, uint32_t y_max,
                         bool allow_reverse_z, uint32_t depth_control, bool round_z_to_float24,
                         bool halve_float24_z, bool pixel_shader_writes_depth, HostViewport& out);

struct Scissor {
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};
// The window scissor (with the window offset unless it disables it) within the screen scissor,
// in guest pixels; with `clamp_to_surface_pitch` X is also limited to the surface pitch.
void GetScissor(const RegisterFile& regs, Scissor& out, bool clamp_to_surface_pitch = true);

struct MemExportRange {
  uint32_t base_dword = 0;
  uint32_t size_bytes = 0;
  bool operator==(const MemExportRange& other) const = default;
};
// Adds one range per valid stream constant of a memory-exporting shader (merged by base, the
// larger size kept); nothing for a shader that does not export.
void AddMemExportRanges(const RegisterFile& regs, const Shader& shader,
                        std::vector<MemExportRange>& ranges);

// The resolve copy compute shaders; kNone when no shader fits.
enum class ResolveCopyShader : uint32_t {
  kFast32bpp1x2xMSAA,
  kFast32bpp4xMSAA,
  kFast64bpp1x2xMSAA,
  kFast64bpp4xMSAA,
  kFull8bpp,
  kFull16bpp,
  kFull32bpp,
  kFull64bpp,
  kFull128bpp,
  kCount,
  kNone = kCount,
};
struct ResolveCopyShaderInfo {
  const char* name;
  uint32_t kind;  // 0 fast copy of the source bits, 1 full conversion
  uint32_t source_bpe_log2;
  uint32_t dest_bpe_log2;
  uint32_t dest_bpp_log2;
  uint32_t group_size_x_log2;
  uint32_t group_size_y_log2;
};
extern const ResolveCopyShaderInfo kResolveCopyShaderInfo[size_t(ResolveCopyShader::kCount)];

// The push constants of every resolve shader.
struct ResolveCopyConstants {
  uint32_t edram_info = 0;
  uint32_t coordinates = 0;
  uint32_t dest_info = 0;
  uint32_t dest_coordinates = 0;
  uint32_t dest_base = 0;
};

// EDRAM info word of a resolve:
//   bits 0-9 pitch in tiles (doubled for a 64bpp colour format), 10-11 MSAA, 12 set for the depth
//   word, 13-23 the low 11 bits of the rectangle's first tile, 24 (depth) the depth format or
//   24-27 (colour) the colour format with 28 set for a 64bpp one, 29 fill the half-pixel offset,
//   30 the twelfth bit of the first tile (tiles 2048-4095 with 4096 tiles).
inline constexpr uint32_t kEdramInfoBaseHighBit = 30;
inline uint32_t EdramInfoBaseTiles(uint32_t edram_info) {
  return ((edram_info >> 13) & 0x7FF) | ((edram_info >> kEdramInfoBaseHighBit) & 1) << 11;
}
inline uint32_t EdramInfoPitchTiles(uint32_t edram_info) {
  return edram_info & 0x3FF;
}
inline xenos::MsaaSamples EdramInfoMsaa(uint32_t edram_info) {
  return static_cast<xenos::MsaaSamples>((edram_info >> 10) & 3);
}
inline uint32_t EdramInfoFormat(uint32_t edram_info) {
  return (edram_info >> 24) & 0xF;
}
inline bool EdramInfoIs64bpp(uint32_t edram_info) {
  return ((edram_info >> 28) & 1) != 0;
}

struct ResolveInfo {
  uint32_t rb_copy_control = 0;
  uint32_t depth_edram_info = 0;
  uint32_t color_edram_info = 0;
  uint32_t depth_base_tile = 0;
  uint32_t color_base_tile = 0;
  // bits 0-3 X offset in the first tile (8-pixel units), 4 Y offset (8 rows), 5-15 width / 8,
  // 16-18 and 19-21 the draw resolution scales.
  uint32_t coordinates = 0;
  uint32_t height_div_8 = 0;
  uint32_t dest_info = 0;
  // bits 0-9 pitch / 32, 10-19 height / 32 (rounded up), 20-23 and 24-27 the offsets in the
  // destination's alignment block (8-pixel units), 28-30 the sample select.
  uint32_t dest_coordinates = 0;
  uint32_t dest_base = 0;
  uint32_t dest_range_start = 0;
  uint32_t dest_range_length = 0;
  uint32_t depth_clear = 0;
  uint32_t color_clear = 0;
  uint32_t color_clear_lo = 0;

  bool IsCopyingDepth() const { return (rb_copy_control & (1u << 2)) != 0; }
  bool color_clear_enable() const { return (rb_copy_control & (1u << 8)) != 0; }
  bool depth_clear_enable() const { return (rb_copy_control & (1u << 9)) != 0; }
  uint32_t width_div_8() const { return (coordinates >> 5) & 0x7FF; }
  uint32_t x_offset_div_8() const { return coordinates & 0xF; }
  uint32_t y_offset_div_8() const { return (coordinates >> 4) & 1; }

  // The shader, its constants and its group counts; kNone (logged) with counts of 0.
  ResolveCopyShader GetCopyShader(uint32_t scale_x, uint32_t scale_y,
                                  ResolveCopyConstants& constants, uint32_t& group_count_x,
                                  uint32_t& group_count_y) const;
};

// Decodes the resolve that the current registers and the three vertices of the vertex fetch
// constant at 0x4800 describe. False: the resolve must be dropped (logged: unsupported copy
// command, vertex layout or 8x MSAA, vertices outside physical memory). True with a zero width or
// height: an empty no-op. The two flags say that the host keeps the k_16_16 and k_16_16_16_16
// render targets in -1 to 1 instead of -32 to 32.
bool GetResolveInfo(const RegisterFile& regs, const memory::Memory& memory,
                    TraceWriter& trace_writer, uint32_t scale_x, uint32_t scale_y,
                    bool host_rg16_range_reduced, bool host_rgba16_range_reduced,
                    ResolveInfo& info);

// The EDRAM tiles a resolve reads: first tile (not reduced modulo the tile count), tiles per row
// and rows. Only bits 0-15 of `coordinates` are used.
void ResolveTileSpan(uint32_t edram_info, uint32_t coordinates, uint32_t height_div_8,
                     uint32_t& first_tile, uint32_t& width_tiles, uint32_t& rows);

}  // namespace draw_util
}  // namespace qov::graphics
