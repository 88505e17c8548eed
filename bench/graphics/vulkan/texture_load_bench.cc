// The Vulkan texture cache's load of a 2048 x 2048 tiled k_8_8_8_8 texture (16 MiB untiled and
// swapped by the 32-bit shader) and of a k_DXT1 texture of the same 512 x 512 blocks (2 MiB)
// decompressed to RGBA8 (16 MiB), each the dispatch into the scratch buffer and the copy into the
// image, against vkCmdCopyBuffer of 16 MiB and of 2 MiB between two device buffers in the same
// run. Each iteration records its commands, replays them, submits and waits, so all carry the same
// submission cost. Goals: untiling within 4x of the copy of its bytes, decompression within 8x.
// lavapipe decodes BC1 itself, so the decompressing texture is 2046 x 2046: a size that is not a
// whole number of blocks takes the decompressing path over the same blocks.
//
// On lavapipe (Mesa 22.3), medians of 3 on the shared 15-core machine under the other jobs' load
// (load average 5-7), the old and new shaders run alternately: the 16 MiB copy takes 0.57-0.79 ms
// and the 2 MiB one 0.08 ms; the RGBA8 load 8.5-8.8 ms (12.9 ms before the shaders read a run in
// 16-byte chunks with one address each, unrolled; 11-15x, goal not met), of which the copy into
// the image (BM_CopyBufferToImage16MiB) is 1.2 ms; the DXT1 decompression 5.2-5.5 ms (7.4 ms
// before texels were picked from a palette by selects and the divisions became multiplications;
// 8-9x the 16 MiB it writes). Where the rest goes: llvmpipe reads and writes a storage buffer at
// addresses that differ between invocations one 32-bit component of one invocation at a time,
// so the untiling costs about the same per word however wide its accesses are (reading whole
// chunks as uvec4 and writing 16 bytes at once saved under 5%, as did 16 texels an invocation).
// Fewer, wider components (64-bit ones, which need the device's shaderInt64) or texel buffer
// fetches, which llvmpipe gathers whole, are what would close the gap.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "bench_device.h"
#include "bench_services.h"
#include "graphics/register_file.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "graphics/vulkan/vulkan_texture_cache.h"
#include "render_target_bench_rig.h"
#include "system/memory.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {
namespace {

using bench::BenchServices;

constexpr uint32_t kSize = 2048;
constexpr uint32_t kRgba8Address = 0x01000000;
constexpr uint32_t kDxt1Address = 0x02000000;
constexpr uint64_t kScratchSize = uint64_t{32} << 20;

// The load itself, as the generic cache calls it once a texture's ranges are resident.
struct LoadAccess : TextureCache {
  using TextureCache::LoadTextureDataFromResidentMemoryImpl;
};
constexpr auto kLoad = &LoadAccess::LoadTextureDataFromResidentMemoryImpl;

struct Rig : bench::SubmissionRig {
  memory::Memory memory;
  RegisterFile register_file;
  std::unique_ptr<TraceWriter> trace_writer;
  std::unique_ptr<BenchServices> services;
  std::unique_ptr<VulkanSharedMemory> shared_memory;
  std::unique_ptr<VulkanTextureCache> cache;
  VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
  VkDeviceMemory scratch_memory = VK_NULL_HANDLE;
  VkBuffer small_copy_source = VK_NULL_HANDLE, small_copy_dest = VK_NULL_HANDLE;
  VkDeviceMemory small_copy_memory[2] = {};
  TextureCache::Texture* rgba8 = nullptr;
  TextureCache::Texture* dxt1 = nullptr;
  bool ok = false;

  Rig() {
    namespace util = ui::vulkan::util;
    device = ui::vulkan::bench::BenchDevice();
    if (!device || !memory.Initialize()) {
      return;
    }
    const auto& dfn = device->functions();
    const VkDevice vk_device = device->device();
    trace_writer = std::make_unique<TraceWriter>(memory.physical_membase());
    services = std::make_unique<BenchServices>(*device);
    shared_memory = std::make_unique<VulkanSharedMemory>(*services, memory, *trace_writer,
                                                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    cache = std::make_unique<VulkanTextureCache>(register_file, *shared_memory, 1, 1, *services,
                                                 VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    if (!shared_memory->Initialize() || !cache->Initialize() || !Create(*device, *services)) {
      return;
    }
    if (!util::CreateDedicatedAllocationBuffer(
            *device, kScratchSize,
            VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
            util::MemoryPurpose::kDeviceLocal, services->scratch_buffer, scratch_memory)) {
      return;
    }
    services->scratch_buffer_size = kScratchSize;
    // A load takes a destination and a source set.
    const VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4};
    VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 4;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    if (dfn.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &descriptor_pool) !=
        VK_SUCCESS) {
      return;
    }
    const VkDescriptorSetLayout layout = services->GetTransientDescriptorSetLayout(
        VulkanCommandProcessorServices::TransientDescriptorSetLayout::kStorageBufferCompute);
    const VkDescriptorSetLayout layouts[4] = {layout, layout, layout, layout};
    VkDescriptorSetAllocateInfo set_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    set_info.descriptorPool = descriptor_pool;
    set_info.descriptorSetCount = 4;
    set_info.pSetLayouts = layouts;
    services->transient_sets.resize(4);
    if (dfn.vkAllocateDescriptorSets(vk_device, &set_info, services->transient_sets.data()) !=
        VK_SUCCESS) {
      return;
    }
    // Random guest data; the first request of each texture creates it, uploads its range into
    // the shared memory and loads it once.
    for (uint32_t i = 0; i < kSize * kSize * 4; i += 4) {
      const uint32_t word = i * 0x9E3779B1u ^ (i >> 7);
      std::memcpy(memory.PhysicalToHost(kRgba8Address + i), &word, 4);
    }
    std::memcpy(memory.PhysicalToHost(kDxt1Address), memory.PhysicalToHost(kRgba8Address),
                kSize * kSize / 2);
    rgba8 = Request(xenos::TextureFormat::k_8_8_8_8, kSize, kRgba8Address, 2);
    dxt1 = Request(xenos::TextureFormat::k_DXT1, kSize - 2, kDxt1Address, 1);
    if (!rgba8 || !dxt1 ||
        cache->LookUpHostFormats(dxt1->key()).format_unsigned.load_shader != kTexLoadDXT1_RGBA8) {
      return;
    }
    ok = CreateCopyBuffers(kSize * kSize * 4) &&
         util::CreateDedicatedAllocationBuffer(
             *device, kSize * kSize / 2, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
             util::MemoryPurpose::kDeviceLocal, small_copy_source, small_copy_memory[0]) &&
         util::CreateDedicatedAllocationBuffer(
             *device, kSize * kSize / 2, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
             util::MemoryPurpose::kDeviceLocal, small_copy_dest, small_copy_memory[1]);
  }

  // A tiled 2D texture of fetch constant 0, requested, loaded and submitted.
  TextureCache::Texture* Request(xenos::TextureFormat format, uint32_t size, uint32_t address,
                                 uint32_t endianness) {
    uint32_t words[6] = {};
    words[0] = 2 | ((size + 31) / 32) << 22 | 1u << 31;
    words[1] = uint32_t(format) | endianness << 6 | (address >> 12) << 12;
    words[2] = (size - 1) | (size - 1) << 13;
    words[3] = 0x688 << 1;
    words[5] = uint32_t(xenos::TextureDimension::k2D) << 9;
    for (uint32_t word = 0; word < 6; ++word) {
      register_file.Set(TextureCache::kFetchConstantFirstRegister + word, words[word]);
    }
    cache->TextureFetchConstantWritten(0);
    cache->RequestTextures(1);
    TextureCache::Texture* texture = cache->texture_binding(0).texture;
    if (!texture || texture->GetOutdatedFlags() != 0 || !Submit()) {
      return nullptr;
    }
    return texture;
  }

  void RunLoad(benchmark::State& state, TextureCache::Texture& texture) {
    for (auto _ : state) {
      if (!(cache.get()->*kLoad)(texture, true, false) || !Submit()) {
        state.SkipWithError("the load failed");
        break;
      }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize * kSize * 4);
  }

  // The load's last step alone: the converted 16 MiB from the scratch buffer into the image.
  void RunCopyToImage(benchmark::State& state) {
    const VkImage image = static_cast<VulkanTextureCache::VulkanTexture*>(rgba8)->image();
    for (auto _ : state) {
      auto* copy = services->recorded_command_buffer().AppendCommand<recorded::CopyBufferToImage>(
          RecordedCommand::CopyBufferToImage, sizeof(VkBufferImageCopy));
      copy->src_buffer = services->scratch_buffer;
      copy->dst_image = image;
      copy->dst_image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      copy->region_count = 1;
      VkBufferImageCopy region = {};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {kSize, kSize, 1};
      std::memcpy(copy + 1, &region, sizeof(region));
      if (!Submit()) {
        state.SkipWithError("the copy's submission failed");
        break;
      }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize * kSize * 4);
  }

  void RunSmallCopy(benchmark::State& state) {
    for (auto _ : state) {
      *services->recorded_command_buffer().AppendCopyBuffer(small_copy_source, small_copy_dest,
                                                            1) = {0, 0, kSize * kSize / 2};
      if (!Submit()) {
        state.SkipWithError("the copy's submission failed");
        break;
      }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize * kSize / 2);
  }
};

Rig* GetRig(benchmark::State& state) {
  static Rig* rig = new Rig;
  if (!rig->ok) {
    state.SkipWithError("no lavapipe device, or the texture cache or its textures failed");
    return nullptr;
  }
  return rig;
}

void BM_LoadTiledRgba8_2048(benchmark::State& state) {
  if (Rig* rig = GetRig(state)) {
    rig->RunLoad(state, *rig->rgba8);
  }
}
BENCHMARK(BM_LoadTiledRgba8_2048)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadDecompressDxt1_2046(benchmark::State& state) {
  if (Rig* rig = GetRig(state)) {
    rig->RunLoad(state, *rig->dxt1);
  }
}
BENCHMARK(BM_LoadDecompressDxt1_2046)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baselines: the 16 MiB of host data a load writes, and the 2 MiB of BC1 blocks.
void BM_CopyBuffer16MiB(benchmark::State& state) {
  if (Rig* rig = GetRig(state)) {
    rig->RunCopyBuffer(state);
  }
}
BENCHMARK(BM_CopyBuffer16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyBufferToImage16MiB(benchmark::State& state) {
  if (Rig* rig = GetRig(state)) {
    rig->RunCopyToImage(state);
  }
}
BENCHMARK(BM_CopyBufferToImage16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyBuffer2MiB(benchmark::State& state) {
  if (Rig* rig = GetRig(state)) {
    rig->RunSmallCopy(state);
  }
}
BENCHMARK(BM_CopyBuffer2MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qov::graphics::vulkan
