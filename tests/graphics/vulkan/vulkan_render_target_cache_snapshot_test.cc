// EDRAM snapshots of the render target cache on lavapipe (host render targets): a snapshot of
// random bytes is restored through the whole-EDRAM 32-bit render target, dumped, downloaded and
// written to a trace file, which the tests' own format reader parses back.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "core/cvar.h"
#include "graphics/trace_parser.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/support/capability_masks.h"
#include "graphics/vulkan/support/gpu_harness.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "system/memory.h"
#include "ui/vulkan/support/device_function_hook.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {
namespace {

using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::CapabilityMasks;
using ui::vulkan::testing::MemoryTypeMask;

constexpr uint32_t kEdramSnapshotRecordType = 8;

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; i += 4) {
    const uint32_t word = random();
    std::memcpy(&bytes[i], &word, 4);
  }
  return bytes;
}

class RenderTargetCacheSnapshotTest : public testing::GpuHarness {
 protected:
  RenderTargetCacheSnapshotTest() : GpuHarness(Options{.synchronization_validation = true}) {}

  void TearDown() override {
    OnGpuThread([&] {
      command_processor().AwaitAllSubmissionsCompleted();
      cache_.reset();
    });
    GpuHarness::TearDown();
  }

  // A cache writing to a trace writer of its own without compression, so that the snapshot
  // record's payload is the EDRAM's bytes.
  bool Initialize(uint32_t scale_x = 1, uint32_t scale_y = 1) {
    bool result = false;
    OnGpuThread([&] {
      writer_ = std::make_unique<TraceWriter>(memory()->physical_membase(), false);
      cache_ = std::make_unique<VulkanRenderTargetCache>(register_file(), *memory(), *writer_,
                                                         scale_x, scale_y, command_processor());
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
    });
    return result && cache_->GetPath() == RenderTargetCache::Path::kHostRenderTargets;
  }

  // Restores `snapshot` and downloads the EDRAM in the same submission, writing the download into
  // a trace file; the records of that file.
  recording::Trace RestoreAndRecord(const std::vector<uint8_t>& snapshot) {
    qov::test::TempFolder folder("qov-edram-snapshot");
    const std::filesystem::path path = folder.path() / "snapshot.trace";
    OnGpuThread([&] {
      ASSERT_TRUE(writer_->Open(path, 0x4D5307E6));
      ASSERT_TRUE(command_processor().BeginSubmission(true));
      cache_->RestoreEdramSnapshot(snapshot.data());
      const std::vector<const void*> copies =
          command_processor().FindRecorded(RecordedCommand::CopyBufferToImage);
      ASSERT_EQ(copies.size(), 1u);
      const auto* copy = static_cast<const recorded::CopyBufferToImage*>(copies[0]);
      EXPECT_EQ(copy->dst_image_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      ASSERT_EQ(copy->region_count, 1u);
      restore_region_ = *reinterpret_cast<const VkBufferImageCopy*>(copy + 1);
      ASSERT_TRUE(cache_->InitializeTraceSubmitDownloads());
      EXPECT_NE(cache_->edram_snapshot_download_buffer(), VK_NULL_HANDLE);
      ASSERT_TRUE(command_processor().EndSubmission(false));
      ASSERT_TRUE(command_processor().AwaitAllSubmissionsCompleted());
      cache_->InitializeTraceCompleteDownloads();
      EXPECT_EQ(cache_->edram_snapshot_download_buffer(), VK_NULL_HANDLE);
      writer_->Close();
    });
    return recording::Parse(path);
  }

  // Every record of the snapshot type must carry exactly `snapshot`, unencoded; returns how many
  // there were.
  static size_t CheckSnapshotRecords(const recording::Trace& trace,
                                     const std::vector<uint8_t>& snapshot) {
    EXPECT_TRUE(trace.complete);
    size_t count = 0;
    for (const recording::Record& record : trace.records) {
      if (record.type != kEdramSnapshotRecordType) {
        continue;
      }
      ++count;
      EXPECT_EQ(record.fixed[1], 0u) << "not encoded";
      EXPECT_EQ(record.fixed[2], snapshot.size());
      EXPECT_EQ(record.payload.size(), snapshot.size());
      EXPECT_TRUE(record.payload == snapshot) << "the snapshot's bytes differ";
    }
    return count;
  }

  std::unique_ptr<TraceWriter> writer_;
  // The image region of the last restore's buffer-to-image copy.
  VkBufferImageCopy restore_region_ = {};
  std::unique_ptr<VulkanRenderTargetCache> cache_;
};

// The restore rows the snapshot as a 1280-texel-wide image of 16 tiles a row: tile t's sample row
// y is image row (t / 16) * 16 + y from texel (t % 16) * 80, so tile 16 starts at row 16, texel 0.
// The render targets are no copy sources; the dump of the trace download, which walks the guest
// layout on its own (checked against a CPU reference by the dump tests), reads the rows back.
TEST_F(RenderTargetCacheSnapshotTest, RoundTripThroughTheWholeEdramRenderTarget) {
  ASSERT_TRUE(Initialize()) << "host render targets on lavapipe";
  ASSERT_EQ(xenos::GetEdramSizeBytes(), 10485760u);
  const std::vector<uint8_t> snapshot = RandomBytes(xenos::GetEdramSizeBytes(), 82);
  EXPECT_EQ(CheckSnapshotRecords(RestoreAndRecord(snapshot), snapshot), 1u);

  // One render target, 32-bit, 16 tiles wide, owns all of EDRAM.
  ASSERT_EQ(cache_->render_targets().size(), 1u);
  const RenderTargetKey key = cache_->render_targets().begin()->second->key();
  EXPECT_EQ(key.base_tiles(), 0u);
  EXPECT_EQ(key.pitch_tiles_32(), 16u);
  EXPECT_EQ(xenos::ColorRenderTargetFormat(key.resource_format()),
            xenos::ColorRenderTargetFormat::k_32_FLOAT);
  ASSERT_EQ(cache_->tile_owners().size(), 1u);
  EXPECT_EQ(cache_->tile_owners().begin()->second.end_tiles, xenos::GetEdramTileCount());

  // The upload is a linear image of 1280 x 2048 texels, the image's size.
  EXPECT_EQ(restore_region_.bufferRowLength, 1280u);
  EXPECT_EQ(restore_region_.bufferImageHeight, 2048u);
  EXPECT_EQ(restore_region_.imageExtent.width, 1280u);
  EXPECT_EQ(restore_region_.imageExtent.height, 2048u);
  EXPECT_EQ(restore_region_.imageOffset.x | restore_region_.imageOffset.y, 0);
  EXPECT_EQ(restore_region_.imageSubresource.aspectMask,
            VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT});
}

// A second snapshot over render targets that already hold the first replaces it everywhere.
TEST_F(RenderTargetCacheSnapshotTest, SecondRestoreReplacesTheFirst) {
  ASSERT_TRUE(Initialize());
  const std::vector<uint8_t> first = RandomBytes(xenos::GetEdramSizeBytes(), 1);
  const std::vector<uint8_t> second = RandomBytes(xenos::GetEdramSizeBytes(), 2);
  EXPECT_EQ(CheckSnapshotRecords(RestoreAndRecord(first), first), 1u);
  EXPECT_EQ(CheckSnapshotRecords(RestoreAndRecord(second), second), 1u);
}

// Memory that is not host-coherent is invalidated over the whole snapshot before it is read.
TEST_F(RenderTargetCacheSnapshotTest, DownloadInvalidatesNonCoherentMemory) {
  ASSERT_TRUE(Initialize());
  CapabilityMasks masks(device());
  masks.HideMemoryTypeBits(MemoryTypeMask::kHostCoherent, ~0u);
  std::vector<VkMappedMemoryRange> invalidated;
  ui::vulkan::testing::DeviceFunctionHook<&VulkanDevice::Functions::vkInvalidateMappedMemoryRanges>
      hook(device(), [&](VkDevice vk_device, uint32_t count, const VkMappedMemoryRange* ranges) {
        invalidated.insert(invalidated.end(), ranges, ranges + count);
        return decltype(hook)::Original()(vk_device, count, ranges);
      });
  const std::vector<uint8_t> snapshot = RandomBytes(xenos::GetEdramSizeBytes(), 7);
  EXPECT_EQ(CheckSnapshotRecords(RestoreAndRecord(snapshot), snapshot), 1u);
  ASSERT_EQ(invalidated.size(), 1u);
  EXPECT_EQ(invalidated[0].offset, 0u);
  EXPECT_GE(invalidated[0].size, VkDeviceSize{xenos::GetEdramSizeBytes()});
}

// The tile count is decided once per process: nothing before the fresh process may ask for it.
TEST_F(RenderTargetCacheSnapshotTest, RoundTripWith4096Tiles) {
  qov::testing::ExpectInFreshProcess([&] {
    qov::testing::ChildChecks checks;
    cvar::SetFlagByName("edram_tiles", "4096");
    checks.Check(Initialize(), "host render targets with 4096 tiles");
    checks.Check(xenos::GetEdramTileCount() == 4096, "4096 tiles");
    checks.Check(xenos::GetEdramSizeBytes() == 20971520, "20 MiB of EDRAM");
    const std::vector<uint8_t> snapshot = RandomBytes(xenos::GetEdramSizeBytes(), 4096);
    const recording::Trace trace = RestoreAndRecord(snapshot);
    size_t matching = 0;
    for (const recording::Record& record : trace.records) {
      matching += record.type == kEdramSnapshotRecordType && record.payload == snapshot;
    }
    checks.Check(matching == 1, "one snapshot record with the 20 MiB restored");
    checks.Check(!::testing::Test::HasFailure(), "no failed expectation in the child");
    return checks.failures();
  });
}

// A download left without its completion is released by the next one once the GPU is done with
// it; the completion then releases the second one at once (nothing in flight).
TEST_F(RenderTargetCacheSnapshotTest, SecondDownloadReleasesTheFirst) {
  ASSERT_TRUE(Initialize());
  std::multiset<VkBuffer> destroyed;
  OnGpuThread([&] {
    ui::vulkan::testing::DeviceFunctionHook<&VulkanDevice::Functions::vkDestroyBuffer> hook(
        device(), [&](VkDevice vk_device, VkBuffer buffer, const VkAllocationCallbacks* callbacks) {
          destroyed.insert(buffer);
          decltype(hook)::Original()(vk_device, buffer, callbacks);
        });
    ASSERT_TRUE(command_processor().BeginSubmission(true));
    ASSERT_TRUE(cache_->InitializeTraceSubmitDownloads());
    const VkBuffer first = cache_->edram_snapshot_download_buffer();
    ASSERT_TRUE(cache_->InitializeTraceSubmitDownloads());
    const VkBuffer second = cache_->edram_snapshot_download_buffer();
    EXPECT_NE(second, VK_NULL_HANDLE);
    EXPECT_NE(second, first);
    EXPECT_EQ(destroyed.count(first), 0u) << "still the destination of a recorded copy";
    ASSERT_TRUE(command_processor().EndSubmission(false));
    ASSERT_TRUE(command_processor().AwaitAllSubmissionsCompleted());
    command_processor().CheckSubmissionFenceAndDeviceLoss(0);
    EXPECT_EQ(destroyed.count(first), 1u);
    EXPECT_EQ(destroyed.count(second), 0u);
    // No trace file is open: nothing is written, the download still goes.
    cache_->InitializeTraceCompleteDownloads();
    EXPECT_EQ(cache_->edram_snapshot_download_buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(destroyed.count(second), 1u);
    // Without a download the completion does nothing.
    cache_->InitializeTraceCompleteDownloads();
  });
}

// Snapshots are of unscaled EDRAM: a scale in either direction refuses the download and makes the
// restore do nothing (no render target, no command).
TEST_F(RenderTargetCacheSnapshotTest, ScaledResolutionRefusesBothDirections) {
  struct Case {
    uint32_t scale_x;
    uint32_t scale_y;
  };
  for (const Case& c : {Case{2, 1}, Case{1, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.scale_x << "x" << c.scale_y);
    OnGpuThread([&] { cache_.reset(); });
    ASSERT_TRUE(Initialize(c.scale_x, c.scale_y));
    const std::vector<uint8_t> snapshot(xenos::GetEdramSizeBytes(), 0xFF);
    OnGpuThread([&] {
      ASSERT_TRUE(command_processor().BeginSubmission(true));
      const size_t copies = command_processor().FindRecorded(RecordedCommand::CopyBuffer).size();
      EXPECT_FALSE(cache_->InitializeTraceSubmitDownloads());
      EXPECT_EQ(cache_->edram_snapshot_download_buffer(), VK_NULL_HANDLE);
      cache_->RestoreEdramSnapshot(snapshot.data());
      EXPECT_TRUE(cache_->render_targets().empty());
      EXPECT_TRUE(command_processor().FindRecorded(RecordedCommand::CopyBufferToImage).empty());
      EXPECT_EQ(command_processor().FindRecorded(RecordedCommand::CopyBuffer).size(), copies);
      EXPECT_TRUE(command_processor().EndSubmission(false));
    });
  }
}

// A download buffer that cannot be made is reported and leaves nothing recorded.
TEST_F(RenderTargetCacheSnapshotTest, FailedDownloadBufferIsReported) {
  ASSERT_TRUE(Initialize());
  qov::test::LogCapture log;
  OnGpuThread([&] {
    ui::vulkan::testing::DeviceFunctionHook<&VulkanDevice::Functions::vkAllocateMemory> hook(
        device(), [](VkDevice, const VkMemoryAllocateInfo*, const VkAllocationCallbacks*,
                     VkDeviceMemory*) { return VK_ERROR_OUT_OF_DEVICE_MEMORY; });
    ASSERT_TRUE(command_processor().BeginSubmission(true));
    EXPECT_FALSE(cache_->InitializeTraceSubmitDownloads());
    EXPECT_EQ(cache_->edram_snapshot_download_buffer(), VK_NULL_HANDLE);
    EXPECT_TRUE(command_processor().FindRecorded(RecordedCommand::CopyBuffer).empty());
    EXPECT_TRUE(command_processor().EndSubmission(false));
  });
  EXPECT_EQ(log.Count("VulkanRenderTargetCache: Failed to create an EDRAM snapshot download "
                      "buffer"),
            1u);
}

}  // namespace
}  // namespace qov::graphics::vulkan
