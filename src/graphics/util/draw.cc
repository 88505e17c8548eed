/*
 * Turns raw guest register fields into values for one host draw, reading the registers afresh on
 * each call. The mode in RB_MODECONTROL gates the rasterisation, depth, pixel effect and colour
 * mask functions: 4 is the colour-depth mode and 5 the depth-only one. Both colour functions cut
 * the mask through the same component table, so a target whose remaining mask bits are all 0
 * counts in neither. ComputeHostViewport takes the result of GetEffectiveDepthControl, which
 * therefore runs first. AddMemExportRanges adds to the caller's vector, so the ranges of several
 * shaders can gather in one list.
 */
#include "graphics/util/draw.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/logging.h"
#include "graphics/pipeline/shader/shader.h"
#include "graphics/register_names.h"
#include "graphics/texture_format.h"

QOV_DEFINE_BOOL(half_pixel_offset, true, "Enable half pixel offset", "GPU");
QOV_DEFINE_BOOL(resolve_resolution_scale_fill_half_pixel_offset, true,
                "Fill half pixel offset during resolution scale resolve", "GPU");

namespace qov::graphics::draw_util {

namespace {

constexpr uint32_t kColorInfoRegisters[4] = {reg::RB_COLOR_INFO, reg::RB_COLOR1_INFO,
                                             reg::RB_COLOR2_INFO, reg::RB_COLOR3_INFO};

uint32_t EdramMode(const RegisterFile& regs) {
  return regs.Get(reg::RB_MODECONTROL) & 7;
}

float RegisterFloat(const RegisterFile& regs, uint32_t index) {
  return std::bit_cast<float>(regs.Get(index));
}

// A 15-bit two's-complement field.
int32_t Signed15(uint32_t value) {
  return static_cast<int32_t>(value << 17) >> 17;
}

}  // namespace

uint32_t GetColorRenderTargetComponentCount(uint32_t format) {
  // A count of 0 makes the callers' component mask (1 << 0) - 1 = 0, so a target with such a
  // format does not count as written.
  static constexpr uint8_t kCounts[16] = {4, 4, 4, 4, 2, 4, 2, 4, 0, 0, 4, 0, 4, 0, 1, 2};
  return format < 16 ? kCounts[format] : 0;
}

bool IsRasterizationEnabled(const RegisterFile& regs, bool primitive_polygonal) {
  const uint32_t mode = EdramMode(regs);
  if (mode != 4 && mode != 5) {
    return false;
  }
  if (((regs.Get(reg::SQ_PROGRAM_CNTL) >> 24) & 7) == 7) {
    return false;
  }
  if ((regs.Get(reg::RB_SURFACE_INFO) & 0x3FFF) == 0) {
    return false;
  }
  return !(primitive_polygonal && (regs.Get(reg::PA_SU_SC_MODE_CNTL) & 3) == 3);
}

uint32_t GetEffectiveDepthControl(const RegisterFile& regs) {
  const uint32_t mode = EdramMode(regs);
  if (mode != 4 && mode != 5) {
    return 0;
  }
  uint32_t depth_control = regs.Get(reg::RB_DEPTHCONTROL);
  // A test that always passes and writes nothing does nothing.
  if ((depth_control & 0x76) == 0x72) {
    // The mask picks bit 1 (test), bit 2 (write) and bits 4 to 6 (function, 7 for always). 0x73
    // matches and becomes 0x71, its other bits kept; 0x77 writes depth and stays whole.
    depth_control &= ~uint32_t{6};
  }
  return depth_control;
}

// Gives one pair for the whole draw. For polygons the front pair wins if its offset is enabled,
// the front is not culled and the pair is not 0 and 0; otherwise the back pair is tried under its
// own enable and cull bits. The back values sit two registers after the front ones.
void GetPolygonOffset(const RegisterFile& regs, bool primitive_polygonal, float& scale,
                      float& offset) {
  const uint32_t mode_control = regs.Get(reg::PA_SU_SC_MODE_CNTL);
  scale = 0.0f;
  offset = 0.0f;
  if (!primitive_polygonal) {
    if (mode_control & (1u << 13)) {
      scale = RegisterFloat(regs, reg::PA_SU_POLY_OFFSET_FRONT_SCALE);
      offset = RegisterFloat(regs, reg::PA_SU_POLY_OFFSET_FRONT_SCALE + 1);
    }
    return;
  }
  if ((mode_control & (1u << 11)) && !(mode_control & 1)) {
    scale = RegisterFloat(regs, reg::PA_SU_POLY_OFFSET_FRONT_SCALE);
    offset = RegisterFloat(regs, reg::PA_SU_POLY_OFFSET_FRONT_SCALE + 1);
  }
  if ((mode_control & (1u << 12)) && !(mode_control & 2) && scale == 0.0f && offset == 0.0f) {
    scale = RegisterFloat(regs, reg::PA_SU_POLY_OFFSET_FRONT_SCALE + 2);
    offset = RegisterFloat(regs, reg::PA_SU_POLY_OFFSET_FRONT_SCALE + 3);
  }
}

bool PixelShaderHasEffect(const Shader& shader, const RegisterFile& regs, bool memexport_counts) {
  if (EdramMode(regs) != 4) {
    return false;
  }
  if (shader.kills_pixels() || shader.writes_depth() ||
      (memexport_counts && shader.is_valid_memexport_used())) {
    return true;
  }
  const uint32_t written = shader.writes_color_targets();
  // These tests matter just when the shader writes target 0. Bit 3 enables a comparison whose
  // function is in bits 0 to 2; function 7 always passes, so it changes nothing and does not
  // count.
  if (written & 1) {
    const uint32_t color_control = regs.Get(reg::RB_COLORCONTROL);
    if ((color_control & (1u << 4)) || ((color_control & (1u << 3)) && (color_control & 7) != 7)) {
      return true;
    }
  }
  const uint32_t color_mask = regs.Get(reg::RB_COLOR_MASK);
  for (uint32_t i = 0; i < 4; ++i) {
    if (!(written & (1u << i))) {
      continue;
    }
    const uint32_t components =
        GetColorRenderTargetComponentCount((regs.Get(kColorInfoRegisters[i]) >> 16) & 0xF);
    if ((color_mask >> (4 * i)) & ((1u << components) - 1)) {
      return true;
    }
  }
  return false;
}

uint32_t GetEffectiveColorMask(const RegisterFile& regs, uint32_t written_targets) {
  if (EdramMode(regs) != 4) {
    return 0;
  }
  const uint32_t color_mask = regs.Get(reg::RB_COLOR_MASK);
  uint32_t result = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    if (!(written_targets & (1u << i))) {
      continue;
    }
    const uint32_t components =
        GetColorRenderTargetComponentCount((regs.Get(kColorInfoRegisters[i]) >> 16) & 0xF);
    const uint32_t present = (1u << components) - 1;
    const uint32_t bits = (color_mask >> (4 * i)) & present;
    if (bits != 0) {
      // Absent components are set beside the kept ones: for a two-component format, mask 0011
      // gives 1111 and mask 0001 gives 1101. Mask 1100 keeps no bit, so the target stays 0000 and
      // reads as not written.
      result |= (bits | (0xFu & ~present)) << (4 * i);
    }
  }
  return result;
}

void ComputeHostViewport(const RegisterFile& regs, uint32_t scale_x, uint32_t scale_y,
                         bool origin_bottom_left, uint32_t x_max, uint32_t y_max,
                         bool allow_reverse_z, uint32_t depth_control, bool round_z_to_float24,
                         bool halve_float24_z, bool pixel_shader_writes_depth, HostViewport& out) {
  scale_x = std::max(scale_x, 1u);
  scale_y = std::max(scale_y, 1u);
  const uint32_t vte = regs.Get(reg::PA_CL_VTE_CNTL);
  const float xs = (vte & 1) ? RegisterFloat(regs, reg::PA_CL_VPORT_XSCALE) : 1.0f;
  const float xo = (vte & 2) ? RegisterFloat(regs, reg::PA_CL_VPORT_XOFFSET) : 0.0f;
  const float ys = (vte & 4) ? RegisterFloat(regs, reg::PA_CL_VPORT_YSCALE) : 1.0f;
  const float yo = (vte & 8) ? RegisterFloat(regs, reg::PA_CL_VPORT_YOFFSET) : 0.0f;
  const float zs = (vte & 16) ? RegisterFloat(regs, reg::PA_CL_VPORT_ZSCALE) : 1.0f;
  const float zo = (vte & 32) ? RegisterFloat(regs, reg::PA_CL_VPORT_ZOFFSET) : 0.0f;

  float wx = 0.0f;
  float wy = 0.0f;
  if (regs.Get(reg::PA_SU_SC_MODE_CNTL) & (1u << 16)) {
    const uint32_t window_offset = regs.Get(reg::PA_SC_WINDOW_OFFSET);
    wx = static_cast<float>(Signed15(window_offset & 0x7FFF));
    wy = static_cast<float>(Signed15((window_offset >> 16) & 0x7FFF));
  }
  // With bit 0 clear the guest's pixel centres lie at whole coordinates, and the half pixel moves
  // them to the host's centres at .5. It joins the window offset, so both clip branches below pick
  // it up.
  if (cvars::half_pixel_offset && !(regs.Get(reg::PA_SU_VTX_CNTL) & 1)) {
    wx += 0.5f;
    wy += 0.5f;
  }

  const uint32_t clip_control = regs.Get(reg::PA_CL_CLIP_CNTL);
  // With clipping off the viewport is the device's largest, cut to 8192 guest pixels, and the
  // whole transform moves into the clip-space factors. For 8192 pixels, scale 1 and offset 0,
  // ndc_scale is 2/8192 and ndc_offset is -1, so x = 4096 lands at 0.
  if (clip_control & (1u << 16)) {
    const uint32_t gw = std::min(x_max / scale_x, 8192u);
    const uint32_t gh = std::min(y_max / scale_y, 8192u);
    const float fw = static_cast<float>(gw);
    const float fh = static_cast<float>(gh);
    out.left = 0;
    out.top = 0;
    out.width = scale_x * gw;
    out.height = scale_y * gh;
    out.ndc_scale[0] = 2.0f / fw * xs;
    out.ndc_scale[1] = 2.0f / fh * ys;
    out.ndc_scale[2] = zs;
    out.ndc_offset[0] = 2.0f / fw * (xo - fw * 0.5f + wx);
    out.ndc_offset[1] = (yo - fh * 0.5f + wy) * 2.0f / fh;
    out.ndc_offset[2] = zo;
    out.z_min = 0.0f;
    out.z_max = 1.0f;
  } else {
    // Fits one axis: the extent is cut to the device range and to whole guest pixels, and the
    // factors make up for the cut. Scale 100 and offset 50 span -50 to 150, cut to 0 to 150;
    // ndc_scale is 200/150 and ndc_offset 2 * (50 - 75) / 150 = -1/3, so guest -0.5 lands on -1,
    // pixel 0. A negative scale keeps its sign in ndc_scale.
    auto axis = [](float scale, float offset, float window, uint32_t max, uint32_t host_scale,
                   uint32_t& origin, uint32_t& size, float& ndc_scale, float& ndc_offset) {
      const float gmax = static_cast<float>(max / host_scale);
      const float extent = std::fabs(scale);
      float lo = offset + window - extent;
      float hi = offset + window + extent;
      // std::max would hand a NaN on, and casting a NaN or a large negative value to uint32_t is
      // undefined, so both become 0 first.
      lo = std::isnan(lo) ? 0.0f : std::max(lo, 0.0f);
      hi = std::isnan(hi) ? 0.0f : std::max(hi, 0.0f);
      const uint32_t l = static_cast<uint32_t>(std::min(gmax, lo));
      const uint32_t h = static_cast<uint32_t>(std::min(gmax, hi));
      origin = host_scale * l;
      size = host_scale * (h - l);
      if (l == h) {
        ndc_scale = 1.0f;
        ndc_offset = 0.0f;
      } else {
        const float span = static_cast<float>(h - l);
        ndc_scale = 2.0f * scale / span;
        ndc_offset = 2.0f * (offset + window - (static_cast<float>(l) + span * 0.5f)) / span;
      }
    };
    axis(xs, xo, wx, x_max, scale_x, out.left, out.width, out.ndc_scale[0], out.ndc_offset[0]);
    axis(ys, yo, wy, y_max, scale_y, out.top, out.height, out.ndc_scale[1], out.ndc_offset[1]);
    const bool d3d_clip_space = (clip_control & (1u << 19)) != 0;
    out.ndc_scale[2] = d3d_clip_space ? 1.0f : 0.5f;
    out.ndc_offset[2] = d3d_clip_space ? 0.0f : 0.5f;
    out.z_min = 0.0f;
    out.z_max = 1.0f;
    // Here the guest Z scale and offset end up in the host depth range: scale 0.5 and offset 0.5
    // give 0.5 to 1 with bit 19 set and 0 to 1 without. A shader that writes depth gets the full
    // range instead.
    if (!pixel_shader_writes_depth) {
      const float zlo = d3d_clip_space ? zo : zo - zs;
      const float zhi = d3d_clip_space ? zlo + zs : zlo + 2.0f * zs;
      out.z_min = std::clamp(zlo, 0.0f, 1.0f);
      out.z_max = std::clamp(zhi, 0.0f, 1.0f);
    }
    // Swapping the limits and mirroring clip Z cancel out: with a range of 1 to 0, z = 0.25 gives
    // depth 0.75 both before and after.
    if (!allow_reverse_z && out.z_min > out.z_max) {
      out.ndc_scale[2] = -out.ndc_scale[2];
      out.ndc_offset[2] = 1.0f - out.ndc_offset[2];
      std::swap(out.z_min, out.z_max);
    }
  }

  // Applies with the depth test enabled and the float depth format selected. Rounding comes before
  // halving because it must act on the guest's own depth value.
  if ((depth_control & 2) && ((regs.Get(reg::RB_DEPTH_INFO) >> 16) & 1)) {
    if (round_z_to_float24) {
      out.z_min = xenos::Float20e4To32(xenos::Float32To20e4(out.z_min, true));
      out.z_max = xenos::Float20e4To32(xenos::Float32To20e4(out.z_max, true));
    }
    if (halve_float24_z) {
      out.z_min *= 0.5f;
      out.z_max *= 0.5f;
    }
  }
  if (origin_bottom_left) {
    out.ndc_scale[1] = -out.ndc_scale[1];
    out.ndc_offset[1] = -out.ndc_offset[1];
  }
}

void GetScissor(const RegisterFile& regs, Scissor& out, bool clamp_to_surface_pitch) {
  const uint32_t window_tl = regs.Get(reg::PA_SC_WINDOW_SCISSOR_TL);
  const uint32_t window_br = regs.Get(reg::PA_SC_WINDOW_SCISSOR_BR);
  int32_t left = static_cast<int32_t>(window_tl & 0x3FFF);
  int32_t top = static_cast<int32_t>((window_tl >> 16) & 0x3FFF);
  int32_t right = static_cast<int32_t>(window_br & 0x3FFF);
  int32_t bottom = static_cast<int32_t>((window_br >> 16) & 0x3FFF);
  if (!(window_tl & (1u << 31))) {
    const uint32_t window_offset = regs.Get(reg::PA_SC_WINDOW_OFFSET);
    const int32_t offset_x = Signed15(window_offset & 0x7FFF);
    const int32_t offset_y = Signed15((window_offset >> 16) & 0x7FFF);
    left += offset_x;
    right += offset_x;
    top += offset_y;
    bottom += offset_y;
  }
  const uint32_t screen_tl = regs.Get(reg::PA_SC_SCREEN_SCISSOR_TL);
  const uint32_t screen_br = regs.Get(reg::PA_SC_SCREEN_SCISSOR_BR);
  left = std::max(left, Signed15(screen_tl & 0x7FFF));
  right = std::min(right, Signed15(screen_br & 0x7FFF));
  if (clamp_to_surface_pitch) {
    const int32_t pitch = static_cast<int32_t>(regs.Get(reg::RB_SURFACE_INFO) & 0x3FFF);
    // Left is limited too, so a scissor wholly past the pitch gets width 0: 1500 to 2000 with
    // pitch 1280 becomes 1280 to 1280.
    left = std::min(left, pitch);
    right = std::min(right, pitch);
  }
  const int32_t out_left = std::max(left, 0);
  const int32_t out_top = std::max(std::max(top, Signed15((screen_tl >> 16) & 0x7FFF)), 0);
  out.left = static_cast<uint32_t>(out_left);
  out.top = static_cast<uint32_t>(out_top);
  out.width = static_cast<uint32_t>(std::max(out_left, right) - out_left);
  out.height = static_cast<uint32_t>(
      std::max(out_top, std::min(bottom, Signed15((screen_br >> 16) & 0x7FFF))) - out_top);
}

void AddMemExportRanges(const RegisterFile& regs, const Shader& shader,
                        std::vector<MemExportRange>& ranges) {
  if (!shader.is_valid_memexport_used()) {
    return;
  }
  const uint32_t base =
      regs.Get(shader.type() == Shader::Type::kPixel ? reg::SQ_PS_CONST : reg::SQ_VS_CONST) & 0x1FF;
  for (uint32_t index : shader.memexport_stream_constants()) {
    // Float constants take four registers each from 0x4000 on. A constant that would run past the
    // register file is skipped, not read.
    const uint32_t first = 0x4000 + 4 * (base + index);
    if (first + 3 >= RegisterFile::kRegisterCount) {
      continue;
    }
    const uint32_t x = regs.Get(first);
    const uint32_t z = regs.Get(first + 2);
    const uint32_t w = regs.Get(first + 3);
    // The top two bits of x must be 01. The test of z relies on unsigned wrap, so values below
    // 0x4B000000 fail as well. As a float, w lies between 2^23 and 2^24, where the low 23 bits are
    // a whole number; a count of 0 is refused.
    if ((x >> 30) != 1 || z - 0x4B000000u >= 0x100000u || w < 0x4B000001u || w > 0x4B7FFFFFu) {
      continue;
    }
    const uint32_t format = (z >> 8) & 0x3F;
    const TextureFormatInfo& info = TextureFormatInfo::Get(format);
    if (info.kind != TextureFormatKind::kUncompressed) {
      QOV_LOG_ERROR(kLogGpu, "Unsupported memexport format {}", info.name);
      continue;
    }
    if (format == static_cast<uint32_t>(xenos::TextureFormat::k_8_A) ||
        format == static_cast<uint32_t>(xenos::TextureFormat::k_8_B) ||
        format == static_cast<uint32_t>(xenos::TextureFormat::k_8_8_8_8_A)) {
      QOV_LOG_WARN(kLogGpu,
                   "Memexport done to an unresearched format {}, report the game to Ombrel "
                   "developers!",
                   info.name);
    }
    const uint32_t base_dword = x & 0x3FFFFFFF;
    // With w = 0x4B000100 there are 256 elements, 1,024 bytes at 32 bits each.
    const uint32_t size = (w & 0x7FFFFF) * (info.bits_per_pixel / 8);
    // Entries from earlier calls merge too; ranges that overlap from different bases stay
    // separate.
    auto it = std::find_if(ranges.begin(), ranges.end(), [base_dword](const MemExportRange& r) {
      return r.base_dword == base_dword;
    });
    if (it != ranges.end()) {
      it->size_bytes = std::max(it->size_bytes, size);
    } else {
      ranges.push_back({base_dword, size});
    }
  }
}

}  // namespace qov::graphics::draw_util
