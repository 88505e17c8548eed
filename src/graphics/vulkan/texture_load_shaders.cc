/*
 * Answers two questions about a texture load shader from constant tables: which SPIR-V module to
 * run, and which sizes to lay out its work with. Both tables are indexed by the same
 * TextureLoadShader value, so row N of one must describe the shader in row N of the other. The
 * scaled flag in the layout table is true exactly where the module table has a second module, and
 * the two have to be changed together. Nothing here is written after start-up, so calls may come
 * in any order.
 */
#include "graphics/vulkan/texture_load_shaders.h"

#include "graphics/vulkan/shaders/texture_load_10_11_11_rgba16snorm_comp.h"
#include "graphics/vulkan/shaders/texture_load_10_11_11_rgba16snorm_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_10_11_11_rgba16unorm_comp.h"
#include "graphics/vulkan/shaders/texture_load_10_11_11_rgba16unorm_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_11_11_10_rgba16snorm_comp.h"
#include "graphics/vulkan/shaders/texture_load_11_11_10_rgba16snorm_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_11_11_10_rgba16unorm_comp.h"
#include "graphics/vulkan/shaders/texture_load_11_11_10_rgba16unorm_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_128bpb_comp.h"
#include "graphics/vulkan/shaders/texture_load_128bpb_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_1555_a1r5g5b5_comp.h"
#include "graphics/vulkan/shaders/texture_load_1555_a1r5g5b5_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_16bpb_comp.h"
#include "graphics/vulkan/shaders/texture_load_16bpb_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_32bpb_comp.h"
#include "graphics/vulkan/shaders/texture_load_32bpb_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_4444_b4g4r4a4_comp.h"
#include "graphics/vulkan/shaders/texture_load_4444_b4g4r4a4_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_565_r5g6b5_comp.h"
#include "graphics/vulkan/shaders/texture_load_565_r5g6b5_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_64bpb_comp.h"
#include "graphics/vulkan/shaders/texture_load_64bpb_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_655_r5g6b5_comp.h"
#include "graphics/vulkan/shaders/texture_load_655_r5g6b5_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_8bpb_comp.h"
#include "graphics/vulkan/shaders/texture_load_8bpb_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_cry1cby0_rgba8_comp.h"
#include "graphics/vulkan/shaders/texture_load_ctx1_rg8_comp.h"
#include "graphics/vulkan/shaders/texture_load_depth_float24_float32_comp.h"
#include "graphics/vulkan/shaders/texture_load_depth_float24_float32_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_depth_unorm24_float32_comp.h"
#include "graphics/vulkan/shaders/texture_load_depth_unorm24_float32_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_dxn_rg8_comp.h"
#include "graphics/vulkan/shaders/texture_load_dxt1_rgba8_comp.h"
#include "graphics/vulkan/shaders/texture_load_dxt2_3_rgba8_comp.h"
#include "graphics/vulkan/shaders/texture_load_dxt3a_as_1111_b4g4r4a4_comp.h"
#include "graphics/vulkan/shaders/texture_load_dxt3a_r8_comp.h"
#include "graphics/vulkan/shaders/texture_load_dxt4_5_rgba8_comp.h"
#include "graphics/vulkan/shaders/texture_load_dxt5a_r8_comp.h"
#include "graphics/vulkan/shaders/texture_load_r16snorm_float_comp.h"
#include "graphics/vulkan/shaders/texture_load_r16snorm_float_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_r16unorm_float_comp.h"
#include "graphics/vulkan/shaders/texture_load_r16unorm_float_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_rg16snorm_float_comp.h"
#include "graphics/vulkan/shaders/texture_load_rg16snorm_float_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_rg16unorm_float_comp.h"
#include "graphics/vulkan/shaders/texture_load_rg16unorm_float_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_rgba16snorm_float_comp.h"
#include "graphics/vulkan/shaders/texture_load_rgba16snorm_float_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_rgba16unorm_float_comp.h"
#include "graphics/vulkan/shaders/texture_load_rgba16unorm_float_scaled_comp.h"
#include "graphics/vulkan/shaders/texture_load_y1cry0cb_rgba8_comp.h"

namespace qov::graphics::vulkan {

namespace {

// Expands to the braced pointer and byte count of one PrebuiltShader; sizeof needs the array's own
// name, which is why this is a macro. Rows of the table below are found by position alone, so the
// empty rows 8, 10, 12 and 29 have to stay: dropping row 8 would hand the 4444 module at 9 to
// index 8 and shift each later shader by one. A row such as 11 fills its first column and leaves
// the second empty.
#define QOV_LOAD_SHADER(name) \
  { shaders::name, sizeof(shaders::name) }

// [shader][scaled]; empty where the shader (or its scaled variant) does not exist.
const PrebuiltShader kLoadShaders[kTexLoadCount][2] = {
    {QOV_LOAD_SHADER(texture_load_8bpb_comp), QOV_LOAD_SHADER(texture_load_8bpb_scaled_comp)},  // 0
    {QOV_LOAD_SHADER(texture_load_16bpb_comp),
     QOV_LOAD_SHADER(texture_load_16bpb_scaled_comp)},  // 1
    {QOV_LOAD_SHADER(texture_load_32bpb_comp),
     QOV_LOAD_SHADER(texture_load_32bpb_scaled_comp)},  // 2
    {QOV_LOAD_SHADER(texture_load_64bpb_comp),
     QOV_LOAD_SHADER(texture_load_64bpb_scaled_comp)},  // 3
    {QOV_LOAD_SHADER(texture_load_128bpb_comp),
     QOV_LOAD_SHADER(texture_load_128bpb_scaled_comp)},  // 4
    {QOV_LOAD_SHADER(texture_load_1555_a1r5g5b5_comp),
     QOV_LOAD_SHADER(texture_load_1555_a1r5g5b5_scaled_comp)},  // 5
    {QOV_LOAD_SHADER(texture_load_565_r5g6b5_comp),
     QOV_LOAD_SHADER(texture_load_565_r5g6b5_scaled_comp)},  // 6
    {QOV_LOAD_SHADER(texture_load_655_r5g6b5_comp),
     QOV_LOAD_SHADER(texture_load_655_r5g6b5_scaled_comp)},  // 7
    {},                                                      // 8
    {QOV_LOAD_SHADER(texture_load_4444_b4g4r4a4_comp),
     QOV_LOAD_SHADER(texture_load_4444_b4g4r4a4_scaled_comp)},  // 9
    {},                                                         // 10
    {QOV_LOAD_SHADER(texture_load_cry1cby0_rgba8_comp), {}},    // 11
    {},                                                         // 12
    {QOV_LOAD_SHADER(texture_load_y1cry0cb_rgba8_comp), {}},    // 13
    {QOV_LOAD_SHADER(texture_load_11_11_10_rgba16unorm_comp),
     QOV_LOAD_SHADER(texture_load_11_11_10_rgba16unorm_scaled_comp)},  // 14
    {QOV_LOAD_SHADER(texture_load_11_11_10_rgba16snorm_comp),
     QOV_LOAD_SHADER(texture_load_11_11_10_rgba16snorm_scaled_comp)},  // 15
    {QOV_LOAD_SHADER(texture_load_10_11_11_rgba16unorm_comp),
     QOV_LOAD_SHADER(texture_load_10_11_11_rgba16unorm_scaled_comp)},  // 16
    {QOV_LOAD_SHADER(texture_load_10_11_11_rgba16snorm_comp),
     QOV_LOAD_SHADER(texture_load_10_11_11_rgba16snorm_scaled_comp)},  // 17
    {QOV_LOAD_SHADER(texture_load_r16unorm_float_comp),
     QOV_LOAD_SHADER(texture_load_r16unorm_float_scaled_comp)},  // 18
    {QOV_LOAD_SHADER(texture_load_r16snorm_float_comp),
     QOV_LOAD_SHADER(texture_load_r16snorm_float_scaled_comp)},  // 19
    {QOV_LOAD_SHADER(texture_load_rg16unorm_float_comp),
     QOV_LOAD_SHADER(texture_load_rg16unorm_float_scaled_comp)},  // 20
    {QOV_LOAD_SHADER(texture_load_rg16snorm_float_comp),
     QOV_LOAD_SHADER(texture_load_rg16snorm_float_scaled_comp)},  // 21
    {QOV_LOAD_SHADER(texture_load_rgba16unorm_float_comp),
     QOV_LOAD_SHADER(texture_load_rgba16unorm_float_scaled_comp)},  // 22
    {QOV_LOAD_SHADER(texture_load_rgba16snorm_float_comp),
     QOV_LOAD_SHADER(texture_load_rgba16snorm_float_scaled_comp)},    // 23
    {QOV_LOAD_SHADER(texture_load_dxt1_rgba8_comp), {}},              // 24
    {QOV_LOAD_SHADER(texture_load_dxt2_3_rgba8_comp), {}},            // 25
    {QOV_LOAD_SHADER(texture_load_dxt4_5_rgba8_comp), {}},            // 26
    {QOV_LOAD_SHADER(texture_load_dxn_rg8_comp), {}},                 // 27
    {QOV_LOAD_SHADER(texture_load_dxt3a_r8_comp), {}},                // 28
    {},                                                               // 29
    {QOV_LOAD_SHADER(texture_load_dxt3a_as_1111_b4g4r4a4_comp), {}},  // 30
    {QOV_LOAD_SHADER(texture_load_dxt5a_r8_comp), {}},                // 31
    {QOV_LOAD_SHADER(texture_load_ctx1_rg8_comp), {}},                // 32
    {QOV_LOAD_SHADER(texture_load_depth_unorm24_float32_comp),
     QOV_LOAD_SHADER(texture_load_depth_unorm24_float32_scaled_comp)},  // 33
    {QOV_LOAD_SHADER(texture_load_depth_float24_float32_comp),
     QOV_LOAD_SHADER(texture_load_depth_float24_float32_scaled_comp)},  // 34
};

#undef QOV_LOAD_SHADER

}  // namespace

// Looks the module up by shader and then by column, without falling back from scaled to unscaled.
// For example, kTexLoadDXT1_RGBA8 is 24: unscaled it gives texture_load_dxt1_rgba8_comp, scaled it
// gives the empty second entry of row 24. A caller therefore has to test the code pointer before
// making a module from the result, or consult has_scaled_variant before asking for the scaled
// form.
PrebuiltShader GetTextureLoadShader(TextureLoadShader shader, bool scaled) {
  // The table has rows only for indices below kTexLoadCount, so kTexLoadCount itself would already
  // read past its end. GetTextureLoadShaderInfo accepts that value because its table is one row
  // longer.
  if (shader >= kTexLoadCount) {
    // The same empty value as a reserved row holds, so one test of the code pointer covers a bad
    // index, a reserved index and a missing scaled form alike.
    return {};
  }
  // Column 0 holds the unscaled module and column 1 the resolution-scaled one, in the order each
  // row lists them.
  return kLoadShaders[shader][scaled ? 1 : 0];
}

// Gives a reference into a static table, so it stays valid after the call and may be kept. Blocks
// per invocation are stored as a power of two: row 1 has 4, so an invocation covers 16 blocks of 2
// host bytes, or 32 bytes, and the 4 invocations across a group cover 64 blocks. Row 4 has 1, so 2
// blocks of 16 bytes give 32 bytes as well. Rows 11 and 13 have 8 host bytes for a block of 2
// texels, which is 4 bytes a texel.
const TextureLoadShaderInfo& GetTextureLoadShaderInfo(TextureLoadShader shader) {
  // Source element bytes, host bytes per block, host texels per block unit, blocks per invocation
  // log2, scaled variant.
  static constexpr TextureLoadShaderInfo kInfo[kTexLoadCount + 1] = {
      {8, 1, 1, 4, true},    // 0 kTexLoad8bpb
      {16, 2, 1, 4, true},   // 1 kTexLoad16bpb
      {16, 4, 1, 3, true},   // 2 kTexLoad32bpb
      {16, 8, 1, 2, true},   // 3 kTexLoad64bpb
      {16, 16, 1, 1, true},  // 4 kTexLoad128bpb
      {16, 2, 1, 4, true},   // 5 kTexLoad1555_A1R5G5B5
      {16, 2, 1, 4, true},   // 6 kTexLoad565_R5G6B5
      {16, 2, 1, 4, true},   // 7 kTexLoad655_R5G6B5
      {16, 2, 1, 4, false},  // 8
      {16, 2, 1, 4, true},   // 9 kTexLoad4444_B4G4R4A4
      {16, 4, 1, 3, false},  // 10
      {16, 8, 2, 3, false},  // 11 kTexLoadCrY1CbY0_RGBA8
      {16, 4, 1, 3, false},  // 12
      {16, 8, 2, 3, false},  // 13 kTexLoadY1CrY0Cb_RGBA8
      {16, 8, 1, 3, true},   // 14 kTexLoad11_11_10_RGBA16Unorm
      {16, 8, 1, 3, true},   // 15 kTexLoad11_11_10_RGBA16Snorm
      {16, 8, 1, 3, true},   // 16 kTexLoad10_11_11_RGBA16Unorm
      {16, 8, 1, 3, true},   // 17 kTexLoad10_11_11_RGBA16Snorm
      {16, 2, 1, 4, true},   // 18 kTexLoadR16Unorm_Float
      {16, 2, 1, 4, true},   // 19 kTexLoadR16Snorm_Float
      {16, 4, 1, 3, true},   // 20 kTexLoadRG16Unorm_Float
      {16, 4, 1, 3, true},   // 21 kTexLoadRG16Snorm_Float
      {16, 8, 1, 2, true},   // 22 kTexLoadRGBA16Unorm_Float
      {16, 8, 1, 2, true},   // 23 kTexLoadRGBA16Snorm_Float
      {16, 4, 1, 2, false},  // 24 kTexLoadDXT1_RGBA8
      {16, 4, 1, 1, false},  // 25 kTexLoadDXT2_3_RGBA8
      {16, 4, 1, 1, false},  // 26 kTexLoadDXT4_5_RGBA8
      {16, 2, 1, 1, false},  // 27 kTexLoadDXN_RG8
      {16, 1, 1, 2, false},  // 28 kTexLoadDXT3A_R8
      {16, 2, 1, 2, false},  // 29
      {16, 2, 1, 2, false},  // 30 kTexLoadDXT3AAs1111_B4G4R4A4
      {16, 1, 1, 2, false},  // 31 kTexLoadDXT5A_R8
      {16, 2, 1, 2, false},  // 32 kTexLoadCTX1_RG8
      {16, 4, 1, 3, true},   // 33 kTexLoadDepthUnorm24_Float32
      {16, 4, 1, 3, true},   // 34 kTexLoadDepthFloat24_Float32
      {16, 4, 1, 0, false},  // kTexLoadCount
  };
  // An index of kTexLoadCount or more is brought down to the extra last row, so the reference is
  // good for such values too; that row has one block per invocation (2 to the power 0) and no
  // scaled form. Getting a row does not prove that a shader exists: reserved index 8 reads as 2
  // host bytes and 16 blocks per invocation, though its module is empty. Only the code pointer
  // from GetTextureLoadShader tells the two apart.
  return kInfo[shader < kTexLoadCount ? shader : kTexLoadCount];
}

}  // namespace qov::graphics::vulkan
