// The Vulkan command processor's submission worker on lavapipe: a failure on the worker thread
// becomes the processor's sticky flags once, with one error line and one GPU-loss report, and
// drops the jobs queued behind it, and a hand-over waiting for a stream is refused with its
// commands kept; many hand-overs racing the worker lose nothing, also when the
// context is torn down with jobs queued. These tests need the worker, so they are skipped in a
// process started with BRENMOOR_ASYNC_SUBMIT=0.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "graphics/vulkan/support/command_processor_harness.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "ui/vulkan/support/device_function_hook.h"

namespace qov::graphics::vulkan {
namespace {

using testing::CommandProcessorHarness;
using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::DeviceFunctionHook;
using SubmitHook = DeviceFunctionHook<&VulkanDevice::Functions::vkQueueSubmit>;

class VulkanCommandProcessorWorkerTest : public CommandProcessorHarness {
 protected:
  void SetUp() override {
    CommandProcessorHarness::SetUp();
    if (!HasFatalFailure() && !processor().async_submit_enabled()) {
      GTEST_SKIP() << "the worker is switched off in this process";
    }
  }
};

TEST_F(VulkanCommandProcessorWorkerTest, DeviceLostOnTheWorkerIsObservedOnceAndDropsQueuedJobs) {
  std::thread::id gpu_thread;
  OnGpuThread([&] { gpu_thread = std::this_thread::get_id(); });
  // Armed, the worker's next submit fails after a pause long enough for more jobs to queue.
  std::atomic<bool> armed{false};
  std::atomic<uint32_t> submits_after_arming{0};
  SubmitHook hook(device(),
                  [&](VkQueue queue, uint32_t count, const VkSubmitInfo* infos, VkFence fence) {
                    if (armed) {
                      ++submits_after_arming;
                      if (std::this_thread::get_id() != gpu_thread) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                        return VK_ERROR_DEVICE_LOST;
                      }
                    }
                    return SubmitHook::Original()(queue, count, infos, fence);
                  });
  ASSERT_TRUE(SetUpContext());
  ASSERT_TRUE(processor().submission_worker_running());
  qov::test::LogCapture capture;
  OnGpuThread([&] {
    VulkanCommandProcessor& p = processor();
    ASSERT_TRUE(p.BeginSubmission(true));
    ASSERT_TRUE(p.EndSubmission(false));
    ASSERT_TRUE(p.AwaitAllSubmissionsCompleted());
    const uint64_t completed = p.GetCompletedSubmission();

    armed = true;
    // Three hand-overs: the three recycled streams, so none of them waits for the worker.
    for (uint32_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(p.BeginSubmission(true));
      ASSERT_TRUE(p.EndSubmission(false)) << "job " << i << " queued before the failure";
    }
    // A fourth waits for a stream, which comes back only from the failed job: the hand-over is
    // refused and the submission stays open with its commands.
    ASSERT_TRUE(p.BeginSubmission(true));
    EXPECT_FALSE(p.submit_failed()) << "the failure is not known before the processor looks";
    VkMemoryBarrier barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    p.recorded_command_buffer().AppendPipelineBarrier(VK_PIPELINE_STAGE_TRANSFER_BIT,
                                                      VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1,
                                                      &barrier, 0, nullptr, 0, nullptr);
    EXPECT_FALSE(p.EndSubmission(false));
    EXPECT_TRUE(p.submission_open());
    EXPECT_FALSE(p.recorded_command_buffer().empty());
    EXPECT_TRUE(p.submit_failed());
    EXPECT_FALSE(p.AwaitSubmittedByWorker(UINT64_MAX));
    EXPECT_TRUE(p.device_lost());
    EXPECT_FALSE(p.BeginSubmission(true));
    EXPECT_FALSE(p.BeginSubmission(false));
    EXPECT_FALSE(p.EndSubmission(true));
    p.CheckSubmissionFenceAndDeviceLoss(UINT64_MAX);
    EXPECT_EQ(p.GetCompletedSubmission(), completed);
    // The worker drops what was queued behind the failure.
    p.StopSubmissionWorker();
  });
  EXPECT_EQ(submits_after_arming.load(), 1u);
  EXPECT_EQ(host_gpu_losses(), 1u);
  EXPECT_EQ(capture.Count(
                "Asynchronous Vulkan submission worker stopped after the failure reported above"),
            1u);
  EXPECT_EQ(capture.Count("vkQueueSubmit (async guest work) returned VK_ERROR_DEVICE_LOST"), 1u);
  TearDownContext();
}

// Many jobs through the worker while "GPU Commands" keeps polling and awaiting: every job is
// submitted once and completion never runs ahead of what was submitted. The last jobs are still
// queued when the context is torn down, which submits them before the worker ends.
TEST_F(VulkanCommandProcessorWorkerTest, HandOversRacingTheWorkerAreAllSubmittedUntilTearDown) {
  std::thread::id gpu_thread;
  OnGpuThread([&] { gpu_thread = std::this_thread::get_id(); });
  std::mutex fences_mutex;
  std::vector<VkFence> submitted_fences;
  std::atomic<bool> slow{false};
  SubmitHook hook(device(),
                  [&](VkQueue queue, uint32_t count, const VkSubmitInfo* infos, VkFence fence) {
                    if (slow && std::this_thread::get_id() != gpu_thread) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    {
                      std::lock_guard lock(fences_mutex);
                      submitted_fences.push_back(fence);
                    }
                    return SubmitHook::Original()(queue, count, infos, fence);
                  });
  ASSERT_TRUE(SetUpContext());
  constexpr uint32_t kJobs = 200;
  size_t submits_before = 0;
  {
    std::lock_guard lock(fences_mutex);
    submits_before = submitted_fences.size();
  }
  OnGpuThread([&] {
    VulkanCommandProcessor& p = processor();
    for (uint32_t i = 0; i < kJobs; ++i) {
      ASSERT_TRUE(p.BeginSubmission(true));
      ASSERT_TRUE(p.EndSubmission(i % 50 == 49));
      if (i % 7 == 0) {
        p.CheckSubmissionFenceAndDeviceLoss(0);
      }
      if (i % 31 == 0) {
        ASSERT_TRUE(p.AwaitSubmittedByWorker(p.GetCurrentSubmission() - 1));
      }
      ASSERT_LE(p.GetCompletedSubmission(), p.GetCurrentSubmission() - 1);
    }
    // Leave three jobs queued behind slow submits for the tear-down.
    slow = true;
    for (uint32_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(p.BeginSubmission(true));
      ASSERT_TRUE(p.EndSubmission(false));
    }
  });
  TearDownContext();
  std::lock_guard lock(fences_mutex);
  EXPECT_EQ(submitted_fences.size() - submits_before, kJobs + 3);
  EXPECT_EQ(host_gpu_losses(), 0u);
}

}  // namespace
}  // namespace qov::graphics::vulkan
