/*
 * Keeps the prebuilt SPIR-V of the resolve shaders in two constant tables and hands out entries by
 * value. The first table has a row for each copy shader, the second a row for each clear width,
 * and in both the second index picks the resolution-scaled variant. An entry only points at an
 * array with static storage from the included shader headers, so the code pointer stays valid for
 * the whole run and the receiver must not free it.
 */
#include "graphics/vulkan/resolve_shaders.h"

#include "graphics/vulkan/shaders/resolve_clear_32bpp_comp.h"
#include "graphics/vulkan/shaders/resolve_clear_32bpp_scaled_comp.h"
#include "graphics/vulkan/shaders/resolve_clear_64bpp_comp.h"
#include "graphics/vulkan/shaders/resolve_clear_64bpp_scaled_comp.h"
#include "graphics/vulkan/shaders/resolve_fast_32bpp_1x2xmsaa_comp.h"
#include "graphics/vulkan/shaders/resolve_fast_32bpp_1x2xmsaa_scaled_comp.h"
#include "graphics/vulkan/shaders/resolve_fast_32bpp_4xmsaa_comp.h"
#include "graphics/vulkan/shaders/resolve_fast_32bpp_4xmsaa_scaled_comp.h"
#include "graphics/vulkan/shaders/resolve_fast_64bpp_1x2xmsaa_comp.h"
#include "graphics/vulkan/shaders/resolve_fast_64bpp_1x2xmsaa_scaled_comp.h"
#include "graphics/vulkan/shaders/resolve_fast_64bpp_4xmsaa_comp.h"
#include "graphics/vulkan/shaders/resolve_fast_64bpp_4xmsaa_scaled_comp.h"
#include "graphics/vulkan/shaders/resolve_full_128bpp_comp.h"
#include "graphics/vulkan/shaders/resolve_full_128bpp_scaled_comp.h"
#include "graphics/vulkan/shaders/resolve_full_16bpp_comp.h"
#include "graphics/vulkan/shaders/resolve_full_16bpp_scaled_comp.h"
#include "graphics/vulkan/shaders/resolve_full_32bpp_comp.h"
#include "graphics/vulkan/shaders/resolve_full_32bpp_scaled_comp.h"
#include "graphics/vulkan/shaders/resolve_full_64bpp_comp.h"
#include "graphics/vulkan/shaders/resolve_full_64bpp_scaled_comp.h"
#include "graphics/vulkan/shaders/resolve_full_8bpp_comp.h"
#include "graphics/vulkan/shaders/resolve_full_8bpp_scaled_comp.h"

namespace qov::graphics::vulkan {

namespace {

// sizeof has to see the array itself, since on a pointer it would give the pointer's size. It
// yields bytes, not 32-bit words: an array of 100 words gives 400.
#define QOV_RESOLVE_SHADER(name) \
  { shaders::name, sizeof(shaders::name) }

// [index][scaled].
const PrebuiltShader kCopyShaders[kResolveShaderCopyCount][2] = {
    {QOV_RESOLVE_SHADER(resolve_fast_32bpp_1x2xmsaa_comp),
     QOV_RESOLVE_SHADER(resolve_fast_32bpp_1x2xmsaa_scaled_comp)},
    {QOV_RESOLVE_SHADER(resolve_fast_32bpp_4xmsaa_comp),
     QOV_RESOLVE_SHADER(resolve_fast_32bpp_4xmsaa_scaled_comp)},
    {QOV_RESOLVE_SHADER(resolve_fast_64bpp_1x2xmsaa_comp),
     QOV_RESOLVE_SHADER(resolve_fast_64bpp_1x2xmsaa_scaled_comp)},
    {QOV_RESOLVE_SHADER(resolve_fast_64bpp_4xmsaa_comp),
     QOV_RESOLVE_SHADER(resolve_fast_64bpp_4xmsaa_scaled_comp)},
    {QOV_RESOLVE_SHADER(resolve_full_8bpp_comp), QOV_RESOLVE_SHADER(resolve_full_8bpp_scaled_comp)},
    {QOV_RESOLVE_SHADER(resolve_full_16bpp_comp),
     QOV_RESOLVE_SHADER(resolve_full_16bpp_scaled_comp)},
    {QOV_RESOLVE_SHADER(resolve_full_32bpp_comp),
     QOV_RESOLVE_SHADER(resolve_full_32bpp_scaled_comp)},
    {QOV_RESOLVE_SHADER(resolve_full_64bpp_comp),
     QOV_RESOLVE_SHADER(resolve_full_64bpp_scaled_comp)},
    {QOV_RESOLVE_SHADER(resolve_full_128bpp_comp),
     QOV_RESOLVE_SHADER(resolve_full_128bpp_scaled_comp)},
};

// [64bpp][scaled].
const PrebuiltShader kClearShaders[2][2] = {
    {QOV_RESOLVE_SHADER(resolve_clear_32bpp_comp),
     QOV_RESOLVE_SHADER(resolve_clear_32bpp_scaled_comp)},
    {QOV_RESOLVE_SHADER(resolve_clear_64bpp_comp),
     QOV_RESOLVE_SHADER(resolve_clear_64bpp_scaled_comp)},
};

#undef QOV_RESOLVE_SHADER

}  // namespace

// The index is used unchecked, and the row order is what gives it meaning, so moving a row changes
// the shader that a caller gets. Index 4 with scaled set selects resolve_full_8bpp_scaled_comp.
PrebuiltShader GetResolveCopyShader(uint32_t index, bool scaled) {
  return kCopyShaders[index][scaled ? 1 : 0];
}

// Both table indices come from booleans and cannot leave the 2 by 2 table. A 64bpp unscaled
// request reads [1][0], resolve_clear_64bpp_comp.
PrebuiltShader GetResolveClearShader(bool is_64bpp, bool scaled) {
  return kClearShaders[is_64bpp ? 1 : 0][scaled ? 1 : 0];
}

}  // namespace qov::graphics::vulkan
