// The draw's system constants from register states: the members each state decides, the members
// a draw leaves alone, and the change detection that decides whether the block is uploaded.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "graphics/register_names.h"
#include "graphics/vulkan/vulkan_draw_state.h"

namespace qov::graphics::vulkan {
namespace {

using Flag = QovSystemConstants::SystemFlag;

// The offset is in bytes from the start of the block, so a check made through it pins the memory
// layout, which reading by member name would not. The memcpy gives a defined way to read a float
// out of raw bytes.
float FloatAt(const QovSystemConstants& constants, size_t offset) {
  float value;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&constants) + offset, sizeof(value));
  return value;
}

// A register file with a triangle list, and the draw's other inputs.
struct Fixture {
  // The unique_ptr member makes the fixture non-copyable. A move would compile, but draw would
  // still point at the primitive, viewport and textures of the old object, so fixtures are built
  // in place and stay there.
  std::unique_ptr<RegisterFile> regs = std::make_unique<RegisterFile>();
  SystemConstantsEnvironment environment;
  PrimitiveProcessingResult primitive;
  draw_util::HostViewport viewport;
  SystemConstantsTexture textures[32];
  SystemConstantsDraw draw;
  QovSystemConstants constants;

  // Sets up the smallest draw the tests share, after which a test overrides only the inputs it is
  // about. draw receives the addresses of the sibling members, so a later change to primitive,
  // viewport or textures reaches the next Fill without assigning draw again.
  Fixture() {
    regs->Set(reg::VGT_DRAW_INITIATOR, 0x04);  // triangle list, auto-indexed
    viewport.width = 1280;
    viewport.height = 720;
    draw.primitive_polygonal = true;
    draw.primitive = &primitive;
    draw.viewport = &viewport;
    draw.textures = textures;
    // Whatever a draw does not write must stay: a sentinel in every byte.
    std::memset(&constants, 0xAB, sizeof(constants));
  }
  // Returns whether the fill changed the block. constants is both the previous state and the
  // destination, so the result depends on earlier calls: the first fill compares against the
  // sentinel bytes, a later one against what the fill before it left.
  bool Fill() { return FillSystemConstants(*regs, environment, draw, constants); }
};

// One table row: set_up edits a fresh fixture before the fill, and check reads the block after it.
// The name is what a failure message shows.
struct Case {
  const char* name;
  std::function<void(Fixture&)> set_up;
  std::function<void(const Fixture&)> check;
};

// The fixture's fill byte four times over, as a 32-bit member reads when nothing has written it.
// Float members go through bit_cast first, so that their bits are compared and not their value.
constexpr uint32_t kSentinel = 0xABABABABu;

TEST(VulkanSystemConstants, MembersFromRegisterStates) {
  const Case cases[] = {
      {"clip planes 0 and 3 packed from offset 28, later slots kept",
       [](Fixture& f) {
         // Bits 0 and 3 enable planes 0 and 3. Leaving a gap between them tells packing apart from
         // plain indexing: plane 3 has to land in slot 1, not slot 3.
         f.regs->Set(reg::PA_CL_CLIP_CNTL, 0b1001);
         for (uint32_t i = 0; i < 24; ++i) {
           // Register i holds i + 1, so a value names its source: plane 0 is 1 to 4 and plane 3,
           // starting at register 12, is 13 to 16.
           f.regs->SetFloat(reg::PA_CL_UCP_0_X + i, float(i + 1));
         }
       },
       [](const Fixture& f) {
         for (uint32_t c = 0; c < 4; ++c) {
           EXPECT_EQ(FloatAt(f.constants, 28 + 4 * c), float(c + 1));
           // The second packed slot starts one four-float plane after the first, 28 + 16 = 44, and
           // holds plane 3's 13 to 16.
           EXPECT_EQ(FloatAt(f.constants, 44 + 4 * c), float(12 + c + 1));
         }
         EXPECT_EQ(std::bit_cast<uint32_t>(f.constants.user_clip_planes[2][0]), kSentinel);
       }},
      {"clip disable leaves every plane alone",
       [](Fixture& f) {
         // All six plane enables are set together with bit 16, so the planes can only stay out of
         // the block because the disable bit wins.
         f.regs->Set(reg::PA_CL_CLIP_CNTL, (1u << 16) | 0x3F);
         f.regs->SetFloat(reg::PA_CL_UCP_0_X, 5.0f);
       },
       [](const Fixture& f) {
         EXPECT_EQ(std::bit_cast<uint32_t>(f.constants.user_clip_planes[0][0]), kSentinel);
       }},
      {"k_16_16 with exponent bias 0 on the host path is 1.0",
       [](Fixture& f) { f.regs->Set(reg::RB_COLOR_INFO, 4u << 16); },
       [](const Fixture& f) { EXPECT_EQ(f.constants.color_exp_bias[0], 1.0f); }},
      {"k_16_16 stored as float is 1/32",
       [](Fixture& f) {
         // The format sits in bits 16 to 19. With a register bias of 0, the float storage lowers
         // the exponent by 5, and 2^-5 is 1/32.
         f.regs->Set(reg::RB_COLOR_INFO, 4u << 16);
         f.environment.k_16_16_as_float = true;
       },
       [](const Fixture& f) { EXPECT_EQ(f.constants.color_exp_bias[0], 1.0f / 32.0f); }},
      {"k_16_16_16_16 with the full-range setting is 1/32, k_16_16 in target 1 too",
       [](Fixture& f) {
         f.regs->Set(reg::RB_COLOR_INFO, 5u << 16);
         f.regs->Set(reg::RB_COLOR1_INFO, 4u << 16);
         // This one setting has to lower both 16-bit formats, hence a different one in each of the
         // two targets.
         f.environment.snorm16_render_target_full_range = true;
       },
       [](const Fixture& f) {
         EXPECT_EQ(f.constants.color_exp_bias[0], 1.0f / 32.0f);
         EXPECT_EQ(f.constants.color_exp_bias[1], 1.0f / 32.0f);
       }},
      {"exponent bias is signed 6-bit: -32 lowered by 5 and +31",
       [](Fixture& f) {
         // The bias field starts at bit 20. 0x20 has only the sign bit of six set, so it is -32,
         // and the float storage takes it to -37. Read as unsigned, it would give +27 instead.
         f.regs->Set(reg::RB_COLOR_INFO, (4u << 16) | (0x20u << 20));
         // 0x1F is the largest positive bias. The format bits are 0 here, so the lowering by 5
         // must not apply and the result stays 2^31.
         f.regs->Set(reg::RB_COLOR1_INFO, 0x1Fu << 20);
         f.environment.k_16_16_as_float = true;
       },
       [](const Fixture& f) {
         EXPECT_EQ(f.constants.color_exp_bias[0], std::ldexp(1.0f, -37));
         EXPECT_EQ(f.constants.color_exp_bias[1], std::ldexp(1.0f, 31));
       }},
      {"non-polygonal draw with bit 13: the front offset on both faces, slope scaled",
       [](Fixture& f) {
         f.draw.primitive_polygonal = false;
         f.environment.resolution_scale_x = 2;
         f.environment.resolution_scale_y = 3;
         f.regs->Set(reg::PA_SU_SC_MODE_CNTL, 1u << 13);
         f.regs->SetFloat(reg::PA_SU_POLY_OFFSET_FRONT_SCALE, 16.0f);
         f.regs->SetFloat(reg::PA_SU_POLY_OFFSET_FRONT_OFFSET, 0.5f);
         // A decoy: if the back face read its own registers in a non-polygonal draw, this value
         // would show up in the back scale.
         f.regs->SetFloat(reg::PA_SU_POLY_OFFSET_BACK_SCALE, 99.0f);
       },
       [](const Fixture& f) {
         // The slope scale is divided by 16 and multiplied by 3, the larger of the two resolution
         // scales: 16 / 16 * 3 = 3. The constant offset of 0.5 passes through without scaling.
         EXPECT_EQ(f.constants.edram_poly_offset_front_scale, 3.0f);
         EXPECT_EQ(f.constants.edram_poly_offset_back_scale, 3.0f);
         EXPECT_EQ(f.constants.edram_poly_offset_front_offset, 0.5f);
         EXPECT_EQ(f.constants.edram_poly_offset_back_offset, 0.5f);
       }},
      {"polygonal draw with only the front enabled: back zeros",
       [](Fixture& f) {
         // Bit 11 enables the front offset only. The back registers are filled anyway, to show
         // that the enable bit decides and not their contents.
         f.regs->Set(reg::PA_SU_SC_MODE_CNTL, 1u << 11);
         f.regs->SetFloat(reg::PA_SU_POLY_OFFSET_FRONT_SCALE, 16.0f);
         f.regs->SetFloat(reg::PA_SU_POLY_OFFSET_BACK_SCALE, 32.0f);
         f.regs->SetFloat(reg::PA_SU_POLY_OFFSET_BACK_OFFSET, 2.0f);
       },
       [](const Fixture& f) {
         EXPECT_EQ(f.constants.edram_poly_offset_front_scale, 1.0f);
         // A disabled face is written as zero, not skipped. Keeping the old value would let the
         // offset of an earlier draw leak into this one.
         EXPECT_EQ(f.constants.edram_poly_offset_back_scale, 0.0f);
         EXPECT_EQ(f.constants.edram_poly_offset_back_offset, 0.0f);
       }},
      {"16-bit indices: swap mode 2 becomes 1; reset index masked to 24 bits",
       [](Fixture& f) {
         f.primitive.index_source = IndexSource::kGuest;
         f.primitive.guest_index_base = 0x1FFFFFFE;
         f.primitive.host_primitive_reset = true;
         // The swap mode is the top two bits of this register. The index size comes from bit 11 of
         // the draw initiator, which the fixture leaves clear, so the indices are 16-bit.
         f.regs->Set(reg::VGT_DMA_SIZE, 2u << 30);
         f.regs->Set(reg::VGT_MULTI_PRIM_IB_RESET_INDX, 0xFFFFFFFFu);
       },
       [](const Fixture& f) {
         EXPECT_EQ(f.constants.vertex_index_endian, 1u);
         EXPECT_EQ(f.constants.vertex_index_reset, 0xFFFFFFu);
         EXPECT_EQ(f.constants.vertex_index_load_address, 0x1FFFFFFEu);
         // Comparing all four low bits, rather than testing two flags, also proves that the other
         // two are clear.
         EXPECT_EQ(f.constants.flags & 0xF,
                   uint32_t(Flag::kSysFlagGuestIndexLoad | Flag::kSysFlagPrimitiveReset));
       }},
      {"16-bit mode 3 becomes 0, 32-bit keeps 3; a rectangle list drops the reset",
       [](Fixture& f) {
         f.primitive.index_source = IndexSource::kConverted;
         f.primitive.host_primitive_reset = true;
         // The only input that turns the reset off: host_primitive_reset is set and the register
         // holds a nonzero index, yet the block must get 0 and no reset flag.
         f.primitive.host_vertex_shader_type = HostVertexShaderType::RectangleListAsTriangleStrip;
         f.regs->Set(reg::VGT_DMA_SIZE, 3u << 30);
         f.regs->Set(reg::VGT_MULTI_PRIM_IB_RESET_INDX, 0x1234u);
       },
       [](const Fixture& f) {
         EXPECT_EQ(f.constants.vertex_index_endian, 0u);
         EXPECT_EQ(f.constants.vertex_index_reset, 0u);
         EXPECT_FALSE(f.constants.flags & Flag::kSysFlagPrimitiveReset);
       }},
      {"32-bit indices keep swap mode 3",
       [](Fixture& f) {
         f.primitive.index_source = IndexSource::kBuiltinIndirect;
         // Bit 11 selects 32-bit indices. The primitive type has to be repeated because Set
         // replaces the whole register.
         f.regs->Set(reg::VGT_DRAW_INITIATOR, 0x04 | (1u << 11));
         f.regs->Set(reg::VGT_DMA_SIZE, 3u << 30);
       },
       [](const Fixture& f) {
         EXPECT_EQ(f.constants.vertex_index_endian, 3u);
         EXPECT_TRUE(f.constants.flags & Flag::kSysFlagGuestIndex32Bit);
       }},
      {"auto-indexed: the processing result's swap, the load address kept",
       [](Fixture& f) {
         f.primitive.shader_index_endian = 2;
         // Swap mode 1 is there to be ignored. An auto-indexed draw takes its swap from
         // shader_index_endian, so the check expects 2.
         f.regs->Set(reg::VGT_DMA_SIZE, 1u << 30);
       },
       [](const Fixture& f) {
         EXPECT_EQ(f.constants.vertex_index_endian, 2u);
         EXPECT_EQ(f.constants.vertex_index_load_address, kSentinel);
         EXPECT_FALSE(f.constants.flags & Flag::kSysFlagGuestIndexLoad);
       }},
      {"index offset, minimum and maximum from the guest's extremes",
       [](Fixture& f) {
         f.regs->Set(reg::VGT_INDX_OFFSET, 0x80000000u);
         f.regs->Set(reg::VGT_MIN_VTX_INDX, 0);
         f.regs->Set(reg::VGT_MAX_VTX_INDX, 0xFFFFFFFFu);
       },
       [](const Fixture& f) {
         // The register's bits are taken as a signed 32-bit number, so 0x80000000 is the most
         // negative offset.
         EXPECT_EQ(f.constants.vertex_base_index, std::numeric_limits<int32_t>::min());
         EXPECT_EQ(f.constants.vertex_index_min, 0u);
         // Unlike the reset index, the maximum is not cut to 24 bits.
         EXPECT_EQ(f.constants.vertex_index_max, 0xFFFFFFFFu);
       }},
      {"alpha test off is function 7; alpha to mask carries the offsets",
       [](Fixture& f) { f.regs->Set(reg::RB_COLORCONTROL, 0xE4000015u); },
       [](const Fixture& f) {
         // The low bits 0x15 hold function 5 with the test's enable, bit 3, clear. The stored
         // function is therefore 7 and not the register's 5.
         EXPECT_EQ((f.constants.flags >> 16) & 7, 7u);
         // Bit 4 turns alpha to mask on, which becomes 0x100, and the register's top byte 0xE4
         // supplies the offsets: 0x100 | 0xE4 = 0x1E4.
         EXPECT_EQ(f.constants.alpha_to_mask, 0x1E4u);
       }},
      {"alpha test on: its function; depth format, sample count and the VTE bits",
       [](Fixture& f) {
         // 0x0B is function 3 plus the enable in bit 3. Bit 4 is clear, so the alpha to mask
         // member has to be written as 0.
         f.regs->Set(reg::RB_COLORCONTROL, 0x0Bu);
         f.regs->Set(reg::RB_DEPTH_INFO, (1u << 16) | 0x7FF);
         f.regs->Set(reg::RB_SURFACE_INFO, 2u << 16);
         f.regs->Set(reg::PA_CL_VTE_CNTL, 0xFFFFFFFFu);
       },
       [](const Fixture& f) {
         EXPECT_EQ((f.constants.flags >> 16) & 7, 3u);
         EXPECT_EQ(f.constants.alpha_to_mask, 0u);
         EXPECT_TRUE(f.constants.flags & Flag::kSysFlagDepthFloat24);
         EXPECT_EQ((f.constants.flags & Flag::kSysFlagMsaaSamplesLog2Mask) >> 13, 2u);
         EXPECT_EQ(f.constants.flags & (7u << 8), 7u << 8);
         // The base is in tiles of 1280 dwords. 0x7FF fills the whole 11-bit field, and the format
         // bit above it must not leak into the product. The host path writes this member too.
         EXPECT_EQ(f.constants.edram_depth_base_dwords_scaled, 0x7FFu * 1280);
       }},
      {"a patch tessellated as lines is a line; gamma targets convert",
       [](Fixture& f) {
         f.draw.primitive_polygonal = false;
         f.regs->Set(reg::VGT_DRAW_INITIATOR, 0x10);
         f.regs->Set(reg::VGT_OUTPUT_PATH_CNTL, 1);
         f.regs->Set(reg::RB_COLOR2_INFO, 1u << 16);
       },
       [](const Fixture& f) {
         EXPECT_TRUE(f.constants.flags & Flag::kSysFlagPrimitiveLine);
         EXPECT_FALSE(f.constants.flags & Flag::kSysFlagPrimitivePolygonal);
         // Bits 19 to 22 hold one conversion flag for each target. Comparing the group as a whole
         // shows that targets 0, 1 and 3 stay unconverted.
         EXPECT_EQ(f.constants.flags & (0xFu << 19), uint32_t(Flag::kSysFlagConvertColor2ToGamma));
       }},
      {"gamma targets stored as 16-bit unorm need no conversion",
       [](Fixture& f) {
         f.environment.gamma_render_targets_as_unorm16 = true;
         f.regs->Set(reg::RB_COLOR_INFO, 1u << 16);
       },
       [](const Fixture& f) { EXPECT_EQ(f.constants.flags & (0xFu << 19), 0u); }},
      {"adaptive tessellation of triangle patches",
       [](Fixture& f) {
         f.primitive.tessellation_mode = 2;
         f.primitive.host_vertex_shader_type = HostVertexShaderType::TriangleDomainPatchIndexed;
       },
       [](const Fixture& f) {
         // The whole four-bit group is compared, so a flag for another index mode or patch type
         // would fail the check as well.
         EXPECT_EQ(f.constants.flags & (0xFu << 4),
                   uint32_t(Flag::kSysFlagComputeIndexDirect | Flag::kSysFlagComputeTrianglePatch));
       }},
      {"points: 12.4 diameters, a zero-sized viewport divides by 1",
       [](Fixture& f) {
         f.draw.primitive_polygonal = false;
         f.regs->Set(reg::VGT_DRAW_INITIATOR, 0x01);
         // The minimum is in the low half and the maximum in the high half, as half sizes in
         // sixteenths. A diameter is therefore the field divided by 8: 8 gives 1 and 80 gives 10.
         f.regs->Set(reg::PA_SU_POINT_MINMAX, (80u << 16) | 8u);
         // The width is in the high half and the height in the low one, so x gets 16 / 8 = 2 and y
         // gets 24 / 8 = 3.
         f.regs->Set(reg::PA_SU_POINT_SIZE, (16u << 16) | 24u);
         f.environment.resolution_scale_x = 2;
         f.viewport.width = 0;
         f.viewport.height = 4;
       },
       [](const Fixture& f) {
         EXPECT_EQ(f.constants.point_vertex_diameter_min, 1.0f);
         EXPECT_EQ(f.constants.point_vertex_diameter_max, 10.0f);
         EXPECT_EQ(f.constants.point_constant_diameter[0], 2.0f);
         EXPECT_EQ(f.constants.point_constant_diameter[1], 3.0f);
         // The factor is resolution scale over viewport size: 2 / 1 for x, where the zero width is
         // replaced by 1, and 1 / 4 for y. Without that replacement x would be infinite.
         EXPECT_EQ(f.constants.point_screen_diameter_to_ndc_radius[0], 2.0f);
         EXPECT_EQ(f.constants.point_screen_diameter_to_ndc_radius[1], 0.25f);
       }},
      {"a triangle list leaves the point members alone",
       [](Fixture& f) { f.regs->Set(reg::PA_SU_POINT_MINMAX, 8u); },
       [](const Fixture& f) {
         EXPECT_EQ(std::bit_cast<uint32_t>(f.constants.point_vertex_diameter_min), kSentinel);
       }},
      {"textures: signs and scaling of the used fetch constants, swizzles without the feature",
       [](Fixture& f) {
         // The first, a middle and the last fetch constant, so that both ends of the packed arrays
         // are covered. Texture 0 keeps its default binding, which counts as invalid.
         f.draw.used_texture_mask = (1u << 0) | (1u << 5) | (1u << 31);
         f.textures[5] = {true, 0x55, true, 0x688};
         f.textures[31] = {true, 0x15, false, 0x123};
         f.textures[7] = {true, 0x55, true, 0x688};  // not used: nothing of it lands
         f.environment.image_view_format_swizzle = false;
       },
       [](const Fixture& f) {
         EXPECT_EQ(f.constants.textures_resolution_scaled, 1u << 5);
         // Four textures share a word, one sign byte each. The invalid texture 0 clears its own
         // byte and leaves those of textures 1 to 3.
         EXPECT_EQ(f.constants.texture_swizzled_signs[0], 0xABABAB00u);
         // Texture 5 is byte 1 of word 1, which gets 0x55. Byte 3 belongs to texture 7 and must
         // still be the sentinel.
         EXPECT_EQ(f.constants.texture_swizzled_signs[1], 0xABAB55ABu);
         EXPECT_EQ(f.constants.texture_swizzled_signs[7], 0x15ABABABu);
         EXPECT_EQ(f.constants.texture_swizzles[0] & 0xFFF, 0x924u);  // invalid binding
         // Two 12-bit swizzles share a word. An odd texture uses the upper one, so texture 5 is
         // word 2 from bit 12, and texture 31 is word 15 from bit 12.
         EXPECT_EQ(f.constants.texture_swizzles[2] >> 12 & 0xFFF, 0x688u);
         EXPECT_EQ(f.constants.texture_swizzles[15] >> 12 & 0xFFF, 0x123u);
         EXPECT_EQ(f.constants.texture_swizzles[3], kSentinel);
       }},
      {"with format swizzles the swizzle table is left alone",
       [](Fixture& f) {
         f.draw.used_texture_mask = 1;
         f.textures[0] = {true, 0, false, 0x688};
       },
       [](const Fixture& f) { EXPECT_EQ(f.constants.texture_swizzles[0], kSentinel); }},
      {"host render target path: every interlock member keeps its contents",
       [](Fixture& f) {
         // These inputs would give the interlock members new contents if that path ran. The
         // fixture leaves interlock off, so they must have no effect.
         f.regs->Set(reg::RB_COLOR_INFO, 0x12);
         f.regs->Set(reg::RB_SURFACE_INFO, 1280);
         f.draw.normalized_depth_control = 0x7;
         f.draw.normalized_color_mask = 0xF;
       },
       [](const Fixture& f) {
         // The edram_ prefix alone does not mark a member as interlock-only: the depth base,
         // polygon offsets and blend constants are filled on the host path too, as other cases
         // here check.
         EXPECT_EQ(f.constants.edram_32bpp_tile_pitch_dwords_scaled, kSentinel);
         EXPECT_EQ(f.constants.edram_rt_base_dwords_scaled[0], kSentinel);
         EXPECT_EQ(f.constants.edram_rt_keep_mask[0][0], kSentinel);
         EXPECT_EQ(f.constants.edram_stencil_front[0], kSentinel);
         // The flag word is not kept like the members above but rebuilt by the fill, so the flag
         // has to read clear.
         EXPECT_FALSE(f.constants.flags & Flag::kSysFlagFsiDepthStencil);
       }},
      {"tessellation range and blend constants",
       [](Fixture& f) {
         f.regs->SetFloat(reg::VGT_HOS_MIN_TESS_LEVEL, 0.0f);
         f.regs->SetFloat(reg::VGT_HOS_MAX_TESS_LEVEL, 14.0f);
         f.regs->SetFloat(reg::RB_BLEND_ALPHA, 0.25f);
       },
       [](const Fixture& f) {
         // Both levels are stored with 1 added: 0 becomes 1 and 14 becomes 15.
         EXPECT_EQ(f.constants.tessellation_factor_range_min, 1.0f);
         EXPECT_EQ(f.constants.tessellation_factor_range_max, 15.0f);
         EXPECT_EQ(f.constants.edram_blend_constant[3], 0.25f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so no register or sentinel byte carries over from the case
    // before.
    Fixture f;
    c.set_up(f);
    // The first fill has to report a change, since it replaces sentinel bytes even when the
    // members under test are left alone.
    EXPECT_TRUE(f.Fill());
    c.check(f);
  }
}

TEST(VulkanSystemConstants, InterlockPathRenderTargetsDepthAndStencil) {
  Fixture f;
  f.environment.interlock = true;
  f.environment.resolution_scale_x = 2;
  f.environment.resolution_scale_y = 2;
  // A 1280-wide 4x surface (pitch doubled), target 0 k_8_8_8_8 at tile 10 written in full,
  // target 1 k_16_16_16_16 at tile 20 not written, depth at tile 30.
  f.regs->Set(reg::RB_SURFACE_INFO, 1280 | (2u << 16));
  f.regs->Set(reg::RB_COLOR_INFO, 10);
  f.regs->Set(reg::RB_COLOR1_INFO, (5u << 16) | 20);
  f.regs->Set(reg::RB_DEPTH_INFO, 30);
  f.regs->Set(reg::RB_BLENDCONTROL0, 0xFFFFFFFFu);
  // The top byte is set to show that only the low 24 bits of the stencil registers reach the
  // block.
  f.regs->Set(reg::RB_STENCILREFMASK, 0xFF123456u);
  f.regs->Set(reg::RB_STENCILREFMASK_BF, 0xFF654321u);
  // Stencil and depth on, depth write, LESS, back-face stencil, front and back operations.
  f.draw.normalized_depth_control =
      0x1 | 0x2 | 0x4 | (1u << 4) | (1u << 7) | (0xABCu << 8) | (0xDEFu << 20);
  // Four mask bits for each target: all of target 0 and none of target 1, which makes target 1
  // unwritten even though its color info is set.
  f.draw.normalized_color_mask = 0xF;
  ASSERT_TRUE(f.Fill());
  // A tile is 1280 dwords, and a 2x2 resolution scale multiplies it by 4.
  const uint32_t tile_dwords = 1280 * 4;
  // The doubled pitch is 2560 samples, and at 80 per tile that makes 32 tiles.
  EXPECT_EQ(f.constants.edram_32bpp_tile_pitch_dwords_scaled, 32 * tile_dwords);
  EXPECT_EQ(f.constants.edram_rt_base_dwords_scaled[0], 10 * tile_dwords);
  EXPECT_EQ(f.constants.edram_rt_format_flags[0], 0x60u);
  // Each 16-bit half keeps its low 13 bits, so the ones in the upper three bits are dropped.
  EXPECT_EQ(f.constants.edram_rt_blend_factors_ops[0], 0x1FFF1FFFu);
  EXPECT_NE(f.constants.edram_rt_keep_mask[0][0], 0xFFFFFFFFu);
  // The unwritten target keeps everything, and its other members stay.
  EXPECT_EQ(f.constants.edram_rt_keep_mask[1][0], 0xFFFFFFFFu);
  EXPECT_EQ(f.constants.edram_rt_keep_mask[1][1], 0xFFFFFFFFu);
  EXPECT_EQ(f.constants.edram_rt_base_dwords_scaled[1], kSentinel);
  EXPECT_EQ(f.constants.edram_depth_base_dwords_scaled, 30 * tile_dwords);
  const uint32_t fsi = f.constants.flags;
  EXPECT_TRUE(fsi & Flag::kSysFlagFsiDepthStencil);
  EXPECT_EQ((fsi >> 24) & 7, 1u);
  EXPECT_TRUE(fsi & Flag::kSysFlagFsiDepthWrite);
  EXPECT_TRUE(fsi & Flag::kSysFlagFsiStencilTest);
  EXPECT_TRUE(fsi & Flag::kSysFlagFsiDepthStencilEarlyWrite);
  EXPECT_EQ(f.constants.edram_stencil_front[0], 0x123456u);
  // The front operations are bits 8 to 19 of the depth control and the back ones bits 20 to 31.
  // They are stored shifted down to bit 0.
  EXPECT_EQ(f.constants.edram_stencil_front[1], 0xABCu);
  EXPECT_EQ(f.constants.edram_stencil_back[0], 0x654321u);
  EXPECT_EQ(f.constants.edram_stencil_back[1], 0xDEFu);
  // No host range lowering on the interlock path: k_16_16_16_16 stays at 1.0.
  f.environment.k_16_16_16_16_as_float = true;
  f.Fill();
  // The exponent bias is filled for target 1 although the draw does not write it, so 1.0 is
  // expected here and not the sentinel.
  EXPECT_EQ(f.constants.color_exp_bias[1], 1.0f);

  // A written target over the depth buffer's tiles: depth and stencil go to the host.
  Fixture overlap;
  // A second fixture is needed because f already holds stencil values from its fills, and the
  // sentinel check below would have nothing to detect.
  overlap.environment.interlock = true;
  overlap.regs->Set(reg::RB_COLOR_INFO, 30);
  overlap.regs->Set(reg::RB_DEPTH_INFO, 30);
  overlap.draw.normalized_depth_control = 0x3;
  // A single channel is enough for the target to count as written, and so to conflict with the
  // depth buffer at the same tile.
  overlap.draw.normalized_color_mask = 0x1;
  overlap.Fill();
  // Bits 23 to 29 are the whole group of interlock depth and stencil flags, including the
  // comparison function in bits 24 to 26.
  EXPECT_FALSE(overlap.constants.flags & (0x7Fu << 23));
  EXPECT_EQ(overlap.constants.edram_stencil_front[0], kSentinel);
}

// Drives each bit field to its maximum at once, so a missing mask, a wrong sign extension or an
// index past a table shows up on either path.
TEST(VulkanSystemConstants, EveryRegisterAllOnes) {
  for (const bool interlock : {false, true}) {
    SCOPED_TRACE(interlock ? "interlock" : "host render targets");
    Fixture f;
    for (uint32_t i = 0; i < RegisterFile::kRegisterCount; ++i) {
      f.regs->Set(i, 0xFFFFFFFFu);
    }
    f.environment.interlock = interlock;
    f.environment.resolution_scale_x = f.environment.resolution_scale_y = 3;
    f.draw.normalized_depth_control = 0xFFFFFFFFu;
    f.draw.normalized_color_mask = 0xFFFFu;
    f.draw.used_texture_mask = 0xFFFFFFFFu;
    EXPECT_TRUE(f.Fill());
    // k_32_32_FLOAT with exponent -1; alpha test "always" with every alpha-to-mask offset.
    EXPECT_EQ(f.constants.color_exp_bias[3], 0.5f);
    EXPECT_EQ((f.constants.flags >> 16) & 7, 7u);
    EXPECT_EQ(f.constants.alpha_to_mask, 0x1FFu);
    EXPECT_EQ(f.constants.vertex_base_index, -1);
    // The reset register is all ones too, but the fixture does not turn on host_primitive_reset,
    // so 0 is stored.
    EXPECT_EQ(f.constants.vertex_index_reset, 0u);
    // The scale of 3 on both axes multiplies by 9. The product is 23581440, well within 32 bits
    // even with the largest base.
    EXPECT_EQ(f.constants.edram_depth_base_dwords_scaled, 0x7FFu * 1280 * 9);
    EXPECT_EQ(f.constants.textures_resolution_scaled, 0u);
    if (interlock) {
      // The pitch's 0x3FFF doubled by the 4x bit.
      EXPECT_EQ(f.constants.edram_32bpp_tile_pitch_dwords_scaled, (0x7FFEu + 79) / 80 * 1280 * 9);
    }
    // The all-ones register floats are NaNs: the block counts as changed on every draw.
    EXPECT_TRUE(f.Fill());
  }
}

TEST(VulkanSystemConstants, ChangeDetection) {
  Fixture f;
  f.regs->Set(reg::PA_CL_CLIP_CNTL, 1);
  f.regs->SetFloat(reg::PA_CL_UCP_0_X, 1.0f);
  f.draw.used_texture_mask = 1;
  f.textures[0] = {true, 0x55, true, 0x688};
  EXPECT_TRUE(f.Fill());
  // Two identical draws: the second changes nothing and uploads nothing.
  const QovSystemConstants first = f.constants;
  EXPECT_FALSE(f.Fill());
  // Stricter than the return value: it also catches a fill that alters bytes without reporting it.
  EXPECT_EQ(std::memcmp(&first, &f.constants, sizeof(first)), 0);

  struct Change {
    const char* name;
    std::function<void(Fixture&)> apply;
  };
  // The changes come from different inputs: registers, the texture array, the viewport and the
  // draw itself. One that the comparison overlooked would leave the shader with stale constants.
  const Change changes[] = {
      {"clip plane", [](Fixture& g) { g.regs->SetFloat(reg::PA_CL_UCP_0_X, 2.0f); }},
      {"alpha reference", [](Fixture& g) { g.regs->SetFloat(reg::RB_ALPHA_REF, 1.0f); }},
      {"texture binding", [](Fixture& g) { g.textures[0].resolution_scaled = false; }},
      {"viewport transform", [](Fixture& g) { g.viewport.ndc_offset[2] = 0.5f; }},
      {"memory export count", [](Fixture& g) { g.draw.compute_memexport_vertex_count = 3; }},
  };
  // The same fixture runs through all changes, so each is compared with the block the previous one
  // left. The second fill proves that the new value was stored, as otherwise it would report the
  // change again.
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply(f);
    EXPECT_TRUE(f.Fill());
    EXPECT_FALSE(f.Fill());
  }

  // Negative zero against zero compares equal; a NaN never does, so it uploads every time.
  f.regs->SetFloat(reg::RB_BLEND_RED, -0.0f);
  // Floats are compared by value and not by bits, so a change of the sign of zero alone causes no
  // upload.
  EXPECT_FALSE(f.Fill());
  // A quiet NaN, written as raw bits. The second fill below sees identical bits and still reports
  // a change, which costs a repeated upload but never misses one.
  f.regs->Set(reg::RB_BLEND_RED, 0x7FC00000u);
  EXPECT_TRUE(f.Fill());
  EXPECT_TRUE(f.Fill());
}

}  // namespace
}  // namespace qov::graphics::vulkan
