// The pipeline storage, each figure beside the one it is compared with in the same run:
//   - the writer's appending: 10,000 pipeline records queued on the calling thread and written by
//     the writer thread, through to the flushed and closed file, against fwrite of the same
//     68-byte records into a stream opened the same way, flushed and closed (goal: within 1.5x;
//     items are records);
//   - the start-up load on lavapipe of 64 stored descriptions, their pipelines created by 4 load
//     threads against the creation-thread setting at 1 (goal: at least 2.5x; items are
//     pipelines).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <xxhash.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bench_device.h"
#include "bench_services.h"
#include "core/cvar.h"
#include "core/filesystem.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/vulkan_pipeline_cache.h"
#include "graphics/vulkan/vulkan_pipeline_storage.h"
#include "graphics/vulkan/vulkan_render_pass_keys.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "system/memory.h"

QOV_DECLARE_BOOL(async_shader_compilation);

namespace {

using namespace qov::graphics;
using namespace qov::graphics::vulkan;

constexpr int kRecords = 10000;
constexpr uint32_t kTitle = 0x6E1F0C37;

class BenchFolder {
 public:
  BenchFolder() {
    char pattern[] = "/tmp/qov-pstore-bench-XXXXXX";
    path_ = mkdtemp(pattern) ? pattern : "";
  }
  ~BenchFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  const std::filesystem::path& path() const { return path_; }
  // Leaves an empty storage folder behind.
  void Clear() const {
    std::error_code error;
    std::filesystem::remove_all(path_ / "shaders", error);
  }

 private:
  std::filesystem::path path_;
};

std::vector<StoredPipelineDescription> Descriptions() {
  std::vector<StoredPipelineDescription> descriptions(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    for (size_t b = 0; b < kStoredPipelineDescriptionSize; ++b) {
      descriptions[i][b] = uint8_t(i * 7 + b);
    }
  }
  return descriptions;
}

void BM_StorageWriterAppend(benchmark::State& state) {
  const BenchFolder folder;
  const std::vector<StoredPipelineDescription> descriptions = Descriptions();
  PipelineStorage::Hooks hooks;
  for (auto _ : state) {
    state.PauseTiming();
    folder.Clear();
    PipelineStorage storage;
    PipelineStorage::LoadResult result;
    if (!storage.Open(folder.path(), kTitle, false, hooks, result)) {
      state.SkipWithError("the storage did not open");
      break;
    }
    storage.StartWriting();
    state.ResumeTiming();
    for (const StoredPipelineDescription& description : descriptions) {
      storage.QueueDescription(description);
    }
    storage.Close();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_StorageWriterAppend)->Unit(benchmark::kMicrosecond);

void BM_FwriteRecords(benchmark::State& state) {
  const BenchFolder folder;
  const std::vector<StoredPipelineDescription> descriptions = Descriptions();
  const std::filesystem::path path = folder.path() / "records";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    FILE* file = qov::filesystem::OpenFile(path, "a+b");
    state.ResumeTiming();
    for (const StoredPipelineDescription& description : descriptions) {
      uint8_t record[kPipelineStorageRecordSize];
      const uint64_t check = XXH3_64bits(description.data(), description.size());
      std::memcpy(record, &check, sizeof(check));
      std::memcpy(record + 8, description.data(), description.size());
      std::fwrite(record, 1, sizeof(record), file);
    }
    std::fflush(file);
    std::fclose(file);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_FwriteRecords)->Unit(benchmark::kMicrosecond);

// A render target cache on the host path and a pipeline cache over the bench services.
struct LoadRig {
  RegisterFile regs;
  qov::memory::Memory memory;
  std::unique_ptr<TraceWriter> trace_writer;
  std::unique_ptr<bench::BenchServices> services;
  std::unique_ptr<VulkanRenderTargetCache> render_target_cache;
  bool ok = false;

  LoadRig() {
    const qov::ui::vulkan::VulkanDevice* device = qov::ui::vulkan::bench::BenchDevice();
    if (!device) {
      return;
    }
    trace_writer = std::make_unique<TraceWriter>(nullptr, false);
    services = std::make_unique<bench::BenchServices>(*device);
    render_target_cache =
        std::make_unique<VulkanRenderTargetCache>(regs, memory, *trace_writer, 1, 1, *services);
    regs.Set(reg::RB_SURFACE_INFO, 1280);
    regs.Set(reg::RB_MODECONTROL, 4);
    ok = render_target_cache->Initialize(1);
  }

  std::unique_ptr<VulkanPipelineCache> MakeCache() {
    auto cache = std::make_unique<VulkanPipelineCache>(*services, regs, *render_target_cache,
                                                       VK_SHADER_STAGE_VERTEX_BIT);
    return cache->Initialize() ? std::move(cache) : nullptr;
  }
};

constexpr uint32_t kStoredPipelines = 64;

// A first run's storage: two shaders of (almost) no microcode and 64 descriptions (four primitive
// types by 16 colour write masks), each pipeline created synchronously as it is stored.
bool StoreDescriptions(LoadRig& rig, const std::filesystem::path& root) {
  const bool saved_async = cvars::async_shader_compilation;
  cvars::async_shader_compilation = false;
  std::unique_ptr<VulkanPipelineCache> cache = rig.MakeCache();
  bool ok = cache != nullptr;
  if (ok) {
    cache->InitializeShaderStorage(root, kTitle, true);
    // Stored shaders are checked against their hash: the real ones, of no words and of three
    // zero words.
    const uint32_t zeros[3] = {};
    VulkanShader* vertex = cache->LoadShader(Shader::Type::kVertex, zeros, 0);
    VulkanShader* pixel = cache->LoadShader(Shader::Type::kPixel, zeros, 3);
    auto* vs = static_cast<VulkanShader::VulkanTranslation*>(vertex->GetOrCreateTranslation(
        cache->BuildVertexShaderModification(*vertex, HostVertexShaderType::Vertex, 0, false)));
    auto* ps = static_cast<VulkanShader::VulkanTranslation*>(
        pixel->GetOrCreateTranslation(cache->BuildPixelShaderModification(*pixel, 0, -1, 0)));
    for (uint32_t primitive_type : {2u, 3u, 4u, 6u}) {
      PrimitiveProcessingResult primitives;
      primitives.host_primitive_type = primitive_type;
      for (uint32_t mask = 0; mask < 16; ++mask) {
        VkPipeline pipeline;
        const VulkanPipelineCache::PipelineLayoutProvider* layout;
        ok &= cache->ConfigurePipeline(vs, ps, primitives, 0, mask, RenderPassKey::ColorBit(0),
                                       pipeline, layout);
      }
    }
    ok &= cache->pipeline_count() == kStoredPipelines;
    cache->Shutdown();
  }
  cvars::async_shader_compilation = saved_async;
  return ok;
}

void BM_StorageLoad(benchmark::State& state) {
  const int32_t threads = int32_t(state.range(0));
  const BenchFolder folder;
  LoadRig rig;
  if (!rig.ok || !StoreDescriptions(rig, folder.path())) {
    state.SkipWithError("no Vulkan device, pipeline cache or stored pipelines");
    return;
  }
  const int32_t saved_threads = cvars::vulkan_pipeline_creation_threads;
  cvars::vulkan_pipeline_creation_threads = threads;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<VulkanPipelineCache> cache = rig.MakeCache();
    if (!cache) {
      state.SkipWithError("the pipeline cache did not initialize");
      break;
    }
    state.ResumeTiming();
    cache->InitializeShaderStorage(folder.path(), kTitle, true);
    state.PauseTiming();
    if (cache->pipeline_count() != kStoredPipelines) {
      state.SkipWithError("the stored pipelines were not all created");
      break;
    }
    cache.reset();
    state.ResumeTiming();
  }
  cvars::vulkan_pipeline_creation_threads = saved_threads;
  state.SetItemsProcessed(state.iterations() * kStoredPipelines);
}
BENCHMARK(BM_StorageLoad)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
