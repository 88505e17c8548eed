// The pipeline cache on the interlock path, on the fake device (lavapipe has no fragment shader
// interlock): pixel shaders do depth, stencil and blending themselves, so descriptions leave those
// fields out and pipelines are made for the one interlock render pass without depth, stencil or
// blend state; a draw without a pixel shader takes the interlock depth-only fragment shader.
// Pipeline creation is stubbed by the fake device's objects, which record what each was made of.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
    regs_.Set(reg::RB_SURFACE_INFO, 1280);
    regs_.Set(reg::RB_MODECONTROL, 4);
    regs_.Set(reg::VGT_DRAW_INITIATOR, 4);
    BuildCache();
  }
  // A cache as the settings now are, with the vertex shader and the pixel shader exporting r0.
  void BuildCache() {
    cache_.reset();
    cache_ =
        std::make_unique<Cache>(*services_, regs_, *render_targets_, VK_SHADER_STAGE_VERTEX_BIT);
    ASSERT_TRUE(cache_->Initialize());
    vs_ = cache_->LoadShaderWithHash(Shader::Type::kVertex, nullptr, 0, 0x1111);
    vs_->AnalyzeUcode(disassembly_);
    ps_ = PixelShaderExporting(0);
  }
  VulkanShader* PixelShaderExporting(uint32_t source_register) {
    std::vector<uint32_t> words =
        test::PixelProgram({test::ExportOf(0, asm_::Reg(source_register))});
    for (uint32_t& word : words) {
      word = __builtin_bswap32(word);
    }
    VulkanShader* shader =
        cache_->LoadShader(Shader::Type::kPixel, words.data(), uint32_t(words.size()));
    shader->AnalyzeUcode(disassembly_);
    return shader;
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
  Translation* PixelTranslation(uint32_t depth_control = 0, VulkanShader* shader = nullptr) {
    shader = shader != nullptr ? shader : ps_;
    return static_cast<Translation*>(shader->GetOrCreateTranslation(
        cache_->BuildPixelShaderModification(*shader, 0, -1, depth_control)));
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

// The map's lookups over 300 pipelines of as many vertex shaders, with every third creation
// refused, which removes the entry it had just added: afterwards every created description is
// found again without a creation, and each refused one is created now.
TEST_F(VulkanPipelineCacheInterlockTest, LookupsFindEveryPipelineAcrossRemovedEntries) {
  constexpr uint32_t kCount = 300;
  std::vector<Translation*> vertex_shaders;
  for (uint32_t i = 0; i < kCount; ++i) {
    VulkanShader* shader =
        cache_->LoadShaderWithHash(Shader::Type::kVertex, nullptr, 0, 0x10000 + i);
    shader->AnalyzeUcode(disassembly_);
    vertex_shaders.push_back(static_cast<Translation*>(shader->GetOrCreateTranslation(
        cache_->BuildVertexShaderModification(*shader, HostVertexShaderType::Vertex, 0, false))));
  }
  Translation* ps = PixelTranslation();
  auto configure = [&](uint32_t i) {
    VkPipeline pipeline = VK_NULL_HANDLE;
    const Cache::PipelineLayoutProvider* layout = nullptr;
    return cache_->ConfigurePipeline(vertex_shaders[i], ps, TriangleList(), 0, 0xF, kColor0,
                                     pipeline, layout) &&
           pipeline != VK_NULL_HANDLE;
  };
  for (uint32_t i = 0; i < kCount; ++i) {
    if (i % 3 == 2) {
      objects_->FailCall("vkCreateGraphicsPipelines", 1);
    }
    EXPECT_EQ(configure(i), i % 3 != 2) << i;
  }
  EXPECT_EQ(cache_->pipeline_count(), kCount / 3 * 2);
  const size_t made = objects_->graphics_pipelines.size();
  for (uint32_t i = 0; i < kCount; ++i) {
    EXPECT_TRUE(configure(i)) << i;
  }
  EXPECT_EQ(objects_->graphics_pipelines.size() - made, kCount / 3);
  EXPECT_EQ(cache_->pipeline_count(), kCount);
}

// Asynchronous creation on the interlock path, which the suite's ThreadSanitizer run checks:
// four creation threads replace the placeholders of 32 descriptions while this thread configures
// more and a reader thread keeps loading every record published so far, each of which must come
// with its layout. Each round's EndSubmission leaves only final pipelines, every pipeline is made
// twice (placeholder, final), and a second round over the same draws creates nothing.
TEST_F(VulkanPipelineCacheInterlockTest, AsynchronousCreationRacesTheRecordReaders) {
  const int32_t saved_threads = cvars::vulkan_pipeline_creation_threads;
  cvars::async_shader_compilation = true;
  cvars::vulkan_pipeline_creation_threads = 4;
  BuildCache();
  cvars::vulkan_pipeline_creation_threads = saved_threads;
  ASSERT_EQ(cache_->creation_thread_count(), 4u);
  ASSERT_NE(cache_->placeholder_fragment_shader(), VK_NULL_HANDLE);
  std::vector<Translation*> pixel_shaders;
  for (uint32_t r = 0; r < 4; ++r) {
    pixel_shaders.push_back(PixelTranslation(0, PixelShaderExporting(r)));
  }

  std::mutex records_mutex;
  std::vector<const Cache::Pipeline*> records;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> torn{0};
  std::thread reader([&] {
    std::vector<const Cache::Pipeline*> seen;
    while (!stop.load()) {
      {
        std::lock_guard lock(records_mutex);
        seen = records;
      }
      for (const Cache::Pipeline* record : seen) {
        VkPipeline pipeline;
        const Cache::PipelineLayoutProvider* layout;
        Cache::GetPipelineAndLayout(record, pipeline, layout);
        torn += pipeline == VK_NULL_HANDLE || layout == nullptr;
      }
    }
  });
  // Stopped and joined however the test leaves.
  struct Stop {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Stop() {
      stop.store(true);
      thread.join();
    }
  } stop_reader{stop, reader};

  size_t first_round = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t made_before = objects_->graphics_pipelines.size();
    // Cull front, cull back, clockwise front, none; four shaders; triangle lists and strips.
    for (uint32_t mode : {1u, 2u, 4u, 0u}) {
      regs_.Set(reg::PA_SU_SC_MODE_CNTL, mode);
      for (Translation* ps : pixel_shaders) {
        for (uint32_t type : {4u, 6u, 4u}) {
          PrimitiveProcessingResult primitive = TriangleList();
          primitive.guest_primitive_type = primitive.host_primitive_type = type;
          VkPipeline pipeline = VK_NULL_HANDLE;
          const Cache::PipelineLayoutProvider* layout = nullptr;
          const Cache::Pipeline* record = nullptr;
          ASSERT_TRUE(cache_->ConfigurePipeline(VertexTranslation(), ps, primitive, 0, 0xF, kColor0,
                                                pipeline, layout, &record));
          ASSERT_TRUE(pipeline != VK_NULL_HANDLE && layout != nullptr);
          std::lock_guard lock(records_mutex);
          records.push_back(record);
        }
      }
    }
    cache_->EndSubmission();
    EXPECT_FALSE(cache_->HasPendingAsyncPipelines());
    std::vector<const Cache::Pipeline*> all;
    {
      std::lock_guard lock(records_mutex);
      all = records;
    }
    for (const Cache::Pipeline* record : all) {
      VkPipeline pipeline;
      const Cache::PipelineLayoutProvider* layout;
      bool placeholder = true;
      Cache::GetPipelineAndLayout(record, pipeline, layout, &placeholder);
      EXPECT_FALSE(placeholder);
    }
    const size_t made = objects_->graphics_pipelines.size() - made_before;
    if (round == 0) {
      first_round = cache_->pipeline_count();
      EXPECT_EQ(first_round, 4u * 4u * 2u);
      EXPECT_EQ(made, 2 * first_round);
    } else {
      EXPECT_EQ(made, 0u);
      EXPECT_EQ(cache_->pipeline_count(), first_round);
    }
  }
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_FALSE(log_.Has("VulkanPipelineCache: "));
}

}  // namespace
}  // namespace qov::graphics::vulkan
