#pragma once

// How long the GPU spends on the guest's work per frame, split into named buckets, and how long
// the queue sits idle between submissions: an optional diagnostic of the Vulkan command
// processor, on Vulkan timestamp queries written while recorded streams are replayed. Marker
// records in the stream switch the current bucket and each switch writes one timestamp; results
// are read when submissions complete, summed per frame, and a reporter thread logs one
// "[rate-census-gputime]" line per second. Off unless BRENMOOR_GPU_TIMING is exactly "1".
//
// Threads: BeginReplay, Mark and EndReplay run on the thread that replays streams ("GPU
// Commands", or the asynchronous submission worker), one replay at a time, and take no lock
// (EndReplay takes the mutex only to hand its record over). BeginSubmission, AbortSubmission,
// EndFrame and CollectCompleted run on "GPU Commands" and guard the pending records, the frames
// and the statistics with the one mutex; query results are read outside it. Initialize and
// Shutdown run while no replay is under way.
//
// Query pools: one per frame slot (frame index modulo 3), 65,536 timestamps each. The command
// processor opens a frame only after the frame three back has completed and been collected, so
// a slot's queries are reset (inside the new frame's first command buffer) only after they were
// read. A new pool is reset whole in the first command buffer that uses it, and a reused slot is
// reset up to the highest query written since its last reset.

#include <vulkan/vulkan_core.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "graphics/vulkan/command_processor_switches.h"
#include "ui/vulkan/vulkan_device.h"

namespace qov::thread {
class Thread;
}

namespace qov::graphics::vulkan {

enum class GpuTimingBucket : uint32_t {
  kOther = 0,
  kSceneDrawsLe640 = 1,
  kSceneDraws1280 = 2,
  kSceneDrawsOther = 3,
  kResolve = 4,
  kRtTransfer = 5,
  kEdramDump = 6,
  kTextureLoad = 7,
  kSharedMemoryUploadCopy = 8,
  kDepthConvert = 9,
  kPresent = 10,
};
inline constexpr uint32_t kGpuTimingBucketCount = 11;

// The report name of a bucket ("other", "scene_draws_le640", ...); "invalid" above 10.
const char* GpuTimingBucketName(uint32_t bucket);
// The scene-draw bucket of a render width: 1 for 1 to 640, 2 for 1152 to 1408, else 3.
constexpr uint32_t DrawSizeBucket(uint32_t width) {
  if (width >= 1 && width <= 640) {
    return uint32_t(GpuTimingBucket::kSceneDrawsLe640);
  }
  if (width >= 1152 && width <= 1408) {
    return uint32_t(GpuTimingBucket::kSceneDraws1280);
  }
  return uint32_t(GpuTimingBucket::kSceneDrawsOther);
}

// One second's (or one frame's) sums.
struct GpuTimingStats {
  uint64_t frames = 0;
  uint64_t overflowed_queries = 0;
  uint64_t query_read_failures = 0;
  double gpu_ms = 0.0;
  double idle_ms = 0.0;
  std::array<double, kGpuTimingBucketCount> bucket_ms = {};
  std::array<uint64_t, kGpuTimingBucketCount> bucket_passes = {};
};

class GpuTiming {
 public:
  static constexpr uint32_t kFrameSlots = 3;
  static constexpr uint32_t kQueriesPerFrameSlot = 65536;
  static constexpr uint32_t kNoQuery = UINT32_MAX;
  static constexpr uint64_t kNoFrame = UINT64_MAX;

  // Disabled until Initialize succeeds. `report_interval` is the reporter's period (one second
  // in the system; tests that report by hand pass a long one).
  explicit GpuTiming(std::chrono::nanoseconds report_interval = std::chrono::seconds(1));
  GpuTiming(const GpuTiming&) = delete;
  GpuTiming& operator=(const GpuTiming&) = delete;
  // Shutdown.
  ~GpuTiming();

  // Enables timing on `device`'s queue family `queue_family_index` when the switch is on and the
  // family, the functions and the pools are there: starts the reporter and logs "[gpu-timing]
  // enabled ...". Otherwise stays disabled (when the switch is on, after the one warning per
  // process "[rate-census-gputime] disabled: {reason}"). `device` must outlive Shutdown.
  bool Initialize(const ui::vulkan::VulkanDevice& device, uint32_t queue_family_index);
  // Stops and joins the reporter, destroys the pools and disables the object. The pending
  // records, frames and statistics stay. Not from the reporter thread.
  void Shutdown();

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

  // "GPU Commands": a submission of `frame` was handed over for replay.
  void BeginSubmission(uint64_t frame);
  // "GPU Commands": the submission (and every later pending one) will not complete: its records
  // go, and its frame expects one submission less.
  void AbortSubmission(uint64_t frame, uint64_t submission);
  // "GPU Commands": the last submission of `frame` was handed over.
  void EndFrame(uint64_t frame);
  // "GPU Commands": every submission up to `completed_submission` has completed: reads their
  // results and sums them into their frames.
  void CollectCompleted(uint64_t completed_submission);

  // The replay's hooks (through the stream owner), on the replaying thread. BeginReplay resets
  // the slot's queries when the frame is new to it and writes the submission's first timestamp;
  // Mark switches the bucket (a timestamp per switch; none for the current bucket); EndReplay
  // writes the last timestamp and hands the submission's record over.
  void BeginReplay(VkCommandBuffer command_buffer, uint64_t frame, uint64_t submission);
  void Mark(VkCommandBuffer command_buffer, uint32_t bucket);
  void EndReplay(VkCommandBuffer command_buffer);

  // Takes the statistics of the past second (clearing them) and logs the report line on the
  // core logger, as the reporter does each second; returns the line.
  std::string ReportNow();
  // The report line of `stats`.
  static std::string FormatReport(const GpuTimingStats& stats);

 private:
  struct Interval {
    uint32_t start_query;
    uint32_t end_query;
    uint32_t bucket;
  };
  // One submission: while it replays, then until its results are read.
  struct SubmissionRecord {
    uint64_t frame = 0;
    uint64_t submission = 0;
    uint32_t slot = 0;
    uint32_t first_query = 0;
    uint32_t query_count = 0;
    uint32_t begin_query = kNoQuery;
    uint32_t end_query = kNoQuery;
    uint64_t overflowed_queries = 0;
    std::array<uint64_t, kGpuTimingBucketCount> passes = {};
    std::vector<Interval> intervals;
  };
  struct FrameAccumulator {
    uint64_t expected_submissions = 0;
    uint64_t completed_submissions = 0;
    uint64_t overflowed_queries = 0;
    double gpu_ms = 0.0;
    double idle_ms = 0.0;
    std::array<double, kGpuTimingBucketCount> bucket_ms = {};
    std::array<uint64_t, kGpuTimingBucketCount> bucket_passes = {};
    bool closed = false;
  };
  struct FrameSlot {
    VkQueryPool pool = VK_NULL_HANDLE;
    uint64_t frame = kNoFrame;
    // Queries written in `frame` so far.
    uint32_t used = 0;
    // The pool was never reset: its first user resets all of it.
    bool needs_whole_reset = false;
    // One past the highest query written since the slot's last reset.
    uint32_t high_water = 0;
  };

  static void LogUnavailableOnce(const char* reason);
  // Writes a timestamp into the current slot's next query; kNoQuery when none is left (counted
  // as an overflow).
  void WriteTimestamp(VkCommandBuffer command_buffer, VkPipelineStageFlagBits stage,
                      uint32_t& query);
  void ProcessSubmission(const SubmissionRecord& record);
  void FinalizeFramesLocked();
  void ReporterMain();

  const std::chrono::nanoseconds report_interval_;
  const ui::vulkan::VulkanDevice* device_ = nullptr;
  PFN_vkCmdWriteTimestamp write_timestamp_ = nullptr;
  PFN_vkGetQueryPoolResults get_query_pool_results_ = nullptr;
  std::array<FrameSlot, kFrameSlots> slots_;
  uint32_t timestamp_valid_bits_ = 0;
  double timestamp_period_ns_ = 0.0;
  std::atomic<bool> enabled_{false};

  // The replay under way (replaying thread only).
  SubmissionRecord recording_;
  bool replay_active_ = false;
  bool timestamps_active_ = false;
  uint32_t interval_start_ = kNoQuery;
  uint32_t current_bucket_ = 0;

  // The idle chain across completed submissions ("GPU Commands" only).
  uint64_t previous_end_timestamp_ = 0;
  bool previous_end_valid_ = false;
  std::vector<uint64_t> results_;

  std::mutex mutex_;
  std::condition_variable reporter_wake_;
  std::map<uint64_t, SubmissionRecord> pending_;
  std::map<uint64_t, FrameAccumulator> frames_;
  GpuTimingStats stats_;
  std::atomic<bool> running_{false};
  std::unique_ptr<thread::Thread> reporter_;
};

}  // namespace qov::graphics::vulkan
