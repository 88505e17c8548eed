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

PrebuiltShader GetTextureLoadShader(TextureLoadShader shader, bool scaled) {
  if (shader >= kTexLoadCount) {
    return {};
  }
  return kLoadShaders[shader][scaled ? 1 : 0];
}

}  // namespace qov::graphics::vulkan
