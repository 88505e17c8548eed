// The pipeline cache on the interlock path, on the fake device (lavapipe has no fragment shader
// interlock): pixel shaders do depth, stencil and blending themselves, so descriptions leave those
// fields out and pipelines are made for the one interlock render pass without depth, stencil or
// blend state; a draw without a pixel shader takes the interlock depth-only fragment shader.
// Pipeline creation is stubbed by the fake device's objects, which record what each was made of.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/cvar.h"
#include "core/string_buffer.h"
#include "graphics/pipeline/shader/support/fragment_programs.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/support/fake_device_objects.h"
#include "graphics/vulkan/vulkan_pipeline_cache.h"
#include "graphics/vulkan/vulkan_render_pass_keys.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "system/memory.h"
#include "tools/ucode_assembler/ucode_assembler.h"

QOV_DECLARE_BOOL(async_shader_compilation);

namespace qov::graphics::vulkan {
namespace {

using testing::ConfigureInterlockDevice;
using testing::FakeObjects;
using testing::IdleServices;
using Cache = VulkanPipelineCache;
using Description = Cache::PipelineDescription;
using StateA = Cache::StateA;
using Translation = VulkanShader::VulkanTranslation;
namespace asm_ = tools::ucode_asm;

constexpr uint32_t kColor0 = RenderPassKey::ColorBit(0);
constexpr uint32_t kDepth = RenderPassKey::kDepthBit;

class VulkanPipelineCacheInterlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = cvar::GetFlagByName("render_target_path_vulkan");
    ASSERT_TRUE(cvar::SetFlagByName("render_target_path_vulkan", "fsi"));
    ASSERT_NE(fake_.device, nullptr);
    saved_async_ = cvars::async_shader_compilation;
    cvars::async_shader_compilation = false;
    services_ = std::make_unique<IdleServices>(*fake_.device);
    objects_ = std::make_unique<FakeObjects>(*fake_.device);
    render_targets_ =
        std::make_unique<VulkanRenderTargetCache>(regs_, memory_, trace_writer_, 1, 1, *services_);
    ASSERT_TRUE(render_targets_->Initialize(1));
    ASSERT_EQ(render_targets_->GetPath(), RenderTargetCache::Path::kPixelShaderInterlock);
    cache_ =
        std::make_unique<Cache>(*services_, regs_, *render_targets_, VK_SHADER_STAGE_VERTEX_BIT);
    ASSERT_TRUE(cache_->Initialize());

    regs_.Set(reg::RB_SURFACE_INFO, 1280);
    regs_.Set(reg::RB_MODECONTROL, 4);
    regs_.Set(reg::VGT_DRAW_INITIATOR, 4);
    vs_ = cache_->LoadShaderWithHash(Shader::Type::kVertex, nullptr, 0, 0x1111);
    std::vector<uint32_t> words = test::PixelProgram({test::ExportOf(0, asm_::Reg(0))});
    for (uint32_t& word : words) {
      word = __builtin_bswap32(word);
    }
    ps_ = cache_->LoadShader(Shader::Type::kPixel, words.data(), uint32_t(words.size()));
    vs_->AnalyzeUcode(disassembly_);
    ps_->AnalyzeUcode(disassembly_);
  }
  void TearDown() override {
    cache_.reset();
    render_targets_.reset();
    if (objects_) {
      EXPECT_EQ(objects_->live(), 0u);
    }
    cvars::async_shader_compilation = saved_async_;
    cvar::SetFlagByName("render_target_path_vulkan", saved_path_);
  }

  Translation* VertexTranslation() {
    return static_cast<Translation*>(vs_->GetOrCreateTranslation(
        cache_->BuildVertexShaderModification(*vs_, HostVertexShaderType::Vertex, 0, false)));
  }
  Translation* PixelTranslation(uint32_t depth_control = 0) {
    return static_cast<Translation*>(ps_->GetOrCreateTranslation(
        cache_->BuildPixelShaderModification(*ps_, 0, -1, depth_control)));
  }
  static PrimitiveProcessingResult TriangleList() {
    PrimitiveProcessingResult result;
    result.guest_primitive_type = 4;
    result.host_primitive_type = 4;
    return result;
  }

  qov::test::LogCapture log_;
  ui::vulkan::testing::FakeVulkanDevice fake_{ConfigureInterlockDevice, true};
  RegisterFile regs_;
  memory::Memory memory_;
  TraceWriter trace_writer_{nullptr, false};
  std::unique_ptr<IdleServices> services_;
  std::unique_ptr<FakeObjects> objects_;
  std::unique_ptr<VulkanRenderTargetCache> render_targets_;
  std::unique_ptr<Cache> cache_;
  VulkanShader* vs_ = nullptr;
  VulkanShader* ps_ = nullptr;
  StringBuffer disassembly_;
  std::string saved_path_;
  bool saved_async_ = true;
};

TEST_F(VulkanPipelineCacheInterlockTest, DescriptionsLeaveDepthStencilAndBlendingToTheShader) {
  Translation* vs = VertexTranslation();
  Translation* ps = PixelTranslation();
  ASSERT_TRUE(cache_->EnsureShadersTranslated(vs, ps));
  regs_.Set(reg::PA_SU_SC_MODE_CNTL, 1u << 1 | 1u << 2);  // cull back, clockwise front
  Description plain;
  ASSERT_TRUE(cache_->GetCurrentStateDescription(vs, ps, TriangleList(), 0, 0xF, kColor0, plain));
  EXPECT_EQ(plain.state_a,
            3u << StateA::kTopologyShift | StateA::kCullBack | StateA::kFrontFaceClockwise);
  EXPECT_EQ(plain.state_b, 0u);
  for (uint32_t word : plain.blend) {
    EXPECT_EQ(word, 0u);
  }

  // Depth with write, stencil with separate back faces, blending and a partial write mask: the
  // same description, so one pipeline serves every such state.
  regs_.Set(reg::RB_BLENDCONTROL0, 0x00010001);
  const uint32_t depth_control = 0x2 | 0x4 | 3u << 4 | 0x1 | 0x80 | 7u << 8 | 1u << 11 | 2u << 14 |
                                 3u << 17 | 4u << 20 | 5u << 23 | 6u << 26 | 7u << 29;
  Description busy;
  ASSERT_TRUE(cache_->GetCurrentStateDescription(vs, ps, TriangleList(), depth_control, 0x3,
                                                 kColor0, busy));
  EXPECT_EQ(busy.state_a, plain.state_a);
  EXPECT_EQ(busy.state_b, 0u);
  for (uint32_t word : busy.blend) {
    EXPECT_EQ(word, 0u);
  }
  EXPECT_TRUE(cache_->IsPipelineDescriptionSupported(busy));
}

TEST_F(VulkanPipelineCacheInterlockTest, PipelinesUseTheInterlockPassWithoutFixedFunctionOutput) {
  struct Row {
    const char* name;
    bool pixel_shader;
    uint32_t key;
    VkSampleCountFlagBits samples;
  };
  const Row rows[] = {
      {"colour", true, kColor0, VK_SAMPLE_COUNT_1_BIT},
      {"depth and colour, 4x", true, kColor0 | kDepth | 2, VK_SAMPLE_COUNT_4_BIT},
      // No native 2x here: 2x is drawn at 4 samples, with no sample mask since the shader
      // chooses the samples it writes.
      {"2x", true, kColor0 | 1, VK_SAMPLE_COUNT_4_BIT},
      {"depth only", false, kDepth, VK_SAMPLE_COUNT_1_BIT},
      // Without attachments the guest sample count still holds on the interlock path.
      {"nothing bound, 4x", false, 2, VK_SAMPLE_COUNT_4_BIT},
  };
  const uint32_t depth_control = 0x2 | 0x4 | 3u << 4 | 0x1;
  VkShaderModule pixel_module = VK_NULL_HANDLE, depth_only = VK_NULL_HANDLE;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Translation* ps = row.pixel_shader ? PixelTranslation(depth_control) : nullptr;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const Cache::PipelineLayoutProvider* layout = nullptr;
    const size_t made = objects_->graphics_pipelines.size();
    ASSERT_TRUE(cache_->ConfigurePipeline(VertexTranslation(), ps, TriangleList(), depth_control,
                                          0xF, row.key, pipeline, layout));
    ASSERT_NE(pipeline, VK_NULL_HANDLE);
    ASSERT_EQ(layout, services_->GetPipelineLayout(0, 0, 0, 0));
    ASSERT_EQ(objects_->graphics_pipelines.size(), made + 1);
    const FakeObjects::GraphicsPipeline& seen = objects_->graphics_pipelines.back();
    EXPECT_EQ(seen.render_pass, render_targets_->fsi_render_pass());
    EXPECT_FALSE(seen.dynamic_rendering);
    EXPECT_FALSE(seen.depth_test);
    EXPECT_FALSE(seen.stencil_test);
    EXPECT_FALSE(seen.depth_bias);
    EXPECT_EQ(seen.blend_attachments, 0u);
    EXPECT_EQ(seen.dynamic_states, 2u);  // viewport and scissor
    EXPECT_EQ(seen.samples, row.samples);
    EXPECT_FALSE(seen.sample_mask);
    ASSERT_EQ(seen.stages.size(), 2u);
    EXPECT_EQ(seen.stages[0].first, VK_SHADER_STAGE_VERTEX_BIT);
    EXPECT_EQ(seen.stages[1].first, VK_SHADER_STAGE_FRAGMENT_BIT);
    ASSERT_NE(seen.stages[1].second, VK_NULL_HANDLE);
    if (ps) {
      EXPECT_EQ(seen.stages[1].second, ps->shader_module());
      pixel_module = ps->shader_module();
    } else {
      // The depth-only shader of the interlock path, the same for every draw without one.
      EXPECT_NE(seen.stages[1].second, pixel_module);
      if (depth_only == VK_NULL_HANDLE) {
        depth_only = seen.stages[1].second;
      }
      EXPECT_EQ(seen.stages[1].second, depth_only);
    }
  }
  EXPECT_FALSE(log_.Has("VulkanPipelineCache: "));
}

}  // namespace
}  // namespace qov::graphics::vulkan
