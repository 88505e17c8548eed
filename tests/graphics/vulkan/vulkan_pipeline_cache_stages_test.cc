// The pipeline cache's generated host stages: the geometry shader of every value of every key
// field through SPIR-V validation, the key from the modifications, the tessellation shaders
// through the GLSL compiler and validation, the cache keeping modules and misses on lavapipe, and
// a rectangle list expanded by its geometry shader, checked by pixels.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/support/export_programs.h"
#include "graphics/pipeline/shader/support/spirv_draw.h"
#include "graphics/pipeline/shader/support/spirv_tools.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "graphics/vulkan/glsl_compiler.h"
#include "graphics/vulkan/support/gpu_harness.h"
#include "graphics/vulkan/vulkan_pipeline_cache.h"
#include "graphics/vulkan/vulkan_pipeline_cache_stages.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics::vulkan {
namespace {

using Features = SpirvShaderTranslator::Features;
using V = VertexShaderModification;
using P = PixelShaderModification;

// Device feature sets that change the module's header: SPIR-V 1.0 without float controls, 1.3
// with them (through the extension), 1.5 with them.
std::vector<std::pair<const char*, Features>> FeatureSets() {
  Features none(false);
  Features extension(true);
  extension.spirv_version = 0x10300;
  Features all(true);
  return {{"1.0", none}, {"1.3 float controls", extension}, {"1.5", all}};
}

std::string ValidationMessages(const std::vector<uint32_t>& words, uint32_t spirv_version) {
  std::string messages;
  if (words.empty()) {
    return "no module";
  }
  if (!test::ValidateSpirv(words, test::TargetEnvironmentForSpirvVersion(spirv_version), true,
                           &messages)) {
    return messages.empty() ? "invalid" : messages;
  }
  return {};
}

// Every value of each key field, the others at a base of each type; and the fields all at once.
TEST(PipelineCacheGeometryShaderTest, EveryValueOfEveryKeyFieldValidates) {
  std::vector<uint32_t> keys;
  for (uint32_t type = 1; type <= 3; ++type) {
    GeometryShaderKey base{};
    base.type = type;
    base.interpolator_count = 2;
    auto add = [&](GeometryShaderKey key) { keys.push_back(key.ToKey()); };
    for (uint32_t count = 0; count <= 16; ++count) {
      GeometryShaderKey key = base;
      key.interpolator_count = count;
      add(key);
    }
    for (uint32_t planes = 0; planes <= 7; ++planes) {
      for (bool cull : {false, true}) {
        for (uint32_t mode = 0; mode <= 3; ++mode) {
          GeometryShaderKey key = base;
          key.user_clip_plane_count = planes;
          key.user_clip_plane_cull = cull;
          key.point_user_clip_mode = mode;
          add(key);
          key.vertex_kill_cull = true;
          add(key);
        }
      }
    }
    for (uint32_t flags = 0; flags < 4; ++flags) {
      GeometryShaderKey key = base;
      key.has_point_size = flags & 1;
      key.has_point_coordinates = flags & 2;
      add(key);
      key.interpolator_count = 16;
      add(key);
    }
    GeometryShaderKey full{type, 16, 6, false, true, true, true, 3};
    add(full);
    full.user_clip_plane_cull = true;
    add(full);
  }
  for (const auto& [name, features] : FeatureSets()) {
    SCOPED_TRACE(name);
    for (uint32_t key : keys) {
      ASSERT_EQ(ValidationMessages(BuildGeometryShader(key, features), features.spirv_version), "")
          << "key 0x" << std::hex << key;
    }
  }
  EXPECT_TRUE(BuildGeometryShader(0, Features(true)).empty());
}

// The interface a geometry shader of points declares for the stages around it.
TEST(PipelineCacheGeometryShaderTest, InterfaceOfPoints) {
  GeometryShaderKey fields{1, 3, 2, false, true, true, true, 2};
  const std::vector<uint32_t> words = BuildGeometryShader(fields.ToKey(), Features(true));
  test::SpirvModule module(words);
  auto location = [&](const char* name) -> int {
    uint32_t id = module.IdNamed(name);
    for (const test::SpirvInstruction& instruction : module.instructions()) {
      if (instruction.opcode == uint32_t(spv::OpDecorate) && instruction.operands.size() >= 3 &&
          instruction.operands[0] == id &&
          instruction.operands[1] == uint32_t(spv::DecorationLocation)) {
        return int(instruction.operands[2]);
      }
    }
    return -1;
  };
  EXPECT_EQ(location("qov_in_interpolator_0"), 0);
  EXPECT_EQ(location("qov_in_interpolator_2"), 2);
  EXPECT_EQ(location("qov_in_point_size"), 3);
  EXPECT_EQ(location("qov_out_interpolator_2"), 2);
  EXPECT_EQ(location("qov_out_point_coordinates"), 3);
  uint32_t set = 0, binding = 0;
  ASSERT_TRUE(module.Binding(module.IdNamed("qov_uniform_system_constants"), &set, &binding));
  EXPECT_EQ(set, 1u);
  EXPECT_EQ(binding, 0u);
  EXPECT_EQ(module.MemberOffsets(module.IdNamed("QovSystemConstants")),
            (std::vector<uint32_t>{28, 124, 140, 156, 164}));
  const std::vector<uint32_t> decorations =
      module.Decorations(module.IdNamed("qov_out_interpolator_0"));
  EXPECT_NE(std::find(decorations.begin(), decorations.end(), uint32_t(spv::DecorationInvariant)),
            decorations.end());
}

TEST(PipelineCacheGeometryShaderTest, KeyFromModifications) {
  const uint64_t vertex = V().Set(V::kInterpolatorMask, 0x8421)
                              .Set(V::kOutputPointParameters, 1)
                              .Set(V::kUserClipPlaneCount, 5)
                              .Set(V::kUserClipPlaneCull, 1)
                              .Set(V::kVertexKillAnd, 1)
                              .Set(V::kPointUserClipMode, 2)
                              .Set(V::kIndexableRegisterCount, 255)
                              .value;
  const uint64_t pixel = P().Set(P::kParamGenPoint, 1).Set(P::kInterpolatorMask, 0xFFFF).value;
  uint32_t key = 0;
  ASSERT_TRUE(VulkanPipelineCache::ComputeGeometryShaderKey(1, vertex, pixel, key));
  EXPECT_EQ(key, 1u | (4u << 2) | (5u << 7) | (1u << 10) | (1u << 11) | (1u << 12) | (1u << 13) |
                     (2u << 14));
  // Interpolators that only the count tells apart still give different keys.
  uint32_t fewer = 0;
  ASSERT_TRUE(VulkanPipelineCache::ComputeGeometryShaderKey(
      1, V(vertex).Set(V::kInterpolatorMask, 0x0421).value, pixel, fewer));
  EXPECT_EQ(fewer, key - (1u << 2));
  ASSERT_TRUE(VulkanPipelineCache::ComputeGeometryShaderKey(3, 0, 0, key));
  EXPECT_EQ(key, 3u);
  // No geometry shader without a geometry type, or for the vertex shaders expanding primitives.
  EXPECT_FALSE(VulkanPipelineCache::ComputeGeometryShaderKey(0, vertex, pixel, key));
  for (HostVertexShaderType type : {HostVertexShaderType::PointListAsTriangleStrip,
                                    HostVertexShaderType::RectangleListAsTriangleStrip}) {
    EXPECT_FALSE(VulkanPipelineCache::ComputeGeometryShaderKey(
        2, V(vertex).Set(V::kHostVertexShaderType, uint32_t(type)).value, pixel, key));
  }
}

// Every host vertex shader type with every tessellation mode: a control shader exactly where the
// pair has control points, each compiling to a valid module, as both vertex shaders do.
TEST(PipelineCacheTessellationShaderTest, ControlShadersExistWithControlPointsAndCompile) {
  uint32_t compiled = 0;
  for (uint32_t mode = 0; mode <= 3; ++mode) {
    for (uint32_t type = 0; type <= 10; ++type) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << " type " << type);
      const auto host_type = HostVertexShaderType(type);
      const std::string source = BuildTessellationControlShaderGlsl(host_type, mode);
      const uint32_t points =
          VulkanPipelineCache::GetTessellationPatchControlPoints(host_type, mode);
      ASSERT_EQ(source.empty(), points == 0);
      if (source.empty()) {
        continue;
      }
      std::vector<uint32_t> spirv;
      std::string error;
      ASSERT_TRUE(CompileGlslToSpirv(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, source.c_str(),
                                     spirv, error))
          << error << "\n"
          << source;
      EXPECT_EQ(ValidationMessages(spirv, 0x10000), "");
      ++compiled;
    }
  }
  EXPECT_EQ(compiled, 10u);
  EXPECT_EQ(VulkanPipelineCache::GetTessellationPatchControlPoints(
                HostVertexShaderType::QuadDomainPatchIndexed, 2),
            4u);
  EXPECT_EQ(VulkanPipelineCache::GetTessellationPatchControlPoints(
                HostVertexShaderType::QuadDomainControlPointIndexed, 2),
            0u);
  for (bool adaptive : {false, true}) {
    std::vector<uint32_t> spirv;
    std::string error;
    ASSERT_TRUE(CompileGlslToSpirv(VK_SHADER_STAGE_VERTEX_BIT,
                                   BuildTessellationVertexShaderGlsl(adaptive).c_str(), spirv,
                                   error))
        << error;
    EXPECT_EQ(ValidationMessages(spirv, 0x10000), "");
  }
}

// The cache's modules on lavapipe under the validation layer: made once and kept, and a pair
// without a control shader (an adaptive quad list of control-point indices) answered null again
// without a word in the log.
class PipelineCacheStagesTest : public testing::GpuHarness {
 protected:
  void SetUp() override {
    GpuHarness::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    OnGpuThread([&] {
      render_target_cache_ = std::make_unique<VulkanRenderTargetCache>(
          register_file(), *memory(), trace_writer(), 1, 1, command_processor());
      cache_ = std::make_unique<VulkanPipelineCache>(
          command_processor(), register_file(), *render_target_cache_,
          VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT);
    });
  }
  void TearDown() override {
    OnGpuThread([&] {
      cache_.reset();
      render_target_cache_.reset();
    });
    GpuHarness::TearDown();
  }

  std::unique_ptr<VulkanRenderTargetCache> render_target_cache_;
  std::unique_ptr<VulkanPipelineCache> cache_;
};

TEST_F(PipelineCacheStagesTest, ModulesAreMadeOnceAndMissesRemembered) {
  OnGpuThread([&] {
    for (bool adaptive : {false, true}) {
      VkShaderModule module = cache_->GetTessellationVertexShader(adaptive);
      EXPECT_NE(module, VK_NULL_HANDLE);
      EXPECT_EQ(cache_->GetTessellationVertexShader(adaptive), module);
    }
    VkShaderModule control =
        cache_->GetTessellationControlShader(HostVertexShaderType::QuadDomainPatchIndexed, 2);
    EXPECT_NE(control, VK_NULL_HANDLE);
    EXPECT_EQ(cache_->GetTessellationControlShader(HostVertexShaderType::QuadDomainPatchIndexed, 2),
              control);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(cache_->GetTessellationControlShader(
                    HostVertexShaderType::QuadDomainControlPointIndexed, 2),
                VK_NULL_HANDLE);
    }
    for (uint32_t key : {GeometryShaderKey{1, 4, 2, false, true, true, true, 3}.ToKey(),
                         GeometryShaderKey{2, 16, 6, true, true, false, false, 0}.ToKey(),
                         GeometryShaderKey{3, 1, 0, false, false, false, true, 0}.ToKey()}) {
      VkShaderModule module = cache_->GetGeometryShader(key);
      EXPECT_NE(module, VK_NULL_HANDLE) << key;
      EXPECT_EQ(cache_->GetGeometryShader(key), module);
    }
  });
  EXPECT_EQ(log().Count("VulkanPipelineCache: "), 0u);
}

// Draws through the generated stages, with vertex stages of the tests.
class PipelineCacheStageDrawTest : public test::SpirvDrawTest {
 protected:
  // The fixed guest-vertex stage with the output block of translated vertex shaders (the
  // position alone) and one interpolator, as the geometry shader takes them.
  static std::vector<uint32_t> CompileVertexStage() {
    static constexpr char kSource[] =
        "#version 450\n"
        "layout(set = 0, binding = 0, std430) readonly buffer SharedMemory {\n"
        "  uint words[];\n"
        "} shared_memory[4];\n"
        "out gl_PerVertex { vec4 gl_Position; };\n"
        "layout(location = 0) out vec4 qov_out_interpolator_0;\n"
        "vec4 LoadVector(uint word) {\n"
        "  return uintBitsToFloat(uvec4(shared_memory[0].words[word],\n"
        "      shared_memory[0].words[word + 1u], shared_memory[0].words[word + 2u],\n"
        "      shared_memory[0].words[word + 3u]));\n"
        "}\n"
        "void main() {\n"
        "  uint word = (0xF00000u >> 2u) + 20u * uint(gl_VertexIndex);\n"
        "  gl_Position = LoadVector(word);\n"
        "  qov_out_interpolator_0 = LoadVector(word + 4u);\n"
        "}\n";
    std::vector<uint32_t> spirv;
    std::string error;
    EXPECT_TRUE(CompileGlslToSpirv(VK_SHADER_STAGE_VERTEX_BIT, kSource, spirv, error)) << error;
    return spirv;
  }
  VkShaderModule CreateWords(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes.empty() ? VK_NULL_HANDLE : CreateValidatedModule(bytes);
  }
  void SetVertex(uint32_t index, float x, float y) {
    const float words[8] = {x, y, 0.5f, 1.0f, x + 0.5f, y + 0.5f, 0.25f, 1.0f};
    for (uint32_t i = 0; i < 8; ++i) {
      SetGuestWord(kFixedVertexAddress + 80 * index + 4 * i, std::bit_cast<uint32_t>(words[i]));
    }
  }
};

// The corner (the vertex facing the longest edge) placed at each vertex: the strip runs corner,
// next, last (kept front-facing only in that winding) and the fourth vertex completes the
// rectangle, its interpolator the parallelogram's too. With the corner at vertex 1, vertex 1,
// then 2, then 0.
TEST_F(PipelineCacheStageDrawTest, CornerAtEachVertexFillsTheRectangle) {
  ASSERT_TRUE(PrepareGuestMemory());
  DrawStages stages;
  stages.vertex = CreateWords(CompileVertexStage());
  ASSERT_TRUE(stages.vertex);
  const std::vector<uint32_t> geometry = BuildGeometryShader(
      GeometryShaderKey{2, 1, 0, false, false, false, false, 0}.ToKey(), device_features());
  stages.geometry = CreateWords(geometry);
  ASSERT_TRUE(stages.geometry);
  stages.fragment = FixedModule(FixedStage::kFragmentInterpolator);
  for (uint32_t corner = 0; corner < 3; ++corner) {
    for (VkFrontFace front_face : {VK_FRONT_FACE_COUNTER_CLOCKWISE, VK_FRONT_FACE_CLOCKWISE}) {
      SCOPED_TRACE(::testing::Message() << "corner " << corner << " front face " << front_face);
      SetVertex(corner, -0.5f, -0.5f);
      SetVertex((corner + 1) % 3, -0.5f, 0.5f);
      SetVertex((corner + 2) % 3, 0.5f, -0.5f);
      DrawInputs inputs;
      inputs.draw.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
      inputs.draw.vertex_count = 3;
      inputs.draw.cull_mode = VK_CULL_MODE_BACK_BIT;
      inputs.draw.front_face = front_face;
      DrawTarget target;
      target.depth = false;
      ASSERT_TRUE(Draw(stages, inputs, target));
      const bool drawn = front_face == VK_FRONT_FACE_COUNTER_CLOCKWISE;
      for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
          const bool inside = x >= 2 && x < 6 && y >= 2 && y < 6;
          const std::array<float, 4> color = Color(x, y);
          if (!drawn || !inside) {
            EXPECT_EQ(color[3], 0.0f) << x << ", " << y;
            continue;
          }
          // The interpolator is the position plus 0.5.
          EXPECT_NEAR(color[0], (x + 0.5f) / 4.0f - 0.5f, 1.0f / 255) << x << ", " << y;
          EXPECT_NEAR(color[1], (y + 0.5f) / 4.0f - 0.5f, 1.0f / 255) << x << ", " << y;
          EXPECT_NEAR(color[2], 0.25f, 1.0f / 255);
          EXPECT_EQ(color[3], 1.0f);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan

namespace qov::graphics::vulkan {
namespace {

// Adaptive tessellation of triangle patches through the generated vertex and control shaders:
// the index buffer holds the guest's edge factors (level less one, in the guest's byte order),
// which become levels clamped to the factor range, and the patch index is the primitive's with
// the base index added in 24 bits, clamped to the index range. A test evaluation shader covering
// the target reads the levels and the patch index back as colours.
class PipelineCacheAdaptiveTessellationTest : public PipelineCacheStageDrawTest {};

TEST_F(PipelineCacheAdaptiveTessellationTest, FactorsClampedToTheRangeAndPatchIndex) {
  static constexpr char kEvaluation[] =
      "#version 450\n"
      "layout(triangles, equal_spacing, ccw) in;\n"
      "layout(location = 0) patch in vec4 qov_in_patch_control_point_indices;\n"
      "out gl_PerVertex { vec4 gl_Position; };\n"
      "layout(location = 0) out vec4 levels;\n"
      "layout(location = 1) out vec4 patch_index;\n"
      "layout(location = 2) out vec4 unused_2;\n"
      "layout(location = 3) out vec4 unused_3;\n"
      "void main() {\n"
      "  vec2 position = gl_TessCoord.x * vec2(-1.0, -1.0) + gl_TessCoord.y * vec2(3.0, -1.0) +\n"
      "                  gl_TessCoord.z * vec2(-1.0, 3.0);\n"
      "  gl_Position = vec4(position, 0.5, 1.0);\n"
      "  levels = vec4(gl_TessLevelOuter[0], gl_TessLevelOuter[1], gl_TessLevelOuter[2],\n"
      "                gl_TessLevelInner[0]) / 16.0;\n"
      "  patch_index = vec4(qov_in_patch_control_point_indices.x / 16.0, 0.0, 0.0, 1.0);\n"
      "  unused_2 = vec4(0.0);\n"
      "  unused_3 = vec4(0.0);\n"
      "}\n";
  auto compile = [&](VkShaderStageFlagBits stage, const std::string& source) {
    std::vector<uint32_t> spirv;
    std::string error;
    EXPECT_TRUE(CompileGlslToSpirv(stage, source.c_str(), spirv, error)) << error;
    return CreateWords(spirv);
  };
  DrawStages stages;
  stages.vertex = compile(VK_SHADER_STAGE_VERTEX_BIT, BuildTessellationVertexShaderGlsl(true));
  stages.tessellation_control = compile(
      VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
      BuildTessellationControlShaderGlsl(HostVertexShaderType::TriangleDomainPatchIndexed, 2));
  stages.tessellation_evaluation =
      compile(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, kEvaluation);
  stages.fragment = FixedModule(FixedStage::kFragmentInterpolators);
  stages.patch_control_points = VulkanPipelineCache::GetTessellationPatchControlPoints(
      HostVertexShaderType::TriangleDomainPatchIndexed, 2);
  ASSERT_EQ(stages.patch_control_points, 3u);
  ASSERT_TRUE(stages.vertex && stages.tessellation_control && stages.tessellation_evaluation);

  struct Case {
    uint32_t endian;
    std::array<float, 3> guest_factors;
    float range_min, range_max;
    int32_t base_index;
    uint32_t index_min, index_max;
    // Outer 0-2, inner 0, and the patch index.
    std::array<float, 5> expected;
  };
  const Case cases[] = {
      // Factors below and above the range: 1.5 raised to 2, 8 lowered to 6.
      {0, {0.5f, 7.0f, 2.0f}, 2.0f, 6.0f, 5, 0, 0xFFFFFF, {6.0f, 3.0f, 2.0f, 2.0f, 5.0f}},
      // Every byte reversed; a base of 0xFFFFFFFF wraps to the top of the 24 bits, then clamps.
      {2, {3.0f, 0.0f, 4.0f}, 1.0f, 15.0f, -1, 0, 9, {1.0f, 5.0f, 4.0f, 1.0f, 9.0f}},
      {3, {3.0f, 0.0f, 4.0f}, 1.0f, 15.0f, 0, 0, 9, {1.0f, 5.0f, 4.0f, 1.0f, 0.0f}},
      // Bytes swapped in each half; the patch index raised to the index minimum.
      {1, {1.0f, 2.0f, 3.0f}, 1.0f, 64.0f, 0, 7, 9, {3.0f, 4.0f, 2.0f, 2.0f, 7.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "endian " << c.endian << " base " << c.base_index);
    DrawInputs inputs;
    inputs.system_constants.vertex_index_endian = c.endian;
    inputs.system_constants.vertex_base_index = c.base_index;
    inputs.system_constants.vertex_index_min = c.index_min;
    inputs.system_constants.vertex_index_max = c.index_max;
    inputs.system_constants.tessellation_factor_range_min = c.range_min;
    inputs.system_constants.tessellation_factor_range_max = c.range_max;
    for (float factor : c.guest_factors) {
      uint32_t bits = std::bit_cast<uint32_t>(factor);
      if (c.endian == 1) {
        bits = ((bits & 0x00FF00FFu) << 8) | ((bits >> 8) & 0x00FF00FFu);
      } else if (c.endian >= 2) {
        bits = __builtin_bswap32(bits);
      }
      inputs.draw.host_indices.push_back(bits);
    }
    DrawTarget target;
    target.color_count = 4;
    target.depth = false;
    ASSERT_TRUE(Draw(stages, inputs, target));
    for (uint32_t y : {0u, 7u}) {
      const std::array<float, 4> levels = Color(y, y, 0, 0);
      for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(levels[i] * 16.0f, c.expected[i], 16.0f / 255) << "level " << i;
      }
      EXPECT_NEAR(Color(y, y, 0, 1)[0] * 16.0f, c.expected[4], 16.0f / 255) << "patch index";
    }
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan

namespace qov::graphics::vulkan {
namespace {

// A translated vertex shader in front of the rectangle list's geometry shader, with one user
// clip plane as a clip distance or as a cull distance: the blocks of the two stages match under
// the validation layer, a clip distance clips the rectangle along the plane (the fourth vertex's
// distance completed like its position), and a cull distance drops the rectangle only when all
// three vertices lie outside.
TEST_F(PipelineCacheStageDrawTest, TranslatedVertexShaderWithUserClipPlane) {
  namespace uasm = tools::ucode_asm;
  auto indexed_move = [](uint32_t dest, uint32_t constant) {
    uasm::AluInstr instr =
        test::VectorAlu(2, dest, uasm::Const(constant), uasm::Const(constant), 0xF, true);
    instr.index_by_a0 = instr.const_0_indexed = instr.const_1_indexed = true;
    return instr;
  };
  uasm::Assembler program;
  program.Alloc(uasm::Assembler::AllocKind::kPosition);
  program.Exec(true)
      .Alu(test::VectorAlu(29, 1, uasm::Reg(0, "xxxx"), uasm::Reg(0), 0xF, false))
      .Alu(indexed_move(uasm::kExportPosition, 10))
      .Alu(indexed_move(0, 20));
  std::string error;
  const std::vector<uint32_t> words = program.Words(&error);
  ASSERT_FALSE(words.empty()) << error;
  auto shader = test::AnalyzedShader(Shader::Type::kVertex, words);
  SpirvShaderTranslator translator(device_features());

  struct Case {
    bool cull;
    std::array<float, 4> plane;
    // The drawn columns [first, end) of rows 2-5.
    uint32_t first_column, end_column;
  };
  const Case cases[] = {
      {false, {1.0f, 0.0f, 0.0f, 0.0f}, 4, 6},
      {false, {-1.0f, 0.0f, 0.0f, 0.0f}, 2, 4},
      {true, {1.0f, 0.0f, 0.0f, 0.0f}, 2, 6},
      {true, {1.0f, 0.0f, 0.0f, -0.75f}, 0, 0},
  };
  // The corner at vertex 1.
  const std::array<std::array<float, 2>, 3> positions = {
      {{0.5f, -0.5f}, {-0.5f, -0.5f}, {-0.5f, 0.5f}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cull " << c.cull << " plane w " << c.plane[3]);
    const uint64_t vertex_key =
        VertexShaderModification(translator.GetDefaultVertexShaderModification(
                                     shader->register_static_address_bound(), 0))
            .Set(VertexShaderModification::kInterpolatorMask, 1)
            .Set(VertexShaderModification::kUserClipPlaneCount, 1)
            .Set(VertexShaderModification::kUserClipPlaneCull, c.cull)
            .value;
    uint32_t geometry_key = 0;
    ASSERT_TRUE(VulkanPipelineCache::ComputeGeometryShaderKey(2, vertex_key, 0, geometry_key));
    DrawStages stages;
    stages.vertex_shader = shader.get();
    stages.vertex = TranslateToModule(translator, *shader, vertex_key);
    stages.geometry = CreateWords(BuildGeometryShader(geometry_key, device_features()));
    stages.fragment = FixedModule(FixedStage::kFragmentInterpolator);
    ASSERT_TRUE(stages.vertex && stages.geometry);

    DrawInputs inputs;
    inputs.draw.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    inputs.draw.vertex_count = 3;
    for (uint32_t v = 0; v < 3; ++v) {
      inputs.float_constants[10 + v] = {test::Bits(positions[v][0]), test::Bits(positions[v][1]),
                                        test::Bits(0.5f), test::Bits(1.0f)};
      inputs.float_constants[20 + v] = {test::Bits(0.25f), test::Bits(0.5f), test::Bits(0.75f),
                                        test::Bits(1.0f)};
    }
    QovSystemConstants& system = inputs.system_constants;
    system.flags = QovSystemConstants::kSysFlagXYDividedByW |
                   QovSystemConstants::kSysFlagZDividedByW |
                   QovSystemConstants::kSysFlagWNotReciprocal;
    for (float& scale : system.ndc_scale) {
      scale = 1.0f;
    }
    std::copy(c.plane.begin(), c.plane.end(), system.user_clip_planes[0]);
    DrawTarget target;
    target.depth = false;
    ASSERT_TRUE(Draw(stages, inputs, target));
    for (uint32_t y = 0; y < 8; ++y) {
      for (uint32_t x = 0; x < 8; ++x) {
        const bool drawn = y >= 2 && y < 6 && x >= c.first_column && x < c.end_column;
        EXPECT_NEAR(Color(x, y)[2], drawn ? 0.75f : 0.0f, 1.0f / 255) << x << ", " << y;
      }
    }
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan

namespace qov::graphics::vulkan {
namespace {

// Points expanded to squares by their geometry shader from a test vertex stage at the centre of
// the target: the constant diameter, an exported size replacing it unless negative, nothing for
// a diameter that is not positive, point coordinates across the square, and the user clip plane
// taken per corner in guest clip space when the clip mode asks for corners: as the corners' clip
// distances, or as a cull test of all four corners when planes cull.
TEST_F(PipelineCacheStageDrawTest, PointsAsSquares) {
  struct Case {
    const char* name;
    std::array<float, 2> constant_diameter;
    float exported_size;
    // With one plane, x + w * plane_w >= 0: as a cull distance (clip mode 3), or as a clip
    // distance (clip mode 2).
    bool cull_plane;
    float plane_w;
    // The square [first, end) in both axes, drawn from column `first_drawn` on.
    uint32_t first, end;
    bool clip_plane = false;
    uint32_t first_drawn = 0;
  };
  const Case cases[] = {
      {"constant diameter", {4.0f, 4.0f}, -1.0f, false, 0.0f, 2, 6},
      {"exported size", {4.0f, 4.0f}, 2.0f, false, 0.0f, 3, 5},
      {"zero diameter", {0.0f, 0.0f}, -1.0f, false, 0.0f, 0, 0},
      {"zero height", {4.0f, 0.0f}, -1.0f, false, 0.0f, 0, 0},
      {"every corner outside", {4.0f, 4.0f}, -1.0f, true, -0.6f, 0, 0},
      {"one corner inside", {4.0f, 4.0f}, -1.0f, true, -0.4f, 2, 6},
      // The centre lies on the plane; the left corners' distances are negative.
      {"clipped at the centre", {4.0f, 4.0f}, -1.0f, false, 0.0f, 2, 6, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string source =
        "#version 450\n"
        "out gl_PerVertex { vec4 gl_Position; ";
    source += c.cull_plane   ? "float gl_CullDistance[1]; };\n"
              : c.clip_plane ? "float gl_ClipDistance[1]; };\n"
                             : "};\n";
    source +=
        "layout(location = 0) out vec4 qov_out_interpolator_0;\n"
        "layout(location = 1) out float qov_out_point_size;\n"
        "void main() {\n"
        "  gl_Position = vec4(0.0, 0.0, 0.5, 1.0);\n"
        "  qov_out_interpolator_0 = vec4(0.25, 0.5, 0.75, 1.0);\n"
        "  qov_out_point_size = " +
        std::to_string(c.exported_size) + ";\n";
    // The centre's own distance is inside: only the corners decide.
    source += c.cull_plane   ? "  gl_CullDistance[0] = 1.0;\n}\n"
              : c.clip_plane ? "  gl_ClipDistance[0] = 0.0;\n}\n"
                             : "}\n";
    std::vector<uint32_t> vertex;
    std::string error;
    ASSERT_TRUE(CompileGlslToSpirv(VK_SHADER_STAGE_VERTEX_BIT, source.c_str(), vertex, error))
        << error;
    GeometryShaderKey key{1,
                          1,
                          c.cull_plane || c.clip_plane ? 1u : 0u,
                          c.cull_plane,
                          false,
                          true,
                          true,
                          c.clip_plane ? 2u : 3u};
    DrawStages stages;
    stages.vertex = CreateWords(vertex);
    stages.geometry = CreateWords(BuildGeometryShader(key.ToKey(), device_features()));
    stages.fragment = FixedModule(FixedStage::kFragmentPointCoordinates);
    ASSERT_TRUE(stages.vertex && stages.geometry);
    DrawInputs inputs;
    inputs.draw.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    inputs.draw.vertex_count = 1;
    QovSystemConstants& system = inputs.system_constants;
    system.point_constant_diameter[0] = c.constant_diameter[0];
    system.point_constant_diameter[1] = c.constant_diameter[1];
    // A pixel of the 8 x 8 target is a quarter of the NDC range: radius = diameter / 8.
    system.point_screen_diameter_to_ndc_radius[0] = 0.125f;
    system.point_screen_diameter_to_ndc_radius[1] = 0.125f;
    for (float& scale : system.ndc_scale) {
      scale = 1.0f;
    }
    const float plane[4] = {1.0f, 0.0f, 0.0f, c.plane_w};
    std::copy(plane, plane + 4, system.user_clip_planes[0]);
    DrawTarget target;
    target.depth = false;
    target.color_count = 2;
    ASSERT_TRUE(Draw(stages, inputs, target));
    const float size = float(c.end - c.first);
    for (uint32_t y = 0; y < 8; ++y) {
      for (uint32_t x = 0; x < 8; ++x) {
        const bool drawn =
            x >= std::max(c.first, c.first_drawn) && x < c.end && y >= c.first && y < c.end;
        EXPECT_NEAR(Color(x, y)[2], drawn ? 0.75f : 0.0f, 1.0f / 255) << x << ", " << y;
        if (drawn) {
          const std::array<float, 4> coordinates = Color(x, y, 0, 1);
          EXPECT_NEAR(coordinates[0], (x + 0.5f - c.first) / size, 1.0f / 255) << x << ", " << y;
          EXPECT_NEAR(coordinates[1], (y + 0.5f - c.first) / size, 1.0f / 255) << x << ", " << y;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan

namespace qov::graphics::vulkan {
namespace {

// A quad list's four vertices in order around the quad become one strip (0, 1, 3, 2) filling it;
// in their own order they would make a bow tie.
TEST_F(PipelineCacheStageDrawTest, QuadListFillsTheQuad) {
  ASSERT_TRUE(PrepareGuestMemory());
  DrawStages stages;
  stages.vertex = CreateWords(CompileVertexStage());
  stages.geometry = CreateWords(BuildGeometryShader(
      GeometryShaderKey{3, 1, 0, false, false, false, false, 0}.ToKey(), device_features()));
  stages.fragment = FixedModule(FixedStage::kFragmentInterpolator);
  ASSERT_TRUE(stages.vertex && stages.geometry);
  SetVertex(0, -0.5f, -0.5f);
  SetVertex(1, 0.5f, -0.5f);
  SetVertex(2, 0.5f, 0.5f);
  SetVertex(3, -0.5f, 0.5f);
  DrawInputs inputs;
  inputs.draw.topology = VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY;
  inputs.draw.vertex_count = 4;
  DrawTarget target;
  target.depth = false;
  ASSERT_TRUE(Draw(stages, inputs, target));
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      const bool inside = x >= 2 && x < 6 && y >= 2 && y < 6;
      const std::array<float, 4> color = Color(x, y);
      EXPECT_EQ(color[3], inside ? 1.0f : 0.0f) << x << ", " << y;
      if (inside) {
        EXPECT_NEAR(color[0], (x + 0.5f) / 4.0f - 0.5f, 1.0f / 255) << x << ", " << y;
      }
    }
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan

namespace qov::graphics::vulkan {
namespace {

// Two equally long longest edges (the ones facing vertices 1 and 2): the later vertex, 2, is the
// corner, so the fourth vertex completes the parallelogram on the left (v0 + v1 - v2), not on the
// right (v0 + v2 - v1).
TEST_F(PipelineCacheStageDrawTest, TiedLongestEdgesTakeTheLaterCorner) {
  ASSERT_TRUE(PrepareGuestMemory());
  DrawStages stages;
  stages.vertex = CreateWords(CompileVertexStage());
  stages.geometry = CreateWords(BuildGeometryShader(
      GeometryShaderKey{2, 1, 0, false, false, false, false, 0}.ToKey(), device_features()));
  stages.fragment = FixedModule(FixedStage::kFragmentInterpolator);
  ASSERT_TRUE(stages.vertex && stages.geometry);
  SetVertex(0, 0.0f, 0.5f);
  SetVertex(1, -0.5f, -0.5f);
  SetVertex(2, 0.5f, -0.5f);
  DrawInputs inputs;
  inputs.draw.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  inputs.draw.vertex_count = 3;
  DrawTarget target;
  target.depth = false;
  ASSERT_TRUE(Draw(stages, inputs, target));
  EXPECT_EQ(Color(1, 5)[3], 1.0f);
  EXPECT_EQ(Color(6, 5)[3], 0.0f);
  // The triangle itself.
  EXPECT_EQ(Color(4, 3)[3], 1.0f);
}

}  // namespace
}  // namespace qov::graphics::vulkan
