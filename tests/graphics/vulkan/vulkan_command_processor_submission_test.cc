// The Vulkan command processor's submissions and frames on lavapipe under the validation layer:
// frames in flight and the wait three frames back, copies that arrive, deferred destruction,
// submission order with and without the worker (one scenario, run in two child processes, since
// the worker switch is read once per process), a failed queue submission, the scratch buffer and
// the periodic cache clear.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "core/cvar.h"
#include "graphics/pipeline/shader/shader.h"
#include "graphics/vulkan/support/command_processor_harness.h"
#include "graphics/vulkan/support/mapped_buffer.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "ui/vulkan/support/device_function_hook.h"
#include "ui/vulkan/vulkan_util.h"

extern char** environ;

namespace qov::graphics::vulkan {
namespace {

using testing::CommandProcessorHarness;
using testing::MappedBuffer;
using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::DeviceFunctionHook;

// A host-visible buffer of transfer source and destination usage, mapped.
class HostBuffer : public MappedBuffer {
 public:
  HostBuffer(const VulkanDevice& device, VkDeviceSize size)
      : MappedBuffer(device, size,
                     VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                     ui::vulkan::util::MemoryPurpose::kReadback) {}
};

// The processor's fence polls answer "not ready" while `not_ready` is set, so that submissions
// complete only through the blocking waits, which are counted.
class FencePolls {
 public:
  explicit FencePolls(const VulkanDevice& device)
      : hook_(device, [this](VkDevice device, uint32_t count, const VkFence* fences, VkBool32 all,
                             uint64_t timeout) {
          if (timeout == 0 && not_ready) {
            return VK_TIMEOUT;
          }
          if (timeout != 0) {
            blocking_waits.push_back(count);
          }
          return decltype(hook_)::Original()(device, count, fences, all, timeout);
        }) {}

  bool not_ready = true;
  // The fence count of each blocking wait.
  std::vector<uint32_t> blocking_waits;

 private:
  DeviceFunctionHook<&VulkanDevice::Functions::vkWaitForFences> hook_;
};

class VulkanCommandProcessorSubmissionTest : public CommandProcessorHarness {
 protected:
  // A copy of `size` bytes at `offset` from `source` to `destination` in the open submission.
  void RecordCopy(VkBuffer source, VkBuffer destination, VkDeviceSize offset, VkDeviceSize size) {
    *processor().recorded_command_buffer().AppendCopyBuffer(source, destination, 1) = {
        offset, offset, size};
  }
};

constexpr const char* kScenarioName =
    "VulkanCommandProcessorSubmissionTest.DISABLED_FramesCopiesDestructionAndOrder";
constexpr uint32_t kFrames = 10;
constexpr uint32_t kSlotBytes = 64;

// Run only as a child of SameScenarioWithAndWithoutTheWorker, which sets
// QOV_TEST_ASYNC_SUBMIT_EXPECTED to what the processor must have read.
TEST_F(VulkanCommandProcessorSubmissionTest, DISABLED_FramesCopiesDestructionAndOrder) {
  const char* expected = std::getenv("QOV_TEST_ASYNC_SUBMIT_EXPECTED");
  ASSERT_NE(expected, nullptr);
  const bool worker = expected[0] == '1';
  ASSERT_EQ(processor().async_submit_enabled(), worker);

  // Declared before the hooks, so destroyed after them.
  HostBuffer source(device(), kFrames * 2 * kSlotBytes);
  HostBuffer destination(device(), kFrames * 2 * kSlotBytes);
  // Submissions in call order, each from the worker or from "GPU Commands"; the worker's are
  // slowed down, so that a swap that did not wait for the worker would overtake them.
  std::thread::id gpu_thread;
  OnGpuThread([&] { gpu_thread = std::this_thread::get_id(); });
  std::mutex submits_mutex;
  std::vector<char> submits;
  std::atomic<bool> counting{false};
  std::atomic<uint32_t> worker_delay_ms{5};
  DeviceFunctionHook<&VulkanDevice::Functions::vkQueueSubmit> submit_hook(
      device(), [&](VkQueue queue, uint32_t count, const VkSubmitInfo* infos, VkFence fence) {
        const bool on_worker = std::this_thread::get_id() != gpu_thread;
        if (on_worker) {
          std::this_thread::sleep_for(std::chrono::milliseconds(worker_delay_ms.load()));
        }
        if (counting) {
          std::lock_guard lock(submits_mutex);
          submits.push_back(on_worker ? 'W' : 'G');
        }
        return decltype(submit_hook)::Original()(queue, count, infos, fence);
      });
  ASSERT_TRUE(SetUpContext());
  EXPECT_EQ(processor().submission_worker_running(), worker);

  FencePolls polls(device());
  std::vector<std::pair<VkBuffer, uint64_t>> destroyed;  // handle, completed submission then
  DeviceFunctionHook<&VulkanDevice::Functions::vkDestroyBuffer> destroy_hook(
      device(), [&](VkDevice device, VkBuffer buffer, const VkAllocationCallbacks* allocator) {
        destroyed.emplace_back(buffer, processor().GetCompletedSubmission());
        decltype(destroy_hook)::Original()(device, buffer, allocator);
      });
  auto destroyed_at = [&](VkBuffer buffer) -> int64_t {
    for (const auto& [handle, completed] : destroyed) {
      if (handle == buffer) {
        return int64_t(completed);
      }
    }
    return -1;
  };

  ASSERT_NE(source.bytes(), nullptr);
  ASSERT_NE(destination.bytes(), nullptr);
  for (uint32_t i = 0; i < kFrames * 2 * kSlotBytes; ++i) {
    source.bytes()[i] = uint8_t(i * 7 + 3);
  }
  std::memset(destination.bytes(), 0, kFrames * 2 * kSlotBytes);
  VkBuffer doomed = VK_NULL_HANDLE;
  VkDeviceMemory doomed_memory = VK_NULL_HANDLE;
  ASSERT_TRUE(ui::vulkan::util::CreateDedicatedAllocationBuffer(
      device(), kSlotBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
      ui::vulkan::util::MemoryPurpose::kDeviceLocal, doomed, doomed_memory));
  uint64_t doomed_submission = 0;

  counting = true;
  OnGpuThread([&] {
    VulkanCommandProcessor& p = processor();
    // Nothing submitted: no wait, nothing changes.
    const uint64_t completed_at_start = p.GetCompletedSubmission();
    p.CheckSubmissionFenceAndDeviceLoss(0);
    EXPECT_EQ(p.GetCompletedSubmission(), completed_at_start);
    EXPECT_TRUE(polls.blocking_waits.empty());

    const uint64_t first_frame = p.GetCurrentFrame();
    std::vector<uint64_t> last_submission_of_frame;
    for (uint32_t f = 0; f < kFrames; ++f) {
      SCOPED_TRACE("frame " + std::to_string(f + 1));
      polls.blocking_waits.clear();
      ASSERT_TRUE(p.BeginSubmission(true));
      EXPECT_EQ(p.GetCurrentFrame(), first_frame + f);
      if (f < 3) {
        EXPECT_TRUE(polls.blocking_waits.empty()) << "only frame 4 and later wait";
      } else {
        // Exactly the frame three back has completed, nothing later.
        EXPECT_EQ(polls.blocking_waits.size(), 1u);
        EXPECT_EQ(p.GetCompletedSubmission(), last_submission_of_frame[f - 3]);
        EXPECT_EQ(p.GetCompletedFrame(), first_frame + f - 3);
      }
      for (uint32_t s = 0; s < 2; ++s) {
        ASSERT_TRUE(p.BeginSubmission(true));
        const uint32_t slot = f * 2 + s;
        RecordCopy(source.buffer(), destination.buffer(), slot * kSlotBytes, kSlotBytes);
        if (f == 0 && s == 0) {
          RecordCopy(source.buffer(), doomed, 0, kSlotBytes);
          doomed_submission = p.GetCurrentSubmission();
          p.DestroyBufferAfterSubmission(doomed);
          p.FreeMemoryAfterSubmission(doomed_memory);
        }
        ASSERT_TRUE(p.EndSubmission(s == 1));
        EXPECT_FALSE(p.submission_open());
      }
      EXPECT_FALSE(p.frame_open());
      last_submission_of_frame.push_back(p.GetCurrentSubmission() - 1);
      if (f < 3) {
        EXPECT_EQ(destroyed_at(doomed), -1) << "destroyed before its submission completed";
      }
    }
    EXPECT_GE(destroyed_at(doomed), int64_t(doomed_submission));

    polls.blocking_waits.clear();
    EXPECT_TRUE(p.AwaitAllSubmissionsCompleted());
    EXPECT_EQ(p.GetSubmissionsInFlight(), 0u);
  });
  for (uint32_t i = 0; i < kFrames * 2 * kSlotBytes; ++i) {
    ASSERT_EQ(destination.bytes()[i], source.bytes()[i]) << "byte " << i;
  }
  {
    std::lock_guard lock(submits_mutex);
    std::string expected_order;
    for (uint32_t f = 0; f < kFrames; ++f) {
      expected_order += worker ? "WG" : "GG";
    }
    EXPECT_EQ(std::string(submits.begin(), submits.end()), expected_order)
        << "W: the worker, G: GPU Commands; a swap submits after the worker's queue";
    submits.clear();
  }

  OnGpuThread([&] {
    VulkanCommandProcessor& p = processor();
    // Awaiting the open submission submits it first.
    ASSERT_TRUE(p.BeginSubmission(true));
    RecordCopy(source.buffer(), destination.buffer(), 0, kSlotBytes);
    const uint64_t open = p.GetCurrentSubmission();
    p.CheckSubmissionFenceAndDeviceLoss(open);
    EXPECT_FALSE(p.submission_open());
    EXPECT_EQ(p.GetCompletedSubmission(), open);
    // A number never queued: nothing to wait for.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(p.AwaitSubmittedByWorker(p.GetCurrentSubmission() + 1000));
    EXPECT_TRUE(p.AwaitSubmittedByWorker(UINT64_MAX));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // Stopping the worker submits what is still queued.
    {
      std::lock_guard lock(submits_mutex);
      submits.clear();
    }
    worker_delay_ms = 20;
    const uint64_t first_job = p.GetCurrentSubmission();
    for (uint32_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(p.BeginSubmission(true));
      RecordCopy(source.buffer(), destination.buffer(), i * kSlotBytes, kSlotBytes);
      ASSERT_TRUE(p.EndSubmission(false));
    }
    p.StopSubmissionWorker();
    EXPECT_FALSE(p.submission_worker_running());
    {
      std::lock_guard lock(submits_mutex);
      EXPECT_EQ(std::string(submits.begin(), submits.end()), worker ? "WWW" : "GGG");
    }
    polls.not_ready = false;
    EXPECT_TRUE(p.AwaitAllSubmissionsCompleted());
    EXPECT_EQ(p.GetCompletedSubmission(), first_job + 2);
    // Without the thread, submissions go on synchronously.
    ASSERT_TRUE(p.BeginSubmission(true));
    ASSERT_TRUE(p.EndSubmission(false));
    // A restarted worker takes over again, the fence of that submission still in flight.
    p.StartSubmissionWorker();
    EXPECT_EQ(p.submission_worker_running(), worker);
    ASSERT_TRUE(p.BeginSubmission(true));
    ASSERT_TRUE(p.EndSubmission(true));
    EXPECT_TRUE(p.AwaitAllSubmissionsCompleted());
  });
  counting = false;
  EXPECT_EQ(host_gpu_losses(), 0u);
  TearDownContext();
}

// The scenario above in child processes: BRENMOOR_ASYNC_SUBMIT unset (the worker) and "0"
// (synchronous submissions).
TEST(VulkanCommandProcessorSubmissionScenario, SameScenarioWithAndWithoutTheWorker) {
  struct Case {
    const char* value;  // null: unset
    const char* expected;
  };
  for (const Case& c : {Case{nullptr, "1"}, Case{"0", "0"}}) {
    SCOPED_TRACE(std::string("BRENMOOR_ASYNC_SUBMIT=") + (c.value ? c.value : "(unset)"));
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const size_t equals = text.find('=');
      if (equals != std::string::npos) {
        variables[text.substr(0, equals)] = text.substr(equals + 1);
      }
    }
    variables.erase("BRENMOOR_ASYNC_SUBMIT");
    if (c.value) {
      variables["BRENMOOR_ASYNC_SUBMIT"] = c.value;
    }
    variables["QOV_TEST_ASYNC_SUBMIT_EXPECTED"] = c.expected;
    std::vector<std::string> texts;
    for (const auto& [name, value] : variables) {
      texts.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& text : texts) {
      envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    qov::test::TempFolder folder("qov-submission-scenario");
    const std::string log = (folder / "child.log").string();
    std::string program = "/proc/self/exe";
    std::string filter = std::string("--gtest_filter=") + kScenarioName;
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string output = folder.Read("child.log");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  }
}

// vkQueueSubmit failing with VK_ERROR_DEVICE_LOST on "GPU Commands" (a swap submits there even
// with the worker): both flags stick, the loss is reported once, nothing more opens or submits.
TEST_F(VulkanCommandProcessorSubmissionTest, DeviceLostOnASynchronousSubmitSticks) {
  std::atomic<bool> fail{false};
  std::atomic<uint32_t> failed_calls{0};
  DeviceFunctionHook<&VulkanDevice::Functions::vkQueueSubmit> submit_hook(
      device(), [&](VkQueue queue, uint32_t count, const VkSubmitInfo* infos, VkFence fence) {
        if (fail) {
          ++failed_calls;
          return VK_ERROR_DEVICE_LOST;
        }
        return decltype(submit_hook)::Original()(queue, count, infos, fence);
      });
  ASSERT_TRUE(SetUpContext());
  qov::test::LogCapture capture;
  OnGpuThread([&] {
    VulkanCommandProcessor& p = processor();
    ASSERT_TRUE(p.BeginSubmission(true));
    ASSERT_TRUE(p.EndSubmission(true));
    ASSERT_TRUE(p.AwaitAllSubmissionsCompleted());
    const uint64_t completed = p.GetCompletedSubmission();
    fail = true;
    ASSERT_TRUE(p.BeginSubmission(true));
    EXPECT_FALSE(p.EndSubmission(true));
    EXPECT_TRUE(p.device_lost());
    EXPECT_TRUE(p.submit_failed());
    EXPECT_FALSE(p.BeginSubmission(true));
    EXPECT_FALSE(p.BeginSubmission(false));
    EXPECT_FALSE(p.EndSubmission(true));
    EXPECT_FALSE(p.EndSubmission(false));
    p.CheckSubmissionFenceAndDeviceLoss(UINT64_MAX);
    EXPECT_EQ(p.GetCompletedSubmission(), completed);
  });
  EXPECT_EQ(failed_calls.load(), 1u);
  EXPECT_EQ(host_gpu_losses(), 1u);
  EXPECT_EQ(capture.Count("Failed to submit a Vulkan command buffer"), 1u);
  EXPECT_EQ(capture.Count("vkQueueSubmit (guest work) returned VK_ERROR_DEVICE_LOST"), 1u);
  TearDownContext();
}

// A failing step before the queue (pool reset, begin, end, fence reset) is logged and leaves the
// submission open, with no failure flag, for the next EndSubmission to submit.
TEST_F(VulkanCommandProcessorSubmissionTest, FailureBeforeTheQueueKeepsTheSubmissionForARetry) {
  ASSERT_TRUE(SetUpContext());
  // `fail` is armed for one call.
  auto expect_retried = [&](const char* message, std::atomic<bool>& fail) {
    SCOPED_TRACE(message);
    qov::test::LogCapture capture;
    OnGpuThread([&] {
      VulkanCommandProcessor& p = processor();
      ASSERT_TRUE(p.BeginSubmission(true));
      const uint64_t submission = p.GetCurrentSubmission();
      const uint64_t frame = p.GetCurrentFrame();
      fail = true;
      EXPECT_FALSE(p.EndSubmission(true));
      EXPECT_FALSE(fail) << "the failing call was not made";
      EXPECT_TRUE(p.submission_open());
      EXPECT_FALSE(p.submit_failed());
      EXPECT_FALSE(p.device_lost());
      EXPECT_EQ(p.GetCurrentSubmission(), submission);
      EXPECT_TRUE(p.EndSubmission(true));
      EXPECT_FALSE(p.submission_open());
      EXPECT_EQ(p.GetCurrentSubmission(), submission + 1);
      EXPECT_EQ(p.GetCurrentFrame(), frame + 1);
      EXPECT_TRUE(p.AwaitAllSubmissionsCompleted());
    });
    EXPECT_EQ(capture.Count(message), 1u);
  };
  constexpr VkResult kFailure = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  {
    std::atomic<bool> fail{false};
    DeviceFunctionHook<&VulkanDevice::Functions::vkResetCommandPool> hook(
        device(), [&](auto... args) {
          return fail.exchange(false) ? kFailure : decltype(hook)::Original()(args...);
        });
    expect_retried("Failed to reset a Vulkan command pool", fail);
  }
  {
    std::atomic<bool> fail{false};
    DeviceFunctionHook<&VulkanDevice::Functions::vkBeginCommandBuffer> hook(
        device(), [&](auto... args) {
          return fail.exchange(false) ? kFailure : decltype(hook)::Original()(args...);
        });
    expect_retried("Failed to begin a Vulkan command buffer", fail);
  }
  {
    // The buffer stays in the recording state; the retry's pool reset returns it to the
    // initial one.
    std::atomic<bool> fail{false};
    DeviceFunctionHook<&VulkanDevice::Functions::vkEndCommandBuffer> hook(
        device(), [&](auto... args) {
          return fail.exchange(false) ? kFailure : decltype(hook)::Original()(args...);
        });
    expect_retried("Failed to end a Vulkan command buffer", fail);
  }
  {
    std::atomic<bool> fail{false};
    DeviceFunctionHook<&VulkanDevice::Functions::vkResetFences> hook(device(), [&](auto... args) {
      return fail.exchange(false) ? kFailure : decltype(hook)::Original()(args...);
    });
    expect_retried("Failed to reset a Vulkan submission fence", fail);
  }
  EXPECT_EQ(host_gpu_losses(), 0u);
  TearDownContext();
}

// A failed blocking fence wait is a lost device too.
TEST_F(VulkanCommandProcessorSubmissionTest, DeviceLostOnABlockingFenceWait) {
  ASSERT_TRUE(SetUpContext());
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
  qov::test::LogCapture capture;
  OnGpuThread([&] {
    VulkanCommandProcessor& p = processor();
    ASSERT_TRUE(p.BeginSubmission(true));
    ASSERT_TRUE(p.EndSubmission(true));
    EXPECT_FALSE(p.AwaitAllSubmissionsCompleted());
    EXPECT_TRUE(p.device_lost());
    EXPECT_TRUE(p.submit_failed());
    EXPECT_FALSE(p.BeginSubmission(true));
  });
  EXPECT_EQ(host_gpu_losses(), 1u);
  EXPECT_EQ(capture.Count("Failed to await submission completion Vulkan fences"), 1u);
  // The device is not really lost: let the work finish before the tear-down destroys its
  // command buffers, which awaits nothing once the device counts as lost.
  lose = false;
  ASSERT_FALSE(submitted.empty());
  EXPECT_EQ(device().functions().vkWaitForFences(device().device(), uint32_t(submitted.size()),
                                                 submitted.data(), VK_TRUE, UINT64_MAX),
            VK_SUCCESS);
  TearDownContext();
}

// The scratch buffer grows in 16 MiB steps, is held by one user at a time, and the buffer it
// replaces goes only once its last submission completed.
TEST_F(VulkanCommandProcessorSubmissionTest, ScratchBufferGrowsAndDefersTheOldOne) {
  ASSERT_TRUE(SetUpContext());
  FencePolls polls(device());
  std::vector<VkBuffer> destroyed;
  DeviceFunctionHook<&VulkanDevice::Functions::vkDestroyBuffer> destroy_hook(
      device(), [&](VkDevice device, VkBuffer buffer, const VkAllocationCallbacks* allocator) {
        destroyed.push_back(buffer);
        decltype(destroy_hook)::Original()(device, buffer, allocator);
      });
  qov::test::LogCapture capture;
  OnGpuThread([&] {
    VulkanCommandProcessor& p = processor();
    const auto transfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
    EXPECT_FALSE(p.AcquireScratchGpuBuffer(1, transfer, VK_ACCESS_TRANSFER_WRITE_BIT))
        << "no submission open";
    ASSERT_TRUE(p.BeginSubmission(true));
    for (uint64_t size : {uint64_t{0}, UINT64_MAX}) {
      EXPECT_FALSE(p.AcquireScratchGpuBuffer(size, transfer, VK_ACCESS_TRANSFER_WRITE_BIT)) << size;
    }
    VkBuffer first;
    {
      ScratchGpuBufferHandle handle =
          p.AcquireScratchGpuBuffer(1, transfer, VK_ACCESS_TRANSFER_WRITE_BIT);
      ASSERT_TRUE(handle);
      first = handle.buffer();
      EXPECT_EQ(p.scratch_buffer_size(), uint64_t{16} << 20);
      EXPECT_FALSE(p.AcquireScratchGpuBuffer(1, transfer, VK_ACCESS_TRANSFER_READ_BIT))
          << "held already";
      EXPECT_FALSE(p.IsSubmissionEndAllowed());
      p.AfterPrimaryBuffer();
      EXPECT_TRUE(p.submission_open()) << "the primary buffer's end keeps a held buffer open";
    }
    EXPECT_TRUE(p.IsSubmissionEndAllowed());
    const uint64_t last_use = p.GetCurrentSubmission();
    ASSERT_TRUE(p.EndSubmission(false));

    ASSERT_TRUE(p.BeginSubmission(true));
    {
      ScratchGpuBufferHandle handle =
          p.AcquireScratchGpuBuffer(20 << 20, transfer, VK_ACCESS_TRANSFER_WRITE_BIT);
      ASSERT_TRUE(handle);
      EXPECT_NE(handle.buffer(), first);
      EXPECT_EQ(p.scratch_buffer_size(), uint64_t{32} << 20);
      EXPECT_EQ(std::count(destroyed.begin(), destroyed.end(), first), 0)
          << "destroyed while submission " << last_use << " may still use it";
    }
    ASSERT_TRUE(p.EndSubmission(true));
    EXPECT_TRUE(p.AwaitAllSubmissionsCompleted());
    EXPECT_GE(p.GetCompletedSubmission(), last_use);
    EXPECT_EQ(std::count(destroyed.begin(), destroyed.end(), first), 1);
  });
  EXPECT_EQ(capture.Count("scratch GPU buffer"), 1u) << "the size that cannot be rounded up";
  TearDownContext();
}

// The primary buffer's end submits when the setting allows it; slot 25 is the pipeline cache's
// shader, whose type it passes on.
TEST_F(VulkanCommandProcessorSubmissionTest, PrimaryBufferEndAndShaderLoad) {
  ASSERT_TRUE(SetUpContext());
  const std::string saved = cvar::GetFlagByName("vulkan_submit_on_primary_buffer_end");
  OnGpuThread([&] {
    VulkanCommandProcessor& p = processor();
    ASSERT_TRUE(cvar::SetFlagByName("vulkan_submit_on_primary_buffer_end", "false"));
    ASSERT_TRUE(p.BeginSubmission(true));
    p.AfterPrimaryBuffer();
    EXPECT_TRUE(p.submission_open());
    ASSERT_TRUE(cvar::SetFlagByName("vulkan_submit_on_primary_buffer_end", "true"));
    const uint64_t submission = p.GetCurrentSubmission();
    p.AfterPrimaryBuffer();
    EXPECT_FALSE(p.submission_open());
    EXPECT_EQ(p.GetCurrentSubmission(), submission + 1);
    p.AfterPrimaryBuffer();  // nothing open: nothing to submit
    EXPECT_EQ(p.GetCurrentSubmission(), submission + 1);

    // The cache keys shaders by their words alone, so the two stages load different words.
    const uint32_t vertex_words[] = {0x00000000, 0x00000000, 0x00000000};
    const uint32_t pixel_words[] = {0x00000001, 0x00000000, 0x00000000};
    Shader* vertex = p.LoadGuestShader(uint32_t(Shader::Type::kVertex), 0x1000, vertex_words, 3);
    Shader* pixel = p.LoadGuestShader(uint32_t(Shader::Type::kPixel), 0x2000, pixel_words, 3);
    ASSERT_NE(vertex, nullptr);
    ASSERT_NE(pixel, nullptr);
    EXPECT_EQ(vertex->type(), Shader::Type::kVertex);
    EXPECT_EQ(pixel->type(), Shader::Type::kPixel);
    EXPECT_EQ(p.pipeline_cache()->LoadShader(Shader::Type::kVertex, vertex_words, 3), vertex);
  });
  ASSERT_TRUE(cvar::SetFlagByName("vulkan_submit_on_primary_buffer_end", saved));
  TearDownContext();
}

// A requested clear waits for the frame's end, then for the GPU, and releases the scratch buffer
// at once; frames go on afterwards.
TEST_F(VulkanCommandProcessorSubmissionTest, RequestedClearAtTheFrameEndReleasesTheScratchBuffer) {
  ASSERT_TRUE(SetUpContext());
  FencePolls polls(device());
  OnGpuThread([&] {
    VulkanCommandProcessor& p = processor();
    ASSERT_TRUE(p.BeginSubmission(true));
    ASSERT_TRUE(
        p.AcquireScratchGpuBuffer(1, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT));
    ASSERT_TRUE(p.EndSubmission(false));
    p.ClearCaches();
    ASSERT_TRUE(p.BeginSubmission(true));
    ASSERT_TRUE(p.EndSubmission(false));
    EXPECT_NE(p.scratch_buffer(), VkBuffer(VK_NULL_HANDLE)) << "cleared before the frame ended";
    ASSERT_TRUE(p.BeginSubmission(true));
    ASSERT_TRUE(p.EndSubmission(true));
    EXPECT_EQ(p.GetSubmissionsInFlight(), 0u) << "cleared with submissions in flight";
    EXPECT_EQ(p.scratch_buffer(), VkBuffer(VK_NULL_HANDLE));
    EXPECT_EQ(p.scratch_buffer_size(), 0u);
    ASSERT_TRUE(p.BeginSubmission(true));
    ASSERT_TRUE(
        p.AcquireScratchGpuBuffer(1, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT));
    ASSERT_TRUE(p.EndSubmission(true));
    EXPECT_TRUE(p.AwaitAllSubmissionsCompleted());
  });
  TearDownContext();
}

// debug_periodic_cache_clear: "memory" every frame clears at each frame end, with the GPU idle,
// and logs clears 1 to 3, then every 500th.
TEST_F(VulkanCommandProcessorSubmissionTest, PeriodicClearWaitsForIdleAndLogsSparingly) {
  ASSERT_TRUE(SetUpContext());
  const std::string saved_mode = cvar::GetFlagByName("debug_periodic_cache_clear");
  const std::string saved_frames = cvar::GetFlagByName("debug_periodic_cache_clear_frames");
  ASSERT_TRUE(cvar::SetFlagByName("debug_periodic_cache_clear", "memory"));
  ASSERT_TRUE(cvar::SetFlagByName("debug_periodic_cache_clear_frames", "1"));
  qov::test::LogCapture capture;
  {
    FencePolls polls(device());
    OnGpuThread([&] {
      VulkanCommandProcessor& p = processor();
      for (uint32_t frame = 1; frame <= 500; ++frame) {
        ASSERT_TRUE(p.BeginSubmission(true));
        ASSERT_TRUE(p.EndSubmission(false));
        ASSERT_TRUE(p.BeginSubmission(true));
        ASSERT_TRUE(p.EndSubmission(true));
        // The clear waited for both submissions, though the fence polls never succeed.
        ASSERT_EQ(p.GetSubmissionsInFlight(), 0u) << "frame " << frame;
      }
    });
  }
  const std::string expected[] = {
      "Periodic cache clear #1: memory", "Periodic cache clear #2: memory",
      "Periodic cache clear #3: memory", "Periodic cache clear #500: memory"};
  EXPECT_EQ(capture.Count("Periodic cache clear #"), 4u);
  for (const std::string& line : expected) {
    EXPECT_EQ(capture.Count(line), 1u) << line;
  }

  ASSERT_TRUE(cvar::SetFlagByName("debug_periodic_cache_clear_frames", saved_frames));
  ASSERT_TRUE(cvar::SetFlagByName("debug_periodic_cache_clear", saved_mode));
  TearDownContext();
}

// Each value clears its caches on the real ones between two frames; a value the setting would
// refuse (set here behind its back) clears nothing but is still counted and logged.
TEST_F(VulkanCommandProcessorSubmissionTest, PeriodicClearOfEachCache) {
  const std::string saved_mode = cvar::GetFlagByName("debug_periodic_cache_clear");
  const std::string saved_frames = cvar::GetFlagByName("debug_periodic_cache_clear_frames");
  ASSERT_TRUE(cvar::SetFlagByName("debug_periodic_cache_clear_frames", "1"));
  for (const char* mode : {"texture", "descriptors", "render_target", "memory", "other"}) {
    SCOPED_TRACE(mode);
    RecreateProcessor();
    ASSERT_TRUE(SetUpContext());
    cvars::debug_periodic_cache_clear.set(mode);
    qov::test::LogCapture capture;
    OnGpuThread([&] {
      for (uint32_t frame = 0; frame < 2; ++frame) {
        ASSERT_TRUE(processor().BeginSubmission(true));
        ASSERT_TRUE(processor().EndSubmission(true));
      }
    });
    EXPECT_EQ(capture.Count(std::string("Periodic cache clear #1: ") + mode), 1u);
    EXPECT_EQ(capture.Count(std::string("Periodic cache clear #2: ") + mode), 1u);
    cvars::debug_periodic_cache_clear.set("");
    TearDownContext();
  }
  ASSERT_TRUE(cvar::SetFlagByName("debug_periodic_cache_clear_frames", saved_frames));
  ASSERT_TRUE(cvar::SetFlagByName("debug_periodic_cache_clear", saved_mode));
}

}  // namespace
}  // namespace qov::graphics::vulkan
