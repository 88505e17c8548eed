// The caches that the Vulkan command processor creates in its set-up, driven through the
// processor's own instances on lavapipe with synchronization validation: each main path inside a
// frame that the processor opens and ends, so that its submission, frame and completion hooks run.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/cvar.h"
#include "core/string_buffer.h"
#include "graphics/pipeline/shader/support/fragment_programs.h"
#include "graphics/pipeline/texture/cache.h"
#include "graphics/primitive_processor.h"
#include "graphics/register_names.h"
#include "graphics/texture_layout.h"
#include "graphics/vulkan/support/command_processor_harness.h"
#include "graphics/vulkan/vulkan_pipeline_cache.h"
#include "graphics/vulkan/vulkan_primitive_processor.h"
#include "graphics/vulkan/vulkan_render_pass_keys.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "graphics/vulkan/vulkan_texture_cache.h"
#include "system/memory.h"
#include "ui/vulkan/vulkan_util.h"

QOV_DECLARE_BOOL(async_shader_compilation);

namespace qov::graphics::vulkan {
namespace {

using testing::CommandProcessorHarness;

class VulkanCommandProcessorCachesTest : public CommandProcessorHarness {
 protected:
  VulkanCommandProcessorCachesTest()
      : CommandProcessorHarness(Options{.synchronization_validation = true}) {}

  // Guest memory of `length` bytes: its physical address, and in `host` the host view of its
  // guest virtual address, through which stores are seen as guest writes.
  uint32_t AllocatePhysical(uint32_t length, uint8_t*& host) {
    const uint32_t block = memory()->SystemHeapAlloc(length, 0x1000, 2);
    EXPECT_NE(block, 0u);
    host = memory()->GuestToHost(block);
    return memory()->ToPhysicalAddress(block);
  }

  // Inside the open submission: copies [offset, offset + length) of `buffer`, whose last use the
  // caller made visible to transfer reads, into a host-readable buffer. The bytes arrive once the
  // submission completed (ReadBackBytes).
  void RecordReadBack(VkBuffer buffer, VkDeviceSize offset, uint32_t length) {
    ASSERT_TRUE(ui::vulkan::util::CreateDedicatedAllocationBuffer(
        device(), length, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
        ui::vulkan::util::MemoryPurpose::kReadback, readback_, readback_memory_));
    readback_length_ = length;
    processor().FlushPendingBarriers();
    *processor().recorded_command_buffer().AppendCopyBuffer(buffer, readback_, 1) = {offset, 0,
                                                                                     length};
    processor().AddBufferBarrier(readback_, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                 VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                 VK_ACCESS_HOST_READ_BIT, VK_QUEUE_FAMILY_IGNORED,
                                 VK_QUEUE_FAMILY_IGNORED, false);
    processor().FlushPendingBarriers();
  }

  // After the read-back's submission completed: its bytes; the buffer goes.
  std::vector<uint8_t> ReadBackBytes() {
    std::vector<uint8_t> bytes;
    const auto& f = device().functions();
    void* mapping = nullptr;
    if (f.vkMapMemory(device().device(), readback_memory_, 0, VK_WHOLE_SIZE, 0, &mapping) ==
        VK_SUCCESS) {
      bytes.assign(static_cast<const uint8_t*>(mapping),
                   static_cast<const uint8_t*>(mapping) + readback_length_);
      f.vkUnmapMemory(device().device(), readback_memory_);
    } else {
      ADD_FAILURE() << "the read-back memory cannot be mapped";
    }
    processor().DestroyBufferAfterSubmission(readback_);
    processor().FreeMemoryAfterSubmission(readback_memory_);
    readback_ = VK_NULL_HANDLE;
    readback_memory_ = VK_NULL_HANDLE;
    return bytes;
  }

  // With nothing in flight: level 0 of a `width` x `height` 32bpp texture, which the cache left
  // in the shader-read layout for guest stages, copied in a command buffer of its own.
  std::vector<uint8_t> ReadImage(VkImage image, uint32_t width, uint32_t height) {
    const ui::vulkan::VulkanDevice& dev = device();
    const auto& f = dev.functions();
    const uint32_t length = width * height * 4;
    VkBuffer buffer;
    VkDeviceMemory buffer_memory;
    if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
            dev, length, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
            ui::vulkan::util::MemoryPurpose::kReadback, buffer, buffer_memory)) {
      ADD_FAILURE() << "no read-back buffer";
      return {};
    }
    VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.queueFamilyIndex = dev.queue_family_graphics_compute();
    VkCommandPool pool;
    EXPECT_EQ(f.vkCreateCommandPool(dev.device(), &pool_info, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate_info.commandPool = pool;
    allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate_info.commandBufferCount = 1;
    VkCommandBuffer command_buffer;
    EXPECT_EQ(f.vkAllocateCommandBuffers(dev.device(), &allocate_info, &command_buffer),
              VK_SUCCESS);
    VkCommandBufferBeginInfo begin_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    f.vkBeginCommandBuffer(command_buffer, &begin_info);
    const VkPipelineStageFlags guest_stages = processor().guest_shader_pipeline_stages();
    VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    f.vkCmdPipelineBarrier(command_buffer, guest_stages, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                           nullptr, 0, nullptr, 1, &barrier);
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    f.vkCmdCopyImageToBuffer(command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1,
                             &region);
    std::swap(barrier.oldLayout, barrier.newLayout);
    barrier.srcAccessMask = 0;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    f.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, guest_stages, 0, 0,
                           nullptr, 0, nullptr, 1, &barrier);
    VkMemoryBarrier host_barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    host_barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    host_barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    f.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                           VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host_barrier, 0, nullptr, 0, nullptr);
    f.vkEndCommandBuffer(command_buffer);
    VkFenceCreateInfo fence_info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence;
    f.vkCreateFence(dev.device(), &fence_info, nullptr, &fence);
    VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &command_buffer;
    {
      ui::vulkan::VulkanDevice::LockedQueue queue =
          dev.AcquireQueue(dev.queue_family_graphics_compute(), 0);
      EXPECT_EQ(dev.QueueSubmit(queue.queue(), 1, &submit, fence), VK_SUCCESS);
    }
    EXPECT_EQ(f.vkWaitForFences(dev.device(), 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
    std::vector<uint8_t> bytes;
    void* mapping = nullptr;
    if (f.vkMapMemory(dev.device(), buffer_memory, 0, VK_WHOLE_SIZE, 0, &mapping) == VK_SUCCESS) {
      VkMappedMemoryRange range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
      range.memory = buffer_memory;
      range.size = VK_WHOLE_SIZE;
      f.vkInvalidateMappedMemoryRanges(dev.device(), 1, &range);
      bytes.assign(static_cast<const uint8_t*>(mapping),
                   static_cast<const uint8_t*>(mapping) + length);
      f.vkUnmapMemory(dev.device(), buffer_memory);
    }
    f.vkDestroyFence(dev.device(), fence, nullptr);
    f.vkDestroyCommandPool(dev.device(), pool, nullptr);
    f.vkDestroyBuffer(dev.device(), buffer, nullptr);
    f.vkFreeMemory(dev.device(), buffer_memory, nullptr);
    return bytes;
  }

  VkBuffer readback_ = VK_NULL_HANDLE;
  VkDeviceMemory readback_memory_ = VK_NULL_HANDLE;
  uint32_t readback_length_ = 0;
};

// Guest-written bytes reach the processor's shared memory buffer through its upload in a guest
// frame, and a GPU copy out of the buffer in the same frame reads them back; a store after the
// frame ended invalidates the page again and the next frame's upload carries it. Two frames, so
// the frame-end and completion hooks of the shared memory run between the uploads.
TEST_F(VulkanCommandProcessorCachesTest, SharedMemoryUploadReadBackAcrossFrames) {
  ASSERT_TRUE(SetUpContext());
  constexpr uint32_t kLength = 0x3000;
  uint8_t* guest = nullptr;
  const uint32_t physical = AllocatePhysical(kLength, guest);
  for (uint32_t i = 0; i < kLength; ++i) {
    guest[i] = uint8_t(i * 7 + 3);
  }
  uint64_t first_frame = 0;
  OnGpuThread([&] { first_frame = processor().GetCurrentFrame(); });
  for (uint32_t frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    std::vector<uint8_t> bytes;
    OnGpuThread([&] {
      ASSERT_TRUE(processor().BeginSubmission(true));
      VulkanSharedMemory& shared = *processor().shared_memory();
      ASSERT_TRUE(shared.MakeRangeResident(physical, kLength));
      shared.TransitionUsage(VulkanSharedMemory::BufferUsage::kReadOnly);
      RecordReadBack(shared.buffer(), physical, kLength);
      ASSERT_TRUE(processor().EndSubmission(true));
      ASSERT_TRUE(processor().AwaitAllSubmissionsCompleted());
      bytes = ReadBackBytes();
    });
    ASSERT_EQ(bytes.size(), kLength);
    EXPECT_EQ(bytes, std::vector<uint8_t>(guest, guest + kLength));
    // The guest's next store lands in the middle page and at the last byte.
    guest[0x1800] ^= 0xFF;
    guest[kLength - 1] = 0x00;
  }
  uint64_t frame = 0;
  OnGpuThread([&] { frame = processor().GetCurrentFrame(); });
  EXPECT_EQ(frame, first_frame + 2);
}

// A triangle fan of 32-bit guest indices with the 8-in-32 swap goes through the processor's
// primitive processor: it becomes a converted triangle list in the frame's index memory, which a
// guest frame binds as 32-bit indices (the validation layer checks the buffer and its offset); the
// frame end drops the converted entries, and the next frame converts again from handle 0.
TEST_F(VulkanCommandProcessorCachesTest, PrimitiveProcessorConvertsAFanAcrossFrames) {
  ASSERT_TRUE(SetUpContext());
  constexpr uint32_t kFanIndices = 6;  // four triangles
  uint8_t* guest = nullptr;
  const uint32_t physical = AllocatePhysical(0x1000, guest);
  for (uint32_t i = 0; i < kFanIndices; ++i) {
    const uint32_t swapped = __builtin_bswap32(i * 3 + 1);
    std::memcpy(guest + 4 * i, &swapped, 4);
  }
  for (uint32_t frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    OnGpuThread([&] {
      RegisterFile& regs = processor().register_file();
      regs.Set(reg::VGT_DRAW_INITIATOR, 5u | 0u << 6 | 1u << 11 | kFanIndices << 16);
      regs.Set(reg::VGT_DMA_BASE, physical);
      regs.Set(reg::VGT_DMA_SIZE, kFanIndices | 2u << 30);
      regs.Set(reg::PA_SU_SC_MODE_CNTL, 0);
      ASSERT_TRUE(processor().BeginSubmission(true));
      VulkanPrimitiveProcessor& primitives = *processor().primitive_processor();
      PrimitiveProcessingResult result;
      ASSERT_TRUE(primitives.Process(result));
      EXPECT_EQ(result.index_source, IndexSource::kConverted);
      EXPECT_EQ(result.host_primitive_type, 4u);  // triangle list
      EXPECT_EQ(result.host_draw_count, (kFanIndices - 2) * 3);
      EXPECT_EQ(result.host_index_format, 1u);
      EXPECT_EQ(result.host_index_buffer_handle, 0u);
      const auto [buffer, offset] =
          primitives.GetConvertedIndexBuffer(result.host_index_buffer_handle);
      ASSERT_NE(buffer, VK_NULL_HANDLE);
      auto* bind = processor().recorded_command_buffer().AppendCommand<recorded::BindIndexBuffer>(
          RecordedCommand::BindIndexBuffer);
      bind->buffer = buffer;
      bind->offset = offset;
      bind->index_type = VK_INDEX_TYPE_UINT32;
      ASSERT_TRUE(processor().EndSubmission(true));
      EXPECT_EQ(primitives.converted_buffer_count(), 0u);
      ASSERT_TRUE(processor().AwaitAllSubmissionsCompleted());
    });
  }
}

// A shader pair loaded through the processor (a vertex shader without instructions and a pixel
// shader exporting r0 to colour 0) gets a pipeline from the processor's pipeline cache for a
// triangle list into a k_8_8_8_8 colour target: created synchronously by the driver under the
// validation layer inside a guest frame, and found again in the next frame without a second
// creation.
TEST_F(VulkanCommandProcessorCachesTest, PipelineCacheCreatesAPipelineForALoadedPairAcrossFrames) {
  struct SyncCreation {
    bool saved = cvars::async_shader_compilation;
    SyncCreation() { cvars::async_shader_compilation = false; }
    ~SyncCreation() { cvars::async_shader_compilation = saved; }
  } sync_creation;
  ASSERT_TRUE(SetUpContext());
  std::vector<uint32_t> pixel_words =
      test::PixelProgram({test::ExportOf(0, tools::ucode_asm::Reg(0))});
  for (uint32_t& word : pixel_words) {
    word = __builtin_bswap32(word);
  }
  const uint32_t vertex_words[] = {0, 0, 0};
  VkPipeline pipelines[2] = {};
  for (uint32_t frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    OnGpuThread([&] {
      VulkanCommandProcessor& p = processor();
      RegisterFile& regs = p.register_file();
      regs.Set(reg::RB_SURFACE_INFO, 1280);
      regs.Set(reg::RB_MODECONTROL, 4);
      regs.Set(reg::VGT_DRAW_INITIATOR, 4);
      auto* vertex = static_cast<VulkanShader*>(
          p.LoadGuestShader(uint32_t(Shader::Type::kVertex), 0x1000, vertex_words, 3));
      auto* pixel = static_cast<VulkanShader*>(p.LoadGuestShader(uint32_t(Shader::Type::kPixel),
                                                                 0x2000, pixel_words.data(),
                                                                 uint32_t(pixel_words.size())));
      ASSERT_NE(vertex, nullptr);
      ASSERT_NE(pixel, nullptr);
      VulkanPipelineCache& cache = *p.pipeline_cache();
      StringBuffer disassembly;
      pixel->AnalyzeUcode(disassembly);
      auto* vertex_translation = static_cast<VulkanShader::VulkanTranslation*>(
          vertex->GetOrCreateTranslation(cache.BuildVertexShaderModification(
              *vertex, HostVertexShaderType::Vertex, 0, false)));
      auto* pixel_translation = static_cast<VulkanShader::VulkanTranslation*>(
          pixel->GetOrCreateTranslation(cache.BuildPixelShaderModification(*pixel, 0, -1, 0)));
      ASSERT_TRUE(cache.EnsureShadersTranslated(vertex_translation, pixel_translation));
      PrimitiveProcessingResult primitive;
      primitive.guest_primitive_type = 4;
      primitive.host_primitive_type = 4;
      ASSERT_TRUE(p.BeginSubmission(true));
      const VulkanPipelineCache::PipelineLayoutProvider* layout = nullptr;
      ASSERT_TRUE(cache.ConfigurePipeline(vertex_translation, pixel_translation, primitive, 0, 0xF,
                                          RenderPassKey::ColorBit(0), pipelines[frame], layout,
                                          nullptr));
      EXPECT_NE(pipelines[frame], VK_NULL_HANDLE);
      EXPECT_NE(layout, nullptr);
      ASSERT_TRUE(p.EndSubmission(true));
      ASSERT_TRUE(p.AwaitAllSubmissionsCompleted());
    });
  }
  EXPECT_EQ(pipelines[1], pipelines[0]);
}

// A 32x32 tiled k_8_8_8_8 texture, its fetch constant written through the processor's register
// hook, is loaded by the processor's texture cache inside a guest frame; copied back after the
// frame completed, each texel holds the guest block that the tiled layout puts at its position.
// The second frame loads the first texture again after a guest store to its memory, then, with the
// fetch constant moved to a second texture in the same frame (which only the register hook tells
// the cache about, bindings being reset at frame starts only), loads that one.
TEST_F(VulkanCommandProcessorCachesTest, TextureCacheLoadsATiledTextureAcrossFrames) {
  constexpr uint32_t kSize = 32;
  constexpr uint32_t kBytes = kSize * kSize * 4;
  ASSERT_TRUE(SetUpContext());
  // The cache's images become copyable from here on.
  processor().texture_cache()->SetExtraImageUsageForTesting(VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  uint8_t* guest = nullptr;
  const uint32_t physical = AllocatePhysical(2 * kBytes, guest);
  for (uint32_t i = 0; i < 2 * kBytes; i += 4) {
    const uint32_t word = (i * 2654435761u) ^ 0xA5C3E10Fu;
    std::memcpy(guest + i, &word, 4);
  }
  // Per frame, the guest offsets of the textures fetch constant 0 points at in turn.
  const std::vector<uint32_t> frames[] = {{0}, {0, kBytes}};
  for (uint32_t frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    std::vector<VulkanTextureCache::VulkanTexture*> textures;
    OnGpuThread([&] {
      VulkanCommandProcessor& p = processor();
      ASSERT_TRUE(p.BeginSubmission(true));
      for (const uint32_t offset : frames[frame]) {
        const uint32_t fetch[6] = {
            2u | 1u << 22 | 1u << 31,  // tiled, pitch of 32 texels
            uint32_t(xenos::TextureFormat::k_8_8_8_8) | ((physical + offset) >> 12) << 12,
            (kSize - 1) | (kSize - 1) << 13,
            0x688u << 1,  // XYZW
            0,
            uint32_t(xenos::TextureDimension::k2D) << 9 | 1u << 11,
        };
        for (uint32_t word = 0; word < 6; ++word) {
          p.WriteRegister(TextureCache::kFetchConstantFirstRegister + word, fetch[word]);
        }
        p.texture_cache()->RequestTextures(1);
        textures.push_back(static_cast<VulkanTextureCache::VulkanTexture*>(
            p.texture_cache()->texture_binding(0).texture));
      }
      ASSERT_TRUE(p.EndSubmission(true));
      ASSERT_TRUE(p.AwaitAllSubmissionsCompleted());
    });
    ASSERT_EQ(textures.size(), frames[frame].size());
    for (size_t i = 0; i < textures.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_NE(textures[i], nullptr);
      const std::vector<uint8_t> texels = ReadImage(textures[i]->image(), kSize, kSize);
      ASSERT_EQ(texels.size(), kBytes);
      uint32_t mismatches = 0;
      for (uint32_t y = 0; y < kSize; ++y) {
        for (uint32_t x = 0; x < kSize; ++x) {
          const uint32_t at =
              frames[frame][i] + texture_layout::GetTiledOffset2D(int32_t(x), int32_t(y), kSize, 2);
          if (std::memcmp(&texels[(y * kSize + x) * 4], guest + at, 4) != 0 && ++mismatches <= 4) {
            ADD_FAILURE() << "texel (" << x << ", " << y << ")";
          }
        }
      }
      EXPECT_EQ(mismatches, 0u);
    }
    guest[0] ^= 0xFF;
    guest[kBytes - 1] ^= 0xFF;
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan
