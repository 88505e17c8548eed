// The Vulkan render target cache's per-draw update on lavapipe: its fast path (an identical draw
// compares 80 bytes of inputs and returns) against memcmp of the same 80 bytes, and the full
// update of a bound set (the generic update, the render pass and framebuffer lookups and the
// attachment barriers, all cached after the first draw). Goal: the fast path within 4x of the
// memcmp. Nothing is submitted.

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>

#include "bench_device.h"
#include "bench_services.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "system/memory.h"

namespace qov::graphics::vulkan {
namespace {

// A cache on the host render target path with colour 0 and depth bound on a 1280-pixel surface.
struct Rig {
  RegisterFile regs;
  memory::Memory memory;
  std::unique_ptr<TraceWriter> trace_writer;
  std::unique_ptr<bench::BenchServices> services;
  std::unique_ptr<VulkanRenderTargetCache> cache;
  bool ok = false;

  Rig() {
    const ui::vulkan::VulkanDevice* device = ui::vulkan::bench::BenchDevice();
    if (!device) {
      return;
    }
    trace_writer = std::make_unique<TraceWriter>(nullptr, false);
    services = std::make_unique<bench::BenchServices>(*device);
    cache = std::make_unique<VulkanRenderTargetCache>(regs, memory, *trace_writer, 1, 1, *services);
    if (!cache->Initialize(1)) {
      return;
    }
    cache->SetDrawExtentEstimate([](bool, const Shader*) { return 720u; });
    regs.Set(reg::RB_SURFACE_INFO, 1280);
    regs.Set(reg::RB_COLOR_INFO, 0);
    regs.Set(reg::RB_DEPTH_INFO, 600);
    ok = cache->Update(true, 0x6, 0xF, nullptr);
  }
};

Rig& GetRig() {
  static Rig* rig = new Rig();
  return *rig;
}

void BM_Memcmp80Bytes(benchmark::State& state) {
  std::array<uint32_t, 20> a{};
  std::array<uint32_t, 20> b{};
  for (uint32_t i = 0; i < 20; ++i) {
    a[i] = b[i] = i * 0x01010101;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), sizeof(a)));
  }
}
BENCHMARK(BM_Memcmp80Bytes);

void BM_UpdateFastPath(benchmark::State& state) {
  Rig& rig = GetRig();
  if (!rig.ok) {
    state.SkipWithError("no Vulkan device or render target cache");
    return;
  }
  rig.cache->Update(true, 0x6, 0xF, nullptr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.cache->Update(true, 0x6, 0xF, nullptr));
  }
}
BENCHMARK(BM_UpdateFastPath);

void BM_UpdateFull(benchmark::State& state) {
  Rig& rig = GetRig();
  if (!rig.ok) {
    state.SkipWithError("no Vulkan device or render target cache");
    return;
  }
  for (auto _ : state) {
    // A frame start voids the fast path, as the first draw of every frame sees it.
    rig.cache->BeginFrame();
    benchmark::DoNotOptimize(rig.cache->Update(true, 0x6, 0xF, nullptr));
  }
}
BENCHMARK(BM_UpdateFull);

}  // namespace
}  // namespace qov::graphics::vulkan
