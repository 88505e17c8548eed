// The Vulkan command processor's read-back of GPU-written memory and its trace start, on lavapipe
// under the validation layer: the GPU's bytes reach guest memory through one submission and one
// wait, pages the GPU did not write stay as the CPU left them, guest ranges that run past
// physical memory or 32 bits are clipped, and a trace start downloads and then empties the caches.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "graphics/flags.h"
#include "graphics/util/draw.h"
#include "graphics/vulkan/content_probe.h"
#include "graphics/vulkan/support/command_processor_harness.h"
#include "graphics/vulkan/support/mapped_buffer.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "graphics/vulkan/vulkan_texture_cache.h"
#include "system/memory.h"
#include "ui/vulkan/support/device_function_hook.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {
namespace {

using testing::CommandProcessorHarness;
using testing::MappedBuffer;
using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::DeviceFunctionHook;

constexpr uint32_t kPage = 0x1000;

uint8_t PatternByte(uint32_t address) {
  return uint8_t((address >> 12) * 31 + address * 7 + 1);
}

class VulkanCommandProcessorReadbackTest : public CommandProcessorHarness {
 protected:
  void SetUp() override {
    CommandProcessorHarness::SetUp();
    ASSERT_TRUE(SetUpContext());
    // A transfer source holding the bytes the "GPU" writes.
    source_ =
        std::make_unique<MappedBuffer>(device(), kSourceSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                       ui::vulkan::util::MemoryPurpose::kUpload);
    ASSERT_NE(source_->bytes(), nullptr);
  }
  void TearDown() override {
    source_.reset();
    CommandProcessorHarness::TearDown();
  }

  uint8_t* membase() const { return processor().memory()->physical_membase(); }

  // On the GPU thread: the pages' pattern copied into the shared memory buffer in the open
  // submission, as a resolve would write them, and marked GPU-written. Guest memory keeps 0xEE.
  void WritePagesOnGpu(const std::vector<uint32_t>& pages) {
    VulkanSharedMemory& shared_memory = *processor().shared_memory();
    ASSERT_TRUE(processor().BeginSubmission(true));
    shared_memory.TransitionUsage(VulkanSharedMemory::BufferUsage::kTransferWrite);
    processor().FlushPendingBarriers();
    for (size_t i = 0; i < pages.size(); ++i) {
      const uint32_t address = pages[i];
      ASSERT_TRUE(shared_memory.EnsureSparseMemoryForRange(address, kPage));
      uint8_t* source = source_->bytes() + i * kPage;
      for (uint32_t b = 0; b < kPage; ++b) {
        source[b] = PatternByte(address + b);
      }
      *processor().recorded_command_buffer().AppendCopyBuffer(
          source_->buffer(), shared_memory.buffer(), 1) = {i * kPage, address, kPage};
      shared_memory.MarkRangeWrittenByGpu(address, kPage);
      std::memset(membase() + address, 0xEE, kPage);
    }
  }

  bool Readback(uint32_t address, uint32_t size) {
    bool result = false;
    OnGpuThread([&] {
      result = static_cast<CommandProcessor&>(processor()).ReadbackGpuWrittenRange(address, size);
    });
    return result;
  }

  // Whether the page holds the GPU's pattern (else it holds 0xEE, as the CPU left it).
  bool HoldsPattern(uint32_t address) const {
    for (uint32_t b = 0; b < kPage; ++b) {
      if (membase()[address + b] != PatternByte(address + b)) {
        return false;
      }
    }
    return true;
  }

  static constexpr uint32_t kSourceSize = 8 * kPage;
  std::unique_ptr<MappedBuffer> source_;
};

TEST_F(VulkanCommandProcessorReadbackTest, GpuBytesReachGuestMemoryInOneWait) {
  // Nothing GPU-written: true without a submission.
  uint64_t submission_before = 0;
  OnGpuThread([&] { submission_before = processor().GetCurrentSubmission(); });
  EXPECT_TRUE(Readback(0x100000, 0x10000));
  OnGpuThread([&] {
    EXPECT_EQ(processor().GetCurrentSubmission(), submission_before);
    EXPECT_FALSE(processor().submission_open());
  });

  // Three 4 KiB runs with gaps, packed into one 12 KiB buffer.
  OnGpuThread([&] { WritePagesOnGpu({0x100000, 0x102000, 0x104000}); });
  std::memset(membase() + 0x101000, 0xEE, kPage);
  std::memset(membase() + 0x103000, 0xEE, kPage);
  {
    qov::test::LogCapture log;
    uint32_t blocking_waits = 0;
    DeviceFunctionHook<&VulkanDevice::Functions::vkWaitForFences> waits(
        device(), [&](VkDevice device, uint32_t count, const VkFence* fences, VkBool32 all,
                      uint64_t timeout) {
          blocking_waits += timeout != 0;
          return decltype(waits)::Original()(device, count, fences, all, timeout);
        });
    EXPECT_TRUE(Readback(0x100000, 0x5000));
    EXPECT_EQ(blocking_waits, 1u);
    EXPECT_TRUE(log.Has("ReadbackGpuWrittenRange: 00100000+20480: 3 runs, 12 KB")) << [&] {
      std::string all;
      for (const std::string& line : log.Lines()) {
        all += line + "\n";
      }
      return all;
    }();
    EXPECT_FALSE(log.Has("(FAILED)"));
  }
  EXPECT_TRUE(HoldsPattern(0x100000));
  EXPECT_TRUE(HoldsPattern(0x102000));
  EXPECT_TRUE(HoldsPattern(0x104000));
  EXPECT_EQ(membase()[0x101000], 0xEE);
  EXPECT_EQ(membase()[0x103FFF], 0xEE);
  OnGpuThread([&] {
    EXPECT_FALSE(processor().submission_open());
    EXPECT_EQ(processor().GetSubmissionsInFlight(), 0u);
  });

  // A range inside one page reads the whole GPU-written page.
  std::memset(membase() + 0x102000, 0xEE, kPage);
  EXPECT_TRUE(Readback(0x102800, 1));
  EXPECT_TRUE(HoldsPattern(0x102000));
  EXPECT_EQ(membase()[0x104000], PatternByte(0x104000));
}

// Guest ranges: sizes of 0xFFFFFFFF whose 32-bit end wraps, and a range ending past physical
// memory, read exactly the GPU-written pages inside physical memory.
TEST_F(VulkanCommandProcessorReadbackTest, HostileRangesAreClipped) {
  OnGpuThread([&] { WritePagesOnGpu({0x104000, 0x1FFFF000}); });
  qov::test::LogCapture log;
  EXPECT_TRUE(Readback(0x104000, 0xFFFFFFFF));
  EXPECT_TRUE(log.Has("00104000+4294967295: 2 runs, 8 KB"));
  EXPECT_TRUE(HoldsPattern(0x104000));
  EXPECT_TRUE(HoldsPattern(0x1FFFF000));

  std::memset(membase() + 0x1FFFF000, 0xEE, kPage);
  EXPECT_TRUE(Readback(0x1FFFFFFF, 0xFFFFFFFF));
  EXPECT_TRUE(HoldsPattern(0x1FFFF000));
  EXPECT_TRUE(log.Has("1FFFFFFF+4294967295: 1 runs, 4 KB"));

  // Nothing asked, nothing needed reading.
  EXPECT_TRUE(Readback(0x104000, 0));
  EXPECT_FALSE(log.Has("(FAILED)"));
}

// A trace start downloads the GPU-written pages into the trace and then empties the caches: the
// shared memory tells its watches that everything is gone and the vertex fetch state is reset.
TEST_F(VulkanCommandProcessorReadbackTest, TraceStartDownloadsThenEmptiesTheCaches) {
  struct Watch {
    static void Fire(GlobalCriticalRegion::Lock&, void* context, uint32_t first, uint32_t last,
                     bool) {
      if (first == 0 && last == 0x1FFFFFFF) {
        ++*static_cast<int*>(context);
      }
    }
  };
  int whole_memory_fired = 0;
  SharedMemory::GlobalWatchHandle watch = nullptr;
  OnGpuThread([&] {
    watch = processor().shared_memory()->RegisterGlobalWatch(Watch::Fire, &whole_memory_fired);
  });
  qov::test::TempFolder folder;
  const std::filesystem::path path = folder.path() / "start.xtr";
  ASSERT_TRUE(processor().trace_writer().Open(path, 0));
  const uintmax_t size_after_open = std::filesystem::file_size(path);

  for (bool gpu_written : {false, true}) {
    SCOPED_TRACE(gpu_written);
    whole_memory_fired = 0;
    OnGpuThread([&] {
      if (gpu_written) {
        WritePagesOnGpu({0x100000, 0x180000});
      }
      VulkanCommandProcessor::RegisterHookState state;
      state.vertex_fetch_valid[0] = ~uint64_t{0};
      processor().SetRegisterHookStateForTesting(state);
      static_cast<CommandProcessor&>(processor()).InitializeTrace();
      EXPECT_FALSE(processor().submission_open());
      EXPECT_EQ(processor().GetSubmissionsInFlight(), 0u);
      EXPECT_EQ(processor().shared_memory()->trace_download_buffer(), VkBuffer(VK_NULL_HANDLE));
      EXPECT_EQ(processor().GetRegisterHookStateForTesting().vertex_fetch_valid[0], 0u);
      std::vector<SharedMemory::Range> runs;
      processor().shared_memory()->CollectGpuWrittenRanges(0, 0x20000000, runs);
      if (gpu_written) {
        EXPECT_EQ(runs, (std::vector<SharedMemory::Range>{{0x100000, kPage}, {0x180000, kPage}}));
      }
    });
    EXPECT_EQ(whole_memory_fired, 1);
  }
  processor().trace_writer().Close();
  // The EDRAM snapshot (10 MiB, compressed) and the pages' records are in the file.
  EXPECT_GT(std::filesystem::file_size(path), size_after_open);
  OnGpuThread([&] { processor().shared_memory()->UnregisterGlobalWatch(watch); });
}

// The content probe on the set-up processor: a frame-buffer resolve captured after the first
// report is read at the second, its luma and hash those of the bytes the GPU held; a resolve of
// the region at another size is neither counted nor captured.
TEST_F(VulkanCommandProcessorReadbackTest, ContentProbeReportsTheCapturedFrameBuffer) {
  const bool saved_probe = cvars::gpu_content_probe;
  cvars::gpu_content_probe = true;
  const uint32_t base = kContentProbeRegions[0].start;
  const uint32_t length = kContentProbeRegions[0].end - base;
  for (uint32_t i = 0; i < length; ++i) {
    membase()[base + i] = uint8_t(i * 13 + (i >> 11));
  }
  uint32_t luma = 0;
  uint32_t hash = 0;
  uint32_t clock_luma = 0;
  uint32_t clock_hash = 0;
  const std::span<const uint8_t> surface(membase() + base, length);
  SampleSurfaceLumaAndHash(2, surface, 0, 0, 1280, 720, 1280, 4, luma, hash);
  SampleSurfaceLumaAndHash(2, surface, 1084, 629, 42, 22, 1280, 4, clock_luma, clock_hash);

  draw_util::ResolveInfo info;
  info.dest_base = base;
  info.dest_range_start = base;
  info.dest_range_length = length;
  info.dest_info = 6u << 7;  // k_8_8_8_8
  info.coordinates = (1280 / 8) << 5;
  info.height_div_8 = 720 / 8;
  info.dest_coordinates = 1280 / 32;
  draw_util::ResolveInfo other_size = info;
  other_size.height_div_8 = 360 / 8;

  qov::test::LogCapture log(spdlog::level::trace);
  const uint64_t t0 = 5 * 1'000'000'000ull;
  OnGpuThread([&] {
    processor().EvaluateContentProbeForTesting(t0);
    ASSERT_TRUE(processor().BeginSubmission(true));
    ASSERT_TRUE(processor().shared_memory()->MakeRangeResident(base, length));
    processor().ScheduleContentProbeReadbackForTesting(other_size);
    processor().ScheduleContentProbeReadbackForTesting(info);
    ASSERT_TRUE(processor().EndSubmission(false));
    // Under a second: no report.
    processor().EvaluateContentProbeForTesting(t0 + 999'999'999);
  });
  EXPECT_EQ(log.Count("CONTENT_PROBE_START frame="), 1u);
  EXPECT_EQ(log.Count("CONTENT_PROBE t="), 0u);
  // The first report reads the other slot: the frame buffer was resolved but not yet read.
  OnGpuThread([&] { processor().EvaluateContentProbeForTesting(t0 + 1'200'000'000); });
  ASSERT_EQ(log.Count("CONTENT_PROBE t="), 1u);
  EXPECT_TRUE(log.Has("t=1.2 "));
  EXPECT_TRUE(log.Has("fb_base=00000000 fb_w=0 fb_h=0"));
  EXPECT_TRUE(log.Has("fb_rf=1:"));
  OnGpuThread([&] {
    processor().AwaitAllSubmissionsCompleted();
    processor().EvaluateContentProbeForTesting(t0 + 2'400'000'000);
  });
  ASSERT_EQ(log.Count("CONTENT_PROBE t="), 2u);
  const std::string expected = fmt::format(
      "fb_base={:08X} fb_w=1280 fb_h=720 fb_pitch=1280 fb_bpp=4 fb_luma={:5} "
      "fb_hash={:08x} clock_luma={:5} clock_hash={:08x} s0_base=00000000",
      base, luma, hash, clock_luma, clock_hash);
  EXPECT_TRUE(log.Has(expected)) << expected << "\n" << log.Lines().back();
  EXPECT_NE(hash, 0u);
  cvars::gpu_content_probe = saved_probe;
}

// At a draw resolution scale of 2 x 1 (a fully backed 1 GiB scaled resolve buffer on lavapipe):
// runs without scaled resolve output take the unscaled path, and a run with both kinds reads
// its scaled page through the downscale shader and its unscaled page by a copy, in one
// submission the validation layer checks (descriptor ranges, push constants, barriers).
TEST_F(VulkanCommandProcessorReadbackTest, ScaledRunsGoThroughTheDownscaleAtTwoByOne) {
  const int32_t saved_x = cvars::draw_resolution_scale_x;
  cvars::draw_resolution_scale_x = 2;
  RecreateProcessor();
  ASSERT_TRUE(SetUpContext());
  ASSERT_EQ(processor().texture_cache()->draw_resolution_scale_x(), 2u);
  OnGpuThread([&] { ASSERT_TRUE(processor().SetupSwapResources()); });

  qov::test::LogCapture log;
  OnGpuThread([&] {
    WritePagesOnGpu({0x101000, 0x200000});
    processor().texture_cache()->MarkRangeWrittenUnscaled(0x101000, kPage);
    processor().texture_cache()->MarkRangeWrittenUnscaled(0x200000, kPage);
  });
  EXPECT_TRUE(Readback(0x200000, kPage));
  EXPECT_TRUE(HoldsPattern(0x200000));
  EXPECT_TRUE(log.Has("ReadbackGpuWrittenRange: 00200000+4096: 1 runs, 4 KB"));

  OnGpuThread([&] { processor().texture_cache()->MarkRangeResolved(0x100000, kPage, 2, true); });
  EXPECT_TRUE(Readback(0x100000, 2 * kPage));
  EXPECT_TRUE(HoldsPattern(0x101000));
  EXPECT_TRUE(log.Has("ReadbackGpuWrittenRange: scaled 00100000: 1 runs, 8 KB"));
  // Once per run (an earlier test of the process may have logged it).
  EXPECT_LE(log.Count("ReadbackGpuWrittenRange: scaled resolve readback active (2x1)"), 1u);
  EXPECT_FALSE(log.Has("(FAILED)"));
  OnGpuThread([&] { processor().ShutdownSwapResources(); });
  cvars::draw_resolution_scale_x = saved_x;
}

// The device is lost during the read-back's wait: the read-back fails with its line, guest
// memory keeps what the CPU left, and the read-back buffer the GPU may still write is handed to
// the deferred destruction instead of being destroyed under it (the tear-down releases it, which
// the validation layer checks at the device's destruction).
TEST_F(VulkanCommandProcessorReadbackTest, DeviceLostDuringTheWaitFails) {
  OnGpuThread([&] { WritePagesOnGpu({0x100000}); });
  std::atomic<bool> lose{true};
  std::vector<VkFence> submitted;
  DeviceFunctionHook<&VulkanDevice::Functions::vkWaitForFences> wait_hook(
      device(),
      [&](VkDevice device, uint32_t count, const VkFence* fences, VkBool32 all, uint64_t timeout) {
        if (lose) {
          submitted.assign(fences, fences + count);
          return timeout == 0 ? VK_TIMEOUT : VK_ERROR_DEVICE_LOST;
        }
        return decltype(wait_hook)::Original()(device, count, fences, all, timeout);
      });
  qov::test::LogCapture log;
  EXPECT_FALSE(Readback(0x100000, kPage));
  EXPECT_TRUE(log.Has("ReadbackGpuWrittenRange: 00100000+4096: 1 runs, 4 KB (FAILED)"));
  EXPECT_EQ(membase()[0x100000], 0xEE);
  EXPECT_EQ(host_gpu_losses(), 1u);
  // A later read-back fails at once: nothing more is submitted on a lost device.
  EXPECT_FALSE(Readback(0x100000, kPage));
  lose = false;
  ASSERT_FALSE(submitted.empty());
  EXPECT_EQ(device().functions().vkWaitForFences(device().device(), uint32_t(submitted.size()),
                                                 submitted.data(), VK_TRUE, UINT64_MAX),
            VK_SUCCESS);
  TearDownContext();
}

}  // namespace
}  // namespace qov::graphics::vulkan
