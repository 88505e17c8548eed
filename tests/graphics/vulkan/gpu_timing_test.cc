// GPU timing: the sums and the report on a fake device whose timestamps the test chooses, the
// one-per-process "disabled" warning, and real timestamps on lavapipe across frame-slot reuse.
// BRENMOOR_GPU_TIMING is read once per process, so every case runs in a fresh child process.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/environment_guard.h"
#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "graphics/vulkan/gpu_timing.h"
#include "graphics/vulkan/recorded_command_buffer.h"
#include "graphics/vulkan/support/recorded_stream_test.h"
#include "ui/vulkan/support/fake_memory.h"

namespace qov::graphics::vulkan {
namespace {

using qov::test::LogCapture;
using qov::testing::ChildChecks;
using qov::testing::ExpectInFreshProcess;
using ui::vulkan::testing::FakeVulkan;
using ui::vulkan::testing::FakeVulkanDevice;

// Runs `body` in a fresh copy of the test program with BRENMOOR_GPU_TIMING set to `value`.
void InFreshProcessWithTiming(const std::function<void(ChildChecks&)>& body,
                              const char* value = "1") {
  qov::test::EnvironmentGuard environment;
  // A race report in the child must fail it: its exit does not run the sanitizer's own check.
  const char* tsan_options = std::getenv("TSAN_OPTIONS");
  environment.Set("TSAN_OPTIONS",
                  std::string(tsan_options ? tsan_options : "") + " halt_on_error=1");
  if (value) {
    environment.Set("BRENMOOR_GPU_TIMING", value);
  } else {
    environment.Unset("BRENMOOR_GPU_TIMING");
  }
  ExpectInFreshProcess([&] {
    ChildChecks checks;
    body(checks);
    return checks.failures();
  });
}

// The timestamp queries of the fake device. Writes take the next chosen value; each query keeps
// the Vulkan state rule: it must be reset before it is written again (a fresh pool's queries
// count as written, since their state is undefined until reset).
struct FakeTimestamps {
  std::deque<uint64_t> next_values;
  uint64_t default_value = 0;
  VkResult read_result = VK_SUCCESS;
  int pools_created = 0;
  int pools_destroyed = 0;
  int fail_pool_creation_at = -1;
  struct Pool {
    std::map<uint32_t, uint64_t> values;
    std::map<uint32_t, bool> reset;
  };
  std::map<VkQueryPool, Pool> pools;
  // "reset P first count" and "stamp P query stage" in order.
  std::vector<std::string> commands;
  std::vector<std::string> violations;
  uint32_t writes = 0;
  // The fake's calls may come from the replaying thread and "GPU Commands" at once.
  std::mutex mutex;
};
FakeTimestamps* fake_timestamps = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL FakeCreateQueryPool(VkDevice, const VkQueryPoolCreateInfo* info,
                                                   const VkAllocationCallbacks*,
                                                   VkQueryPool* pool) {
  std::lock_guard lock(fake_timestamps->mutex);
  FakeTimestamps& fake = *fake_timestamps;
  if (fake.pools_created == fake.fail_pool_creation_at ||
      info->queryType != VK_QUERY_TYPE_TIMESTAMP ||
      info->queryCount != GpuTiming::kQueriesPerFrameSlot) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  *pool = reinterpret_cast<VkQueryPool>(uintptr_t(0x7000 + ++fake.pools_created));
  fake.pools[*pool];
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL FakeDestroyQueryPool(VkDevice, VkQueryPool pool,
                                                const VkAllocationCallbacks*) {
  std::lock_guard lock(fake_timestamps->mutex);
  ++fake_timestamps->pools_destroyed;
  fake_timestamps->pools.erase(pool);
}

uint32_t PoolNumber(VkQueryPool pool) {
  return uint32_t(reinterpret_cast<uintptr_t>(pool) - 0x7000);
}

VKAPI_ATTR void VKAPI_CALL FakeResetQueryPool(VkCommandBuffer, VkQueryPool pool, uint32_t first,
                                              uint32_t count) {
  std::lock_guard lock(fake_timestamps->mutex);
  FakeTimestamps::Pool& state = fake_timestamps->pools[pool];
  for (uint32_t query = first; query < first + count; ++query) {
    state.reset[query] = true;
  }
  fake_timestamps->commands.push_back(
      fmt::format("reset {} {} {}", PoolNumber(pool), first, count));
}

VKAPI_ATTR void VKAPI_CALL FakeWriteTimestamp(VkCommandBuffer, VkPipelineStageFlagBits stage,
                                              VkQueryPool pool, uint32_t query) {
  std::lock_guard lock(fake_timestamps->mutex);
  FakeTimestamps& fake = *fake_timestamps;
  FakeTimestamps::Pool& state = fake.pools[pool];
  if (!state.reset[query]) {
    fake.violations.push_back(
        fmt::format("pool {} query {} written without a reset", PoolNumber(pool), query));
  }
  state.reset[query] = false;
  uint64_t value = fake.default_value;
  if (!fake.next_values.empty()) {
    value = fake.next_values.front();
    fake.next_values.pop_front();
  }
  state.values[query] = value;
  ++fake.writes;
  if (fake.commands.size() < 64) {
    fake.commands.push_back(
        fmt::format("stamp {} {} {}", PoolNumber(pool), query,
                    stage == VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT ? "top" : "bottom"));
  }
}

VKAPI_ATTR VkResult VKAPI_CALL FakeGetQueryPoolResults(VkDevice, VkQueryPool pool, uint32_t first,
                                                       uint32_t count, size_t size, void* data,
                                                       VkDeviceSize stride,
                                                       VkQueryResultFlags flags) {
  std::lock_guard lock(fake_timestamps->mutex);
  FakeTimestamps& fake = *fake_timestamps;
  if (stride != 8 || flags != VK_QUERY_RESULT_64_BIT || size < count * 8) {
    fake.violations.push_back("results read with unexpected parameters");
  }
  if (fake.read_result != VK_SUCCESS) {
    return fake.read_result;
  }
  FakeTimestamps::Pool& state = fake.pools[pool];
  for (uint32_t i = 0; i < count; ++i) {
    static_cast<uint64_t*>(data)[i] = state.values[first + i];
  }
  return VK_SUCCESS;
}

// The fake device with timestamps: 36 valid bits, one tick a microsecond.
struct TimedFakeDevice {
  explicit TimedFakeDevice(const std::function<void(FakeVulkan&)>& configure = {})
      : device([&](FakeVulkan& fake) {
          fake.queue_families[0].timestampValidBits = 36;
          fake.properties.limits.timestampComputeAndGraphics = VK_TRUE;
          fake.properties.limits.timestampPeriod = 1000.0f;
          fake.device_functions["vkCmdWriteTimestamp"] =
              reinterpret_cast<PFN_vkVoidFunction>(FakeWriteTimestamp);
          fake.device_functions["vkGetQueryPoolResults"] =
              reinterpret_cast<PFN_vkVoidFunction>(FakeGetQueryPoolResults);
          fake.device_functions["vkCreateQueryPool"] =
              reinterpret_cast<PFN_vkVoidFunction>(FakeCreateQueryPool);
          fake.device_functions["vkDestroyQueryPool"] =
              reinterpret_cast<PFN_vkVoidFunction>(FakeDestroyQueryPool);
          fake.device_functions["vkCmdResetQueryPool"] =
              reinterpret_cast<PFN_vkVoidFunction>(FakeResetQueryPool);
          if (configure) {
            configure(fake);
          }
        }) {
    fake_timestamps = &timestamps;
  }
  ~TimedFakeDevice() { fake_timestamps = nullptr; }

  FakeTimestamps timestamps;
  FakeVulkanDevice device;
};

const VkCommandBuffer kCommandBuffer = reinterpret_cast<VkCommandBuffer>(uintptr_t(0xcb));
constexpr auto kNoReporter = std::chrono::hours(1);

// One submission as the command processor makes it: counted for its frame, replayed with
// `markers` (and `stamps` as the values of the timestamps it writes).
void Submit(GpuTiming& timing, FakeTimestamps& fake, uint64_t frame, uint64_t submission,
            const std::vector<uint32_t>& markers, const std::vector<uint64_t>& stamps = {}) {
  fake.next_values.insert(fake.next_values.end(), stamps.begin(), stamps.end());
  timing.BeginSubmission(frame);
  timing.BeginReplay(kCommandBuffer, frame, submission);
  for (uint32_t bucket : markers) {
    timing.Mark(kCommandBuffer, bucket);
  }
  timing.EndReplay(kCommandBuffer);
}

// A fresh process with timing on, the timed fake device and a GpuTiming initialised on it that
// reports only when asked. Every timestamp must land in a query reset since its last write.
void WithTimedFake(const std::function<void(ChildChecks&, FakeTimestamps&, GpuTiming&)>& body) {
  InFreshProcessWithTiming([&](ChildChecks& checks) {
    TimedFakeDevice fake;
    GpuTiming timing(kNoReporter);
    checks.Check(timing.Initialize(*fake.device.device, 0), "initialised");
    body(checks, fake.timestamps, timing);
    for (const std::string& violation : fake.timestamps.violations) {
      checks.Check(false, violation);
    }
  });
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void CheckReport(ChildChecks& checks, const std::string& report,
                 const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    checks.Check(Contains(report, part), "'" + part + "' in " + report);
  }
}

TEST(GpuTiming, DrawSizeBucketsAndNames) {
  const std::pair<uint32_t, uint32_t> cases[] = {{640, 1},  {641, 3},  {1151, 3}, {1152, 2},
                                                 {1408, 2}, {1409, 3}, {0, 3},    {1, 1}};
  for (auto [width, bucket] : cases) {
    EXPECT_EQ(DrawSizeBucket(width), bucket) << width;
  }
  EXPECT_STREQ(GpuTimingBucketName(1), "scene_draws_le640");
  EXPECT_STREQ(GpuTimingBucketName(10), "present");
  EXPECT_STREQ(GpuTimingBucketName(11), "invalid");
  EXPECT_STREQ(GpuTimingBucketName(0xFFFFFFFF), "invalid");
}

// Interval and idle differences are taken modulo 2^36 across a counter wrap; the line divides
// per frame.
TEST(GpuTiming, CounterWrapWithThirtySixValidBits) {
  WithTimedFake([](ChildChecks& checks, FakeTimestamps& fake, GpuTiming& timing) {
    constexpr uint64_t kWrap = uint64_t(1) << 36;
    // 400 ticks of "other", then 1000 of "resolve" across the wrap.
    Submit(timing, fake, 0, 1, {4}, {kWrap - 500, kWrap - 100, 900});
    timing.EndFrame(0);
    timing.CollectCompleted(1);
    CheckReport(checks, timing.ReportNow(),
                {"frames=1 gpu_ms_per_frame=1.400 gpu_idle_ms_per_frame=0.000 overflow_queries=0",
                 " other_ms_per_frame=0.400 other_passes_per_frame=1.00",
                 " resolve_ms_per_frame=1.000 resolve_passes_per_frame=1.00",
                 " present_ms_per_frame=0.000 present_passes_per_frame=0.00"});
    // The queue's idle time between submissions: 1000 ticks, then 2000 across the next wrap.
    Submit(timing, fake, 1, 2, {}, {1900, kWrap - 100});
    Submit(timing, fake, 2, 3, {}, {1900, 2900});
    timing.EndFrame(1);
    timing.EndFrame(2);
    timing.CollectCompleted(3);
    // Frame 1: (2^36 - 2000) ticks of work; frame 2: 1000. Idle 1 ms and 2 ms.
    const double frame1_ms = double(kWrap - 2000) / 1000.0;
    CheckReport(checks, timing.ReportNow(),
                {fmt::format("frames=2 gpu_ms_per_frame={:.3f} gpu_idle_ms_per_frame=1.500",
                             (frame1_ms + 1.0) / 2)});
  });
}

TEST(GpuTiming, FramesAreReportedOnlyWhenClosedAndComplete) {
  WithTimedFake([](ChildChecks& checks, FakeTimestamps& fake, GpuTiming& timing) {
    Submit(timing, fake, 0, 1, {4});
    Submit(timing, fake, 0, 2, {8});
    timing.CollectCompleted(1);
    CheckReport(checks, timing.ReportNow(), {"frames=0 "});
    timing.EndFrame(0);
    // Closed, but its second submission has not completed.
    CheckReport(checks, timing.ReportNow(), {"frames=0 "});
    timing.CollectCompleted(2);
    CheckReport(checks, timing.ReportNow(),
                {"frames=1 ", "resolve_passes_per_frame=1.00",
                 "shared_memory_upload_copy_passes_per_frame=1.00", "other_passes_per_frame=2.00"});
    // Complete before it is closed: reported only at EndFrame.
    Submit(timing, fake, 1, 3, {});
    timing.CollectCompleted(3);
    CheckReport(checks, timing.ReportNow(), {"frames=0 "});
    timing.EndFrame(1);
    CheckReport(checks, timing.ReportNow(), {"frames=1 "});
    // A second with nothing: the same line with zeros, divided by 1.
    checks.Check(timing.ReportNow().starts_with(
                     "[rate-census-gputime] frames=0 gpu_ms_per_frame=0.000 "
                     "gpu_idle_ms_per_frame=0.000 overflow_queries=0 query_read_failures=0 "
                     "other_ms_per_frame=0.000 other_passes_per_frame=0.00 "
                     "scene_draws_le640_ms_per_frame=0.000"),
                 "an empty second's line");
  });
}

TEST(GpuTiming, AbortedSubmissionLeavesItsFrameReportable) {
  WithTimedFake([](ChildChecks& checks, FakeTimestamps& fake, GpuTiming& timing) {
    Submit(timing, fake, 0, 1, {4});
    Submit(timing, fake, 0, 2, {7, 8});
    // Submitting the second failed: its record goes, and the frame expects one less.
    timing.AbortSubmission(0, 2);
    timing.EndFrame(0);
    timing.CollectCompleted(2);
    CheckReport(
        checks, timing.ReportNow(),
        {"frames=1 ", "resolve_passes_per_frame=1.00", "texture_load_passes_per_frame=0.00"});
    // An abort for a frame that is gone, or before any submission, changes nothing.
    timing.AbortSubmission(5, 9);
    CheckReport(checks, timing.ReportNow(), {"frames=0 "});
  });
}

// A marker for the bucket already current writes no timestamp and starts no new pass; a bucket's
// passes are its separate runs, the last one counted at the end of the replay. Markers for
// buckets no report names switch nothing.
TEST(GpuTiming, MarkerForTheCurrentBucketWritesNothing) {
  WithTimedFake([](ChildChecks& checks, FakeTimestamps& fake, GpuTiming& timing) {
    Submit(timing, fake, 0, 1, {0, 4, 4, 11, 0, 0, 4});
    checks.Check(fake.writes == 5, "begin, three switches and end: " + std::to_string(fake.writes));
    timing.EndFrame(0);
    timing.CollectCompleted(1);
    CheckReport(checks, timing.ReportNow(),
                {"other_passes_per_frame=2.00", "resolve_passes_per_frame=2.00"});
  });
}

// The fault this mends: a new pool's queries were written without ever being reset, and a slot
// taken by a new frame reset only the previous frame's count. Every write must find its query
// reset, over frames of changing sizes in all three slots.
TEST(GpuTiming, EveryTimestampLandsInAResetQuery) {
  WithTimedFake([](ChildChecks& checks, FakeTimestamps& fake, GpuTiming& timing) {
    const uint32_t markers_per_frame[] = {6, 1, 3, 2, 9, 0, 12, 4, 4, 1};
    uint64_t submission = 0;
    for (uint64_t frame = 0; frame < std::size(markers_per_frame); ++frame) {
      for (int i = 0; i < 2; ++i) {
        std::vector<uint32_t> markers;
        for (uint32_t m = 0; m < markers_per_frame[frame]; ++m) {
          markers.push_back(m % 2 ? 0 : 4);
        }
        Submit(timing, fake, frame, ++submission, markers);
      }
      timing.EndFrame(frame);
      timing.CollectCompleted(submission);
    }
    // The first use of each pool resets all of it; a reused slot resets what it wrote.
    const std::vector<std::string>& commands = fake.commands;
    checks.Check(
        commands.size() > 1 && commands[0] == "reset 1 0 65536" && commands[1] == "stamp 1 0 top",
        "the first pool is reset whole before its first timestamp");
    CheckReport(checks, timing.ReportNow(), {"frames=10 ", "overflow_queries=0"});
  });
}

TEST(GpuTiming, RunningOutOfQueriesCountsOverflowsAndStillCountsPasses) {
  WithTimedFake([](ChildChecks& checks, FakeTimestamps& fake, GpuTiming& timing) {
    std::vector<uint32_t> markers(65540);
    for (size_t i = 0; i < markers.size(); ++i) {
      markers[i] = i % 2 ? 0 : 4;
    }
    // Begin and 65,534 switches fill the pool but its last query, which the next submission's
    // begin takes; the one after that finds the pool full.
    Submit(timing, fake, 0, 1, markers);
    checks.Check(fake.writes == 65535, "timestamps written in the first submission");
    Submit(timing, fake, 0, 2, {4});
    Submit(timing, fake, 0, 3, {4});
    checks.Check(fake.writes == 65536, "the pool's last query taken");
    timing.EndFrame(0);
    timing.CollectCompleted(3);
    CheckReport(checks, timing.ReportNow(),
                {"frames=1 ", "overflow_queries=3", "resolve_passes_per_frame=32772.00",
                 "other_passes_per_frame=32773.00"});
  });
}

TEST(GpuTiming, FailedReadCountsAndRestartsTheIdleChain) {
  WithTimedFake([](ChildChecks& checks, FakeTimestamps& fake, GpuTiming& timing) {
    Submit(timing, fake, 0, 1, {}, {1000, 2000});
    timing.EndFrame(0);
    fake.read_result = VK_NOT_READY;
    timing.CollectCompleted(1);
    CheckReport(checks, timing.ReportNow(),
                {"frames=1 gpu_ms_per_frame=0.000", "query_read_failures=1"});
    fake.read_result = VK_SUCCESS;
    // No idle time against the submission that could not be read.
    Submit(timing, fake, 1, 2, {}, {5000, 6000});
    Submit(timing, fake, 1, 3, {}, {8000, 9000});
    timing.EndFrame(1);
    timing.CollectCompleted(3);
    CheckReport(
        checks, timing.ReportNow(),
        {"frames=1 gpu_ms_per_frame=2.000 gpu_idle_ms_per_frame=2.000", "query_read_failures=0"});
  });
}

TEST(GpuTiming, ShutdownDestroysThePoolsAndDisables) {
  InFreshProcessWithTiming([](ChildChecks& checks) {
    TimedFakeDevice fake;
    LogCapture log;
    GpuTiming timing;
    checks.Check(timing.Initialize(*fake.device.device, 0), "initialised");
    checks.Check(log.Has("[info] [core] [gpu-timing] enabled queue_family=0 "
                         "timestamp_period_ns=1000 timestamp_valid_bits=36 "
                         "queries_per_frame_slot=65536"),
                 "the enabled line");
    checks.Check(fake.timestamps.pools_created == 3, "three pools");
    timing.Shutdown();
    checks.Check(!timing.enabled() && fake.timestamps.pools_destroyed == 3, "pools destroyed");
    Submit(timing, fake.timestamps, 0, 1, {4});
    checks.Check(fake.timestamps.writes == 0, "no timestamps after shut-down");
    // The reporter ended with the shut-down, well before its first second.
    checks.Check(!log.Has("[rate-census-gputime] frames="), "no report line");
  });
}

// Each reason is logged once per process, whatever the number of objects that try; with the
// switch off, nothing is tried or logged.
TEST(GpuTiming, UnavailableTimingWarnsOncePerProcess) {
  struct Case {
    const char* name;
    std::function<void(FakeVulkan&)> configure;
    uint32_t family;
    const char* reason;  // null: no warning at all
    const char* switch_value = "1";
  };
  const Case cases[] = {
      {"no timestamps on the family", nullptr, 0,
       "the selected graphics queue does not support timestamps"},
      {"a family that does not exist",
       [](FakeVulkan& fake) {
         fake.queue_families[0].timestampValidBits = 64;
         fake.properties.limits.timestampComputeAndGraphics = VK_TRUE;
         fake.properties.limits.timestampPeriod = 1.0f;
       },
       1, "graphics queue-family properties are unavailable"},
      {"no timestamp commands",
       [](FakeVulkan& fake) {
         fake.queue_families[0].timestampValidBits = 64;
         fake.properties.limits.timestampComputeAndGraphics = VK_TRUE;
         fake.properties.limits.timestampPeriod = 1.0f;
         fake.missing_functions.insert("vkGetQueryPoolResults");
       },
       0, "timestamp query commands are unavailable"},
      {"a period of zero",
       [](FakeVulkan& fake) {
         fake.queue_families[0].timestampValidBits = 64;
         fake.properties.limits.timestampComputeAndGraphics = VK_TRUE;
       },
       0, "the selected graphics queue does not support timestamps"},
      {"the switch off", nullptr, 0, nullptr, "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InFreshProcessWithTiming(
        [&](ChildChecks& checks) {
          FakeVulkanDevice fake(c.configure);
          LogCapture log;
          for (int i = 0; i < 2; ++i) {
            GpuTiming timing;
            checks.Check(!timing.Initialize(*fake.device, c.family), "stays disabled");
            checks.Check(!timing.enabled(), "not enabled");
          }
          const size_t expected = c.reason ? 1 : 0;
          checks.Check(log.Total() == expected,
                       "one warning and nothing else: " + std::to_string(log.Total()));
          if (c.reason) {
            checks.Check(
                log.Count(std::string("[warning] [core] [rate-census-gputime] disabled: ") +
                          c.reason) == 1,
                "the warning's text");
          }
        },
        c.switch_value);
  }
}

// A pool that cannot be made: the ones made before it are destroyed again.
TEST(GpuTiming, FailedPoolCreationLeavesNoPool) {
  InFreshProcessWithTiming([](ChildChecks& checks) {
    TimedFakeDevice fake;
    fake.timestamps.fail_pool_creation_at = 2;
    LogCapture log;
    GpuTiming timing;
    checks.Check(!timing.Initialize(*fake.device.device, 0), "stays disabled");
    checks.Check(fake.timestamps.pools_created == 2 && fake.timestamps.pools_destroyed == 2,
                 "the two pools made are destroyed");
    checks.Check(log.Has("[rate-census-gputime] disabled: failed to allocate timestamp query "
                         "pools"),
                 "the warning");
  });
}

// The shape of the asynchronous submission worker: "GPU Commands" counts submissions, closes
// frames and collects results while a worker replays the submissions and the reporter takes its
// seconds (every 10 ms here). Frame slots are reused only after the frame three back was
// collected, as the command processor does. No frame is lost or counted twice.
TEST(GpuTiming, ReplaysOnAWorkerWhileSubmissionsAreCountedAndCollected) {
  InFreshProcessWithTiming([](ChildChecks& checks) {
    TimedFakeDevice fake;
    LogCapture log;
    GpuTiming timing(std::chrono::milliseconds(10));
    checks.Check(timing.Initialize(*fake.device.device, 0), "initialised");
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<uint64_t, uint64_t>> jobs;  // frame, submission
    bool stop = false;
    std::atomic<uint64_t> completed{0};
    std::thread worker([&] {
      while (true) {
        std::pair<uint64_t, uint64_t> job;
        {
          std::unique_lock lock(mutex);
          wake.wait(lock, [&] { return stop || !jobs.empty(); });
          if (jobs.empty()) {
            return;
          }
          job = jobs.front();
          jobs.pop_front();
        }
        timing.BeginReplay(kCommandBuffer, job.first, job.second);
        for (uint32_t m = 0; m < 6; ++m) {
          timing.Mark(kCommandBuffer, m % 2 ? 0 : 4 + uint32_t(job.second % 3));
        }
        timing.EndReplay(kCommandBuffer);
        completed.store(job.second, std::memory_order_release);
      }
    });
    constexpr uint64_t kFrames = 60;
    uint64_t submission = 0;
    std::vector<uint64_t> last_of_frame;
    for (uint64_t frame = 0; frame < kFrames; ++frame) {
      if (frame >= GpuTiming::kFrameSlots) {
        const uint64_t needed = last_of_frame[frame - GpuTiming::kFrameSlots];
        while (completed.load(std::memory_order_acquire) < needed) {
          std::this_thread::yield();
        }
        timing.CollectCompleted(completed.load(std::memory_order_acquire));
      }
      for (uint64_t i = 0; i <= frame % 3; ++i) {
        timing.BeginSubmission(frame);
        {
          std::lock_guard lock(mutex);
          jobs.emplace_back(frame, ++submission);
        }
        wake.notify_one();
      }
      timing.EndFrame(frame);
      last_of_frame.push_back(submission);
      timing.CollectCompleted(completed.load(std::memory_order_acquire));
    }
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_one();
    worker.join();
    timing.CollectCompleted(submission);
    timing.Shutdown();
    // What the reporter took, and what it had not taken yet.
    timing.ReportNow();
    const std::regex frames_field("\\[rate-census-gputime\\] frames=(\\d+) ");
    uint64_t frames = 0;
    const std::vector<std::string> lines = log.Lines();
    checks.Check(lines.size() == log.Total(), "every line kept");
    for (const std::string& line : lines) {
      std::smatch match;
      if (std::regex_search(line, match, frames_field)) {
        frames += std::stoull(match[1]);
      }
    }
    checks.Check(frames == kFrames, "every frame reported once: " + std::to_string(frames));
    for (const std::string& violation : fake.timestamps.violations) {
      checks.Check(false, violation);
    }
  });
}

// Real timestamps on lavapipe: five frames of several submissions each, every frame's
// submissions completed and collected before its slot comes round again (as the command
// processor's three-frame rule has it). The validation layer stays silent across slot reuse.
class GpuTimingGpuTest : public testing::RecordedStreamTest {};

TEST_F(GpuTimingGpuTest, FramesAreTimedOnTheDeviceAndReported) {
  InFreshProcessWithTiming([this](ChildChecks& checks) {
    testing::TestBuffer a =
        CreateBuffer(4096, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    testing::TestBuffer b =
        CreateBuffer(4096, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    GpuTiming timing;
    owner().set_gpu_timing(&timing);
    checks.Check(timing.Initialize(device(), device().queue_family_graphics_compute()),
                 "initialised on lavapipe");
    checks.Check(log().Has("[info] [core] [gpu-timing] enabled queue_family="), "enabled line");
    auto copy = [&](RecordedCommandBuffer& stream, VkBuffer from, VkBuffer to) {
      auto* args = stream.AppendCommand<recorded::CopyBuffer>(RecordedCommand::CopyBuffer,
                                                              sizeof(VkBufferCopy));
      args->src_buffer = from;
      args->dst_buffer = to;
      args->region_count = 1;
      *reinterpret_cast<VkBufferCopy*>(args + 1) = {0, 0, 4096};
      VkMemoryBarrier barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
      barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
      stream.AppendPipelineBarrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                   0, 1, &barrier, 0, nullptr, 0, nullptr);
    };
    auto marker = [](RecordedCommandBuffer& stream, GpuTimingBucket bucket) {
      stream.AppendCommand<recorded::GpuTimingMarker>(RecordedCommand::GpuTimingMarker)->bucket =
          uint32_t(bucket);
    };
    RecordedCommandBuffer stream(owner());
    uint64_t submission = 0;
    for (uint64_t frame = 0; frame < 5; ++frame) {
      // Later frames write more timestamps into their slot than the frame before them did.
      const uint64_t submissions = 2 + frame;
      for (uint64_t i = 0; i < submissions; ++i) {
        stream.Reset();
        marker(stream, GpuTimingBucket::kSharedMemoryUploadCopy);
        copy(stream, a.buffer, b.buffer);
        marker(stream, GpuTimingBucket::kResolve);
        copy(stream, b.buffer, a.buffer);
        marker(stream, GpuTimingBucket::kPresent);
        copy(stream, a.buffer, b.buffer);
        marker(stream, GpuTimingBucket::kOther);
        timing.BeginSubmission(frame);
        checks.Check(ReplayAndSubmit(stream, frame, ++submission), "submitted");
        timing.CollectCompleted(submission);
      }
      timing.EndFrame(frame);
    }
    // The reporter's lines until the five frames are in (each second's line holds the frames
    // finished in it).
    const std::regex frames_field("\\[rate-census-gputime\\] frames=(\\d+) ");
    uint64_t frames = 0;
    std::string reported;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frames < 5 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      frames = 0;
      for (const std::string& line : log().Lines()) {
        std::smatch match;
        if (std::regex_search(line, match, frames_field)) {
          frames += std::stoull(match[1]);
          if (match[1] != "0") {
            reported = line;
          }
        }
      }
    }
    checks.Check(frames == 5, "five frames reported: " + std::to_string(frames));
    for (const char* bucket : {"shared_memory_upload_copy", "resolve", "present"}) {
      checks.Check(Contains(reported, std::string(" ") + bucket + "_passes_per_frame=") &&
                       !Contains(reported, std::string(" ") + bucket + "_passes_per_frame=0.00"),
                   std::string(bucket) + " passes in " + reported);
    }
    checks.Check(Contains(reported, "overflow_queries=0 query_read_failures=0"),
                 "every submission read: " + reported);
    timing.Shutdown();
    owner().set_gpu_timing(nullptr);
    for (const std::string& message :
         ui::vulkan::testing::MessengerWarningsAndErrors(log().Lines())) {
      checks.Check(false, "validation: " + message);
    }
  });
}

}  // namespace
}  // namespace qov::graphics::vulkan
