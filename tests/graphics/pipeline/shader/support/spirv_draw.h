#pragma once

// Offscreen draws of translated shaders on lavapipe: colour targets (8-bit UNORM or 16-bit float)
// and a 32-bit float depth target at 1 or 4 samples, the guest memory and constant buffers bound
// as translated shaders expect (the compute runner's bindings), a translated vertex or domain
// shader paired with a translated pixel shader or with one of the fixed GLSL stages, and the
// pixels read back afterwards: through an image-to-buffer copy at 1 sample, through a small fixed
// pass that fetches each sample at 4 (a resolve would mix them). Every draw makes its pipeline
// anew: each costs an LLVM compilation, so tests make few.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "graphics/pipeline/shader/support/spirv_harness.h"

namespace qov::graphics::test {

class SpirvDrawTest : public SpirvGpuTest {
 protected:
  using SpirvGpuTest::SpirvGpuTest;

  // Fixed stages compiled at build time.
  enum class FixedStage {
    // Vertex i from guest memory: five float4 at kFixedVertexAddress + 80 * i, the position then
    // the interpolators of locations 0-3.
    kGuestVertices,
    // The vertex and tessellation control stages in front of a translated domain shader: one
    // control point per patch, patch p's control point indices 10 * (p + 1) + (0, 1, 2, 3), the
    // first outer tessellation level 2 and every other level 1 (so the tessellator adds one
    // inner vertex).
    kPatchVertex,
    kPatchControl,
    // Colour target 0 from location 0; targets 0-3 from locations 0-3; target 0 from location 0
    // and target 1 the point coordinates (float2 at location 1) as (x, y, 0, 1); white into
    // target 0.
    kFragmentInterpolator,
    kFragmentInterpolators,
    kFragmentPointCoordinates,
    kFragmentWhite,
  };
  static constexpr uint32_t kFixedVertexAddress = 0xF00000;

  enum class ColorFormat { kUnorm8, kFloat16 };
  struct DrawTarget {
    uint32_t width = 8;
    uint32_t height = 8;
    // 1 or 4.
    uint32_t samples = 1;
    ColorFormat color_format = ColorFormat::kUnorm8;
    // As many as the fragment stage writes (0-4).
    uint32_t color_count = 1;
    bool depth = true;
    std::array<float, 4> clear_color{};
    float clear_depth = 1.0f;
  };
  struct DrawState {
    VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    uint32_t vertex_count = 4;
    // Drawn indexed from a host index buffer of 32-bit indices when not empty.
    std::vector<uint32_t> host_indices;
    // Or drawn indexed from a buffer that the test owns and has ordered before the draw (the
    // primitive processor's built-in or converted indices, the guest's own in the shared memory):
    // `index_count` indices of `index_type` from `index_offset`.
    VkBuffer index_buffer = VK_NULL_HANDLE;
    VkDeviceSize index_offset = 0;
    VkIndexType index_type = VK_INDEX_TYPE_UINT32;
    uint32_t index_count = 0;
    // The all-ones index (0xFFFFFFFF of the host indices) restarts the strip.
    bool primitive_restart = false;
    VkCullModeFlags cull_mode = VK_CULL_MODE_NONE;
    VkFrontFace front_face = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    bool depth_test = false;
    bool depth_write = false;
    VkCompareOp depth_compare = VK_COMPARE_OP_ALWAYS;
    bool sample_shading = false;
    uint32_t sample_mask = 0xFFFFFFFF;
    bool alpha_to_coverage = false;
  };
  struct DrawInputs : ComputeInputs {
    std::map<uint32_t, std::array<uint32_t, 4>> pixel_float_constants;
    DrawState draw;
  };
  // The stages of a draw. A translated stage names its shader, whose float constants are then
  // bound; a domain shader goes with the fixed patch vertex and control stages.
  struct DrawStages {
    const Shader* vertex_shader = nullptr;
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule tessellation_control = VK_NULL_HANDLE;
    VkShaderModule tessellation_evaluation = VK_NULL_HANDLE;
    // Generated host stages: a geometry stage after the vertex stage, and the control points
    // per patch of a tessellated draw.
    VkShaderModule geometry = VK_NULL_HANDLE;
    uint32_t patch_control_points = 1;
    const Shader* pixel_shader = nullptr;
    VkShaderModule fragment = VK_NULL_HANDLE;
  };

  void TearDown() override;

  // A vertex stage writing locations that the fragment stage does not read makes the validation
  // layer warn (a performance warning); a test whose fixed fragment stage reads fewer declares it.
  void AllowUnconsumedVertexOutputs() { ExpectValidationMessage("Shader-OutputNotConsumed"); }

  // The fixed stage's module, made once per test.
  VkShaderModule FixedModule(FixedStage stage);
  // The translation of `shader` for `modification`, validated, as a module; null with a failure.
  VkShaderModule TranslateToModule(SpirvShaderTranslator& translator, Shader& shader,
                                   uint64_t modification);
  // Stages for a translated vertex shader (with its host type, a domain shader with the fixed
  // patch stages) and a fixed fragment stage, or none, which discards the primitives.
  DrawStages TranslatedVertexStages(const Shader& shader, VkShaderModule module, bool domain,
                                    std::optional<FixedStage> fragment);

  // Clears the targets, draws and reads every pixel back; false with a failure when it cannot.
  // Guest memory (prepared on first use) keeps what the draw exported.
  bool Draw(const DrawStages& stages, const DrawInputs& inputs, const DrawTarget& target);

  // What the last draw left: the colour of a target's pixel at a sample (UNORM as 0-1), its depth.
  std::array<float, 4> Color(uint32_t x, uint32_t y, uint32_t sample = 0,
                             uint32_t color_target = 0) const;
  float Depth(uint32_t x, uint32_t y, uint32_t sample = 0) const;

 private:
  struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
  };
  bool CreateTargetImage(VkFormat format, bool depth, const DrawTarget& target, Image& image);
  void DestroyImage(Image& image);
  bool PrepareSampleFetch();
  VkPipeline CreateDrawPipeline(const DrawStages& stages, const DrawState& state,
                                const DrawTarget& target, VkRenderPass render_pass,
                                VkPipelineLayout layout);

  std::map<FixedStage, VkShaderModule> fixed_modules_;
  // The sample fetch pass.
  VkDescriptorSetLayout fetch_set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout fetch_pipeline_layout_ = VK_NULL_HANDLE;
  VkPipeline fetch_pipeline_ = VK_NULL_HANDLE;
  VkSampler fetch_sampler_ = VK_NULL_HANDLE;
  // The last draw's read-back: per colour target then depth, float4 per sample.
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t samples_ = 0;
  std::vector<std::vector<std::array<float, 4>>> colors_;
  std::vector<float> depth_;
};

}  // namespace qov::graphics::test
