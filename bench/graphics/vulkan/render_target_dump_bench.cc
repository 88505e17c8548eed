// The render target cache's dump of the whole EDRAM (10 MiB, one 1280-pixel-wide k_8_8_8_8
// render target owning all of it) into the EDRAM buffer on lavapipe, against vkCmdCopyBuffer of
// 10 MiB between two device buffers in the same run. Each iteration records its commands,
// replays them into a command buffer, submits it and waits, so both carry the same submission
// cost. Goal: the dump within 4x of the copy. Compare the figures of one run as ratios.
//
// Not met on lavapipe (Mesa 22.3), medians of 3 on the shared 15-core machine, LP_NUM_THREADS
// lavapipe threads pinned to as many cores: the copy takes 0.33-0.36 ms at any thread count; the
// dump 19 ms on one thread (7.3 ns an element, 58x), 9.0 ms on 3 (25x), 4.2 ms on 8 (11.5x) and
// 3.9 ms on 15 unpinned (11x, with the other jobs' load). The shader's own work is the floor:
// each element is one texel fetch, which lavapipe compiles to a hardware gather after looking up
// the mip level's stride and offset lane by lane (about 4.5 ns an element on one thread), and one
// store, which it compiles to a loop over the lanes that tests each lane's mask and bounds and
// converts and stores one word (2-3 ns). An invocation dumps 5 elements, so the addressing is
// paid once for them; dividing by constants or by the pitch costs nothing measurable. Within 4x
// of the copy would take the single-thread time spread over about 14 otherwise idle threads.

#include <benchmark/benchmark.h>

#include <memory>

#include "bench_device.h"
#include "bench_services.h"
#include "graphics/register_file.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "render_target_bench_rig.h"
#include "system/memory.h"

namespace qov::graphics::vulkan {
namespace {

using bench::BenchServices;
using bench::SubmissionRig;

// One cache and one command buffer for the process.
struct Rig : SubmissionRig {
  memory::Memory memory;
  RegisterFile register_file;
  std::unique_ptr<TraceWriter> trace_writer;
  std::unique_ptr<BenchServices> services;
  std::unique_ptr<VulkanRenderTargetCache> cache;
  bool ok = false;

  Rig() {
    device = ui::vulkan::bench::BenchDevice();
    if (!device || !memory.Initialize()) {
      return;
    }
    trace_writer = std::make_unique<TraceWriter>(memory.physical_membase());
    services = std::make_unique<BenchServices>(*device);
    cache = std::make_unique<VulkanRenderTargetCache>(register_file, memory, *trace_writer, 1, 1,
                                                      *services);
    if (!cache->Initialize(1) ||
        !cache->PrepareHostRenderTargetForWholeEdram(xenos::ColorRenderTargetFormat::k_8_8_8_8)) {
      return;
    }
    if (!Create(*device, *services)) {
      return;
    }
    // The render target, once in the layout the dumps read it in (the services record no image
    // barriers).
    for (const auto& [key, render_target] : cache->render_targets()) {
      VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
      barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
      barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.image =
          static_cast<VulkanRenderTargetCache::VulkanRenderTarget*>(render_target)->image();
      barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      services->recorded_command_buffer().AppendPipelineBarrier(
          VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0,
          nullptr, 1, &barrier);
    }
    if (!Submit()) {
      return;
    }
    ok = CreateCopyBuffers(cache->edram_buffer_size());
  }
};

Rig& GetRig() {
  static Rig* rig = new Rig();
  return *rig;
}

void BM_CopyBuffer10MiB(benchmark::State& state) {
  Rig& rig = GetRig();
  if (!rig.ok) {
    state.SkipWithError("no Vulkan device or render target cache");
    return;
  }
  rig.RunCopyBuffer(state);
}
BENCHMARK(BM_CopyBuffer10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DumpWholeEdram(benchmark::State& state) {
  Rig& rig = GetRig();
  if (!rig.ok) {
    state.SkipWithError("no Vulkan device or render target cache");
    return;
  }
  // The whole EDRAM as one row of tiles, as a trace snapshot dumps it.
  const uint32_t tiles = xenos::GetEdramTileCount();
  for (auto _ : state) {
    if (!rig.cache->DumpToEdramBuffer(0, tiles, 1, tiles)) {
      state.SkipWithError("no dump pipeline");
      break;
    }
    if (!rig.Submit()) {
      state.SkipWithError("the dump's submission failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * rig.cache->edram_buffer_size());
}
BENCHMARK(BM_DumpWholeEdram)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qov::graphics::vulkan
