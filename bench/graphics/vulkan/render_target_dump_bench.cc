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
#include "system/memory.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {
namespace {

using bench::BenchServices;

// One cache and one command buffer for the process.
struct Rig {
  memory::Memory memory;
  RegisterFile register_file;
  std::unique_ptr<TraceWriter> trace_writer;
  std::unique_ptr<BenchServices> services;
  std::unique_ptr<VulkanRenderTargetCache> cache;
  const ui::vulkan::VulkanDevice* device = nullptr;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkBuffer copy_source = VK_NULL_HANDLE, copy_dest = VK_NULL_HANDLE;
  VkDeviceMemory copy_source_memory = VK_NULL_HANDLE, copy_dest_memory = VK_NULL_HANDLE;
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
    cache = std::make_unique<VulkanRenderTargetCache>(register_file, memory, *trace_writer, 1, 1,
                                                      *services);
    if (!cache->Initialize(1) ||
        !cache->PrepareHostRenderTargetForWholeEdram(xenos::ColorRenderTargetFormat::k_8_8_8_8)) {
      return;
    }
    VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = device->queue_family_graphics_compute();
    VkCommandBufferAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate_info.commandBufferCount = 1;
    VkFenceCreateInfo fence_info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (dfn.vkCreateCommandPool(vk_device, &pool_info, nullptr, &pool) != VK_SUCCESS) {
      return;
    }
    allocate_info.commandPool = pool;
    if (dfn.vkAllocateCommandBuffers(vk_device, &allocate_info, &commands) != VK_SUCCESS ||
        dfn.vkCreateFence(vk_device, &fence_info, nullptr, &fence) != VK_SUCCESS) {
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
    const VkDeviceSize size = cache->edram_buffer_size();
    namespace util = ui::vulkan::util;
    ok = util::CreateDedicatedAllocationBuffer(*device, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                               util::MemoryPurpose::kDeviceLocal, copy_source,
                                               copy_source_memory) &&
         util::CreateDedicatedAllocationBuffer(*device, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                               util::MemoryPurpose::kDeviceLocal, copy_dest,
                                               copy_dest_memory);
  }

  // Replays the services' stream into the command buffer, submits it and waits; the stream is
  // emptied.
  bool Submit() {
    const auto& dfn = device->functions();
    const VkDevice vk_device = device->device();
    VkCommandBufferBeginInfo begin_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (dfn.vkBeginCommandBuffer(commands, &begin_info) != VK_SUCCESS) {
      return false;
    }
    services->recorded_command_buffer().Replay(commands, 0, 0);
    if (dfn.vkEndCommandBuffer(commands) != VK_SUCCESS) {
      return false;
    }
    services->EndSubmission(false);
    VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    {
      ui::vulkan::VulkanDevice::LockedQueue queue =
          device->AcquireQueue(device->queue_family_graphics_compute(), 0);
      if (device->QueueSubmit(queue.queue(), 1, &submit, fence) != VK_SUCCESS) {
        return false;
      }
    }
    const bool done = dfn.vkWaitForFences(vk_device, 1, &fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
    dfn.vkResetFences(vk_device, 1, &fence);
    return done;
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
  const uint32_t size = uint32_t(rig.cache->edram_buffer_size());
  for (auto _ : state) {
    *rig.services->recorded_command_buffer().AppendCopyBuffer(rig.copy_source, rig.copy_dest, 1) = {
        0, 0, size};
    if (!rig.Submit()) {
      state.SkipWithError("the copy's submission failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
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
