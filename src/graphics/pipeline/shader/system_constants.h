/*
 * Fixes one 512-byte block of 32-bit values that the CPU fills and shaders read by byte offset.
 * The flag enum names the bits of the first word, the fields set the memory layout, and the Member
 * enum holds the numbers by which the translator addresses the same fields. Layout and numbering
 * are two separate orders, so a new or moved field has to be changed in both, and in the
 * translator's own offsets. The assertions at the end stop the build when a checked field leaves
 * its byte.
 */
#pragma once

// The per-draw system constants that the Vulkan command processor writes and every translated
// shader reads (descriptor set 1, binding 0), with the flag bits of their first word. The record
// is a GPU-visible format: the translator declares the same member offsets explicitly, and the
// generated tessellation control shaders read bytes 8, 16 and 496-508. Some members lie where
// only the scalar block layout allows (the clip planes at byte 28, float3 members at 124 and 140,
// a float2 at 156), so the device must support scalar block layout.

#include <cstddef>
#include <cstdint>

namespace qov::graphics {

// Each field is a 4-byte scalar or an array of them, so C++ inserts no padding and the offsets are
// plain running sums: seven words take bytes 0-27, the clip planes 28-123, and so on to 511. A
// field with 8-byte alignment could bring in padding and shift what follows.
struct QovSystemConstants {
  // The fixed uint32_t type lets flags be combined with | and stored in `flags` without a cast.
  // Bits 30 and 31 have no name.
  enum SystemFlag : uint32_t {
    kSysFlagGuestIndexLoad32 = 1u << 0,
    kSysFlagGuestIndexLoad = 1u << 1,
    kSysFlagGuestIndex32Bit = 1u << 2,
    kSysFlagPrimitiveReset = 1u << 3,
    kSysFlagComputeIndexDirect = 1u << 4,
    kSysFlagComputeTrianglePatch = 1u << 5,
    kSysFlagComputeTriangleControlPoints = 1u << 6,
    kSysFlagComputeQuadControlPoints = 1u << 7,
    kSysFlagXYDividedByW = 1u << 8,
    kSysFlagZDividedByW = 1u << 9,
    kSysFlagWNotReciprocal = 1u << 10,
    kSysFlagPrimitivePolygonal = 1u << 11,
    kSysFlagPrimitiveLine = 1u << 12,
    // Two bits: the sample count's log2 (0 one, 1 two, 2 four).
    kSysFlagMsaaSamplesLog2Shift = 13,
    // Covers bits 13 and 14 (0x6000); the shift above is a bit count and must not be ORed into the
    // flags. Four samples are stored as 2 << 13 = 0x4000 and read back as (flags & mask) >> 13 =
    // 2.
    kSysFlagMsaaSamplesLog2Mask = 3u << 13,
    kSysFlagDepthFloat24 = 1u << 15,
    // One bit per outcome, so the three together can express all eight comparisons: less-or-equal
    // is bits 16 and 17 (0x30000), not-equal is 16 and 18 (0x50000).
    kSysFlagAlphaPassIfLess = 1u << 16,
    kSysFlagAlphaPassIfEqual = 1u << 17,
    kSysFlagAlphaPassIfGreater = 1u << 18,
    // The four bits are consecutive, so color i has 1u << (19 + i); color 2 gives bit 21.
    kSysFlagConvertColor0ToGamma = 1u << 19,
    kSysFlagConvertColor1ToGamma = 1u << 20,
    kSysFlagConvertColor2ToGamma = 1u << 21,
    kSysFlagConvertColor3ToGamma = 1u << 22,
    kSysFlagFsiDepthStencil = 1u << 23,
    // Same less, equal, greater order as the alpha bits, eight places higher.
    kSysFlagFsiDepthPassIfLess = 1u << 24,
    kSysFlagFsiDepthPassIfEqual = 1u << 25,
    kSysFlagFsiDepthPassIfGreater = 1u << 26,
    kSysFlagFsiDepthWrite = 1u << 27,
    kSysFlagFsiStencilTest = 1u << 28,
    kSysFlagFsiDepthStencilEarlyWrite = 1u << 29,
  };

  uint32_t flags;
  uint32_t vertex_index_load_address;
  uint32_t vertex_index_endian;
  uint32_t line_loop_closing_index;
  // Signed, unlike the index words around it, so the base can be negative.
  int32_t vertex_base_index;
  uint32_t vertex_index_reset;
  uint32_t compute_memexport_vertex_count;
  // Plane i starts at byte 28 + 16 * i: plane 5 is at 108 and ends at 124, where ndc_scale begins.
  float user_clip_planes[6][4];
  float ndc_scale[3];
  float point_vertex_diameter_min;
  float ndc_offset[3];
  float point_vertex_diameter_max;
  float point_constant_diameter[2];
  float point_screen_diameter_to_ndc_radius[2];
  uint32_t textures_resolution_scaled;
  // Eight words hold 256 bits and the sixteen below hold 512, which is room for 8 and 16 bits for
  // each of the 32 texture fetch constants.
  uint32_t texture_swizzled_signs[8];
  uint32_t texture_swizzles[16];
  float alpha_test_reference;
  uint32_t alpha_to_mask;
  uint32_t edram_32bpp_tile_pitch_dwords_scaled;
  uint32_t edram_depth_base_dwords_scaled;
  float color_exp_bias[4];
  float edram_poly_offset_front_scale;
  float edram_poly_offset_back_scale;
  float edram_poly_offset_front_offset;
  float edram_poly_offset_back_offset;
  uint32_t edram_stencil_front[2];
  uint32_t edram_stencil_back[2];
  uint32_t edram_rt_base_dwords_scaled[4];
  uint32_t edram_rt_format_flags[4];
  uint32_t edram_rt_blend_factors_ops[4];
  // Two words, so 64 mask bits, per render target: target i starts at byte 384 + 8 * i, target 3
  // at 408.
  uint32_t edram_rt_keep_mask[4][2];
  float edram_rt_clamp[4][4];
  float edram_blend_constant[4];
  uint32_t vertex_index_min;
  uint32_t vertex_index_max;
  // Read by the generated tessellation control shaders only.
  float tessellation_factor_range_min;
  float tessellation_factor_range_max;

  // The translator's block members in declaration order: their member index is the position
  // here (vertex_index_min and vertex_index_max are members 8 and 9 although they lie last).
  enum Member : uint32_t {
    // Values run on implicitly from 0, so inserting an entry renumbers all later ones.
    kFlags,
    kVertexIndexLoadAddress,
    kVertexIndexEndian,
    kLineLoopClosingIndex,
    kVertexBaseIndex,
    kVertexIndexReset,
    kComputeMemexportVertexCount,
    kUserClipPlanes,
    kVertexIndexMin,
    kVertexIndexMax,
    // Has the value 10 although ndc_scale is the ninth field: from here on each number is two
    // above the field's zero-based position in the struct.
    kNdcScale,
    kPointVertexDiameterMin,
    kNdcOffset,
    kPointVertexDiameterMax,
    kPointConstantDiameter,
    kPointScreenDiameterToNdcRadius,
    kTexturesResolutionScaled,
    kTextureSwizzledSigns,
    kTextureSwizzles,
    kAlphaTestReference,
    kAlphaToMask,
    kEdram32bppTilePitchDwordsScaled,
    kEdramDepthBaseDwordsScaled,
    kColorExpBias,
    kEdramPolyOffsetFrontScale,
    kEdramPolyOffsetBackScale,
    kEdramPolyOffsetFrontOffset,
    kEdramPolyOffsetBackOffset,
    kEdramStencilFront,
    kEdramStencilBack,
    kEdramRtBaseDwordsScaled,
    kEdramRtFormatFlags,
    kEdramRtBlendFactorsOps,
    kEdramRtKeepMask,
    kEdramRtClamp,
    kEdramBlendConstant,
    // Comes to 36, two fewer than the struct's fields, because the tessellation factors have no
    // entry.
    kMemberCount,
  };
};

// offsetof relies on a standard-layout type, so the struct must stay free of virtual functions and
// of mixed access levels among its fields.
static_assert(sizeof(QovSystemConstants) == 512);
static_assert(offsetof(QovSystemConstants, vertex_index_endian) == 8);
static_assert(offsetof(QovSystemConstants, vertex_base_index) == 16);
static_assert(offsetof(QovSystemConstants, compute_memexport_vertex_count) == 24);
static_assert(offsetof(QovSystemConstants, user_clip_planes) == 28);
static_assert(offsetof(QovSystemConstants, ndc_scale) == 124);
static_assert(offsetof(QovSystemConstants, point_vertex_diameter_min) == 136);
static_assert(offsetof(QovSystemConstants, ndc_offset) == 140);
static_assert(offsetof(QovSystemConstants, point_vertex_diameter_max) == 152);
static_assert(offsetof(QovSystemConstants, point_constant_diameter) == 156);
static_assert(offsetof(QovSystemConstants, point_screen_diameter_to_ndc_radius) == 164);
static_assert(offsetof(QovSystemConstants, textures_resolution_scaled) == 172);
static_assert(offsetof(QovSystemConstants, texture_swizzled_signs) == 176);
static_assert(offsetof(QovSystemConstants, texture_swizzles) == 208);
static_assert(offsetof(QovSystemConstants, alpha_test_reference) == 272);
static_assert(offsetof(QovSystemConstants, alpha_to_mask) == 276);
static_assert(offsetof(QovSystemConstants, edram_32bpp_tile_pitch_dwords_scaled) == 280);
static_assert(offsetof(QovSystemConstants, edram_depth_base_dwords_scaled) == 284);
static_assert(offsetof(QovSystemConstants, color_exp_bias) == 288);
static_assert(offsetof(QovSystemConstants, edram_poly_offset_front_scale) == 304);
// Twelve bytes after the front scale, which fixes the combined size of the two fields between.
static_assert(offsetof(QovSystemConstants, edram_poly_offset_back_offset) == 316);
static_assert(offsetof(QovSystemConstants, edram_stencil_front) == 320);
static_assert(offsetof(QovSystemConstants, edram_stencil_back) == 328);
static_assert(offsetof(QovSystemConstants, edram_rt_base_dwords_scaled) == 336);
static_assert(offsetof(QovSystemConstants, edram_rt_format_flags) == 352);
static_assert(offsetof(QovSystemConstants, edram_rt_blend_factors_ops) == 368);
static_assert(offsetof(QovSystemConstants, edram_rt_keep_mask) == 384);
static_assert(offsetof(QovSystemConstants, edram_rt_clamp) == 416);
static_assert(offsetof(QovSystemConstants, edram_blend_constant) == 480);
static_assert(offsetof(QovSystemConstants, vertex_index_min) == 496);
static_assert(offsetof(QovSystemConstants, vertex_index_max) == 500);
static_assert(offsetof(QovSystemConstants, tessellation_factor_range_min) == 504);
static_assert(offsetof(QovSystemConstants, tessellation_factor_range_max) == 508);

}  // namespace qov::graphics
