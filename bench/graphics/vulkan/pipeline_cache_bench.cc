// The Vulkan pipeline cache on lavapipe: the per-draw lookup on the last-pipeline shortcut and on
// a map hit, beside XXH3-64 of the same 60 bytes (goal: a map hit within 5x of the hash), and the
// throughput of asynchronous creation with 1, 2 and 4 creation threads (goal: at least 3x at 4
// threads). Nothing is submitted.

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <cstring>
#include <memory>
#include <thread>

#include "bench_device.h"
#include "bench_services.h"
#include "core/cvar.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/vulkan_pipeline_cache.h"
#include "graphics/vulkan/vulkan_render_pass_keys.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "system/memory.h"

QOV_DECLARE_BOOL(async_shader_compilation);

namespace qov::graphics::vulkan {
namespace {

using Translation = VulkanShader::VulkanTranslation;

constexpr uint32_t kColor0 = RenderPassKey::ColorBit(0);

// A render target cache on the host path and a pipeline cache with two shaders without
// microcode.
struct Rig {
  RegisterFile regs;
  memory::Memory memory;
  std::unique_ptr<TraceWriter> trace_writer;
  std::unique_ptr<bench::BenchServices> services;
  std::unique_ptr<VulkanRenderTargetCache> render_target_cache;
  std::unique_ptr<VulkanPipelineCache> cache;
  Translation* vs = nullptr;
  Translation* ps = nullptr;
  PrimitiveProcessingResult triangles;
  bool ok = false;

  explicit Rig(int32_t creation_threads) {
    const ui::vulkan::VulkanDevice* device = ui::vulkan::bench::BenchDevice();
    if (!device) {
      return;
    }
    trace_writer = std::make_unique<TraceWriter>(nullptr, false);
    services = std::make_unique<bench::BenchServices>(*device);
    render_target_cache =
        std::make_unique<VulkanRenderTargetCache>(regs, memory, *trace_writer, 1, 1, *services);
    if (!render_target_cache->Initialize(1)) {
      return;
    }
    regs.Set(reg::RB_SURFACE_INFO, 1280);
    regs.Set(reg::RB_MODECONTROL, 4);
    regs.Set(reg::VGT_DRAW_INITIATOR, 4);
    const int32_t saved_threads = cvars::vulkan_pipeline_creation_threads;
    cvars::vulkan_pipeline_creation_threads = creation_threads;
    cache = std::make_unique<VulkanPipelineCache>(*services, regs, *render_target_cache,
                                                  VK_SHADER_STAGE_VERTEX_BIT);
    const bool initialized = cache->Initialize();
    cvars::vulkan_pipeline_creation_threads = saved_threads;
    if (!initialized) {
      return;
    }
    VulkanShader* vertex = cache->LoadShaderWithHash(Shader::Type::kVertex, nullptr, 0, 1);
    VulkanShader* pixel = cache->LoadShaderWithHash(Shader::Type::kPixel, nullptr, 0, 2);
    vs = static_cast<Translation*>(vertex->GetOrCreateTranslation(
        cache->BuildVertexShaderModification(*vertex, HostVertexShaderType::Vertex, 0, false)));
    ps = static_cast<Translation*>(
        pixel->GetOrCreateTranslation(cache->BuildPixelShaderModification(*pixel, 0, -1, 0)));
    triangles.host_primitive_type = 4;
    ok = cache->EnsureShadersTranslated(vs, ps);
  }

  bool Configure(uint32_t color_mask) {
    VkPipeline pipeline;
    const VulkanPipelineCache::PipelineLayoutProvider* layout;
    return cache->ConfigurePipeline(vs, ps, triangles, 0, color_mask, kColor0, pipeline, layout);
  }
};

Rig& GetRig() {
  static Rig* rig = new Rig(0);
  return *rig;
}

void BM_Xxh3Of60Bytes(benchmark::State& state) {
  uint8_t bytes[60];
  for (uint32_t i = 0; i < 60; ++i) {
    bytes[i] = uint8_t(i * 37);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(XXH3_64bits(bytes, sizeof(bytes)));
  }
}
BENCHMARK(BM_Xxh3Of60Bytes);

void BM_ConfigurePipelineShortcut(benchmark::State& state) {
  Rig& rig = GetRig();
  if (!rig.ok || !rig.Configure(0xF)) {
    state.SkipWithError("no Vulkan device or pipeline cache");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.Configure(0xF));
  }
}
BENCHMARK(BM_ConfigurePipelineShortcut);

// Two states in turn: the last pipeline never matches, every lookup hits the map.
void BM_ConfigurePipelineMapHit(benchmark::State& state) {
  Rig& rig = GetRig();
  if (!rig.ok || !rig.Configure(0xF) || !rig.Configure(0x7)) {
    state.SkipWithError("no Vulkan device or pipeline cache");
    return;
  }
  uint32_t mask = 0xF;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.Configure(mask));
    mask ^= 0x8;
  }
}
BENCHMARK(BM_ConfigurePipelineMapHit);

// 16 new pipelines queued behind placeholders, then created by the threads alone; the rig and
// the placeholders are not timed.
void BM_AsyncCreation(benchmark::State& state) {
  const int32_t threads = int32_t(state.range(0));
  const bool saved_async = cvars::async_shader_compilation;
  cvars::async_shader_compilation = true;
  constexpr uint32_t kPipelines = 16;
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<Rig>(threads);
    if (!rig->ok || rig->cache->creation_thread_count() != uint32_t(threads)) {
      state.SkipWithError("no Vulkan device, pipeline cache or creation threads");
      break;
    }
    rig->cache->SetCreationThreadsHeldForTesting(true);
    for (uint32_t i = 0; i < kPipelines; ++i) {
      rig->regs.Set(reg::RB_BLENDCONTROL0, (4 + i % 8) | (i / 8) << 5 | 1u << 8);
      rig->Configure(0xF);
    }
    state.ResumeTiming();
    rig->cache->SetCreationThreadsHeldForTesting(false);
    while (rig->cache->HasPendingAsyncPipelines()) {
      std::this_thread::yield();
    }
    state.PauseTiming();
    rig.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPipelines);
  cvars::async_shader_compilation = saved_async;
}
BENCHMARK(BM_AsyncCreation)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qov::graphics::vulkan
