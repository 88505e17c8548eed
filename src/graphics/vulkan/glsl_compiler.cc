/*
 * Takes one GLSL source through a fixed sequence: map the stage, parse, link the single shader
 * into a program, and translate its intermediate tree into SPIR-V words. A step that fails writes
 * the error text and returns at once, so the output vector is assigned only after the last check.
 */
#include "graphics/vulkan/glsl_compiler.h"

#include <fmt/format.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <vulkan/vulkan_core.h>

#include <mutex>
#include <optional>

namespace qov::graphics::vulkan {

namespace {

// Compares the whole value, so zero or a mask with two stage bits set has no match and gives
// nullopt.
std::optional<EShLanguage> StageOf(uint32_t stage_bit) {
  switch (stage_bit) {
    case VK_SHADER_STAGE_VERTEX_BIT:
      return EShLangVertex;
    case VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT:
      return EShLangTessControl;
    case VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT:
      return EShLangTessEvaluation;
    case VK_SHADER_STAGE_GEOMETRY_BIT:
      return EShLangGeometry;
    case VK_SHADER_STAGE_FRAGMENT_BIT:
      return EShLangFragment;
    case VK_SHADER_STAGE_COMPUTE_BIT:
      return EShLangCompute;
    default:
      return std::nullopt;
  }
}

// `what` and, when glslang said something, ": " and its log.
std::string FailureText(const char* what, const char* log) {
  // An empty or null log leaves the bare message, without a dangling colon.
  if (log == nullptr || *log == '\0') {
    return what;
  }
  return fmt::format("{}: {}", what, log);
}

}  // namespace

bool CompileGlslToSpirv(uint32_t stage_bit, const char* source, std::vector<uint32_t>& spirv_out,
                        std::string& error_out) {
  const std::optional<EShLanguage> stage = StageOf(stage_bit);
  if (!stage) {
    error_out = fmt::format("Unsupported Vulkan shader stage mask {}", stage_bit);
    return false;
  }
  // Set up once for the process and never finalised: other threads may be compiling.
  static std::once_flag initialized;
  // Threads that arrive during the first call wait here until the set-up is complete.
  std::call_once(initialized, [] { glslang::InitializeProcess(); });

  constexpr int kVersion = 450;
  const EShMessages messages = EShMessages(EShMsgSpvRules | EShMsgVulkanRules);
  glslang::TShader shader(*stage);
  // glslang keeps this pointer instead of copying the text, so both the parameter and the string
  // it points to must live until the parse is done.
  shader.setStrings(&source, 1);
  shader.setEnvInput(glslang::EShSourceGlsl, *stage, glslang::EShClientVulkan, kVersion);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
  glslang::TShader::ForbidIncluder includer;
  // The first false keeps the default version from overriding a #version directive in the source.
  if (!shader.parse(GetDefaultResources(), kVersion, ENoProfile, false, false, messages,
                    includer)) {
    error_out = FailureText("glslang shader parse failed", shader.getInfoLog());
    return false;
  }
  // The program refers to the shader without owning it; being declared later, it is destroyed
  // first.
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) {
    error_out = FailureText("glslang program link failed", program.getInfoLog());
    return false;
  }
  // The tree belongs to the program and is valid only as long as that lives.
  const glslang::TIntermediate* intermediate = program.getIntermediate(*stage);
  if (intermediate == nullptr) {
    error_out = "glslang produced no stage intermediate";
    return false;
  }
  glslang::SpvOptions options;
  options.generateDebugInfo = false;
  options.stripDebugInfo = false;
  options.disableOptimizer = true;
  options.optimizeSize = false;
  options.disassemble = false;
  options.validate = false;
  std::vector<unsigned int> spirv;
  glslang::GlslangToSpv(*intermediate, spirv, &options);
  if (spirv.empty()) {
    error_out = "glslang produced empty SPIR-V";
    return false;
  }
  spirv_out.assign(spirv.begin(), spirv.end());
  return true;
}

}  // namespace qov::graphics::vulkan
