// An ownership transfer over a full 1280 x 720 screen on lavapipe (a 1x k_32_FLOAT render target
// into a 1x k_8_8_8_8 one: every destination sample fetches one source texel, passes it through
// the EDRAM word and unpacks it), against vkCmdCopyBuffer of 10 MiB between two device buffers in
// the same run. Each iteration records its commands, replays them into a command buffer, submits
// it and waits, so both carry the same submission cost. Goal: the same order of magnitude as the
// copy (within 10x). Compare the figures of one run as ratios.
//
// Met on lavapipe (Mesa 22.3), medians of 3 on the shared 15-core machine with the other jobs'
// load, two runs: the copy 0.33-0.36 ms, the transfer 1.2-2.1 ms (3.6-5.7x; 1.3-2.2 ns a
// sample).

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>

#include "bench_device.h"
#include "bench_services.h"
#include "graphics/register_file.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "render_target_bench_rig.h"
#include "system/memory.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {
namespace {

using bench::BenchServices;
using bench::SubmissionRig;
using VulkanRenderTarget = VulkanRenderTargetCache::VulkanRenderTarget;

constexpr uint32_t kPitchTiles = 16, kWidth = 1280, kHeight = 720;

// One cache, its two render targets and one command buffer for the process.
struct Rig : SubmissionRig {
  memory::Memory memory;
  RegisterFile register_file;
  std::unique_ptr<TraceWriter> trace_writer;
  std::unique_ptr<BenchServices> services;
  std::unique_ptr<VulkanRenderTargetCache> cache;
  VulkanRenderTarget* source = nullptr;
  VulkanRenderTarget* dest = nullptr;
  RenderPassKey pass_key;
  VkRenderPass render_pass = VK_NULL_HANDLE;
  const VulkanRenderTargetCache::Framebuffer* framebuffer = nullptr;
  TransferShaderKey shader_key;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkBuffer vertex_buffer = VK_NULL_HANDLE;
  VkDeviceMemory vertex_memory = VK_NULL_HANDLE;
  bool ok = false;

  Rig() {
    // Guest memory stays unmapped: the transfers never read it, and the process's one guest
    // address space may belong to another benchmark's rig.
    device = ui::vulkan::bench::BenchDevice();
    if (!device) {
      return;
    }
    // The render-pass form: the services begin no render passes, the rig records its own. The
    // setting is back as it was once the pipeline exists.
    const bool dynamic_rendering = cvars::vulkan_dynamic_rendering;
    cvars::vulkan_dynamic_rendering = false;
    const auto& dfn = device->functions();
    const VkDevice vk_device = device->device();
    trace_writer = std::make_unique<TraceWriter>(memory.physical_membase());
    services = std::make_unique<BenchServices>(*device);
    cache = std::make_unique<VulkanRenderTargetCache>(register_file, memory, *trace_writer, 1, 1,
                                                      *services);
    if (!cache->Initialize(1)) {
      cvars::vulkan_dynamic_rendering = dynamic_rendering;
      return;
    }
    const RenderTargetKey source_key =
        RenderTargetKey::Make(0, kPitchTiles, xenos::MsaaSamples::k1X, false,
                              uint32_t(xenos::ColorRenderTargetFormat::k_32_FLOAT));
    const RenderTargetKey dest_key =
        RenderTargetKey::Make(0, kPitchTiles, xenos::MsaaSamples::k1X, false,
                              uint32_t(xenos::ColorRenderTargetFormat::k_8_8_8_8));
    source = static_cast<VulkanRenderTarget*>(cache->GetOrCreateRenderTarget(source_key));
    dest = static_cast<VulkanRenderTarget*>(cache->GetOrCreateRenderTarget(dest_key));
    if (!source || !dest) {
      cvars::vulkan_dynamic_rendering = dynamic_rendering;
      return;
    }
    pass_key.key = RenderPassKey::kTransferFormatsBit;
    pass_key.SetColor(0, dest_key.resource_format());
    RenderTargetCache::RenderTarget* attachments[5] = {nullptr, dest};
    render_pass = cache->GetHostRenderTargetsRenderPass(pass_key);
    framebuffer = cache->GetFramebufferForRenderTargets(pass_key, kPitchTiles, attachments);
    shader_key = TransferShaderKey::Make(TransferKind::kColorIntoColor, xenos::MsaaSamples::k1X,
                                         dest_key.resource_format(), xenos::MsaaSamples::k1X,
                                         source_key.resource_format());
    const std::array<VkPipeline, 4>* pipelines =
        cache->GetTransferPipelines({pass_key, shader_key});
    cvars::vulkan_dynamic_rendering = dynamic_rendering;
    if (render_pass == VK_NULL_HANDLE || !framebuffer || !pipelines) {
      return;
    }
    pipeline = (*pipelines)[0];

    if (!Create(*device, *services)) {
      return;
    }
    // The render targets, once in the layouts the transfer uses them in (the services record no
    // image barriers).
    VkImageMemoryBarrier barriers[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
      barriers[i].sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
      barriers[i].oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      barriers[i].srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barriers[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barriers[i].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    }
    barriers[0].image = source->image();
    barriers[0].dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    barriers[0].newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    barriers[1].image = dest->image();
    barriers[1].dstAccessMask =
        VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    barriers[1].newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    services->recorded_command_buffer().AppendPipelineBarrier(
        VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0,
        nullptr, 0, nullptr, 2, barriers);
    if (!Submit()) {
      return;
    }

    // The screen's rectangle, in a viewport of the next powers of two.
    namespace util = ui::vulkan::util;
    if (!util::CreateDedicatedAllocationBuffer(*device, 48, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                               util::MemoryPurpose::kUpload, vertex_buffer,
                                               vertex_memory)) {
      return;
    }
    void* mapping;
    if (dfn.vkMapMemory(vk_device, vertex_memory, 0, VK_WHOLE_SIZE, 0, &mapping) != VK_SUCCESS) {
      return;
    }
    const float x1 = float(kWidth) * 2.0f / 2048.0f - 1.0f;
    const float y1 = float(kHeight) * 2.0f / 1024.0f - 1.0f;
    const float corners[12] = {-1, -1, -1, y1, x1, -1, x1, -1, -1, y1, x1, y1};
    std::memcpy(mapping, corners, sizeof(corners));
    const VkMappedMemoryRange range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr,
                                       vertex_memory, 0, VK_WHOLE_SIZE};
    dfn.vkFlushMappedMemoryRanges(vk_device, 1, &range);

    ok = CreateCopyBuffers(cache->edram_buffer_size());
  }

  // The transfer's commands as the cache's recording makes them.
  void RecordTransfer() {
    RecordedCommandBuffer& stream = services->recorded_command_buffer();
    auto* begin = stream.AppendCommand<recorded::BeginRenderPass>(RecordedCommand::BeginRenderPass);
    *begin = {render_pass,
              framebuffer->framebuffer,
              {{0, 0}, framebuffer->host_extent},
              0,
              VK_SUBPASS_CONTENTS_INLINE};
    services->SetViewport({0.0f, 0.0f, 2048.0f, 1024.0f, 0.0f, 1.0f});
    services->SetScissor({{0, 0}, framebuffer->host_extent});
    services->BindNonCacheGraphicsPipeline(pipeline, false, false, false);
    const VkPipelineLayout layout = cache->transfer_pipeline_layout(
        kTransferKindInfos[uint32_t(TransferKind::kColorIntoColor)].layout_index);
    auto* bind = stream.AppendCommand<recorded::BindDescriptorSets>(
        RecordedCommand::BindDescriptorSets, sizeof(VkDescriptorSet));
    *bind = {VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, 0};
    const VkDescriptorSet set = source->GetDescriptorSet();
    std::memcpy(bind + 1, &set, sizeof(set));
    const uint32_t address = MakeTransferAddressWord(kPitchTiles, kPitchTiles, 0);
    auto* push = stream.AppendCommand<recorded::PushConstants>(RecordedCommand::PushConstants,
                                                               sizeof(address));
    *push = {layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(address)};
    std::memcpy(push + 1, &address, sizeof(address));
    auto* vertex_bind = stream.AppendCommand<recorded::BindVertexBuffers>(
        RecordedCommand::BindVertexBuffers, sizeof(VkBuffer) + sizeof(VkDeviceSize));
    *vertex_bind = {0, 1};
    const VkDeviceSize offset = 0;
    std::memcpy(vertex_bind + 1, &vertex_buffer, sizeof(vertex_buffer));
    std::memcpy(reinterpret_cast<uint8_t*>(vertex_bind + 1) + sizeof(VkBuffer), &offset,
                sizeof(offset));
    *stream.AppendCommand<recorded::Draw>(RecordedCommand::Draw) = {6, 1, 0, 0};
    stream.AppendCommand(RecordedCommand::EndRenderPass, 0);
  }
};

Rig& GetRig() {
  static Rig* rig = new Rig();
  return *rig;
}

void BM_TransferCopyBuffer10MiB(benchmark::State& state) {
  Rig& rig = GetRig();
  if (!rig.ok) {
    state.SkipWithError("no Vulkan device, render target cache or transfer pipeline");
    return;
  }
  rig.RunCopyBuffer(state);
}
BENCHMARK(BM_TransferCopyBuffer10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TransferFullScreen(benchmark::State& state) {
  Rig& rig = GetRig();
  if (!rig.ok) {
    state.SkipWithError("no Vulkan device, render target cache or transfer pipeline");
    return;
  }
  for (auto _ : state) {
    rig.RecordTransfer();
    if (!rig.Submit()) {
      state.SkipWithError("the transfer's submission failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_TransferFullScreen)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qov::graphics::vulkan
