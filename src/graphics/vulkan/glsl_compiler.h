#pragma once

// The one GLSL-to-SPIR-V entry of the system, on glslang's front end: the few shaders that live
// as GLSL source (the FXAA compute shaders, the red/blue gamma fallbacks, shaders the pipeline
// cache builds itself) are compiled with it when they are needed. It never touches a Vulkan
// device; callers make the shader module from the words.

#include <cstdint>
#include <string>
#include <vector>

namespace qov::graphics::vulkan {

// Compiles `source` (NUL-terminated GLSL, version 450 unless it says otherwise) for the one
// Vulkan shader stage of `stage_bit` (VK_SHADER_STAGE_VERTEX_BIT ... COMPUTE_BIT) to a Vulkan 1.0
// / SPIR-V 1.0 module, with glslang's default resource limits, no include support, no
// optimisation and no debug information. True: `spirv_out` holds the non-empty module. False:
// `error_out` is replaced by the reason ("Unsupported Vulkan shader stage mask {}", "glslang
// shader parse failed: {log}", "glslang program link failed: {log}", "glslang produced no stage
// intermediate", "glslang produced empty SPIR-V") and `spirv_out` is left as it was. Logs
// nothing. Callable from any thread: the library's process set-up happens once, on the first
// call, and each call has its own shader and program objects.
bool CompileGlslToSpirv(uint32_t stage_bit, const char* source, std::vector<uint32_t>& spirv_out,
                        std::string& error_out);

}  // namespace qov::graphics::vulkan
