// The Vulkan mirror of guest physical memory on lavapipe under the validation layer (the full
// 512 MiB buffer: lavapipe has no sparse binding), and its sparse path on the fake device: the
// buffer, uploads counted in the recorded stream and read back from the GPU, the barriers of its
// uses and the frame-trace read-back.

#include "graphics/vulkan/vulkan_shared_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "graphics/trace_format.h"
#include "graphics/trace_parser.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/support/capability_masks.h"
#include "graphics/vulkan/support/test_command_processor.h"
#include "system/memory.h"
#include "ui/vulkan/support/device_function_hook.h"
#include "ui/vulkan/support/fake_memory.h"
#include "ui/vulkan/support/vulkan_test_fixture.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {
namespace {

using testing::TestCommandProcessor;
using ui::vulkan::testing::CapabilityMasks;
using ui::vulkan::testing::DeviceFunctionHook;
using ui::vulkan::testing::FakeMemory;
using ui::vulkan::testing::FakeSparseDevice;
using ui::vulkan::testing::MemoryTypeMask;
using BufferUsage = VulkanSharedMemory::BufferUsage;
using Range = SharedMemory::Range;

constexpr uint32_t kPage = 0x1000;
constexpr VkPipelineStageFlags kGuestStages =
    VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
constexpr const char* kFullBufferNotice = "Vulkan sparse binding is not used for shared memory";

// Opens the protected members, with a seam between marking a part valid and copying it.
class TestSharedMemory : public VulkanSharedMemory {
 public:
  using VulkanSharedMemory::UploadRanges;
  using VulkanSharedMemory::VulkanSharedMemory;
  std::function<void(uint32_t address, uint32_t length)> on_marked;

 protected:
  void OnUploadPartMarkedValid(uint32_t address, uint32_t length) override {
    if (on_marked) {
      on_marked(address, length);
    }
  }
};

// Guest memory, a trace writer and the shared memory over a test command processor whose hooks
// drive the shared memory's.
struct SharedMemoryRig {
  explicit SharedMemoryRig(const ui::vulkan::VulkanDevice& device) {
    EXPECT_TRUE(memory.Initialize());
    trace_writer = std::make_unique<TraceWriter>(memory.physical_membase(), false);
    command_processor = std::make_unique<TestCommandProcessor>(device);
    shared =
        std::make_unique<TestSharedMemory>(*command_processor, memory, *trace_writer, kGuestStages);
    TestSharedMemory* shared_memory = shared.get();
    command_processor->AddHooks(
        {.end_submission = [shared_memory] { shared_memory->EndSubmission(); },
         .completed_submission_updated =
             [shared_memory] { shared_memory->CompletedSubmissionUpdated(); }});
  }
  ~SharedMemoryRig() {
    if (command_processor) {
      command_processor->AwaitAllSubmissionsCompleted();
    }
    shared.reset();
    command_processor.reset();
  }

  // Commits guest pages at a physical range (through the 0xA0000000 window, in its 64 KiB
  // pages) and returns their host view.
  uint8_t* CommitGuest(uint32_t physical, uint32_t length) {
    memory::PhysicalHeap* window = memory.vA0000000();
    const uint32_t guest = window->FromPhysicalAddress(physical);
    for (uint32_t offset = 0; offset < length; offset += 0x10000) {
      EXPECT_TRUE(window->AllocFixed(guest + offset, 0x10000, 0, memory::kGuestAllocReserveCommit,
                                     memory::kGuestProtectRead | memory::kGuestProtectWrite))
          << std::hex << physical + offset;
    }
    return memory.GuestToHost(guest);
  }

  memory::Memory memory;
  std::unique_ptr<TraceWriter> trace_writer;
  std::unique_ptr<TestCommandProcessor> command_processor;
  std::unique_ptr<TestSharedMemory> shared;
};

class VulkanSharedMemoryTest : public ui::vulkan::testing::VulkanTest {
 protected:
  // Synchronization validation checks the barriers of the buffer's uses.
  VulkanSharedMemoryTest() : VulkanTest(Options::OffscreenSynchronized()) {}

  void SetUp() override {
    VulkanTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    rig_ = std::make_unique<SharedMemoryRig>(device());
    ASSERT_TRUE(cp().initialized());
    ASSERT_EQ(shared().page_size_log2(), 12u) << "the cases assume 4 KiB host pages";
  }
  void TearDown() override {
    rig_.reset();
    VulkanTest::TearDown();
  }

  TestCommandProcessor& cp() { return *rig_->command_processor; }
  TestSharedMemory& shared() { return *rig_->shared; }

  // The bytes of the GPU buffer at [offset, offset + length), copied in a submission of its own.
  std::vector<uint8_t> ReadGpu(uint32_t offset, uint32_t length) {
    shared().TransitionUsage(BufferUsage::kReadOnly);
    return cp().ReadBuffer(shared().buffer(), offset, length);
  }

  // The copy commands of the open stream: per command, its regions.
  std::vector<std::vector<VkBufferCopy>> RecordedCopies() {
    std::vector<std::vector<VkBufferCopy>> copies;
    for (const void* arguments : cp().FindRecorded(RecordedCommand::CopyBuffer)) {
      const auto* copy = static_cast<const recorded::CopyBuffer*>(arguments);
      const auto* regions = reinterpret_cast<const VkBufferCopy*>(copy + 1);
      copies.emplace_back(regions, regions + copy->region_count);
    }
    return copies;
  }

  std::unique_ptr<SharedMemoryRig> rig_;
};

TEST_F(VulkanSharedMemoryTest, FullBufferWithItsNoticeOnceWhateverTheSetting) {
  for (bool sparse_setting : {true, false}) {
    SCOPED_TRACE(sparse_setting);
    const bool saved = cvars::vulkan_sparse_shared_memory;
    cvars::vulkan_sparse_shared_memory = sparse_setting;
    const size_t notices = log().Count(kFullBufferNotice);
    ASSERT_TRUE(shared().Initialize());
    cvars::vulkan_sparse_shared_memory = saved;
    EXPECT_NE(shared().buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(shared().allocation_count(), 1u);
    EXPECT_EQ(shared().sparse_granularity_log2(), -1);
    EXPECT_EQ(log().Count(kFullBufferNotice), notices + 1);
    EXPECT_EQ(shared().last_usage(), BufferUsage::kTransferWrite);
    shared().Shutdown();
    EXPECT_EQ(shared().buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(shared().allocation_count(), 0u);
  }
}

// The switch works: an upload followed by a read of the same bytes with no barrier between
// them is a hazard the layer reports; TransitionUsage's barrier removes it.
TEST_F(VulkanSharedMemoryTest, SynchronizationValidationSeesAMissingBarrier) {
  ASSERT_TRUE(instance().synchronization_validation_enabled());
  ASSERT_TRUE(shared().Initialize());
  constexpr uint32_t kAddress = 0x04000000;
  rig_->CommitGuest(kAddress, 0x10000);
  VkBuffer destination;
  VkDeviceMemory destination_memory;
  ASSERT_TRUE(ui::vulkan::util::CreateDedicatedAllocationBuffer(
      device(), kPage, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
      ui::vulkan::util::MemoryPurpose::kDeviceLocal, destination, destination_memory));
  for (bool with_barrier : {false, true}) {
    SCOPED_TRACE(with_barrier);
    shared().InvalidateAllPages();
    cp().BeginSubmission(false);
    ASSERT_TRUE(shared().MakeRangeResident(kAddress, kPage));
    if (with_barrier) {
      shared().TransitionUsage(BufferUsage::kReadOnly);
      cp().FlushPendingBarriers();
    }
    *cp().recorded_command_buffer().AppendCopyBuffer(shared().buffer(), destination, 1) = {
        kAddress, 0, kPage};
    if (!with_barrier) {
      ExpectValidationMessage("SYNC-HAZARD-READ-AFTER-WRITE");
    }
    ASSERT_TRUE(cp().EndSubmission(false));
    CheckValidationMessages();
    if (!with_barrier) {
      EXPECT_TRUE(log().Has("SYNC-HAZARD-READ-AFTER-WRITE"));
      // The use the stream left behind is the transfer's write: the next use waits for it.
      shared().TransitionUsage(BufferUsage::kTransferWrite);
    }
  }
  cp().DestroyBufferAfterSubmission(destination);
  cp().FreeMemoryAfterSubmission(destination_memory);
}

// A full buffer that cannot be made: the reason is logged, Initialize fails and nothing stays
// (the validation layer reports objects left at the device's destruction).
TEST_F(VulkanSharedMemoryTest, FullBufferFailuresAreLoggedAndCleanedUp) {
  struct Case {
    const char* failing;
    const char* message;
  };
  const Case cases[] = {
      {"vkCreateBuffer", "Shared memory: Failed to create the 512 MB Vulkan buffer"},
      {"vkAllocateMemory",
       "Shared memory: Failed to allocate 512 MB of memory for the Vulkan buffer"},
      {"vkBindBufferMemory", "Shared memory: Failed to bind memory to the Vulkan buffer"},
  };
  using Functions = ui::vulkan::VulkanDevice::Functions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    const std::string failing = c.failing;
    DeviceFunctionHook<&Functions::vkCreateBuffer> create(device(), [&](auto... args) {
      return failing == "vkCreateBuffer" ? VK_ERROR_OUT_OF_DEVICE_MEMORY
                                         : decltype(create)::Original()(args...);
    });
    DeviceFunctionHook<&Functions::vkAllocateMemory> allocate(device(), [&](auto... args) {
      return failing == "vkAllocateMemory" ? VK_ERROR_OUT_OF_DEVICE_MEMORY
                                           : decltype(allocate)::Original()(args...);
    });
    DeviceFunctionHook<&Functions::vkBindBufferMemory> bind(device(), [&](auto... args) {
      return failing == "vkBindBufferMemory" ? VK_ERROR_OUT_OF_DEVICE_MEMORY
                                             : decltype(bind)::Original()(args...);
    });
    const size_t before = log().Count(c.message);
    EXPECT_FALSE(shared().Initialize());
    EXPECT_EQ(log().Count(c.message), before + 1);
    EXPECT_EQ(shared().buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(shared().allocation_count(), 0u);
  }
  // And it initialises afterwards.
  EXPECT_TRUE(shared().Initialize());
}

TEST_F(VulkanSharedMemoryTest, EmptyUploadRecordsNothing) {
  ASSERT_TRUE(shared().Initialize());
  EXPECT_TRUE(shared().UploadRanges({}));
  EXPECT_TRUE(cp().recorded_command_buffer().empty());
  EXPECT_TRUE(cp().timing_buckets().empty());
  EXPECT_TRUE(cp().pending_buffer_barriers().empty());
}

// Two runs that fit the rest of one upload page share a copy command; a run longer than the
// rest of the page continues in the next page with a command of its own. The GPU buffer then
// holds the guest bytes exactly.
TEST_F(VulkanSharedMemoryTest, UploadsBatchPerUploadPageAndArriveByteForByte) {
  ASSERT_TRUE(shared().Initialize());
  constexpr uint32_t kA = 0x04100000;  // 1 MiB
  constexpr uint32_t kB = 0x04400000;  // 2 MiB: half of it fits the first upload page
  constexpr uint32_t kC = 0x05000000;  // one page, in the second upload page
  uint8_t* a = rig_->CommitGuest(kA, 0x100000);
  uint8_t* b = rig_->CommitGuest(kB, 0x200000);
  uint8_t* c = rig_->CommitGuest(kC, kPage);
  for (uint32_t i = 0; i < 0x100000; ++i)
    a[i] = uint8_t(i * 7 + 1);
  for (uint32_t i = 0; i < 0x200000; ++i)
    b[i] = uint8_t(i * 13 + 5);
  for (uint32_t i = 0; i < kPage; ++i)
    c[i] = uint8_t(i ^ 0x5A);

  cp().BeginSubmission(false);
  const Range ranges[] = {{kA, 0x100000}, {kB, 0x200000}, {kC, kPage}};
  ASSERT_TRUE(shared().MakeRangesResident(ranges, 3));
  const std::vector<std::vector<VkBufferCopy>> copies = RecordedCopies();
  ASSERT_EQ(copies.size(), 2u);
  ASSERT_EQ(copies[0].size(), 2u);
  EXPECT_EQ(copies[0][0].dstOffset, kA);
  EXPECT_EQ(copies[0][0].size, 0x100000u);
  EXPECT_EQ(copies[0][1].dstOffset, kB);
  EXPECT_EQ(copies[0][1].size, 0x100000u);
  ASSERT_EQ(copies[1].size(), 2u);
  EXPECT_EQ(copies[1][0].srcOffset, 0u);
  EXPECT_EQ(copies[1][0].dstOffset, kB + 0x100000);
  EXPECT_EQ(copies[1][0].size, 0x100000u);
  EXPECT_EQ(copies[1][1].dstOffset, kC);
  EXPECT_EQ(cp().timing_buckets(), std::vector<uint32_t>{VulkanSharedMemory::kUploadTimingBucket});
  // The buffer's first use after initialisation is this transfer: nothing to wait for.
  EXPECT_EQ(cp().CountRecorded(RecordedCommand::PipelineBarrier), 0u);
  ASSERT_TRUE(cp().EndSubmission(false));

  EXPECT_EQ(ReadGpu(kA, 0x100000), std::vector<uint8_t>(a, a + 0x100000));
  EXPECT_EQ(ReadGpu(kB, 0x200000), std::vector<uint8_t>(b, b + 0x200000));
  EXPECT_EQ(ReadGpu(kC, kPage), std::vector<uint8_t>(c, c + kPage));

  // Everything is valid now: nothing more is recorded. A new upload after the reads waits for
  // them.
  cp().BeginSubmission(false);
  ASSERT_TRUE(shared().MakeRangesResident(ranges, 3));
  EXPECT_TRUE(RecordedCopies().empty());
  c[0] = 0xC3;
  ASSERT_TRUE(shared().MakeRangeResident(kC, kPage));
  EXPECT_EQ(RecordedCopies().size(), 1u);
  EXPECT_EQ(cp().CountRecorded(RecordedCommand::PipelineBarrier), 1u);
  ASSERT_TRUE(cp().EndSubmission(false));
}

// A guest store that lands after a part was marked valid and before its bytes were copied is
// not lost: the mark armed the write watch, so the store invalidates the page again (or the copy
// already saw it), and the GPU buffer holds it after the next residency request.
TEST_F(VulkanSharedMemoryTest, StoreBetweenMarkAndCopyReachesTheGpu) {
  ASSERT_TRUE(shared().Initialize());
  constexpr uint32_t kBase = 0x01200000;
  uint8_t* guest = rig_->CommitGuest(kBase, 0x10000);
  std::memset(guest, 0x11, 4 * kPage);
  int stores = 0;
  shared().on_marked = [&](uint32_t address, uint32_t length) {
    if (stores++ == 0) {
      EXPECT_EQ(address, kBase);
      EXPECT_EQ(length, 4 * kPage);
      guest[2 * kPage + 5] = 0x77;
    }
  };
  cp().BeginSubmission(false);
  ASSERT_TRUE(shared().MakeRangeResident(kBase, 4 * kPage));
  ASSERT_TRUE(cp().EndSubmission(false));
  cp().BeginSubmission(false);
  ASSERT_TRUE(shared().MakeRangeResident(kBase, 4 * kPage));
  ASSERT_TRUE(cp().EndSubmission(false));
  EXPECT_EQ(ReadGpu(kBase + 2 * kPage + 5, 1), std::vector<uint8_t>{0x77});

  // A store after the copy invalidates its page, which is uploaded again.
  guest[3 * kPage] = 0x99;
  cp().BeginSubmission(false);
  ASSERT_TRUE(shared().MakeRangeResident(kBase, 4 * kPage));
  EXPECT_EQ(RecordedCopies().size(), 1u);
  ASSERT_TRUE(cp().EndSubmission(false));
  EXPECT_EQ(ReadGpu(kBase + 3 * kPage, 1), std::vector<uint8_t>{0x99});
}

TEST_F(VulkanSharedMemoryTest, TransitionUsageBarriers) {
  ASSERT_TRUE(shared().Initialize());
  const VkBuffer buffer = shared().buffer();
  const auto& pending = cp().pending_buffer_barriers();
  const auto [read_stages, read_access] = shared().GetBarrierMasks(BufferUsage::kReadOnly);
  const auto [draw_stages, draw_access] = shared().GetBarrierMasks(BufferUsage::kDrawReadWrite);
  EXPECT_EQ(read_stages & kGuestStages, kGuestStages);
  EXPECT_EQ(draw_access,
            VK_ACCESS_INDEX_READ_BIT | VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);

  // A change of use covers the whole buffer; a second read adds nothing.
  shared().TransitionUsage(BufferUsage::kReadOnly);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].buffer, buffer);
  EXPECT_EQ(pending[0].offset, 0u);
  EXPECT_EQ(pending[0].size, VK_WHOLE_SIZE);
  EXPECT_EQ(pending[0].srcAccessMask, VK_ACCESS_TRANSFER_WRITE_BIT);
  EXPECT_EQ(pending[0].dstAccessMask, read_access);
  shared().TransitionUsage(BufferUsage::kReadOnly);
  EXPECT_EQ(pending.size(), 1u);

  // Two draws that write: the second waits only for the range the first wrote.
  shared().TransitionUsage(BufferUsage::kDrawReadWrite, 0x3000, 0x2000);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[1].size, VK_WHOLE_SIZE);
  shared().TransitionUsage(BufferUsage::kDrawReadWrite, 0x8000, 0x1000);
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[2].offset, 0x3000u);
  EXPECT_EQ(pending[2].size, 0x2000u);
  EXPECT_EQ(pending[2].srcAccessMask, draw_access);
  EXPECT_EQ(pending[2].dstAccessMask, draw_access);

  // Written ranges are clamped to the buffer: at or past its end nothing is left to wait for,
  // and a range running past it is cut there.
  struct Case {
    uint32_t offset, length;
    VkDeviceSize barrier_offset, barrier_size;  // size 0: no barrier
  };
  const Case cases[] = {
      {0x20000000, 0x100, 0, 0},
      {0xFFFFFFF0, 0xFFFFFFFF, 0, 0},
      {0x1FFFF000, 0x10000, 0x1FFFF000, 0x1000},
      {0, 0xFFFFFFFF, 0, 0x20000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    shared().TransitionUsage(BufferUsage::kDrawReadWrite, c.offset, c.length);
    const size_t before = pending.size();
    shared().TransitionUsage(BufferUsage::kDrawReadWrite);
    if (c.barrier_size == 0) {
      EXPECT_EQ(pending.size(), before);
    } else {
      ASSERT_EQ(pending.size(), before + 1);
      EXPECT_EQ(pending.back().offset, c.barrier_offset);
      EXPECT_EQ(pending.back().size, c.barrier_size);
    }
  }
  // Recorded and replayed, the barriers satisfy the validation layer.
  cp().BeginSubmission(false);
  EXPECT_TRUE(cp().EndSubmission(false));
}

// Frame traces: the GPU-written runs are read back and written as memory reads with the GPU's
// bytes (not the guest's), packed in run order.
TEST_F(VulkanSharedMemoryTest, TraceDownloadWritesTheGpuBytes) {
  ASSERT_TRUE(shared().Initialize());
  qov::test::TempFolder folder("qov-shared-trace");
  const std::filesystem::path path = folder / "frame.xtr";
  ASSERT_TRUE(rig_->trace_writer->Open(path, 0x4D5307E6));

  // "Resolves" write two runs of the GPU buffer.
  constexpr uint32_t kRun1 = 0x00300000;
  constexpr uint32_t kRun2 = 0x00305000;
  std::vector<uint8_t> run1(2 * kPage), run2(kPage);
  for (size_t i = 0; i < run1.size(); ++i)
    run1[i] = uint8_t(i * 3 + 1);
  for (size_t i = 0; i < run2.size(); ++i)
    run2[i] = uint8_t(i * 5 + 2);
  VkBuffer source;
  VkDeviceMemory source_memory;
  ASSERT_TRUE(ui::vulkan::util::CreateDedicatedAllocationBuffer(
      device(), 3 * kPage, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
      ui::vulkan::util::MemoryPurpose::kUpload, source, source_memory));
  void* mapping;
  ASSERT_EQ(device().functions().vkMapMemory(device().device(), source_memory, 0, VK_WHOLE_SIZE, 0,
                                             &mapping),
            VK_SUCCESS);
  std::memcpy(mapping, run1.data(), run1.size());
  std::memcpy(static_cast<uint8_t*>(mapping) + run1.size(), run2.data(), run2.size());
  cp().BeginSubmission(false);
  shared().TransitionUsage(BufferUsage::kTransferWrite);
  cp().FlushPendingBarriers();
  VkBufferCopy* regions =
      cp().recorded_command_buffer().AppendCopyBuffer(source, shared().buffer(), 2);
  regions[0] = {0, kRun1, run1.size()};
  regions[1] = {run1.size(), kRun2, run2.size()};
  shared().TransitionUsage(BufferUsage::kTransferWrite, kRun1, 6 * kPage);
  ASSERT_TRUE(cp().EndSubmission(false));
  cp().DestroyBufferAfterSubmission(source);
  cp().FreeMemoryAfterSubmission(source_memory);
  shared().MarkRangeWrittenByGpu(kRun1, run1.size());
  shared().MarkRangeWrittenByGpu(kRun2, run2.size());

  cp().BeginSubmission(false);
  ASSERT_TRUE(shared().InitializeTraceSubmitDownloads());
  EXPECT_NE(shared().trace_download_buffer(), VK_NULL_HANDLE);
  ASSERT_TRUE(cp().EndSubmission(false));
  shared().InitializeTraceCompleteDownloads();
  EXPECT_EQ(shared().trace_download_buffer(), VK_NULL_HANDLE);
  EXPECT_TRUE(shared().trace_download_ranges().empty());
  rig_->trace_writer->Close();

  const recording::Trace trace = recording::Parse(path);
  ASSERT_TRUE(trace.complete);
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> reads;
  for (const recording::Record& record : trace.records) {
    if (record.type == uint32_t(TraceCommandType::MemoryRead)) {
      reads.emplace_back(record.fixed[1], record.payload);
    }
  }
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].first, kRun1);
  EXPECT_EQ(reads[0].second, run1);
  EXPECT_EQ(reads[1].first, kRun2);
  EXPECT_EQ(reads[1].second, run2);
}

TEST_F(VulkanSharedMemoryTest, TraceWithoutGpuWrittenPagesDownloadsNothing) {
  ASSERT_TRUE(shared().Initialize());
  qov::test::TempFolder folder("qov-shared-trace");
  const std::filesystem::path path = folder / "frame.xtr";
  ASSERT_TRUE(rig_->trace_writer->Open(path, 0x4D5307E6));
  int buffers_created = 0;
  DeviceFunctionHook<&ui::vulkan::VulkanDevice::Functions::vkCreateBuffer> hook(
      device(), [&](auto... args) {
        ++buffers_created;
        return decltype(hook)::Original()(args...);
      });
  cp().BeginSubmission(false);
  EXPECT_FALSE(shared().InitializeTraceSubmitDownloads());
  EXPECT_EQ(shared().trace_download_buffer(), VK_NULL_HANDLE);
  EXPECT_TRUE(cp().recorded_command_buffer().empty());
  ASSERT_TRUE(cp().EndSubmission(false));
  shared().InitializeTraceCompleteDownloads();
  EXPECT_EQ(buffers_created, 0);
  rig_->trace_writer->Close();
  const recording::Trace trace = recording::Parse(path);
  for (const recording::Record& record : trace.records) {
    EXPECT_NE(record.type, uint32_t(TraceCommandType::MemoryRead));
  }
}

// A trace must hold every page a frame reads: a page that is valid but that no GPU wrote is
// dropped when the trace starts, so its next use uploads it, and the upload records it. A
// frame-end refresh in between must not bring it back as valid.
TEST_F(VulkanSharedMemoryTest, TraceReuploadsValidPagesAlsoAfterAFrameEndRefresh) {
  ASSERT_TRUE(shared().Initialize());
  constexpr uint32_t kCpuPage = 0x02000000;  // a bitmap group of its own
  uint8_t* guest = rig_->CommitGuest(kCpuPage, kPage);
  guest[0] = 0x42;
  auto uploads_of_cpu_page = [&] {
    cp().BeginSubmission(false);
    EXPECT_TRUE(shared().MakeRangeResident(kCpuPage, kPage));
    const size_t count = RecordedCopies().size();
    EXPECT_TRUE(cp().EndSubmission(false));
    return count;
  };

  // Frame 1 reads the page; a frame end keeps only GPU-written pages valid, so frame 2 uploads
  // it again, into the other valid bitmap.
  ASSERT_EQ(uploads_of_cpu_page(), 1u);
  shared().MarkRangeWrittenByGpu(0, kPage);
  shared().RefreshValidPagesFromGpuWritten();
  ASSERT_EQ(uploads_of_cpu_page(), 1u);
  ASSERT_EQ(uploads_of_cpu_page(), 0u);

  // The trace starts: the page is dropped, and stays dropped across a frame-end refresh (here
  // with another GPU write in a different group, so only changed groups are copied).
  qov::test::TempFolder folder("qov-shared-trace");
  const std::filesystem::path path = folder / "frame.xtr";
  ASSERT_TRUE(rig_->trace_writer->Open(path, 0x4D5307E6));
  shared().CollectTraceDownloadRanges();
  shared().ClearTraceDownloadRanges();
  shared().MarkRangeWrittenByGpu(kPage, kPage);
  shared().RefreshValidPagesFromGpuWritten();
  EXPECT_EQ(uploads_of_cpu_page(), 1u);
  rig_->trace_writer->Close();
  const recording::Trace trace = recording::Parse(path);
  bool recorded = false;
  for (const recording::Record& record : trace.records) {
    if (record.type == uint32_t(TraceCommandType::MemoryRead) && record.fixed[1] == kCpuPage) {
      ASSERT_EQ(record.payload.size(), kPage);
      EXPECT_EQ(record.payload[0], 0x42);
      recorded = true;
    }
  }
  EXPECT_TRUE(recorded);
}

// Read-back memory that is not host-coherent is invalidated before the trace reads it; with the
// coherent bit hidden from the device's masks, lavapipe's memory counts as such.
TEST_F(VulkanSharedMemoryTest, TraceDownloadInvalidatesNonCoherentMemory) {
  ASSERT_TRUE(shared().Initialize());
  CapabilityMasks masks(device());
  masks.HideMemoryTypeBits(MemoryTypeMask::kHostCoherent, ~0u);
  std::vector<VkMappedMemoryRange> invalidated;
  DeviceFunctionHook<&ui::vulkan::VulkanDevice::Functions::vkInvalidateMappedMemoryRanges> hook(
      device(), [&](VkDevice vk_device, uint32_t count, const VkMappedMemoryRange* ranges) {
        invalidated.insert(invalidated.end(), ranges, ranges + count);
        return decltype(hook)::Original()(vk_device, count, ranges);
      });
  shared().MarkRangeWrittenByGpu(0x00010000, 3 * kPage);
  cp().BeginSubmission(false);
  ASSERT_TRUE(shared().InitializeTraceSubmitDownloads());
  ASSERT_TRUE(cp().EndSubmission(false));
  shared().InitializeTraceCompleteDownloads();
  ASSERT_EQ(invalidated.size(), 1u);
  EXPECT_EQ(invalidated[0].offset, 0u);
  EXPECT_GE(invalidated[0].size, 3 * kPage);
}

// The sparse path, on the fake device: the block size follows the buffer's alignment, and
// residency binds whole blocks through the command processor.
TEST(VulkanSharedMemorySparseTest, BlockSizeFollowsTheAlignment) {
  struct Case {
    VkDeviceSize alignment;
    int32_t block_log2;  // -1: the full buffer
  };
  const Case cases[] = {{0, 22},
                        {0x10000, 22},
                        {0x800000, 23},
                        {VkDeviceSize{1} << 28, 28},
                        {VkDeviceSize{1} << 29, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alignment);
    FakeSparseDevice fake;
    ASSERT_NE(fake.device, nullptr);
    ASSERT_TRUE(fake.device->properties().sparseResidencyBuffer);
    FakeMemory fake_memory(*fake.device, 0x1000);
    fake_memory.alignment = c.alignment;
    qov::test::LogCapture log;
    SharedMemoryRig rig(*fake.device);
    ASSERT_TRUE(rig.shared->Initialize());
    EXPECT_EQ(rig.shared->sparse_granularity_log2(), c.block_log2);
    EXPECT_EQ(log.Count(kFullBufferNotice), c.block_log2 < 0 ? 1u : 0u);
    EXPECT_EQ(rig.shared->allocation_count(), c.block_log2 < 0 ? 1u : 0u);
    EXPECT_TRUE(rig.command_processor->sparse_binds().empty());
  }
}

// The fake sparse device with buffers aligned to 64 KiB (4 MiB blocks), its memory, and a shared
// memory made on it.
struct SparseRig {
  FakeSparseDevice fake;
  std::unique_ptr<FakeMemory> fake_memory;
  std::unique_ptr<SharedMemoryRig> rig;
  bool Initialize() {
    if (!fake.device) {
      return false;
    }
    fake_memory = std::make_unique<FakeMemory>(*fake.device, 0x1000);
    fake_memory->alignment = 0x10000;
    rig = std::make_unique<SharedMemoryRig>(*fake.device);
    return rig->shared->Initialize();
  }
  ~SparseRig() { rig.reset(); }
};

TEST(VulkanSharedMemorySparseTest, ResidencyBindsWholeBlocks) {
  SparseRig sparse;
  ASSERT_TRUE(sparse.Initialize());
  SharedMemoryRig& rig = *sparse.rig;
  FakeMemory& fake_memory = *sparse.fake_memory;
  ASSERT_EQ(rig.shared->sparse_granularity_log2(), 22);
  constexpr uint32_t kBlock = 0x400000;
  constexpr uint32_t kBase = 32 * kBlock;
  rig.CommitGuest(kBase + 0x3F0000, 0x20000);

  // One page at the end of block 32 and one at the start of block 33: one run of two blocks.
  ASSERT_TRUE(rig.shared->MakeRangeResident(kBase + 0x3FF000, 0x2000));
  const auto& binds = rig.command_processor->sparse_binds();
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].buffer, rig.shared->buffer());
  ASSERT_EQ(binds[0].binds.size(), 1u);
  EXPECT_EQ(binds[0].binds[0].resourceOffset, kBase);
  EXPECT_EQ(binds[0].binds[0].size, 2 * kBlock);
  EXPECT_EQ(binds[0].binds[0].memoryOffset, 0u);
  EXPECT_NE(binds[0].binds[0].memory, VK_NULL_HANDLE);
  EXPECT_EQ(binds[0].binds[0].flags, 0u);
  EXPECT_EQ(binds[0].wait_stage_mask, VkPipelineStageFlags(VK_PIPELINE_STAGE_VERTEX_INPUT_BIT |
                                                           VK_PIPELINE_STAGE_VERTEX_SHADER_BIT |
                                                           VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                                                           VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT |
                                                           VK_PIPELINE_STAGE_TRANSFER_BIT));
  EXPECT_EQ(rig.shared->allocation_count(), 1u);

  // Bound blocks stay bound; a neighbouring block is bound on its own.
  ASSERT_TRUE(rig.shared->MakeRangeResident(kBase + kBlock, 0x1000));
  EXPECT_EQ(binds.size(), 1u);
  rig.CommitGuest(kBase - 0x10000, 0x10000);
  ASSERT_TRUE(rig.shared->MakeRangeResident(kBase - 0x1000, 0x1000));
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[1].binds[0].resourceOffset, kBase - kBlock);
  EXPECT_EQ(binds[1].binds[0].size, kBlock);
  EXPECT_EQ(rig.shared->allocation_count(), 2u);
  rig.shared->Shutdown();
  EXPECT_EQ(fake_memory.live_allocations(), 0u);
}

// A sparse block that cannot be allocated fails the residency request with its message; the
// blocks stay unbound, so a later request tries again.
TEST(VulkanSharedMemorySparseTest, FailedBlockAllocationFailsResidency) {
  SparseRig sparse;
  ASSERT_TRUE(sparse.Initialize());
  SharedMemoryRig& rig = *sparse.rig;
  FakeMemory& fake_memory = *sparse.fake_memory;
  constexpr uint32_t kBase = 0x08000000;
  rig.CommitGuest(kBase, 0x10000);
  qov::test::LogCapture log;
  fake_memory.fail_allocations = true;
  EXPECT_FALSE(rig.shared->MakeRangeResident(kBase, 0x1000));
  EXPECT_EQ(log.Count("Shared memory: Failed to allocate sparse buffer memory"), 1u);
  EXPECT_TRUE(rig.command_processor->sparse_binds().empty());
  EXPECT_EQ(rig.shared->allocation_count(), 0u);
  fake_memory.fail_allocations = false;
  EXPECT_TRUE(rig.shared->MakeRangeResident(kBase, 0x1000));
  EXPECT_EQ(rig.command_processor->sparse_binds().size(), 1u);
}

}  // namespace
}  // namespace qov::graphics::vulkan
