/*
 * Supplies the shaders of the swap and of the resolve down-scaling in two ways. Prebuilt SPIR-V is
 * returned as a pointer and a byte count into arrays built into the program, chosen by plain
 * branches. The GLSL ones are rows of one constant table, found by enum value, and their text is
 * put together on demand and then compiled. The functions that take a SwapGlslShader share
 * FindGlslShader, which catches bad values, and nothing here keeps changing state.
 */
#include "graphics/vulkan/swap_shaders.h"

#include <vulkan/vulkan_core.h>

#include "graphics/vulkan/apply_gamma_glsli.h"
#include "graphics/vulkan/glsl_compiler.h"
#include "graphics/vulkan/shaders/apply_gamma_pwl_comp.h"
#include "graphics/vulkan/shaders/apply_gamma_pwl_frag.h"
#include "graphics/vulkan/shaders/apply_gamma_pwl_fxaa_luma_comp.h"
#include "graphics/vulkan/shaders/apply_gamma_table_comp.h"
#include "graphics/vulkan/shaders/apply_gamma_table_frag.h"
#include "graphics/vulkan/shaders/apply_gamma_table_fxaa_luma_comp.h"
#include "graphics/vulkan/shaders/resolve_downscale_comp.h"
#include "graphics/vulkan/swap_fxaa_glsl.h"
#include "ui/vulkan/shaders/fullscreen_triangle_vert.h"

namespace qov::graphics::vulkan {

namespace {

// A macro because sizeof must see the array itself: passed to a function as a pointer, its byte
// count would be lost.
#define QOV_SWAP_SHADER(name)            \
  PrebuiltShader {                       \
    shaders::name, sizeof(shaders::name) \
  }

struct GlslShaderInfo {
  const char* name;
  uint32_t stage;
  const unsigned char* body;
  size_t body_size;
  // Put between the version and the body.
  const char* defines;
};

// Looked up by position, so the rows must keep the order of SwapGlslShader: kFxaaExtreme is 7 and
// takes the eighth row. A forgotten last row would still compile and leave null pointers in its
// place. The gamma rows share one body and differ only in stage and defines.
const GlslShaderInfo kGlslShaders[uint32_t(SwapGlslShader::kCount)] = {
    {"swap gamma table red/blue fallback", VK_SHADER_STAGE_FRAGMENT_BIT,
     embedded::apply_gamma_glsli, sizeof(embedded::apply_gamma_glsli),
     "#define QOV_APPLY_GAMMA_RED_BLUE\n"},
    {"swap gamma PWL red/blue fallback", VK_SHADER_STAGE_FRAGMENT_BIT, embedded::apply_gamma_glsli,
     sizeof(embedded::apply_gamma_glsli),
     "#define QOV_APPLY_GAMMA_PWL\n#define QOV_APPLY_GAMMA_RED_BLUE\n"},
    {"swap gamma table compute red/blue fallback", VK_SHADER_STAGE_COMPUTE_BIT,
     embedded::apply_gamma_glsli, sizeof(embedded::apply_gamma_glsli),
     "#define QOV_APPLY_GAMMA_COMPUTE\n#define QOV_APPLY_GAMMA_RED_BLUE\n"},
    {"swap gamma PWL compute red/blue fallback", VK_SHADER_STAGE_COMPUTE_BIT,
     embedded::apply_gamma_glsli, sizeof(embedded::apply_gamma_glsli),
     "#define QOV_APPLY_GAMMA_COMPUTE\n#define QOV_APPLY_GAMMA_PWL\n"
     "#define QOV_APPLY_GAMMA_RED_BLUE\n"},
    {"swap gamma table FXAA-luma compute red/blue fallback", VK_SHADER_STAGE_COMPUTE_BIT,
     embedded::apply_gamma_glsli, sizeof(embedded::apply_gamma_glsli),
     "#define QOV_APPLY_GAMMA_COMPUTE\n#define QOV_APPLY_GAMMA_FXAA_LUMA\n"
     "#define QOV_APPLY_GAMMA_RED_BLUE\n"},
    {"swap gamma PWL FXAA-luma compute red/blue fallback", VK_SHADER_STAGE_COMPUTE_BIT,
     embedded::apply_gamma_glsli, sizeof(embedded::apply_gamma_glsli),
     "#define QOV_APPLY_GAMMA_COMPUTE\n#define QOV_APPLY_GAMMA_PWL\n"
     "#define QOV_APPLY_GAMMA_FXAA_LUMA\n#define QOV_APPLY_GAMMA_RED_BLUE\n"},
    {"FXAA compute", VK_SHADER_STAGE_COMPUTE_BIT, embedded::swap_fxaa_glsl,
     sizeof(embedded::swap_fxaa_glsl), ""},
    {"extreme FXAA compute", VK_SHADER_STAGE_COMPUTE_BIT, embedded::swap_fxaa_glsl,
     sizeof(embedded::swap_fxaa_glsl), "#define QOV_FXAA_EXTREME\n"},
};

// One unsigned comparison rejects kCount as well as larger values: index 8 is not below 8 and
// gives null.
const GlslShaderInfo* FindGlslShader(SwapGlslShader shader) {
  const uint32_t index = uint32_t(shader);
  return index < uint32_t(SwapGlslShader::kCount) ? &kGlslShaders[index] : nullptr;
}

}  // namespace

PrebuiltShader GetSwapVertexShader() {
  return QOV_SWAP_SHADER(fullscreen_triangle_vert);
}

PrebuiltShader GetSwapGammaPixelShader(bool pwl) {
  return pwl ? QOV_SWAP_SHADER(apply_gamma_pwl_frag) : QOV_SWAP_SHADER(apply_gamma_table_frag);
}

PrebuiltShader GetSwapGammaComputeShader(bool pwl, bool fxaa_luma) {
  if (pwl) {
    return fxaa_luma ? QOV_SWAP_SHADER(apply_gamma_pwl_fxaa_luma_comp)
                     : QOV_SWAP_SHADER(apply_gamma_pwl_comp);
  }
  return fxaa_luma ? QOV_SWAP_SHADER(apply_gamma_table_fxaa_luma_comp)
                   : QOV_SWAP_SHADER(apply_gamma_table_comp);
}

PrebuiltShader GetResolveDownscaleShader() {
  return QOV_SWAP_SHADER(resolve_downscale_comp);
}

const char* GetSwapGlslShaderName(SwapGlslShader shader) {
  const GlslShaderInfo* info = FindGlslShader(shader);
  // An unknown value gives an empty string rather than null, so the result can be printed
  // unchecked.
  return info != nullptr ? info->name : "";
}

uint32_t GetSwapGlslShaderStage(SwapGlslShader shader) {
  const GlslShaderInfo* info = FindGlslShader(shader);
  // Zero is no Vulkan stage bit, so it cannot be mistaken for a real stage.
  return info != nullptr ? info->stage : 0;
}

std::string GetSwapGlslShaderSource(SwapGlslShader shader) {
  const GlslShaderInfo* info = FindGlslShader(shader);
  if (info == nullptr) {
    return {};
  }
  // GLSL wants the version directive ahead of other code, so the defines can only follow it. Each
  // define ends in a newline, which keeps the body's first line separate.
  std::string source = "#version 450\n";
  source += info->defines;
  source.append(reinterpret_cast<const char*>(info->body), info->body_size);
  return source;
}

bool CompileSwapGlslShader(SwapGlslShader shader, std::vector<uint32_t>& spirv_out,
                           std::string& error_out) {
  const GlslShaderInfo* info = FindGlslShader(shader);
  if (info == nullptr) {
    // Returns before the compiler is reached, leaving `spirv_out` as it was.
    error_out = "No such swap shader";
    return false;
  }
  // The temporary source string lives until the end of this full expression, so the pointer from
  // c_str() holds for the whole call.
  return CompileGlslToSpirv(info->stage, GetSwapGlslShaderSource(shader).c_str(), spirv_out,
                            error_out);
}

}  // namespace qov::graphics::vulkan
