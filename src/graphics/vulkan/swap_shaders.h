#pragma once

// The shaders of the swap's post-processing and of the resolve read-back's down-scaling. The
// full-screen vertex shader, the gamma shaders and the resolve-downscale shader are stored as
// SPIR-V; the gamma shaders' red/blue forms (needed only where image views cannot swizzle) and
// the two FXAA shaders are GLSL, compiled at set-up.
//
// Interfaces, all at binding 0 of their sets:
// - gamma, graphics: set 0 the ramp (uniform texel buffer: the table as A2B10G10R10 unorm, or the
//   piecewise-linear ramp as R16G16 uint), set 1 the source (sampled image), colour attachment 0;
// - gamma, compute: the same two sets, set 2 the destination (storage image, rgb10_a2; rgba16f
//   with the luma in alpha for the FXAA-luma forms), 16 x 8 x 1 groups, SwapGammaConstants;
// - FXAA: set 0 the luma-gamma picture (combined image sampler), set 1 the destination (storage
//   image, rgb10_a2), 16 x 8 x 1 groups, SwapFxaaConstants;
// - resolve-downscale: set 0 binding 0 the source and binding 1 the destination (storage
//   buffers), 32 x 32 x 1 groups (one a row of 1024 pixels), ResolveDownscaleConstants.

#include <cstdint>
#include <string>
#include <vector>

#include "graphics/vulkan/resolve_shaders.h"

namespace qov::graphics::vulkan {

struct SwapGammaConstants {
  uint32_t size[2];
};
static_assert(sizeof(SwapGammaConstants) == 8);

struct SwapFxaaConstants {
  uint32_t size[2];
  float size_inv[2];
};
static_assert(sizeof(SwapFxaaConstants) == 16);

struct ResolveDownscaleConstants {
  uint32_t scale_x;
  uint32_t scale_y;
  // 0 to 3: 1, 2, 4 or 8 bytes a pixel.
  uint32_t bpp_log2;
  uint32_t row_count;
  // A multiple of the pixel size, and of 4 for 8-byte pixels.
  uint32_t source_offset_bytes;
  // Non-zero: the centre sample of each pixel's scale x by scale y block, else the first.
  uint32_t center_sample;
};
static_assert(sizeof(ResolveDownscaleConstants) == 24);

// One triangle covering the whole target from the vertex index alone, without vertex input.
PrebuiltShader GetSwapVertexShader();
PrebuiltShader GetSwapGammaPixelShader(bool pwl);
PrebuiltShader GetSwapGammaComputeShader(bool pwl, bool fxaa_luma);
PrebuiltShader GetResolveDownscaleShader();

// The shaders compiled at set-up.
enum class SwapGlslShader : uint32_t {
  kGammaTableRedBlue,
  kGammaPwlRedBlue,
  kGammaTableComputeRedBlue,
  kGammaPwlComputeRedBlue,
  kGammaTableFxaaLumaComputeRedBlue,
  kGammaPwlFxaaLumaComputeRedBlue,
  kFxaa,
  kFxaaExtreme,
  kCount,
};

// The name set-up messages give it ("swap gamma table red/blue fallback", "FXAA compute").
const char* GetSwapGlslShaderName(SwapGlslShader shader);
// VK_SHADER_STAGE_FRAGMENT_BIT for the graphics gamma forms, else VK_SHADER_STAGE_COMPUTE_BIT.
uint32_t GetSwapGlslShaderStage(SwapGlslShader shader);
// The whole GLSL text, ready for CompileGlslToSpirv.
std::string GetSwapGlslShaderSource(SwapGlslShader shader);
// Compiles it (CompileGlslToSpirv's contract: `spirv_out` replaced only on success, the reason
// in `error_out` otherwise). Logs nothing; callable from any thread.
bool CompileSwapGlslShader(SwapGlslShader shader, std::vector<uint32_t>& spirv_out,
                           std::string& error_out);

}  // namespace qov::graphics::vulkan
