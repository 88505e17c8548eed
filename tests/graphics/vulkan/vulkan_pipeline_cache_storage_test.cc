// The pipeline cache's storage on lavapipe: a first cache writes the shaders and the pipeline
// description of its draw, and a fresh cache loads the shaders and creates the pipeline before
// any draw and logs the load; stored descriptions go through the support filter (a triangle fan
// is refused) before their pipelines are created; a cache folder that is a file leaves storage
// off without an exception.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <bit>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "core/cvar.h"
#include "core/string_buffer.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/support/test_command_processor.h"
#include "graphics/vulkan/vulkan_pipeline_cache.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "system/memory.h"
#include "ui/vulkan/support/vulkan_test_fixture.h"

QOV_DECLARE_BOOL(async_shader_compilation);

namespace qov::graphics::vulkan {
namespace {

using testing::TestCommandProcessor;
using PipelineDescription = VulkanPipelineCache::PipelineDescription;

constexpr uint32_t kTitle = 0x6E1F0C37;

std::vector<uint32_t> GuestWords(const char* program) {
  std::vector<uint32_t> words = test::CorpusProgramNamed(program).words;
  for (uint32_t& word : words) {
    word = __builtin_bswap32(word);
  }
  return words;
}

class VulkanPipelineCacheStorageTest : public ui::vulkan::testing::VulkanTest {
 protected:
  VulkanPipelineCacheStorageTest()
      : VulkanTest(Options{.with_surface = false,
                           .with_gpu_emulation = true,
                           .with_swapchain = false,
                           .synchronization_validation = false}) {}

  void SetUp() override {
    VulkanTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    saved_async_ = cvars::async_shader_compilation;
    cvars::async_shader_compilation = false;
    trace_writer_ = std::make_unique<TraceWriter>(nullptr, false);
    cp_ = std::make_unique<TestCommandProcessor>(device());
    ASSERT_TRUE(cp_->initialized());
    render_targets_ =
        std::make_unique<VulkanRenderTargetCache>(regs_, memory_, *trace_writer_, 1, 1, *cp_);
    ASSERT_TRUE(render_targets_->Initialize(1));
    ASSERT_EQ(render_targets_->GetPath(), RenderTargetCache::Path::kHostRenderTargets);
    regs_.Set(reg::RB_SURFACE_INFO, 1280);
    regs_.Set(reg::RB_COLOR_INFO, 0);
  }
  void TearDown() override {
    if (cp_) {
      cp_->AwaitAllSubmissionsCompleted();
    }
    render_targets_.reset();
    cp_.reset();
    cvars::async_shader_compilation = saved_async_;
    VulkanTest::TearDown();
  }

  std::unique_ptr<VulkanPipelineCache> MakeCache() {
    auto cache = std::make_unique<VulkanPipelineCache>(*cp_, regs_, *render_targets_,
                                                       VK_SHADER_STAGE_VERTEX_BIT);
    EXPECT_TRUE(cache->Initialize());
    return cache;
  }

  std::filesystem::path root() const { return folder_ / "cache"; }
  std::filesystem::path StoragePath(const char* name) const {
    return ShaderStorageFolder(root()) / name;
  }

  // A draw of the sample title's two shaders: both get to storage whether or not a pipeline can
  // be made for it here.
  void Draw(VulkanPipelineCache& cache) {
    const std::vector<uint32_t> vs_words = GuestWords("sample_passthrough_vs");
    const std::vector<uint32_t> ps_words = GuestWords("sample_constant_ps");
    VulkanShader* vs =
        cache.LoadShader(Shader::Type::kVertex, vs_words.data(), uint32_t(vs_words.size()));
    VulkanShader* ps =
        cache.LoadShader(Shader::Type::kPixel, ps_words.data(), uint32_t(ps_words.size()));
    StringBuffer disassembly;
    vs->AnalyzeUcode(disassembly);
    ps->AnalyzeUcode(disassembly);
    auto* vt = static_cast<VulkanShader::VulkanTranslation*>(vs->GetOrCreateTranslation(
        cache.BuildVertexShaderModification(*vs, HostVertexShaderType::Vertex, 0, false)));
    auto* pt = static_cast<VulkanShader::VulkanTranslation*>(
        ps->GetOrCreateTranslation(cache.BuildPixelShaderModification(*ps, 0, -1, 0)));
    PrimitiveProcessingResult primitives;
    primitives.host_primitive_type = 4;  // triangle list
    primitives.host_draw_count = 3;
    VkPipeline pipeline;
    const VulkanPipelineCache::PipelineLayoutProvider* layout;
    cache.ConfigurePipeline(vt, pt, primitives, 0, 0xF, RenderPassKey::ColorBit(0), pipeline,
                            layout);
  }

  RegisterFile regs_;
  memory::Memory memory_;
  std::unique_ptr<TraceWriter> trace_writer_;
  std::unique_ptr<TestCommandProcessor> cp_;
  std::unique_ptr<VulkanRenderTargetCache> render_targets_;
  bool saved_async_ = true;
  qov::test::TempFolder folder_{"qov-pcache-storage"};
};

TEST_F(VulkanPipelineCacheStorageTest, AFreshCacheCreatesWhatAFirstCacheStoredBeforeAnyDraw) {
  size_t first_pipelines = 0;
  {
    qov::test::LogCapture capture(spdlog::level::info);
    auto cache = MakeCache();
    cache->InitializeShaderStorage(root(), kTitle, true);
    EXPECT_TRUE(capture.Has("Loaded 0 pipelines and 0 shaders from storage in "));
    EXPECT_EQ(qov::test::ReadWholeFile(StoragePath("6E1F0C37.fbo.vk.xpso")),
              std::string("QVPS\0\0\0\0\x20\x26\x09\x26", 12));
    EXPECT_EQ(qov::test::ReadWholeFile(StoragePath("6E1F0C37.xsh")),
              std::string("QVSH\x20\x20\x12\x19", 8));
    Draw(*cache);
    Draw(*cache);
    first_pipelines = cache->pipeline_count();
    EXPECT_EQ(first_pipelines, 1u);
    cp_->BeginSubmission(true);
    cp_->EndSubmission(false);
    cache->EndSubmission();
    cache->Shutdown();
  }
  const uint64_t shader_bytes =
      8 + 2 * 12 +
      4 * (test::CorpusProgramNamed("sample_passthrough_vs").words.size() +
           test::CorpusProgramNamed("sample_constant_ps").words.size());
  // Each shader once, however many draws used it.
  EXPECT_EQ(std::filesystem::file_size(StoragePath("6E1F0C37.xsh")), shader_bytes);

  qov::test::LogCapture capture(spdlog::level::info);
  auto cache = MakeCache();
  cache->InitializeShaderStorage(root(), kTitle, true);
  EXPECT_EQ(cache->shader_count(), 2u);
  EXPECT_EQ(cache->pipeline_count(), first_pipelines);
  EXPECT_TRUE(capture.Has("Loaded " + std::to_string(first_pipelines) +
                          " pipelines and 2 shaders from storage in "))
      << ::testing::PrintToString(capture.Lines());
  // The draw finds both: nothing is stored twice.
  Draw(*cache);
  EXPECT_EQ(cache->pipeline_count(), first_pipelines);
  cache->Shutdown();
  EXPECT_EQ(std::filesystem::file_size(StoragePath("6E1F0C37.xsh")), shader_bytes);
  EXPECT_EQ(std::filesystem::file_size(StoragePath("6E1F0C37.fbo.vk.xpso")), 12 + 68u);
}

TEST_F(VulkanPipelineCacheStorageTest, StoredDescriptionsAreFilteredAndResolvedBeforeAnyDraw) {
  const std::vector<uint32_t> vs_words = GuestWords("sample_passthrough_vs");
  const uint64_t vs_hash = XXH3_64bits(vs_words.data(), vs_words.size() * 4);
  {
    auto cache = MakeCache();
    cache->InitializeShaderStorage(root(), kTitle, true);
    Draw(*cache);
    cache->Shutdown();
  }
  {
    PipelineStorage storage;
    PipelineStorage::LoadResult result;
    ASSERT_TRUE(storage.Open(root(), kTitle, false, PipelineStorage::Hooks(), result));
    storage.StartWriting();
    // A triangle list and a triangle fan of the vertex shader alone, and a triangle list of
    // shaders nobody stored.
    struct Stored {
      uint64_t vertex_hash;
      uint64_t pixel_hash;
      uint32_t topology;
    };
    for (const Stored stored : {Stored{vs_hash, 0, 3}, Stored{vs_hash, 0, 5},
                                Stored{uint64_t(INT64_MIN), UINT64_MAX, 3}}) {
      PipelineDescription description{};
      description.vertex_shader_hash = stored.vertex_hash;
      description.pixel_shader_hash = stored.pixel_hash;
      const uint32_t topology = stored.topology;
      description.render_pass_key = RenderPassKey::ColorBit(0);
      description.state_a = topology << VulkanPipelineCache::StateA::kTopologyShift;
      description.blend[0] =
          VulkanPipelineCache::kBlendOff | 0xFu << VulkanPipelineCache::kBlendWriteMaskShift;
      storage.QueueDescription(std::bit_cast<StoredPipelineDescription>(description));
    }
    storage.Close();
  }
  const uintmax_t stored_length = std::filesystem::file_size(StoragePath("6E1F0C37.fbo.vk.xpso"));
  ASSERT_EQ(stored_length, 12 + 4 * 68u);
  qov::test::LogCapture capture(spdlog::level::info);
  auto cache = MakeCache();
  cache->InitializeShaderStorage(root(), kTitle, true);
  EXPECT_TRUE(
      capture.Has("Pipeline storage filtering kept 3 descriptions (skipped 1 unsupported, "
                  "0 corrupted)"));
  // The draw's pipeline and the vertex-only one exist before any draw; the one without its
  // shaders is logged and not left in the map.
  EXPECT_TRUE(capture.Has("Loaded 2 pipelines and 2 shaders from storage in "))
      << ::testing::PrintToString(capture.Lines());
  EXPECT_EQ(cache->pipeline_count(), 2u);
  EXPECT_TRUE(capture.Has("vs=8000000000000000, ps=FFFFFFFFFFFFFFFF"));
  // The draw finds its pipeline in the map: nothing is created or stored again, and the
  // unsupported record stays in the file for a device that can create it.
  Draw(*cache);
  EXPECT_EQ(cache->pipeline_count(), 2u);
  cache->Shutdown();
  EXPECT_EQ(std::filesystem::file_size(StoragePath("6E1F0C37.fbo.vk.xpso")), stored_length);
}

TEST_F(VulkanPipelineCacheStorageTest, ACacheFolderThatIsAFileLeavesStorageOff) {
  ASSERT_FALSE(folder_.Write("cache", "a file").empty());
  qov::test::LogCapture capture(spdlog::level::info);
  auto cache = MakeCache();
  cache->InitializeShaderStorage(root(), kTitle, true);
  EXPECT_TRUE(capture.Has("persistent shader storage will be disabled"));
  EXPECT_FALSE(capture.Has("from storage in"));
  Draw(*cache);
  cache->EndSubmission();
  cache->Shutdown();
  EXPECT_EQ(qov::test::ReadWholeFile(root()), "a file");
}

}  // namespace
}  // namespace qov::graphics::vulkan
