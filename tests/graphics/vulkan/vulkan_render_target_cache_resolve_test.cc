// The render target cache's resolve on lavapipe (host render targets): EDRAM seeded through the
// snapshot restore, whose whole-EDRAM 32-bit render target the resolve dumps back before copying,
// the resolve registers and vertices programmed as the guest does, and the destination read back
// from the shared memory's buffer and compared with the guest's tiled layout.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "core/cvar.h"
#include "graphics/flags.h"
#include "graphics/pipeline/texture/cache.h"
#include "graphics/register_names.h"
#include "graphics/texture_layout.h"
#include "graphics/vulkan/glsl_compiler.h"
#include "graphics/vulkan/support/gpu_harness.h"
#include "graphics/vulkan/support/marking_texture_cache.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "graphics/vulkan/vulkan_scaled_resolve_buffer.h"
#include "graphics/vulkan/vulkan_texture_cache.h"
#include "system/memory.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {
namespace {

constexpr uint32_t kVertexAddress = 0x00100000;
constexpr uint32_t kDestAddress = 0x00200000;
constexpr uint32_t kDestPitch = 128;
constexpr uint32_t kDestHeight = 32;
constexpr uint32_t kDestBytes = kDestPitch * kDestHeight * 4;
constexpr uint32_t kSurfacePitch = 1280;

using testing::MarkingTextureCache;

// The EDRAM word of a 1x 32bpp surface pixel of a 1280-pixel pitch at tile 0, in the snapshot's
// layout (tile after tile, 16 rows of 80 samples each).
uint32_t SnapshotWordIndex(uint32_t x, uint32_t y) {
  const uint32_t tile = (y / 16) * (kSurfacePitch / 80) + x / 80;
  return tile * 80 * 16 + (y % 16) * 80 + x % 80;
}

uint32_t Swap(uint32_t value, uint32_t endian) {
  switch (endian) {
    case 1:
      return (value & 0x00FF00FF) << 8 | (value >> 8 & 0x00FF00FF);
    case 2:
      return __builtin_bswap32(value);
    case 3:
      return value << 16 | value >> 16;
    default:
      return value;
  }
}

class RenderTargetCacheResolveTest : public testing::GpuHarness {
 protected:
  RenderTargetCacheResolveTest() : GpuHarness(Options{.synchronization_validation = true}) {}

  void TearDown() override {
    OnGpuThread([&] {
      command_processor().AwaitAllSubmissionsCompleted();
      cache_.reset();
      texture_cache_.reset();
      scaled_buffer_ = nullptr;
    });
    GpuHarness::TearDown();
  }

  // A k_8_8_8_8 surface of 1280 pixels at tile 0, copied to a 128 x 32 k_8_8_8_8 texture at
  // kDestAddress; guest memory of the destination filled with 0xCD.
  bool Initialize(uint32_t scale_x = 1, uint32_t scale_y = 1) {
    RegisterFile& regs = register_file();
    regs.Set(reg::RB_SURFACE_INFO, kSurfacePitch);
    regs.Set(reg::RB_COLOR_INFO, 0);
    regs.Set(reg::RB_COPY_CONTROL, 0);
    regs.Set(reg::RB_COPY_DEST_BASE, kDestAddress);
    regs.Set(reg::RB_COPY_DEST_PITCH, kDestPitch | kDestHeight << 16);
    regs.Set(reg::RB_COPY_DEST_INFO, 6u << 7);
    regs.Set(reg::PA_SC_WINDOW_SCISSOR_BR, 8192 | 8192u << 16);
    regs.Set(reg::PA_SC_SCREEN_SCISSOR_BR, 8192 | 8192u << 16);
    regs.Set(reg::PA_SU_VTX_CNTL, 1);
    regs.Set(reg::SHADER_CONSTANT_FETCH_00_0, kVertexAddress | 3);
    regs.Set(reg::SHADER_CONSTANT_FETCH_00_0 + 1, 6u << 2 | 2);
    std::memset(memory()->PhysicalToHost(kDestAddress), 0xCD, kDestBytes);
    bool result = false;
    OnGpuThread([&] {
      cache_ = std::make_unique<VulkanRenderTargetCache>(register_file(), *memory(), trace_writer(),
                                                         scale_x, scale_y, command_processor());
      texture_cache_ =
          std::make_unique<MarkingTextureCache>(register_file(), shared_memory(), scale_x, scale_y);
      command_processor().AddHooks({nullptr, nullptr, nullptr,
                                    [this] {
                                      if (cache_) {
                                        cache_->EndSubmission();
                                      }
                                    },
                                    [this] {
                                      if (cache_) {
                                        cache_->OnSubmissionCompleted();
                                      }
                                    }});
      result = cache_->Initialize(1);
      if (result) {
        cache_->InitializeOwnership();
      }
    });
    return result && cache_->GetPath() == RenderTargetCache::Path::kHostRenderTargets;
  }

  // The resolve rectangle, as the three big-endian vertices of the fetch constant.
  void Box(float x0, float y0, float x1, float y1) {
    const float values[6] = {x0, y0, x1, y0, x0, y1};
    for (uint32_t i = 0; i < 6; ++i) {
      const uint32_t word = __builtin_bswap32(std::bit_cast<uint32_t>(values[i]));
      std::memcpy(memory()->PhysicalToHost(kVertexAddress + 4 * i), &word, 4);
    }
  }

  struct Outcome {
    bool result = false;
    uint32_t address = 0, length = 0;
  };
  // One resolve in a submission of its own, waited for. `seed` (when given) is restored as the
  // whole EDRAM first, in the same submission.
  Outcome ResolveOnce(const std::vector<uint8_t>* seed = nullptr) {
    Outcome outcome;
    OnGpuThread([&] {
      ASSERT_TRUE(command_processor().BeginSubmission(true));
      if (seed) {
        cache_->RestoreEdramSnapshot(seed->data());
      }
      outcome.result = cache_->Resolve(*memory(), shared_memory(), *texture_cache_, outcome.address,
                                       outcome.length, scaled_buffer_);
      dispatch_count_ = command_processor().FindRecorded(RecordedCommand::Dispatch).size();
      ASSERT_TRUE(command_processor().EndSubmission(false));
      ASSERT_TRUE(command_processor().AwaitAllSubmissionsCompleted());
    });
    return outcome;
  }

  // `length` bytes of the scaled resolve buffer from `offset` (both multiples of 4). The buffer
  // is for shaders only, so a compute shader copies them into a buffer the test can read back.
  std::vector<uint8_t> ReadScaledBuffer(uint64_t offset, uint32_t length) {
    static constexpr char kCopy[] = R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) readonly buffer Source { uint source[]; };
layout(set = 1, binding = 0) writeonly buffer Dest { uint dest[]; };
layout(push_constant) uniform Constants { uint count; };
void main() {
  if (gl_GlobalInvocationID.x < count) {
    dest[gl_GlobalInvocationID.x] = source[gl_GlobalInvocationID.x];
  }
}
)";
    std::vector<uint32_t> code;
    std::string error;
    EXPECT_TRUE(CompileGlslToSpirv(VK_SHADER_STAGE_COMPUTE_BIT, kCopy, code, error)) << error;
    std::vector<uint8_t> bytes;
    OnGpuThread([&] {
      const ui::vulkan::VulkanDevice& vulkan_device = command_processor().GetVulkanDevice();
      const auto& dfn = vulkan_device.functions();
      const VkDescriptorSetLayout set_layout = command_processor().GetTransientDescriptorSetLayout(
          VulkanCommandProcessorServices::TransientDescriptorSetLayout::kStorageBufferCompute);
      const VkDescriptorSetLayout set_layouts[] = {set_layout, set_layout};
      const VkPushConstantRange push_range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
      VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
      layout_info.setLayoutCount = 2;
      layout_info.pSetLayouts = set_layouts;
      layout_info.pushConstantRangeCount = 1;
      layout_info.pPushConstantRanges = &push_range;
      VkPipelineLayout layout = VK_NULL_HANDLE;
      ASSERT_EQ(dfn.vkCreatePipelineLayout(vulkan_device.device(), &layout_info, nullptr, &layout),
                VK_SUCCESS);
      const VkPipeline pipeline = ui::vulkan::util::CreateComputePipeline(
          vulkan_device, layout, code.data(), code.size() * sizeof(uint32_t));
      ASSERT_NE(pipeline, VkPipeline(VK_NULL_HANDLE));
      VkBuffer copy;
      VkDeviceMemory copy_memory;
      ASSERT_TRUE(ui::vulkan::util::CreateDedicatedAllocationBuffer(
          vulkan_device, length,
          VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
          ui::vulkan::util::MemoryPurpose::kDeviceLocal, copy, copy_memory));

      ASSERT_TRUE(command_processor().BeginSubmission(false));
      VkDescriptorSet sets[2];
      const VkDescriptorBufferInfo buffer_infos[2] = {{scaled_buffer_->buffer(), offset, length},
                                                      {copy, 0, length}};
      VkWriteDescriptorSet writes[2] = {};
      for (uint32_t i = 0; i < 2; ++i) {
        sets[i] = command_processor().AllocateTransientDescriptorSet(
            VulkanCommandProcessorServices::TransientDescriptorSetLayout::kStorageBufferCompute);
        ASSERT_NE(sets[i], VkDescriptorSet(VK_NULL_HANDLE));
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstSet = sets[i];
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &buffer_infos[i];
      }
      dfn.vkUpdateDescriptorSets(vulkan_device.device(), 2, writes, 0, nullptr);
      scaled_buffer_->MakeWritesVisible();
      command_processor().BindComputePipeline(pipeline);
      RecordedCommandBuffer& stream = command_processor().recorded_command_buffer();
      auto* bind = stream.AppendCommand<recorded::BindDescriptorSets>(
          RecordedCommand::BindDescriptorSets, sizeof(sets));
      bind->bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
      bind->layout = layout;
      bind->first_set = 0;
      bind->set_count = 2;
      std::memcpy(bind + 1, sets, sizeof(sets));
      const uint32_t count = length / 4;
      auto* constants = stream.AppendCommand<recorded::PushConstants>(
          RecordedCommand::PushConstants, sizeof(count));
      constants->layout = layout;
      constants->stage_flags = VK_SHADER_STAGE_COMPUTE_BIT;
      constants->offset = 0;
      constants->size = sizeof(count);
      std::memcpy(constants + 1, &count, sizeof(count));
      command_processor().FlushPendingBarriers();
      auto* dispatch = stream.AppendCommand<recorded::Dispatch>(RecordedCommand::Dispatch);
      dispatch->group_count_x = (count + 63) / 64;
      dispatch->group_count_y = 1;
      dispatch->group_count_z = 1;
      command_processor().AddBufferBarrier(
          copy, 0, VK_WHOLE_SIZE, VkPipelineStageFlags(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT),
          VkPipelineStageFlags(VK_PIPELINE_STAGE_TRANSFER_BIT),
          VkAccessFlags(VK_ACCESS_SHADER_WRITE_BIT), VkAccessFlags(VK_ACCESS_TRANSFER_READ_BIT),
          VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, true);
      ASSERT_TRUE(command_processor().EndSubmission(false));
      bytes = command_processor().ReadBuffer(copy, 0, length);
      command_processor().DestroyBufferAfterSubmission(copy);
      command_processor().FreeMemoryAfterSubmission(copy_memory);
      ASSERT_TRUE(command_processor().AwaitAllSubmissionsCompleted());
      dfn.vkDestroyPipeline(vulkan_device.device(), pipeline, nullptr);
      dfn.vkDestroyPipelineLayout(vulkan_device.device(), layout, nullptr);
    });
    return bytes;
  }

  // The destination pixel (x, y) as the 32-bit word the guest reads.
  static uint32_t DestWord(const std::vector<uint8_t>& dest, uint32_t x, uint32_t y) {
    uint32_t word;
    std::memcpy(&word,
                &dest[texture_layout::GetTiledOffset2D(int32_t(x), int32_t(y), kDestPitch, 2)], 4);
    return word;
  }

  static std::vector<uint8_t> RandomEdram(uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(xenos::GetEdramSizeBytes());
    for (size_t i = 0; i < bytes.size(); i += 4) {
      const uint32_t word = random();
      std::memcpy(&bytes[i], &word, 4);
    }
    return bytes;
  }

  // A 32-row copy of a one-tile-wide surface from tile 2047: its second row of tiles is tile 2048
  // with 4096 tiles and tile 0 with 2048. The number of pixels that differ from that reference.
  uint32_t ResolveAcrossTile2047() {
    const uint32_t tile_count = xenos::GetEdramTileCount();
    register_file().Set(reg::RB_SURFACE_INFO, 80);
    register_file().Set(reg::RB_COLOR_INFO, 2047);
    Box(0, 0, 8, 32);
    const std::vector<uint8_t> edram = RandomEdram(tile_count);
    const Outcome outcome = ResolveOnce(&edram);
    if (!outcome.result) {
      return ~0u;
    }
    const std::vector<uint8_t> dest = ReadSharedMemory(kDestAddress, kDestBytes);
    uint32_t mismatches = 0;
    for (uint32_t y = 0; y < 32; ++y) {
      for (uint32_t x = 0; x < 8; ++x) {
        const uint32_t tile = (2047 + y / 16) % tile_count;
        uint32_t expected;
        std::memcpy(&expected, &edram[(tile * 80 * 16 + (y % 16) * 80 + x) * 4], 4);
        mismatches += DestWord(dest, x, y) != expected;
      }
    }
    return mismatches;
  }

  std::unique_ptr<VulkanRenderTargetCache> cache_;
  std::unique_ptr<TextureCache> texture_cache_;
  // The texture cache's own when it has one.
  ScaledResolveBuffer* scaled_buffer_ = nullptr;
  // The dispatches the last ResolveOnce recorded (restore, dumps, copy).
  size_t dispatch_count_ = 0;
};

// The fast 32bpp copy from a host render target: every destination pixel of the rectangle is its
// EDRAM word, byte-swapped as the destination's endianness says, in the guest's tiled layout;
// the written range is reported, and marked as written by the GPU.
TEST_F(RenderTargetCacheResolveTest, FastCopyFromHostRenderTargetInTiledLayout) {
  ASSERT_TRUE(Initialize()) << "host render targets on lavapipe";
  struct Case {
    float x0, y0, x1, y1;
    uint32_t endian;
  };
  const Case cases[] = {
      {0, 0, 64, 8, 0},
      // 16 pixels into the first tile, 8 rows down: offsets in the tile and in the destination.
      {16, 8, 64, 32, 2},
      {0, 0, 32, 16, 3},
      // Crossing from tile 0 into tile 1 (pixel 80).
      {72, 0, 96, 8, 1},
  };
  const std::vector<uint8_t> edram = RandomEdram(83);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x0 << ", " << c.y0 << " .. " << c.x1 << ", " << c.y1
                                      << " endian " << c.endian);
    register_file().Set(reg::RB_COPY_DEST_INFO, 6u << 7 | c.endian);
    Box(c.x0, c.y0, c.x1, c.y1);
    const Outcome outcome = ResolveOnce(&edram);
    ASSERT_TRUE(outcome.result);
    // The written range starts at the rectangle's first block, inside the destination.
    ASSERT_NE(outcome.length, 0u);
    ASSERT_GE(outcome.address, kDestAddress);
    ASSERT_LE(outcome.address + outcome.length, kDestAddress + kDestBytes);
    const std::vector<uint8_t> dest = ReadSharedMemory(kDestAddress, kDestBytes);
    uint32_t mismatches = 0;
    for (uint32_t y = uint32_t(c.y0); y < uint32_t(c.y1); ++y) {
      for (uint32_t x = uint32_t(c.x0); x < uint32_t(c.x1); ++x) {
        uint32_t edram_word;
        std::memcpy(&edram_word, &edram[SnapshotWordIndex(x, y) * 4], 4);
        // The destination keeps the rectangle's offset in its alignment block.
        const uint32_t expected = Swap(edram_word, c.endian);
        const uint32_t actual = DestWord(dest, x, y);
        if (actual != expected && mismatches++ < 4) {
          ADD_FAILURE() << "pixel " << x << ", " << y << ": " << std::hex << actual
                        << " instead of " << expected;
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
    std::vector<SharedMemory::Range> written;
    OnGpuThread(
        [&] { shared_memory().CollectGpuWrittenRanges(outcome.address, outcome.length, written); });
    EXPECT_FALSE(written.empty()) << "the resolved range is marked as written by the GPU";
  }
}

// The full 32bpp conversion through the same path: an exponent bias of +1 doubles each unorm8
// component, saturating at 255, within 1 of the reference.
TEST_F(RenderTargetCacheResolveTest, FullConversionWithExponentBias) {
  ASSERT_TRUE(Initialize()) << "host render targets on lavapipe";
  register_file().Set(reg::RB_COPY_DEST_INFO, 6u << 7 | 1u << 16);
  Box(0, 0, 64, 16);
  const std::vector<uint8_t> edram = RandomEdram(32);
  ASSERT_TRUE(ResolveOnce(&edram).result);
  const std::vector<uint8_t> dest = ReadSharedMemory(kDestAddress, kDestBytes);
  uint32_t mismatches = 0;
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      uint32_t edram_word;
      std::memcpy(&edram_word, &edram[SnapshotWordIndex(x, y) * 4], 4);
      const uint32_t actual = DestWord(dest, x, y);
      for (uint32_t c = 0; c < 4; ++c) {
        const int expected = std::min(255, int(edram_word >> (8 * c) & 0xFF) * 2);
        const int got = int(actual >> (8 * c) & 0xFF);
        if (std::abs(got - expected) > 1 && mismatches++ < 4) {
          ADD_FAILURE() << "pixel " << x << ", " << y << " component " << c << ": " << got
                        << " instead of " << expected;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// A resolve with the colour clear, then a second resolve of the same area without it: the first
// copies what EDRAM held, the second reads the clear value, which went through the transfers and
// the clear of the host render target that now owns the tiles. The content probe counts the
// clearing resolve only among the clears, and is asked to read back both copies.
TEST_F(RenderTargetCacheResolveTest, ClearIsReadBySecondResolve) {
  ASSERT_TRUE(Initialize()) << "host render targets on lavapipe";
  const bool saved_probe = cvars::gpu_content_probe;
  cvars::gpu_content_probe = true;
  uint32_t clear_count = 0;
  cache_->SetResolveClearCounter(&clear_count);
  const std::vector<uint8_t> edram = RandomEdram(7);
  Box(0, 0, 64, 16);
  register_file().Set(reg::RB_COPY_CONTROL, 1u << 8);
  register_file().Set(reg::RB_COLOR_CLEAR, 0x11223344);
  register_file().Set(reg::RB_COLOR_CLEAR_LO, 0x11223344);
  const uint32_t readbacks = command_processor().content_probe_readbacks();
  ASSERT_TRUE(ResolveOnce(&edram).result);
  EXPECT_EQ(clear_count, 1u);
  EXPECT_EQ(command_processor().content_probe_readbacks(), readbacks + 1);
  std::vector<uint8_t> dest = ReadSharedMemory(kDestAddress, kDestBytes);
  uint32_t first;
  std::memcpy(&first, &edram[SnapshotWordIndex(5, 3) * 4], 4);
  EXPECT_EQ(DestWord(dest, 5, 3), first) << "the copy precedes the clear";

  register_file().Set(reg::RB_COPY_CONTROL, 0);
  ASSERT_TRUE(ResolveOnce().result);
  EXPECT_EQ(clear_count, 1u);
  EXPECT_EQ(command_processor().content_probe_readbacks(), readbacks + 2);
  dest = ReadSharedMemory(kDestAddress, kDestBytes);
  uint32_t mismatches = 0;
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      if (DestWord(dest, x, y) != 0x11223344 && mismatches++ < 4) {
        ADD_FAILURE() << "pixel " << x << ", " << y << ": " << std::hex << DestWord(dest, x, y);
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  cvars::gpu_content_probe = saved_probe;
}

// What records nothing and what fails: at scale 2 x 2 without a scaled resolve buffer the copy
// has nowhere to write and fails before any clear is recorded; an empty rectangle is a successful
// no-op.
TEST_F(RenderTargetCacheResolveTest, EmptyRectangleAndScaledRefusal) {
  ASSERT_TRUE(Initialize(2, 2)) << "host render targets on lavapipe";
  qov::test::LogCapture capture;
  register_file().Set(reg::RB_COPY_CONTROL, 1u << 8);
  Box(0, 0, 64, 8);
  OnGpuThread([&] {
    ASSERT_TRUE(command_processor().BeginSubmission(true));
    uint32_t address = 1, length = 1;
    EXPECT_FALSE(cache_->Resolve(*memory(), shared_memory(), *texture_cache_, address, length));
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(command_processor().FindRecorded(RecordedCommand::Dispatch).empty());
    EXPECT_TRUE(command_processor().FindRecorded(RecordedCommand::BeginRenderPass).empty())
        << "no clear after the failed mapping";
    ASSERT_TRUE(command_processor().EndSubmission(false));
  });
  EXPECT_TRUE(
      capture.Has("VulkanRenderTargetCache: Failed to map scaled resolve destination range"));

  Box(0, 0, 0, 8);
  OnGpuThread([&] {
    ASSERT_TRUE(command_processor().BeginSubmission(true));
    uint32_t address = 1, length = 1;
    EXPECT_TRUE(cache_->Resolve(*memory(), shared_memory(), *texture_cache_, address, length));
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(command_processor().FindRecorded(RecordedCommand::Dispatch).empty());
    ASSERT_TRUE(command_processor().EndSubmission(false));
    ASSERT_TRUE(command_processor().AwaitAllSubmissionsCompleted());
  });
}

// A resolve between two identical draws reads and may clear what the first drew: the second draw's
// update runs in full instead of taking the fast path.
TEST_F(RenderTargetCacheResolveTest, ResolveEndsTheUpdateFastPath) {
  ASSERT_TRUE(Initialize()) << "host render targets on lavapipe";
  Box(0, 0, 64, 8);
  uint32_t full_updates = 0;
  cache_->SetDrawExtentEstimate([&](bool, const Shader*) {
    ++full_updates;
    return 720u;
  });
  OnGpuThread([&] {
    ASSERT_TRUE(command_processor().BeginSubmission(true));
    ASSERT_TRUE(cache_->Update(true, 0, 0xF, nullptr));
    ASSERT_TRUE(cache_->Update(true, 0, 0xF, nullptr));
    EXPECT_EQ(full_updates, 1u) << "the fast path without a resolve";
    uint32_t address, length;
    ASSERT_TRUE(cache_->Resolve(*memory(), shared_memory(), *texture_cache_, address, length));
    ASSERT_TRUE(cache_->Update(true, 0, 0xF, nullptr));
    EXPECT_EQ(full_updates, 2u);
    ASSERT_TRUE(command_processor().EndSubmission(false));
    ASSERT_TRUE(command_processor().AwaitAllSubmissionsCompleted());
  });
}

// The direct attempt on host render targets: with `direct_host_resolve` on it checks every source
// render target's pipelines, keeps one cache entry per kind, and dumps once; off, or with no render
// target owning the area, the ordinary dump runs. Either way the pixels are the EDRAM's and the
// same dispatches are recorded, never a second dump of the same tiles.
TEST_F(RenderTargetCacheResolveTest, DirectAttemptAndItsFallbacks) {
  ASSERT_TRUE(Initialize()) << "host render targets on lavapipe";
  const bool saved_direct = cvars::direct_host_resolve;
  const std::vector<uint8_t> edram = RandomEdram(5);
  Box(8, 0, 72, 16);
  struct Case {
    const char* name;
    bool direct;
    bool seeded;
    size_t entries;
  };
  const Case cases[] = {
      {"direct, source owned by the snapshot's render target", true, true, 1},
      {"direct again: the entry is reused", true, true, 1},
      {"setting off: the ordinary dump", false, true, 1},
  };
  size_t direct_dispatches = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvars::direct_host_resolve = c.direct;
    const Outcome outcome = ResolveOnce(c.seeded ? &edram : nullptr);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(cache_->direct_resolve_pipeline_count(), c.entries);
    if (direct_dispatches == 0) {
      direct_dispatches = dispatch_count_;
    }
    EXPECT_EQ(dispatch_count_, direct_dispatches) << "restore, one dump and the copy";
    const std::vector<uint8_t> dest = ReadSharedMemory(kDestAddress, kDestBytes);
    uint32_t mismatches = 0;
    for (uint32_t y = 0; y < 16; ++y) {
      for (uint32_t x = 8; x < 72; ++x) {
        uint32_t expected;
        std::memcpy(&expected, &edram[SnapshotWordIndex(x, y) * 4], 4);
        mismatches += DestWord(dest, x, y) != expected;
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
  cvars::direct_host_resolve = saved_direct;
}

// Nothing owns the area of a fresh cache: the direct attempt finds no rectangle and gives way to
// the ordinary dump, which dumps nothing; the copy still runs.
TEST_F(RenderTargetCacheResolveTest, DirectAttemptWithoutSourceFallsBack) {
  ASSERT_TRUE(Initialize()) << "host render targets on lavapipe";
  Box(0, 0, 64, 8);
  const Outcome outcome = ResolveOnce();
  EXPECT_TRUE(outcome.result);
  EXPECT_NE(outcome.length, 0u);
  EXPECT_EQ(cache_->direct_resolve_pipeline_count(), 0u);
  EXPECT_EQ(dispatch_count_, 1u) << "the copy alone";
}

// The byte offset in the scaled resolve buffer of host pixel (x, y) of the 32bpp destination at
// `base` at 2 x 1: each guest unit of 4 pixels (16 bytes) is stored as two units, one per host
// column pair.
uint64_t ScaledDestOffset(uint32_t base, uint32_t x, uint32_t y) {
  const uint32_t unit = x / 4;
  const uint32_t guest_x = unit / 2 * 4;
  const uint64_t a =
      uint64_t(texture_layout::GetTiledOffset2D(int32_t(guest_x), int32_t(y), kDestPitch, 2));
  return uint64_t{base} * 2 + a * 2 + (unit % 2) * 16 + (x % 4) * 4;
}

// At 2 x 1 the copy writes the texture cache's scaled resolve buffer (fully backed on lavapipe,
// 1 GiB), marks the range as holding scaled output, and leaves shared memory alone; a
// destination ending at the top of guest memory fills the buffer's last bytes. EDRAM gets its
// pattern from two resolve clears (snapshots are refused when scaled): the left half one colour,
// the right half another, and every host pixel of a guest pixel holds that pixel's colour. The
// content probe reads back nothing scaled.
TEST_F(RenderTargetCacheResolveTest, ScaledCopyIntoTheScaledResolveBuffer) {
  ASSERT_TRUE(Initialize(2, 1)) << "host render targets on lavapipe";
  OnGpuThread([&] {
    auto texture_cache = std::make_unique<VulkanTextureCache>(
        register_file(), shared_memory(), 2, 1, command_processor(),
        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    ASSERT_TRUE(texture_cache->Initialize());
    scaled_buffer_ = &texture_cache->scaled_resolve_buffer();
    texture_cache_ = std::move(texture_cache);
  });
  constexpr uint32_t kLeft = 0x11223344, kRight = 0xA0B0C0D0;
  for (const uint32_t base : {kDestAddress, 0x20000000 - kDestBytes}) {
    SCOPED_TRACE(::testing::Message() << "destination at " << std::hex << base);
    register_file().Set(reg::RB_COPY_DEST_BASE, base);
    register_file().Set(reg::RB_COPY_CONTROL, 1u << 8);
    register_file().Set(reg::RB_COLOR_CLEAR, kLeft);
    register_file().Set(reg::RB_COLOR_CLEAR_LO, kLeft);
    Box(0, 0, kDestPitch, kDestHeight);
    ASSERT_TRUE(ResolveOnce().result);
    register_file().Set(reg::RB_COLOR_CLEAR, kRight);
    register_file().Set(reg::RB_COLOR_CLEAR_LO, kRight);
    Box(kDestPitch / 2, 0, kDestPitch, kDestHeight);
    ASSERT_TRUE(ResolveOnce().result);

    const bool saved_probe = cvars::gpu_content_probe;
    cvars::gpu_content_probe = true;
    const uint32_t readbacks = command_processor().content_probe_readbacks();
    register_file().Set(reg::RB_COPY_CONTROL, 0);
    Box(0, 0, kDestPitch, kDestHeight);
    const Outcome outcome = ResolveOnce();
    cvars::gpu_content_probe = saved_probe;
    EXPECT_EQ(command_processor().content_probe_readbacks(), readbacks);
    ASSERT_TRUE(outcome.result);
    ASSERT_EQ(outcome.address, base);
    ASSERT_EQ(outcome.length, kDestBytes);
    EXPECT_TRUE(texture_cache_->IsRangeScaledResolved(outcome.address, outcome.length));
    // The write barrier covered the written range in the buffer.
    EXPECT_TRUE(scaled_buffer_->write_pending());
    EXPECT_EQ(scaled_buffer_->pending_write_start(), uint64_t{outcome.address} * 2);
    EXPECT_EQ(scaled_buffer_->pending_write_length(), uint64_t{outcome.length} * 2);
    const uint64_t first = uint64_t{base} * 2;
    const std::vector<uint8_t> scaled = ReadScaledBuffer(first, kDestBytes * 2);
    ASSERT_EQ(scaled.size(), kDestBytes * 2);
    uint32_t mismatches = 0;
    for (uint32_t y = 0; y < kDestHeight; ++y) {
      for (uint32_t x = 0; x < kDestPitch * 2; ++x) {
        uint32_t word;
        std::memcpy(&word, &scaled[ScaledDestOffset(base, x, y) - first], 4);
        const uint32_t expected = x / 2 < kDestPitch / 2 ? kLeft : kRight;
        if (word != expected && mismatches++ < 4) {
          ADD_FAILURE() << "host pixel " << x << ", " << y << ": " << std::hex << word;
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
  const std::vector<uint8_t> dest = ReadSharedMemory(kDestAddress, kDestBytes);
  EXPECT_NE(DestWord(dest, 0, 0), kLeft) << "shared memory untouched";
}

// The resolve's first tile keeps its twelfth bit: with 4096 tiles (decided once per process, so
// in a fresh one) a rectangle from tile 2047 reads tile 2048; with 2048 it wraps to tile 0.
TEST_F(RenderTargetCacheResolveTest, RectangleFromTile2047) {
  ASSERT_TRUE(Initialize()) << "host render targets on lavapipe";
  EXPECT_EQ(ResolveAcrossTile2047(), 0u) << "2048 tiles";
}

TEST_F(RenderTargetCacheResolveTest, RectangleFromTile2047With4096Tiles) {
  qov::testing::ExpectInFreshProcess([&] {
    qov::testing::ChildChecks checks;
    cvar::SetFlagByName("edram_tiles", "4096");
    checks.Check(Initialize(), "host render targets with 4096 tiles");
    checks.Check(xenos::GetEdramTileCount() == 4096, "4096 tiles");
    checks.Check(ResolveAcrossTile2047() == 0, "tile 2048 follows tile 2047");
    checks.Check(!::testing::Test::HasFailure(), "no failed expectation in the child");
    return checks.failures();
  });
}

}  // namespace
}  // namespace qov::graphics::vulkan
