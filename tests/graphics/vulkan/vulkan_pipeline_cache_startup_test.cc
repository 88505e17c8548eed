// The pipeline cache's storage end to end: the graphics system's InitializeShaderStorage, called
// as the application calls it at start-up, reaches the cache through the back end's
// InitializeShaderStorage on "GPU Commands"; the guest's shader loads reach it through the back
// end's LoadGuestShader, and its draws, run by the recording back end's interpreter, configure
// their pipelines through the primitive processor and the cache. A second run over a fresh
// runtime and graphics system with the same storage folder loads the shaders and creates every
// pipeline of the first before its first draw, which then finds them.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "core/cvar.h"
#include "core/string_buffer.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "graphics/vulkan/support/gpu_backend_harness.h"
#include "graphics/vulkan/vulkan_pipeline_cache.h"
#include "graphics/vulkan/vulkan_pipeline_storage.h"
#include "graphics/vulkan/vulkan_primitive_processor.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "graphics/xenos.h"
#include "sample_title.h"
#include "system/memory.h"

QOV_DECLARE_BOOL(async_shader_compilation);

namespace qov::graphics::vulkan {
namespace {

constexpr uint32_t kTitle = 0x6E1F0C37;
constexpr uint32_t kWordsOffset = 0xA000;
constexpr uint32_t kIndicesOffset = 0xB000;
constexpr uint32_t kVerticesOffset = 0xB100;
constexpr uint32_t kCopyWordsOffset = 0xC000;
// The frame's draws: a fan, a line loop, a strip with primitive reset and a list.
constexpr uint32_t kFrameDraws = 4;

// One run of the title: a runtime with the recording back end, whose shader storage, shader loads
// and draws go to a pipeline cache on the harness's device.
class StartupRun : public testing::GpuBackendHarness {
 public:
  using GpuBackendHarness::recorder;
  using GpuBackendHarness::SetUp;

  // A run that stopped at a failed assertion still ends the harness.
  ~StartupRun() override { Finish(); }

  struct Frame {
    uint32_t draws = 0;
    // Draws whose pipeline the cache answered with, and pipelines it had to create for them.
    uint32_t pipelines = 0;
    size_t created = 0;
  };

  // The render target cache on host render targets, the primitive processor and the pipeline
  // cache, attached to the back end.
  bool Initialize() {
    bool result = false;
    OnGpuThread([&] {
      render_targets_ = std::make_unique<VulkanRenderTargetCache>(
          register_file(), *memory(), trace_writer(), 1, 1, command_processor());
      primitives_ = std::make_unique<VulkanPrimitiveProcessor>(
          register_file(), *memory(), trace_writer(), shared_memory(), command_processor());
      if (!render_targets_->Initialize(1) || !primitives_->Initialize()) {
        return;
      }
      cache_ = std::make_unique<VulkanPipelineCache>(command_processor(), register_file(),
                                                     *render_targets_, VK_SHADER_STAGE_VERTEX_BIT);
      if (!cache_->Initialize()) {
        return;
      }
      VulkanPrimitiveProcessor* primitives = primitives_.get();
      VulkanPipelineCache* cache = cache_.get();
      command_processor().AddHooks(
          {.begin_submission = [primitives] { primitives->BeginSubmission(); },
           .begin_frame = [primitives] { primitives->BeginFrame(); },
           .end_frame = [primitives] { primitives->EndFrame(); },
           .end_submission =
               [primitives, cache] {
                 primitives->EndSubmission();
                 cache->EndSubmission();
               },
           .completed_submission_updated =
               [primitives] { primitives->CompletedSubmissionUpdated(); }});
      result = true;
    });
    if (!result) {
      return false;
    }
    AttachPipelineCache(cache_.get());
    set_draw_handler([this](const recording::DrawRecord&) { return Draw(); });
    return true;
  }

  // The back end's parts go before the harness; the cache's shutdown closes its storage files.
  void Finish() {
    if (finished_) {
      return;
    }
    finished_ = true;
    AttachPipelineCache(nullptr);
    set_draw_handler(nullptr);
    if (render_targets_ == nullptr) {
      TearDown();
      return;
    }
    OnGpuThread([&] {
      if (command_processor().submission_open()) {
        command_processor().EndSubmission(false);
      }
      command_processor().AwaitAllSubmissionsCompleted();
      command_processor().ClearHooks();
      if (cache_) {
        cache_->Shutdown();
      }
      cache_.reset();
      primitives_.reset();
      render_targets_.reset();
    });
    TearDown();
  }

  // What the application does at start-up, with the folder given.
  void InitializeShaderStorage(const std::filesystem::path& cache_root) {
    graphics_system().InitializeShaderStorage(cache_root, kTitle, true);
  }

  // The sample title's two shaders loaded through the ring, then its render targets and the draws
  // of one frame (without the copy), in one submission; returns once every draw was handled.
  Frame RunFrame() {
    Frame frame;
    uint32_t physical = 0;
    const uint32_t block = SetUpRing(physical);
    if (block == 0) {
      return frame;
    }
    const uint32_t words = block + kWordsOffset;
    uint32_t count = 0;
    for (const auto& [program, type] :
         {std::pair{"sample_passthrough_vs", 0u}, std::pair{"sample_constant_ps", 1u}}) {
      const std::vector<uint32_t>& code = test::CorpusProgramNamed(program).words;
      std::vector<uint32_t> packet = {3u << 30 | uint32_t(code.size() + 1) << 16 |
                                          uint32_t(xenos::PM4Type3Opcode::PM4_IM_LOAD_IMMEDIATE)
                                              << 8,
                                      type, uint32_t(code.size())};
      packet.insert(packet.end(), code.begin(), code.end());
      for (uint32_t word : packet) {
        StoreGuestWord(words + 4 * count++, word);
      }
    }
    const uint32_t targets = words + 4 * count;
    const uint32_t draws = targets + 4 * sample::kFrameTargetWords;
    EXPECT_EQ(ExecuteGuest(sample::kFrameTargets,
                           {targets, block + kCopyWordsOffset, block + kVerticesOffset}),
              sample::kFrameTargetWords);
    EXPECT_EQ(ExecuteGuest(sample::kFrameDraws, {draws, block + kIndicesOffset}),
              sample::kFrameDrawWords);
    count += sample::kFrameTargetWords + sample::kFrameDrawWords;
    const size_t pipelines_before = cache_->pipeline_count();
    EXPECT_EQ(ExecuteGuest(sample::kGpuSubmit, {block, 0, words, count, kRingWords}), count);
    EXPECT_TRUE(Eventually([&] { return other_draws() == kFrameDraws; }));
    OnGpuThread([&] {
      if (command_processor().submission_open()) {
        command_processor().EndSubmission(false);
      }
      frame.draws = draws_;
      frame.pipelines = pipelines_;
      frame.created = cache_->pipeline_count() - pipelines_before;
    });
    return frame;
  }

  VulkanPipelineCache& cache() const { return *cache_; }

 private:
  void TestBody() override {}

  void StoreGuestWord(uint32_t address, uint32_t value) {
    const uint32_t big_endian = __builtin_bswap32(value);
    std::memcpy(memory()->GuestToHost(address), &big_endian, 4);
  }

  // On the GPU thread with the guest's registers: the active shaders (the cache's, from the loads)
  // with default modifications, the primitive processor's result and a single colour target.
  bool Draw() {
    ++draws_;
    auto* vertex_shader = static_cast<VulkanShader*>(recorder().active_vertex_shader());
    auto* pixel_shader = static_cast<VulkanShader*>(recorder().active_pixel_shader());
    if (vertex_shader == nullptr || pixel_shader == nullptr) {
      ADD_FAILURE() << "the shader loads answered no shader";
      return false;
    }
    if (!command_processor().submission_open() && !command_processor().BeginFrame()) {
      return false;
    }
    PrimitiveProcessingResult primitives;
    if (!primitives_->Process(primitives)) {
      return false;
    }
    StringBuffer disassembly;
    for (VulkanShader* shader : {vertex_shader, pixel_shader}) {
      if (!shader->is_ucode_analyzed()) {
        shader->AnalyzeUcode(disassembly);
      }
    }
    auto* vertex = static_cast<VulkanShader::VulkanTranslation*>(
        vertex_shader->GetOrCreateTranslation(cache_->BuildVertexShaderModification(
            *vertex_shader, primitives.host_vertex_shader_type, 0, false)));
    auto* pixel =
        static_cast<VulkanShader::VulkanTranslation*>(pixel_shader->GetOrCreateTranslation(
            cache_->BuildPixelShaderModification(*pixel_shader, 0, -1, 0)));
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VulkanPipelineCache::PipelineLayoutProvider* layout = nullptr;
    if (!cache_->ConfigurePipeline(vertex, pixel, primitives, 0, 0xF, RenderPassKey::ColorBit(0),
                                   pipeline, layout) ||
        pipeline == VK_NULL_HANDLE || layout == nullptr) {
      return false;
    }
    ++pipelines_;
    return true;
  }

  std::unique_ptr<VulkanRenderTargetCache> render_targets_;
  std::unique_ptr<VulkanPrimitiveProcessor> primitives_;
  std::unique_ptr<VulkanPipelineCache> cache_;
  bool finished_ = false;
  // On the GPU thread.
  uint32_t draws_ = 0;
  uint32_t pipelines_ = 0;
};

class PipelineCacheStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_async_ = cvars::async_shader_compilation;
    // The first run's pipelines are final when its draws return, so what it stored does not
    // depend on when the creation threads ran.
    cvars::async_shader_compilation = false;
  }
  void TearDown() override { cvars::async_shader_compilation = saved_async_; }

  std::filesystem::path root() const { return folder_ / "user" / "cache"; }

  bool saved_async_ = true;
  qov::test::TempFolder folder_{"qov-pcache-startup"};
};

TEST_F(PipelineCacheStartupTest, ASecondRunCreatesTheFirstRunsPipelinesBeforeItsFirstDraw) {
  size_t stored_pipelines = 0;
  {
    StartupRun run;
    run.SetUp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(run.Initialize());
    run.InitializeShaderStorage(root());
    EXPECT_EQ(run.recorder().shader_storage_calls_on_worker.load(), 1u);
    const StartupRun::Frame frame = run.RunFrame();
    EXPECT_EQ(frame.draws, kFrameDraws);
    EXPECT_EQ(frame.pipelines, kFrameDraws);
    EXPECT_GT(frame.created, 0u);
    EXPECT_EQ(run.cache().shader_count(), 2u);
    stored_pipelines = frame.created;
    run.Finish();
    ASSERT_FALSE(HasFatalFailure());
  }
  const std::filesystem::path pipelines_file = ShaderStorageFolder(root()) / "6E1F0C37.fbo.vk.xpso";
  const std::filesystem::path shaders_file = ShaderStorageFolder(root()) / "6E1F0C37.xsh";
  ASSERT_TRUE(std::filesystem::exists(pipelines_file));
  ASSERT_TRUE(std::filesystem::exists(shaders_file));
  EXPECT_EQ(std::filesystem::file_size(pipelines_file), 12 + 68 * stored_pipelines);
  const uintmax_t shaders_size = std::filesystem::file_size(shaders_file);

  StartupRun run;
  run.SetUp();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(run.Initialize());
  {
    qov::test::LogCapture capture(spdlog::level::info);
    run.InitializeShaderStorage(root());
    EXPECT_TRUE(capture.Has("Loaded " + std::to_string(stored_pipelines) +
                            " pipelines and 2 shaders from storage in "))
        << ::testing::PrintToString(capture.Lines());
  }
  // Before any packet of the second run.
  EXPECT_EQ(run.recorder().draws().size(), 0u);
  EXPECT_EQ(run.cache().pipeline_count(), stored_pipelines);
  EXPECT_EQ(run.cache().shader_count(), 2u);
  const StartupRun::Frame frame = run.RunFrame();
  EXPECT_EQ(frame.pipelines, kFrameDraws);
  EXPECT_EQ(frame.created, 0u);
  run.Finish();
  // Nothing was stored twice.
  EXPECT_EQ(std::filesystem::file_size(pipelines_file), 12 + 68 * stored_pipelines);
  EXPECT_EQ(std::filesystem::file_size(shaders_file), shaders_size);
}

}  // namespace
}  // namespace qov::graphics::vulkan
