// The GPU harness's back-end form: the sample title's frames run through the recording back end's
// interpreter, and their copies reach the copy handler on the GPU thread with the guest's copy
// registers, while the test thread keeps using the GPU thread.

#include "graphics/vulkan/support/gpu_backend_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "graphics/register_names.h"
#include "graphics/util/draw.h"
#include "graphics/vulkan/recorded_command_buffer.h"
#include "sample_title.h"
#include "system/memory.h"

namespace qov::graphics::vulkan {
namespace {

constexpr uint32_t kWordsOffset = 0xA000;
constexpr uint32_t kIndicesOffset = 0xB000;
constexpr uint32_t kVerticesOffset = 0xB100;

using GpuBackendHarnessTest = testing::GpuBackendHarness;

// What the handler saw of one copy.
struct Copy {
  bool on_gpu_thread = false;
  uint32_t copy_control = 0;
  uint32_t color_clear = 0;
  bool resolved = false;
  draw_util::ResolveInfo info;
};

TEST_F(GpuBackendHarnessTest, SampleFramesHandTheirCopiesToTheHandlerOnTheGpuThread) {
  uint32_t physical = 0;
  const uint32_t block = SetUpRing(physical);
  ASSERT_NE(block, 0u);

  // The recorder's worker bears the same name as the harness's GPU thread: tell them by id.
  std::thread::id gpu_thread;
  OnGpuThread([&] { gpu_thread = std::this_thread::get_id(); });

  // A stand-in resolver: each copy fills its destination range in the shared memory's buffer
  // with its own number, so the read-back below shows the second frame's copy landed last.
  std::vector<Copy> seen;
  set_copy_handler([&] {
    Copy copy;
    copy.on_gpu_thread = std::this_thread::get_id() == gpu_thread;
    const RegisterFile& regs = register_file();
    copy.copy_control = regs.Get(reg::RB_COPY_CONTROL);
    copy.color_clear = regs.Get(reg::RB_COLOR_CLEAR);
    copy.resolved =
        draw_util::GetResolveInfo(regs, *memory(), trace_writer(), 1, 1, false, false, copy.info);
    const uint32_t number = uint32_t(seen.size()) + 1;
    seen.push_back(copy);
    if (!copy.resolved) {
      return false;
    }
    testing::TestCommandProcessor& processor = command_processor();
    const uint32_t start = copy.info.dest_range_start, length = copy.info.dest_range_length;
    if (!processor.BeginSubmission(true) || !shared_memory().MakeRangeResident(start, length)) {
      return false;
    }
    VkBuffer upload;
    VkDeviceSize upload_offset;
    uint8_t* mapping = processor.RequestUpload(length, 16, upload, upload_offset);
    if (mapping == nullptr) {
      return false;
    }
    for (uint32_t i = 0; i < length; i += 4) {
      std::memcpy(mapping + i, &number, 4);
    }
    shared_memory().TransitionUsage(VulkanSharedMemory::BufferUsage::kTransferWrite);
    processor.FlushPendingBarriers();
    *processor.recorded_command_buffer().AppendCopyBuffer(upload, shared_memory().buffer(), 1) = {
        upload_offset, start, length};
    shared_memory().TransitionUsage(VulkanSharedMemory::BufferUsage::kReadOnly, start, length);
    return processor.EndSubmission(false);
  });

  // Meanwhile the test thread keeps handing the GPU thread work of its own: the copies' calls
  // from the worker take turns with it.
  std::atomic<bool> submitting{true};
  std::atomic<uint32_t> own_work{0};
  std::thread other([&] {
    while (submitting.load()) {
      OnGpuThread([&] { own_work.fetch_add(1); });
    }
  });
  EXPECT_TRUE(Eventually([&] { return own_work.load() != 0; }));

  // Two frames of [render targets][the four primitive draws][the copy], as a frame lays them out.
  const uint32_t words = block + kWordsOffset;
  const uint32_t draws = words + 4 * sample::kFrameTargetWords;
  const uint32_t copy = draws + 4 * sample::kFrameDrawWords;
  ASSERT_EQ(ExecuteGuest(sample::kFrameTargets, {words, copy, block + kVerticesOffset}),
            sample::kFrameTargetWords);
  ASSERT_EQ(ExecuteGuest(sample::kFrameDraws, {draws, block + kIndicesOffset}),
            sample::kFrameDrawWords);
  const uint32_t total =
      sample::kFrameTargetWords + sample::kFrameDrawWords + sample::kFrameCopyWords;
  uint32_t write_index = 0;
  for (uint32_t frame = 0; frame < 2; ++frame) {
    write_index = ExecuteGuest(sample::kGpuSubmit, {block, write_index, words, total, kRingWords});
    ASSERT_EQ(write_index, (frame + 1) * total);
  }
  const bool all_copies = Eventually([&] { return copies() == 2 && other_draws() == 8; });
  submitting.store(false);
  other.join();
  ASSERT_TRUE(all_copies) << copies() << " copies, " << other_draws() << " other draws";

  ASSERT_EQ(seen.size(), 2u);
  for (const Copy& c : seen) {
    EXPECT_TRUE(c.on_gpu_thread);
    // The worker's registers were copied over: colour 0 is copied, then cleared to the sample's
    // colour.
    EXPECT_EQ(c.copy_control, 1u << 8);
    EXPECT_EQ(c.color_clear, sample::kFrameCopyClearColor);
    ASSERT_TRUE(c.resolved);
    EXPECT_EQ(c.info.dest_range_start, sample::kFrameCopyDestination & 0x1FFFFFFF);
    EXPECT_EQ(c.info.dest_range_length, 64u * 32 * 4);
  }
  const std::vector<uint8_t> bytes =
      ReadSharedMemory(sample::kFrameCopyDestination & 0x1FFFFFFF, 64 * 32 * 4);
  ASSERT_EQ(bytes.size(), 64u * 32 * 4);
  std::vector<uint8_t> expected(bytes.size());
  for (size_t i = 0; i < expected.size(); i += 4) {
    const uint32_t number = 2;
    std::memcpy(expected.data() + i, &number, 4);
  }
  EXPECT_EQ(bytes, expected);
}

// Without a handler a copy-mode draw is counted and answers as a back end without resolves.
TEST_F(GpuBackendHarnessTest, CopiesWithoutAHandlerAreOnlyCounted) {
  uint32_t physical = 0;
  const uint32_t block = SetUpRing(physical);
  ASSERT_NE(block, 0u);
  const uint32_t words = block + kWordsOffset;
  const uint32_t copy = words + 4 * sample::kFrameTargetWords;
  ASSERT_EQ(ExecuteGuest(sample::kFrameTargets, {words, copy, block + kVerticesOffset}),
            sample::kFrameTargetWords);
  const uint32_t total = sample::kFrameTargetWords + sample::kFrameCopyWords;
  ASSERT_EQ(ExecuteGuest(sample::kGpuSubmit, {block, 0, words, total, kRingWords}), total);
  ASSERT_TRUE(Eventually([&] { return copies() == 1; }));
  EXPECT_EQ(other_draws(), 0u);
  EXPECT_EQ(recorder().draws().size(), 1u);
}

// Teardown while copies are still arriving: the one in the handler finishes before the GPU thread
// goes away, and the worker's later copies no longer reach the handler.
class GpuBackendHarnessTeardownTest : public testing::GpuBackendHarness {
 protected:
  void TearDown() override {
    GpuBackendHarness::TearDown();
    EXPECT_EQ(entered_.load(), finished_.load());
    EXPECT_LT(finished_.load(), kCopies);
  }
  static constexpr uint32_t kCopies = 8;
  std::atomic<uint32_t> entered_{0};
  std::atomic<uint32_t> finished_{0};
};

TEST_F(GpuBackendHarnessTeardownTest, TeardownWaitsForTheCopyInFlightAndStopsTheRest) {
  uint32_t physical = 0;
  const uint32_t block = SetUpRing(physical);
  ASSERT_NE(block, 0u);
  set_copy_handler([&] {
    entered_.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The GPU thread's objects are still there.
    const bool result =
        command_processor().BeginSubmission(true) && command_processor().EndSubmission(false);
    finished_.fetch_add(1);
    return result;
  });
  // The render targets, then the copy's words kCopies times.
  const uint32_t words = block + kWordsOffset;
  const uint32_t copy = words + 4 * sample::kFrameTargetWords;
  ASSERT_EQ(ExecuteGuest(sample::kFrameTargets, {words, copy, block + kVerticesOffset}),
            sample::kFrameTargetWords);
  for (uint32_t i = 1; i < kCopies; ++i) {
    std::memcpy(memory()->GuestToHost(copy + 4 * sample::kFrameCopyWords * i),
                memory()->GuestToHost(copy), 4 * sample::kFrameCopyWords);
  }
  const uint32_t total = sample::kFrameTargetWords + kCopies * sample::kFrameCopyWords;
  ASSERT_EQ(ExecuteGuest(sample::kGpuSubmit, {block, 0, words, total, kRingWords}), total);
  ASSERT_TRUE(Eventually([&] { return entered_.load() != 0; }));
}

}  // namespace
}  // namespace qov::graphics::vulkan
