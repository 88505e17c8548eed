// The system constants block of a draw: everything the guest's fixed-function state decides for
// the translated shaders, written member by member so that an unchanged block is not uploaded
// again.

#include <algorithm>
#include <bit>

#include "graphics/pipeline/render_target/cache.h"
#include "graphics/register_names.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "graphics/vulkan/vulkan_draw_state.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "graphics/vulkan/vulkan_texture_cache.h"

namespace qov::graphics::vulkan {

namespace {

using Flag = QovSystemConstants::SystemFlag;

// Stores `value` and notes whether it changed; floats compare as floats, so a NaN always counts
// as a change.
class Writer {
 public:
  // The flag is only ever raised, so one differing member among many writes marks the whole block
  // as changed.
  void Set(uint32_t& member, uint32_t value) {
    changed_ |= member != value;
    member = value;
  }
  void Set(int32_t& member, int32_t value) {
    changed_ |= member != value;
    member = value;
  }
  void Set(float& member, float value) {
    // 0.0 and -0.0 compare equal, so going from one to the other is stored but does not count as a
    // change.
    changed_ |= !(member == value);
    member = value;
  }
  bool changed() const { return changed_; }

 private:
  bool changed_ = false;
};

// Indexed by render target 0 to 3 and listed by name, so the registers need not be consecutive.
constexpr uint32_t kColorInfoRegisters[4] = {reg::RB_COLOR_INFO, reg::RB_COLOR1_INFO,
                                             reg::RB_COLOR2_INFO, reg::RB_COLOR3_INFO};
constexpr uint32_t kBlendControlRegisters[4] = {reg::RB_BLENDCONTROL0, reg::RB_BLENDCONTROL1,
                                                reg::RB_BLENDCONTROL2, reg::RB_BLENDCONTROL3};

bool IsLinePrimitive(const RegisterFile& regs, uint32_t primitive_type) {
  switch (primitive_type) {
    case 0x02:  // line list
    case 0x03:  // line strip
    case 0x0C:  // line loop
    case 0x15:  // line patch
      return true;
    case 0x10:  // a patch tessellated as lines
      // The primitive type alone does not settle this case; the low two bits of the output path
      // register must equal 1.
      return (regs.Get(reg::VGT_OUTPUT_PATH_CNTL) & 3) == 1;
    default:
      return false;
  }
}

}  // namespace

// Returns whether a member written for this draw changed. Members the draw has no use for are
// skipped and keep their earlier contents, so `constants` has to persist from one draw to the
// next. draw.primitive and draw.viewport must not be null, as both are dereferenced at once;
// draw.textures may be null.
bool FillSystemConstants(const RegisterFile& regs, const SystemConstantsEnvironment& environment,
                         const SystemConstantsDraw& draw, QovSystemConstants& constants) {
  Writer writer;
  const PrimitiveProcessingResult& primitive = *draw.primitive;
  const draw_util::HostViewport& viewport = *draw.viewport;
  const uint32_t scale_x = environment.resolution_scale_x;
  const uint32_t scale_y = environment.resolution_scale_y;
  // One tile of 80 x 16 samples at 32 bits each, at the resolution scale.
  const uint32_t tile_dwords = 1280 * scale_x * scale_y;

  const uint32_t draw_initiator = regs.Get(reg::VGT_DRAW_INITIATOR);
  const uint32_t surface_info = regs.Get(reg::RB_SURFACE_INFO);
  const uint32_t depth_info = regs.Get(reg::RB_DEPTH_INFO);
  const uint32_t color_control = regs.Get(reg::RB_COLORCONTROL);
  const uint32_t depth_control = draw.normalized_depth_control;
  const uint32_t color_info[4] = {
      regs.Get(kColorInfoRegisters[0]), regs.Get(kColorInfoRegisters[1]),
      regs.Get(kColorInfoRegisters[2]), regs.Get(kColorInfoRegisters[3])};

  // What the fragment shader writes of each render target on the interlock path.
  float clamp[4][4] = {};
  // Two words of UINT32_MAX mean that the target is not written. Off the interlock path the array
  // stays zero and is not read.
  uint32_t keep_mask[4][2] = {};
  bool fsi_depth_stencil = false;
  if (environment.interlock) {
    // Each target owns four bits of the color mask: with a mask of 0x00F0, target 1 gets 0xF and
    // the others get 0.
    for (uint32_t i = 0; i < 4; ++i) {
      RenderTargetCache::GetInterlockColorFormatInfo(
          xenos::ColorRenderTargetFormat((color_info[i] >> 16) & 0xF),
          (draw.normalized_color_mask >> (4 * i)) & 0xF, clamp[i][0], clamp[i][1], clamp[i][2],
          clamp[i][3], keep_mask[i][0], keep_mask[i][1]);
    }
    // Depth and stencil are done in the shader unless a written colour target overlaps them.
    if (depth_control & 3) {
      // Bit 1 of the depth control is the depth test and bit 0 the stencil test; either one is
      // enough to get here.
      fsi_depth_stencil = true;
      for (uint32_t i = 0; i < 4; ++i) {
        const bool written = keep_mask[i][0] != UINT32_MAX || keep_mask[i][1] != UINT32_MAX;
        // The comparison is between the 11-bit base fields, before any resolution scaling, and one
        // match among the written targets settles it.
        if (written && (color_info[i] & 0x7FF) == (depth_info & 0x7FF)) {
          fsi_depth_stencil = false;
          break;
        }
      }
    }
  }

  const HostVertexShaderType vs_type = primitive.host_vertex_shader_type;
  // These sources make the shader load indices itself and take the byte order from VGT_DMA_SIZE
  // further down. Other sources use the primitive's shader_index_endian.
  const bool index_buffer = primitive.index_source == IndexSource::kGuest ||
                            primitive.index_source == IndexSource::kConverted ||
                            primitive.index_source == IndexSource::kBuiltinIndirect;
  const bool index_32bit = (draw_initiator >> 11) & 1;
  uint32_t flags = 0;
  if (draw.vertex_index_load) {
    flags |= Flag::kSysFlagGuestIndexLoad32;
  }
  if (index_buffer) {
    flags |= Flag::kSysFlagGuestIndexLoad;
    if (index_32bit) {
      flags |= Flag::kSysFlagGuestIndex32Bit;
    }
    // The two strip expansions do not get the flag even when host reset is on, and the reset index
    // below is then written as 0.
    if (primitive.host_primitive_reset &&
        vs_type != HostVertexShaderType::PointListAsTriangleStrip &&
        vs_type != HostVertexShaderType::RectangleListAsTriangleStrip) {
      flags |= Flag::kSysFlagPrimitiveReset;
    }
  }
  if (primitive.tessellation_mode == 2 &&
      (vs_type == HostVertexShaderType::TriangleDomainPatchIndexed ||
       vs_type == HostVertexShaderType::QuadDomainPatchIndexed)) {
    flags |= Flag::kSysFlagComputeIndexDirect;
  }
  // At most one of these three flags is set, since each stands for a different host vertex shader
  // type.
  if (vs_type == HostVertexShaderType::TriangleDomainPatchIndexed) {
    flags |= Flag::kSysFlagComputeTrianglePatch;
  } else if (vs_type == HostVertexShaderType::TriangleDomainControlPointIndexed) {
    flags |= Flag::kSysFlagComputeTriangleControlPoints;
  } else if (vs_type == HostVertexShaderType::QuadDomainControlPointIndexed) {
    flags |= Flag::kSysFlagComputeQuadControlPoints;
  }
  // Bits 8 to 10 are copied without a shift, so they must keep the same positions in the flags
  // word as in the register.
  flags |= regs.Get(reg::PA_CL_VTE_CNTL) & (7u << 8);
  if (draw.primitive_polygonal) {
    flags |= Flag::kSysFlagPrimitivePolygonal;
  }
  if (IsLinePrimitive(regs, draw_initiator & 0x3F)) {
    flags |= Flag::kSysFlagPrimitiveLine;
  }
  flags |= ((surface_info >> 16) & 3) << Flag::kSysFlagMsaaSamplesLog2Shift;
  if ((depth_info >> 16) & 1) {
    flags |= Flag::kSysFlagDepthFloat24;
  }
  // Bit 3 enables the alpha test. When it is clear, function 7, which passes everything, stands
  // in: a control value of 0x0C gives 4, while 0x04 gives 7.
  const uint32_t alpha_function = (color_control & 8) ? (color_control & 7) : 7;
  flags |= alpha_function << 16;
  // The flag for target i is the flag for target 0 shifted by i, so the four must be consecutive
  // bits. With gamma stored as unorm16, no target gets one.
  if (!environment.gamma_render_targets_as_unorm16) {
    for (uint32_t i = 0; i < 4; ++i) {
      if (((color_info[i] >> 16) & 0xF) ==
          uint32_t(xenos::ColorRenderTargetFormat::k_8_8_8_8_GAMMA)) {
        flags |= Flag::kSysFlagConvertColor0ToGamma << i;
      }
    }
  }
  if (fsi_depth_stencil) {
    flags |= Flag::kSysFlagFsiDepthStencil;
    if (depth_control & 2) {
      // The comparison function moves from bits 4 to 6 up to bits 24 to 26. A depth control of
      // 0x36 gives function 3 with depth write on.
      flags |= ((depth_control >> 4) & 7) << 24;
      if (depth_control & 4) {
        flags |= Flag::kSysFlagFsiDepthWrite;
      }
    } else {
      // With stencil alone the depth comparison has to pass every time, and no depth write is
      // flagged.
      flags |= 7u << 24;
    }
    if (depth_control & 1) {
      flags |= Flag::kSysFlagFsiStencilTest;
    }
    // An alpha test or alpha to mask can still drop samples once the color is known, so the early
    // write needs both to be out of play.
    if (alpha_function == 7 && !(color_control & 0x10)) {
      flags |= Flag::kSysFlagFsiDepthStencilEarlyWrite;
    }
  }
  writer.Set(constants.flags, flags);

  // Without a load flag the address is left alone, so a new guest_index_base by itself does not
  // cause an upload.
  if (flags & (Flag::kSysFlagGuestIndexLoad32 | Flag::kSysFlagGuestIndexLoad)) {
    writer.Set(constants.vertex_index_load_address, primitive.guest_index_base);
  }
  // Zero when reset is off, so changes to the register do not matter to draws that ignore it. Only
  // 24 bits of the index are kept.
  writer.Set(constants.vertex_index_reset,
             (flags & Flag::kSysFlagPrimitiveReset)
                 ? regs.Get(reg::VGT_MULTI_PRIM_IB_RESET_INDX) & 0xFFFFFF
                 : 0);
  writer.Set(constants.compute_memexport_vertex_count, draw.compute_memexport_vertex_count);
  uint32_t endian = primitive.shader_index_endian;
  if (index_buffer) {
    endian = regs.Get(reg::VGT_DMA_SIZE) >> 30;
    // The 8-in-32 and 16-in-32 swaps of 16-bit indices reduce to the 8-in-16 swap and none.
    if (!index_32bit && endian >= 2) {
      endian = endian == 2 ? 1 : 0;
    }
  }
  writer.Set(constants.vertex_index_endian, endian);
  writer.Set(constants.line_loop_closing_index, primitive.line_loop_closing_index);
  // The register's bits are taken as a signed number: 0xFFFFFFFF gives a base of -1.
  writer.Set(constants.vertex_base_index, int32_t(regs.Get(reg::VGT_INDX_OFFSET)));
  writer.Set(constants.vertex_index_min, regs.Get(reg::VGT_MIN_VTX_INDX));
  writer.Set(constants.vertex_index_max, regs.Get(reg::VGT_MAX_VTX_INDX));

  const uint32_t clip_control = regs.Get(reg::PA_CL_CLIP_CNTL);
  // Bit 16 turns all user clip planes off, and the stored planes are then left untouched.
  if (!((clip_control >> 16) & 1)) {
    // Enabled planes are packed from the first slot; later slots keep their contents.
    uint32_t slot = 0;
    // Bits 0 to 5 enable the planes, and each plane has four consecutive registers. With bits 1
    // and 4 set, plane 1 goes to slot 0 and plane 4 to slot 1.
    for (uint32_t plane = 0; plane < 6; ++plane) {
      if (!((clip_control >> plane) & 1)) {
        continue;
      }
      for (uint32_t component = 0; component < 4; ++component) {
        writer.Set(constants.user_clip_planes[slot][component],
                   regs.GetFloat(reg::PA_CL_UCP_0_X + 4 * plane + component));
      }
      ++slot;
    }
  }

  // One is added to the register's level, so a level of 0 becomes a factor of 1.
  writer.Set(constants.tessellation_factor_range_min,
             1.0f + regs.GetFloat(reg::VGT_HOS_MIN_TESS_LEVEL));
  writer.Set(constants.tessellation_factor_range_max,
             1.0f + regs.GetFloat(reg::VGT_HOS_MAX_TESS_LEVEL));
  for (uint32_t i = 0; i < 3; ++i) {
    writer.Set(constants.ndc_scale[i], viewport.ndc_scale[i]);
    writer.Set(constants.ndc_offset[i], viewport.ndc_offset[i]);
  }

  if ((draw_initiator & 0x3F) == 0x01) {
    // Point sizes are 12.4 fixed point.
    const uint32_t point_minmax = regs.Get(reg::PA_SU_POINT_MINMAX);
    const uint32_t point_size = regs.Get(reg::PA_SU_POINT_SIZE);
    // The registers hold half sizes, so the factor is 2/16 rather than 1/16: a raw value of 8 is a
    // radius of 0.5 and a diameter of 1.0. The minimum is in the low half and the maximum in the
    // high half.
    writer.Set(constants.point_vertex_diameter_min, float(point_minmax & 0xFFFF) * 0.125f);
    writer.Set(constants.point_vertex_diameter_max, float(point_minmax >> 16) * 0.125f);
    // Here the first component comes from the high half: 0x00100008 gives 2.0 and 1.0.
    writer.Set(constants.point_constant_diameter[0], float(point_size >> 16) * 0.125f);
    writer.Set(constants.point_constant_diameter[1], float(point_size & 0xFFFF) * 0.125f);
    // NDC spans 2 units and a radius is half a diameter, so the two factors cancel. At scale 1 and
    // width 1280, a diameter of 16 becomes a radius of 0.0125. The lower bound of 1 prevents a
    // division by zero for an empty viewport.
    writer.Set(constants.point_screen_diameter_to_ndc_radius[0],
               float(scale_x) / float(std::max(viewport.width, 1u)));
    writer.Set(constants.point_screen_diameter_to_ndc_radius[1],
               float(scale_y) / float(std::max(viewport.height, 1u)));
  }

  uint32_t textures_resolution_scaled = 0;
  // Each step clears the lowest set bit, so only the textures in use are visited and the packed
  // fields of the others stay as they were.
  for (uint32_t mask = draw.used_texture_mask; mask; mask &= mask - 1) {
    const uint32_t n = uint32_t(std::countr_zero(mask));
    const SystemConstantsTexture texture =
        draw.textures ? draw.textures[n] : SystemConstantsTexture{};
    uint32_t& signs = constants.texture_swizzled_signs[n / 4];
    // Four textures share a word, one byte each: texture 6 is in word 1 at bit 16.
    const uint32_t shift = 8 * (n % 4);
    const uint32_t sign_byte = texture.valid ? texture.swizzled_signs : 0;
    writer.Set(signs, (signs & ~(0xFFu << shift)) | (sign_byte << shift));
    if (texture.valid && texture.resolution_scaled) {
      textures_resolution_scaled |= 1u << n;
    }
    // Needed only where image views cannot swizzle. Two 12-bit fields share a word, so texture 5
    // is in word 2 at bit 12.
    if (!environment.image_view_format_swizzle) {
      uint32_t& swizzles = constants.texture_swizzles[n / 2];
      const uint32_t swizzle_shift = 12 * (n % 2);
      const uint32_t swizzle = (texture.valid ? texture.host_swizzle : 0x924) & 0xFFF;
      writer.Set(swizzles, (swizzles & ~(0xFFFu << swizzle_shift)) | (swizzle << swizzle_shift));
    }
  }
  // Built from zero for each draw, so unlike the packed fields above, the bits of textures not in
  // use are cleared.
  writer.Set(constants.textures_resolution_scaled, textures_resolution_scaled);

  writer.Set(constants.alpha_test_reference, regs.GetFloat(reg::RB_ALPHA_REF));
  // Bit 8 marks the feature as on, which keeps the value nonzero even if the top byte of the
  // control is 0. For example, 0xE4000010 gives 0x1E4.
  writer.Set(constants.alpha_to_mask, (color_control & 0x10) ? ((color_control >> 24) | 0x100) : 0);

  if (environment.interlock) {
    // The upper bit of the MSAA field doubles the pitch in samples, which is then rounded up to
    // whole tiles. At scale 1, a pitch of 1280 is 16 tiles or 20480 dwords; doubled, it is 32
    // tiles or 40960.
    const uint32_t pitch = (surface_info & 0x3FFF) << ((surface_info >> 17) & 1);
    writer.Set(constants.edram_32bpp_tile_pitch_dwords_scaled, (pitch + 79) / 80 * tile_dwords);
  }
  // Base 3 at a 2 x 2 scale is 3 * 1280 * 4 = 15360 dwords.
  writer.Set(constants.edram_depth_base_dwords_scaled, (depth_info & 0x7FF) * tile_dwords);

  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t format = (color_info[i] >> 16) & 0xF;
    // The shift pair sign-extends the six bits from bit 20, giving -32 to 31: a field of 0x3F
    // becomes -1.
    int32_t exponent = int32_t(color_info[i] << 6) >> 26;
    if (!environment.interlock) {
      // A host target that keeps the -32...32 range as float or full-range snorm stores the
      // guest's value divided by 32.
      const bool rg16 =
          format == uint32_t(xenos::ColorRenderTargetFormat::k_16_16) &&
          (environment.k_16_16_as_float || environment.snorm16_render_target_full_range);
      const bool rgba16 =
          format == uint32_t(xenos::ColorRenderTargetFormat::k_16_16_16_16) &&
          (environment.k_16_16_16_16_as_float || environment.snorm16_render_target_full_range);
      if (rg16 || rgba16) {
        // Taking 5 from the exponent divides the multiplier by 32.
        exponent -= 5;
      }
    }
    // Builds 2 to the power of the exponent directly as float bits: -1 gives 126 << 23, which is
    // 0.5. The lowest exponent is -37, so the biased value stays positive and the float normal.
    writer.Set(constants.color_exp_bias[i], std::bit_cast<float>(uint32_t(exponent + 127) << 23));
    if (!environment.interlock) {
      continue;
    }
    // The masks are stored before the skip below, so that the block also tells which targets are
    // not written. The remaining members of such a target keep their old contents.
    writer.Set(constants.edram_rt_keep_mask[i][0], keep_mask[i][0]);
    writer.Set(constants.edram_rt_keep_mask[i][1], keep_mask[i][1]);
    if (keep_mask[i][0] == UINT32_MAX && keep_mask[i][1] == UINT32_MAX) {
      continue;
    }
    writer.Set(constants.edram_rt_base_dwords_scaled[i], (color_info[i] & 0x7FF) * tile_dwords);
    uint32_t format_flags = format;
    // The format takes the low four bits and the properties are added above it: format 5 ends up
    // as 0x75 and format 12 as 0x4C.
    switch (format) {
      case 5:
      case 7:
      case 15:
        format_flags |= 0x10;  // 64 bits per sample
        break;
      default:
        break;
    }
    switch (format) {
      case 0:
      case 1:
      case 2:
      case 4:
      case 5:
      case 10:
        format_flags |= 0x60;  // fixed point, clamped
        break;
      case 3:
      case 12:
        format_flags |= 0x40;  // clamped
        break;
      default:
        break;
    }
    writer.Set(constants.edram_rt_format_flags[i], format_flags);
    // Bits outside the two 13-bit halves are dropped, so a change in them alone does not force an
    // upload.
    writer.Set(constants.edram_rt_blend_factors_ops[i],
               regs.Get(kBlendControlRegisters[i]) & 0x1FFF1FFF);
    for (uint32_t j = 0; j < 4; ++j) {
      writer.Set(constants.edram_rt_clamp[i][j], clamp[i][j]);
    }
  }

  // Polygon offset per face; points and lines use the front registers for both.
  const uint32_t mode_control = regs.Get(reg::PA_SU_SC_MODE_CNTL);
  float front_scale = 0.0f, front_offset = 0.0f, back_scale = 0.0f, back_offset = 0.0f;
  // Bits 11 and 12 enable the offset for front and back faces, and bit 13 for points and lines.
  // Where the bit is clear, the zeros above are written.
  if (draw.primitive_polygonal) {
    if ((mode_control >> 11) & 1) {
      front_scale = regs.GetFloat(reg::PA_SU_POLY_OFFSET_FRONT_SCALE);
      front_offset = regs.GetFloat(reg::PA_SU_POLY_OFFSET_FRONT_OFFSET);
    }
    if ((mode_control >> 12) & 1) {
      back_scale = regs.GetFloat(reg::PA_SU_POLY_OFFSET_BACK_SCALE);
      back_offset = regs.GetFloat(reg::PA_SU_POLY_OFFSET_BACK_OFFSET);
    }
  } else if ((mode_control >> 13) & 1) {
    front_scale = back_scale = regs.GetFloat(reg::PA_SU_POLY_OFFSET_FRONT_SCALE);
    front_offset = back_offset = regs.GetFloat(reg::PA_SU_POLY_OFFSET_FRONT_OFFSET);
  }
  // The slope is per guest pixel in 1/16 units.
  const float slope_scale = float(std::max(scale_x, scale_y)) * 0.0625f;
  // Only the slopes are scaled; the constant offsets go in as they are. At a 2 x 3 scale, a
  // register value of 16 becomes 16 * 3 / 16 = 3.
  writer.Set(constants.edram_poly_offset_front_scale, front_scale * slope_scale);
  writer.Set(constants.edram_poly_offset_back_scale, back_scale * slope_scale);
  writer.Set(constants.edram_poly_offset_front_offset, front_offset);
  writer.Set(constants.edram_poly_offset_back_offset, back_offset);

  if (fsi_depth_stencil && (depth_control & 1)) {
    const uint32_t front_ref_mask = regs.Get(reg::RB_STENCILREFMASK) & 0xFFFFFF;
    const uint32_t front_ops = (depth_control >> 8) & 0xFFF;
    writer.Set(constants.edram_stencil_front[0], front_ref_mask);
    writer.Set(constants.edram_stencil_front[1], front_ops);
    // Bit 7 gives back faces their own state, with operations in bits 20 to 31 against 8 to 19 for
    // the front. Otherwise the front values are copied, so both sets are valid for the shader.
    if (draw.primitive_polygonal && ((depth_control >> 7) & 1)) {
      writer.Set(constants.edram_stencil_back[0], regs.Get(reg::RB_STENCILREFMASK_BF) & 0xFFFFFF);
      writer.Set(constants.edram_stencil_back[1], depth_control >> 20);
    } else {
      writer.Set(constants.edram_stencil_back[0], front_ref_mask);
      writer.Set(constants.edram_stencil_back[1], front_ops);
    }
  }

  // Relies on the four blend constant registers being consecutive from RB_BLEND_RED.
  for (uint32_t i = 0; i < 4; ++i) {
    writer.Set(constants.edram_blend_constant[i], regs.GetFloat(reg::RB_BLEND_RED + i));
  }
  return writer.changed();
}

void VulkanCommandProcessor::FillSystemConstants(
    bool primitive_polygonal, const PrimitiveProcessingResult& primitive, bool vertex_index_load,
    uint32_t compute_memexport_vertex_count, const draw_util::HostViewport& viewport,
    uint32_t used_texture_mask, uint32_t normalized_depth_control, uint32_t normalized_color_mask) {
  SystemConstantsEnvironment environment;
  // A cache that does not exist leaves its settings at the defaults of the environment structure.
  if (texture_cache_) {
    environment.resolution_scale_x = texture_cache_->draw_resolution_scale_x();
    environment.resolution_scale_y = texture_cache_->draw_resolution_scale_y();
  }
  if (render_target_cache_) {
    environment.interlock =
        render_target_cache_->GetPath() == RenderTargetCache::Path::kPixelShaderInterlock;
    environment.gamma_render_targets_as_unorm16 = render_target_cache_->gamma_stored_as_unorm16();
    environment.k_16_16_as_float = render_target_cache_->k_16_16_as_float();
    environment.k_16_16_16_16_as_float = render_target_cache_->k_16_16_16_16_as_float();
  }
  environment.snorm16_render_target_full_range = cvars::snorm16_render_target_full_range;
  environment.image_view_format_swizzle = device_.properties().imageViewFormatSwizzle;

  SystemConstantsTexture textures[32];
  if (texture_cache_) {
    for (uint32_t mask = used_texture_mask; mask; mask &= mask - 1) {
      const uint32_t n = uint32_t(std::countr_zero(mask));
      const TextureCache::TextureBinding& binding = texture_cache_->texture_binding(n);
      // An invalid binding leaves its entry as constructed, and the free function then writes a
      // sign byte of 0 for it.
      if (!binding.key.is_valid) {
        continue;
      }
      SystemConstantsTexture& texture = textures[n];
      texture.valid = true;
      texture.swizzled_signs = binding.swizzled_signs;
      texture.host_swizzle = binding.host_swizzle;
      // The signed image is consulted only if there is no unsigned one; with neither, the texture
      // counts as unscaled.
      const TextureCache::Texture* scaled_source =
          binding.texture ? binding.texture : binding.texture_signed;
      texture.resolution_scaled = scaled_source && scaled_source->key().scaled_resolve;
    }
  }

  SystemConstantsDraw draw;
  draw.primitive_polygonal = primitive_polygonal;
  // The structure holds pointers to the arguments and to the local array, so it must not outlive
  // this call.
  draw.primitive = &primitive;
  draw.vertex_index_load = vertex_index_load;
  draw.compute_memexport_vertex_count = compute_memexport_vertex_count;
  draw.viewport = &viewport;
  draw.used_texture_mask = used_texture_mask;
  draw.normalized_depth_control = normalized_depth_control;
  draw.normalized_color_mask = normalized_color_mask;
  draw.textures = textures;
  // The namespace must be spelled out, because the member function of the same name hides the free
  // one here.
  if (vulkan::FillSystemConstants(register_file(), environment, draw, system_constants_)) {
    // The bit is only cleared here, so a change found by one call is not lost if the next call
    // finds the block unchanged.
    constant_buffers_valid_ &= uint8_t(~kConstantBufferSystem);
  }
}

}  // namespace qov::graphics::vulkan
