// The render target cache's resolve of a 1280 x 720 k_8_8_8_8 rectangle (3.7 MB) on lavapipe:
// the dump of the host render target's tiles into the EDRAM buffer and the copy into the shared
// memory's buffer in the guest's tiled layout, the fast copy (the same format) and the full one
// (an exponent bias), against vkCmdCopyBuffer of the same 3.7 MB between two device buffers in
// the same run. Each iteration records its commands, replays them, submits and waits, so all
// carry the same submission cost. Goals: the fast resolve within 3x of the copy, the full one
// within 8x. Compare the figures of one run as ratios.
//
// Not met on lavapipe (Mesa 22.3), medians of 3 on the shared 15-core machine under the other
// jobs' load, 7 lavapipe threads pinned to 7 cores: the copy takes 0.14 ms, the fast resolve
// 4.3-4.8 ms (31-35x) and the full one 11.0 ms (79x; 11.6 ms before the full copies addressed a
// run's samples once, and 71 against 61 ms of processor time an iteration over all threads). The
// dump of the rectangle's 720 tiles (BM_DumpResolveTiles1280x720) is 2.0 ms of each. Where the
// rest goes, found by replacing parts of the shaders: in the fast copy, its loads of the EDRAM
// words the dump has just written take 1.9 of its 2.3 ms (loading half of them saves little, so
// it is not their number); in the full ones, the switches by source and destination format take
// about a third (7.7 ms with one format of each compiled in). Submission costs no more than the
// copy's whole 0.14 ms, as each iteration of both waits for its submission.

#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>
#include <memory>

#include "bench_device.h"
#include "bench_services.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/support/marking_texture_cache.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "render_target_bench_rig.h"
#include "system/memory.h"

namespace qov::graphics::vulkan {
namespace {

using bench::BenchServices;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr uint32_t kBytes = kWidth * kHeight * 4;
constexpr uint32_t kVertexAddress = 0x00100000;
constexpr uint32_t kDestAddress = 0x01000000;

// One cache, shared memory and command buffer for the process.
struct Rig : bench::SubmissionRig {
  memory::Memory memory;
  RegisterFile register_file;
  std::unique_ptr<TraceWriter> trace_writer;
  std::unique_ptr<BenchServices> services;
  std::unique_ptr<VulkanSharedMemory> shared_memory;
  std::unique_ptr<VulkanRenderTargetCache> cache;
  std::unique_ptr<testing::MarkingTextureCache> texture_cache;
  VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
  bool ok = false;

  Rig() {
    device = ui::vulkan::bench::BenchDevice();
    if (!device || !memory.Initialize()) {
      return;
    }
    const auto& dfn = device->functions();
    const VkDevice vk_device = device->device();
    trace_writer = std::make_unique<TraceWriter>(memory.physical_membase());
    services = std::make_unique<BenchServices>(*device);
    shared_memory = std::make_unique<VulkanSharedMemory>(*services, memory, *trace_writer,
                                                         VK_PIPELINE_STAGE_VERTEX_SHADER_BIT);
    cache = std::make_unique<VulkanRenderTargetCache>(register_file, memory, *trace_writer, 1, 1,
                                                      *services);
    if (!shared_memory->Initialize() || !cache->Initialize(1)) {
      return;
    }
    cache->InitializeOwnership();
    texture_cache = std::make_unique<testing::MarkingTextureCache>(register_file, *shared_memory);
    if (!cache->PrepareHostRenderTargetForWholeEdram(xenos::ColorRenderTargetFormat::k_8_8_8_8)) {
      return;
    }
    if (!Create(*device, *services)) {
      return;
    }
    // The one destination set every resolve is handed.
    const VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
    VkDescriptorPoolCreateInfo descriptor_pool_info = {
        VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    descriptor_pool_info.maxSets = 1;
    descriptor_pool_info.poolSizeCount = 1;
    descriptor_pool_info.pPoolSizes = &pool_size;
    if (dfn.vkCreateDescriptorPool(vk_device, &descriptor_pool_info, nullptr, &descriptor_pool) !=
        VK_SUCCESS) {
      return;
    }
    const VkDescriptorSetLayout set_layout = services->GetTransientDescriptorSetLayout(
        VulkanCommandProcessorServices::TransientDescriptorSetLayout::kStorageBufferCompute);
    VkDescriptorSetAllocateInfo set_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    set_info.descriptorPool = descriptor_pool;
    set_info.descriptorSetCount = 1;
    set_info.pSetLayouts = &set_layout;
    if (dfn.vkAllocateDescriptorSets(vk_device, &set_info, &services->transient_set) !=
        VK_SUCCESS) {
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
    // A 1280-pixel surface, colour 0 k_8_8_8_8 at tile 0, copied whole to a 1280 x 720
    // k_8_8_8_8 texture; the rectangle as the three big-endian vertices of fetch constant 0.
    register_file.Set(reg::RB_SURFACE_INFO, kWidth);
    register_file.Set(reg::RB_COLOR_INFO, 0);
    register_file.Set(reg::RB_COPY_CONTROL, 0);
    register_file.Set(reg::RB_COPY_DEST_BASE, kDestAddress);
    register_file.Set(reg::RB_COPY_DEST_PITCH, kWidth | kHeight << 16);
    register_file.Set(reg::PA_SC_WINDOW_SCISSOR_BR, 8192 | 8192u << 16);
    register_file.Set(reg::PA_SC_SCREEN_SCISSOR_BR, 8192 | 8192u << 16);
    register_file.Set(reg::PA_SU_VTX_CNTL, 1);
    register_file.Set(reg::SHADER_CONSTANT_FETCH_00_0, kVertexAddress | 3);
    register_file.Set(reg::SHADER_CONSTANT_FETCH_00_0 + 1, 6u << 2 | 2);
    const float vertices[6] = {0, 0, float(kWidth), 0, 0, float(kHeight)};
    for (uint32_t i = 0; i < 6; ++i) {
      const uint32_t word = __builtin_bswap32(std::bit_cast<uint32_t>(vertices[i]));
      std::memcpy(memory.PhysicalToHost(kVertexAddress + 4 * i), &word, 4);
    }
    // The first resolve also uploads the destination into the shared memory.
    if (!Resolve(false) || !Submit()) {
      return;
    }
    ok = CreateCopyBuffers(kBytes);
  }

  // The fast copy keeps the format; an exponent bias of 1 makes it the full conversion.
  bool Resolve(bool full) {
    register_file.Set(reg::RB_COPY_DEST_INFO, 6u << 7 | uint32_t{full} << 16);
    uint32_t address = 0, length = 0;
    return cache->Resolve(memory, *shared_memory, *texture_cache, address, length) && length != 0;
  }
};

Rig& GetRig() {
  static Rig* rig = new Rig();
  return *rig;
}

void BM_CopyBuffer1280x720(benchmark::State& state) {
  Rig& rig = GetRig();
  if (!rig.ok) {
    state.SkipWithError("no Vulkan device, render target cache or shared memory");
    return;
  }
  rig.RunCopyBuffer(state);
}
BENCHMARK(BM_CopyBuffer1280x720)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Resolve1280x720(benchmark::State& state) {
  Rig& rig = GetRig();
  if (!rig.ok) {
    state.SkipWithError("no Vulkan device, render target cache or shared memory");
    return;
  }
  const bool full = state.range(0) != 0;
  for (auto _ : state) {
    if (!rig.Resolve(full)) {
      state.SkipWithError("the resolve failed");
      break;
    }
    if (!rig.Submit()) {
      state.SkipWithError("the resolve's submission failed");
      break;
    }
  }
  state.SetLabel(full ? "full" : "fast");
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}
BENCHMARK(BM_Resolve1280x720)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The resolve's first part alone: the dump of the rectangle's 720 tiles (16 a row, 45 rows).
void BM_DumpResolveTiles1280x720(benchmark::State& state) {
  Rig& rig = GetRig();
  if (!rig.ok) {
    state.SkipWithError("no Vulkan device, render target cache or shared memory");
    return;
  }
  for (auto _ : state) {
    if (!rig.cache->DumpToEdramBuffer(0, kWidth / 80, kHeight / 16, kWidth / 80)) {
      state.SkipWithError("no dump pipeline");
      break;
    }
    if (!rig.Submit()) {
      state.SkipWithError("the dump's submission failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}
BENCHMARK(BM_DumpResolveTiles1280x720)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qov::graphics::vulkan
