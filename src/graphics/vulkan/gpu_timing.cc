/*
 * Measures GPU time per kind of work with timestamp queries and logs per-frame averages.
 * BeginReplay, Mark and EndReplay cut a submission into intervals and file its record in pending_;
 * CollectCompleted reads back the queries of finished submissions and adds them to their frame,
 * and a closed frame with all its submissions in is folded into stats_, which the reporter thread
 * takes and clears. The mutex guards pending_, frames_ and stats_. Recording state, slots and
 * read-back state are used without it, so recording and collecting must not run concurrently.
 */
#include "graphics/vulkan/gpu_timing.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "core/logging.h"
#include "core/threading.h"

namespace qov::graphics::vulkan {

namespace {

// Indexed by bucket number, so the order has to follow GpuTimingBucket. The names become the keys
// of the report line.
constexpr const char* kBucketNames[kGpuTimingBucketCount] = {
    "other",
    "scene_draws_le640",
    "scene_draws_1280",
    "scene_draws_other",
    "resolve",
    "rt_transfer",
    "edram_dump",
    "texture_load",
    "shared_memory_upload_copy",
    "depth_convert",
    "present",
};

}  // namespace

const char* GpuTimingBucketName(uint32_t bucket) {
  return bucket < kGpuTimingBucketCount ? kBucketNames[bucket] : "invalid";
}

GpuTiming::GpuTiming(std::chrono::nanoseconds report_interval)
    : report_interval_(report_interval) {}

GpuTiming::~GpuTiming() {
  Shutdown();
}

void GpuTiming::LogUnavailableOnce(const char* reason) {
  // One warning per process, however many command processors try.
  static std::atomic<bool> logged{false};
  // The exchange lets exactly one caller see false, even when several threads fail together.
  if (!logged.exchange(true)) {
    QOV_LOG_WARN(kLogCore, "[rate-census-gputime] disabled: {}", reason);
  }
}

bool GpuTiming::Initialize(const ui::vulkan::VulkanDevice& device, uint32_t queue_family_index) {
  if (!IsGpuTimingEnabled()) {
    return false;
  }
  // A repeated call on a running object succeeds without creating anything.
  if (enabled()) {
    return true;
  }
  // The device's own property record has neither the timestamp limits nor the family bits.
  const ui::vulkan::VulkanInstance::Functions& ifn = device.vulkan_instance()->functions();
  VkPhysicalDeviceProperties properties = {};
  ifn.vkGetPhysicalDeviceProperties(device.physical_device(), &properties);
  uint32_t family_count = 0;
  ifn.vkGetPhysicalDeviceQueueFamilyProperties(device.physical_device(), &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  ifn.vkGetPhysicalDeviceQueueFamilyProperties(device.physical_device(), &family_count,
                                               families.data());
  // The second query may return fewer families than the first announced, so the vector is cut to
  // the count actually written.
  families.resize(family_count);

  const char* reason = nullptr;
  uint32_t valid_bits = 0;
  double period_ns = 0.0;
  if (queue_family_index >= families.size()) {
    reason = "graphics queue-family properties are unavailable";
  } else {
    valid_bits = families[queue_family_index].timestampValidBits;
    period_ns = double(properties.limits.timestampPeriod);
    // Written as a negated comparison so that a NaN period is refused as well.
    if (!properties.limits.timestampComputeAndGraphics || valid_bits == 0 || !(period_ns > 0.0)) {
      reason = "the selected graphics queue does not support timestamps";
    }
  }
  PFN_vkCmdWriteTimestamp write_timestamp = nullptr;
  PFN_vkGetQueryPoolResults get_results = nullptr;
  if (!reason) {
    // Both commands are looked up before any pool exists, so a failure here has nothing to undo.
    write_timestamp = reinterpret_cast<PFN_vkCmdWriteTimestamp>(
        ifn.vkGetDeviceProcAddr(device.device(), "vkCmdWriteTimestamp"));
    get_results = reinterpret_cast<PFN_vkGetQueryPoolResults>(
        ifn.vkGetDeviceProcAddr(device.device(), "vkGetQueryPoolResults"));
    if (!write_timestamp || !get_results) {
      reason = "timestamp query commands are unavailable";
    }
  }
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  if (!reason) {
    VkQueryPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    pool_info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    pool_info.queryCount = kQueriesPerFrameSlot;
    for (uint32_t i = 0; i < kFrameSlots && !reason; ++i) {
      VkQueryPool pool = VK_NULL_HANDLE;
      if (dfn.vkCreateQueryPool(device.device(), &pool_info, nullptr, &pool) != VK_SUCCESS) {
        // Pool i was not created, so only the slots before it are released and returned to their
        // empty state.
        for (uint32_t j = 0; j < i; ++j) {
          dfn.vkDestroyQueryPool(device.device(), slots_[j].pool, nullptr);
          slots_[j] = FrameSlot();
        }
        reason = "failed to allocate timestamp query pools";
        break;
      }
      slots_[i] = FrameSlot();
      slots_[i].pool = pool;
      // A new query's state is undefined until it is reset; the host reset would need the
      // hostQueryReset feature, which the device does not enable, so the first command buffer
      // that uses the slot resets the whole pool.
      slots_[i].needs_whole_reset = true;
    }
  }
  if (reason) {
    LogUnavailableOnce(reason);
    return false;
  }

  // Members are filled in only once device, commands and pools are all in order, so a failed
  // attempt leaves the object disabled.
  device_ = &device;
  write_timestamp_ = write_timestamp;
  get_query_pool_results_ = get_results;
  timestamp_valid_bits_ = valid_bits;
  timestamp_period_ns_ = period_ns;
  // The first submission has no predecessor to measure an idle gap from.
  previous_end_valid_ = false;
  replay_active_ = false;
  enabled_.store(true, std::memory_order_relaxed);
  // Must be set before the thread starts, or ReporterMain would see false and return immediately.
  running_.store(true);
  reporter_ = thread::Thread::Create({.name = "GPU Timing Reporter"}, [this] { ReporterMain(); });
  // Without the thread, timing still collects; a report then needs a direct call of ReportNow.
  if (!reporter_) {
    QOV_LOG_ERROR(kLogCore, "[gpu-timing] the reporter thread could not be started");
  }
  QOV_LOG_INFO(kLogCore,
               "[gpu-timing] enabled queue_family={} timestamp_period_ns={} "
               "timestamp_valid_bits={} queries_per_frame_slot={}",
               queue_family_index, timestamp_period_ns_, timestamp_valid_bits_,
               kQueriesPerFrameSlot);
  return true;
}

void GpuTiming::Shutdown() {
  bool was_running;
  {
    // Changing the flag under the mutex keeps the reporter from missing the wake-up between
    // testing the flag and going to sleep.
    std::lock_guard lock(mutex_);
    was_running = running_.exchange(false);
  }
  if (was_running) {
    reporter_wake_.notify_all();
  }
  if (reporter_) {
    // Waits with the mutex released, since the reporter has to reacquire it before it can leave
    // its loop.
    thread::Wait(reporter_.get(), false);
    reporter_.reset();
  }
  if (device_) {
    const ui::vulkan::VulkanDevice::Functions& dfn = device_->functions();
    // Vulkan requires that no submitted command buffer still uses a pool when it is destroyed, so
    // the GPU must have finished with them before this call. Slots are emptied too, which makes a
    // second Shutdown harmless.
    for (FrameSlot& slot : slots_) {
      if (slot.pool != VK_NULL_HANDLE) {
        dfn.vkDestroyQueryPool(device_->device(), slot.pool, nullptr);
      }
      slot = FrameSlot();
    }
  }
  enabled_.store(false, std::memory_order_relaxed);
  replay_active_ = false;
  device_ = nullptr;
  write_timestamp_ = nullptr;
  get_query_pool_results_ = nullptr;
}

void GpuTiming::BeginSubmission(uint64_t frame) {
  if (!enabled()) {
    return;
  }
  std::lock_guard lock(mutex_);
  // Creates the frame's entry on first use. The count is what FinalizeFramesLocked compares
  // completed submissions with, so each submission must be announced here before it is collected.
  ++frames_[frame].expected_submissions;
}

void GpuTiming::AbortSubmission(uint64_t frame, uint64_t submission) {
  if (!enabled()) {
    return;
  }
  std::lock_guard lock(mutex_);
  // Discards this submission's record and those with higher numbers; earlier ones may still
  // complete.
  pending_.erase(pending_.lower_bound(submission), pending_.end());
  auto found = frames_.find(frame);
  // The zero test prevents the unsigned count from wrapping.
  if (found != frames_.end() && found->second.expected_submissions != 0) {
    --found->second.expected_submissions;
    // The aborted submission may have been the last one a closed frame was waiting for.
    FinalizeFramesLocked();
  }
}

void GpuTiming::EndFrame(uint64_t frame) {
  if (!enabled()) {
    return;
  }
  std::lock_guard lock(mutex_);
  auto found = frames_.find(frame);
  if (found != frames_.end()) {
    // Closing says that no more submissions will come. Until then a frame whose submissions are
    // all done stays open, and a frame that never began one has no entry and isn't counted.
    found->second.closed = true;
    FinalizeFramesLocked();
  }
}

void GpuTiming::WriteTimestamp(VkCommandBuffer command_buffer, VkPipelineStageFlagBits stage,
                               uint32_t& query) {
  // Does no bounds check: callers make sure a query is left. The index returned is relative to the
  // whole pool, not to the submission.
  FrameSlot& slot = slots_[recording_.slot];
  query = slot.used++;
  slot.high_water = std::max(slot.high_water, slot.used);
  write_timestamp_(command_buffer, stage, slot.pool, query);
}

void GpuTiming::BeginReplay(VkCommandBuffer command_buffer, uint64_t frame, uint64_t submission) {
  if (!enabled()) {
    return;
  }
  recording_ = SubmissionRecord();
  replay_active_ = true;
  timestamps_active_ = false;
  interval_start_ = kNoQuery;
  current_bucket_ = uint32_t(GpuTimingBucket::kOther);
  recording_.frame = frame;
  recording_.submission = submission;
  // Frames share slots in rotation: with 3 slots, frames 4 and 7 would both use slot 1. The older
  // frame's results must therefore be collected before the newer one begins recording.
  recording_.slot = uint32_t(frame % kFrameSlots);
  FrameSlot& slot = slots_[recording_.slot];
  // A later submission of the same frame continues behind the queries already used; a reset here
  // would wipe results that may not have been read yet.
  if (slot.frame == frame) {
    recording_.first_query = slot.used;
    // With no query left the replay stays active without timestamps, so its passes are still
    // counted.
    if (slot.used >= kQueriesPerFrameSlot) {
      ++recording_.overflowed_queries;
      return;
    }
  } else {
    // The slot's previous frame was read before this frame opened: its queries (and any written
    // by earlier frames since the last reset) become available for writing again.
    const ui::vulkan::VulkanDevice::Functions& dfn = device_->functions();
    // Vulkan allows this reset only outside a render pass, so the replay has to begin before one
    // is open.
    if (slot.needs_whole_reset) {
      dfn.vkCmdResetQueryPool(command_buffer, slot.pool, 0, kQueriesPerFrameSlot);
      slot.needs_whole_reset = false;
    } else if (slot.high_water != 0) {
      dfn.vkCmdResetQueryPool(command_buffer, slot.pool, 0, slot.high_water);
    }
    slot.high_water = 0;
    slot.frame = frame;
    slot.used = 0;
    recording_.first_query = 0;
  }
  // Top of pipe does not wait for earlier work, while the later bottom-of-pipe marks are written
  // only after the commands before them have finished.
  WriteTimestamp(command_buffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, recording_.begin_query);
  interval_start_ = recording_.begin_query;
  timestamps_active_ = true;
}

void GpuTiming::Mark(VkCommandBuffer command_buffer, uint32_t bucket) {
  // A bucket no report names would have no place in the sums: such a marker switches nothing.
  if (!enabled() || !replay_active_ || bucket == current_bucket_ ||
      bucket >= kGpuTimingBucketCount) {
    return;
  }
  // A pass is counted when its bucket is left, with or without timestamps; EndReplay counts the
  // last one. Starting in other, then marking resolve and other again, gives two passes for other
  // and one for resolve.
  ++recording_.passes[current_bucket_];
  if (timestamps_active_) {
    // The pool's last query stays free for the submission's end timestamp.
    if (slots_[recording_.slot].used + 1 > kQueriesPerFrameSlot - 1) {
      ++recording_.overflowed_queries;
      // From here on the submission only counts passes: its open interval is dropped and EndReplay
      // writes no end timestamp.
      timestamps_active_ = false;
      interval_start_ = kNoQuery;
    } else {
      uint32_t query;
      WriteTimestamp(command_buffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, query);
      // One query ends this interval and starts the next, so n bucket changes take n + 2 queries,
      // begin and end included.
      recording_.intervals.push_back({interval_start_, query, current_bucket_});
      interval_start_ = query;
    }
  }
  current_bucket_ = bucket;
}

void GpuTiming::EndReplay(VkCommandBuffer command_buffer) {
  if (!enabled() || !replay_active_) {
    return;
  }
  ++recording_.passes[current_bucket_];
  FrameSlot& slot = slots_[recording_.slot];
  if (timestamps_active_) {
    // Reached when the begin timestamp itself took the pool's last query.
    if (slot.used > kQueriesPerFrameSlot - 1) {
      ++recording_.overflowed_queries;
    } else {
      WriteTimestamp(command_buffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, recording_.end_query);
      recording_.intervals.push_back({interval_start_, recording_.end_query, current_bucket_});
    }
  }
  // Queries are handed out consecutively, so first_query and this count describe the whole range
  // to read back.
  recording_.query_count = slot.used - recording_.first_query;
  {
    std::lock_guard lock(mutex_);
    // A record already pending under the same number stays.
    pending_.try_emplace(recording_.submission, std::move(recording_));
  }
  // The record has been moved from or refused; a fresh one keeps its remains out of the next
  // replay.
  recording_ = SubmissionRecord();
  replay_active_ = false;
  timestamps_active_ = false;
  interval_start_ = kNoQuery;
}

void GpuTiming::CollectCompleted(uint64_t completed_submission) {
  if (!enabled()) {
    return;
  }
  std::vector<SubmissionRecord> completed;
  {
    std::lock_guard lock(mutex_);
    // upper_bound includes the completed submission itself.
    auto end = pending_.upper_bound(completed_submission);
    for (auto it = pending_.begin(); it != end; ++it) {
      // Records are moved out first because ProcessSubmission takes the same mutex, and so the
      // query read-back does not hold up the reporter.
      completed.push_back(std::move(it->second));
    }
    pending_.erase(pending_.begin(), end);
  }
  for (const SubmissionRecord& record : completed) {
    ProcessSubmission(record);
  }
}

void GpuTiming::ProcessSubmission(const SubmissionRecord& record) {
  std::array<double, kGpuTimingBucketCount> bucket_ms = {};
  double idle_ms = 0.0;
  bool read_failure = false;
  // Nothing was timed, so the next submission has no end to measure its idle gap from.
  if (record.query_count == 0 || record.begin_query == kNoQuery) {
    previous_end_valid_ = false;
  } else {
    results_.resize(record.query_count);
    // No wait flag is passed: results that aren't available return VK_NOT_READY, which is treated
    // as a read failure instead of blocking.
    const VkResult result =
        get_query_pool_results_(device_->device(), slots_[record.slot].pool, record.first_query,
                                record.query_count, sizeof(uint64_t) * record.query_count,
                                results_.data(), sizeof(uint64_t), VK_QUERY_RESULT_64_BIT);
    if (result != VK_SUCCESS) {
      read_failure = true;
      previous_end_valid_ = false;
    } else {
      // Counters wrap at their valid bits: differences are taken modulo 2^bits.
      const uint64_t mask =
          timestamp_valid_bits_ >= 64 ? UINT64_MAX : (uint64_t(1) << timestamp_valid_bits_) - 1;
      // Turns a pool index into a position in results_, which starts at the submission's first
      // query.
      auto value = [&](uint32_t query) { return results_[query - record.first_query]; };
      auto milliseconds = [&](uint64_t ticks) {
        // 100000 ticks of 10 ns are 1 ms.
        return double(ticks) * timestamp_period_ns_ / 1000000.0;
      };
      for (const Interval& interval : record.intervals) {
        bucket_ms[interval.bucket] +=
            milliseconds((value(interval.end_query) - value(interval.start_query)) & mask);
      }
      if (previous_end_valid_) {
        // Idle time is the gap between the previous submission's end and this one's begin, which
        // depends on records being processed in submission order, as the map delivers them.
        idle_ms = milliseconds((value(record.begin_query) - previous_end_timestamp_) & mask);
      }
      previous_end_valid_ = record.end_query != kNoQuery;
      if (previous_end_valid_) {
        previous_end_timestamp_ = value(record.end_query);
      }
    }
  }
  std::lock_guard lock(mutex_);
  FrameAccumulator& frame = frames_[record.frame];
  frame.overflowed_queries += record.overflowed_queries;
  frame.idle_ms += idle_ms;
  for (uint32_t i = 0; i < kGpuTimingBucketCount; ++i) {
    frame.bucket_ms[i] += bucket_ms[i];
    frame.bucket_passes[i] += record.passes[i];
    frame.gpu_ms += bucket_ms[i];
  }
  // Counted even when the read failed or nothing was timed; otherwise the frame would wait forever
  // and never reach the totals.
  ++frame.completed_submissions;
  if (read_failure) {
    ++stats_.query_read_failures;
  }
  FinalizeFramesLocked();
}

// The caller holds mutex_. All frames are scanned, as a later one may be complete while an earlier
// one is still waiting.
void GpuTiming::FinalizeFramesLocked() {
  for (auto it = frames_.begin(); it != frames_.end();) {
    const FrameAccumulator& frame = it->second;
    if (!frame.closed || frame.completed_submissions < frame.expected_submissions) {
      ++it;
      continue;
    }
    ++stats_.frames;
    stats_.overflowed_queries += frame.overflowed_queries;
    stats_.gpu_ms += frame.gpu_ms;
    stats_.idle_ms += frame.idle_ms;
    for (uint32_t i = 0; i < kGpuTimingBucketCount; ++i) {
      stats_.bucket_ms[i] += frame.bucket_ms[i];
      stats_.bucket_passes[i] += frame.bucket_passes[i];
    }
    // Erasing ends the life of the accumulator that `frame` refers to, so it comes after the sums.
    it = frames_.erase(it);
  }
}

std::string GpuTiming::FormatReport(const GpuTimingStats& stats) {
  // With no finished frame the divisor is 1, so the line shows zeros instead of NaN.
  const double divisor = stats.frames ? double(stats.frames) : 1.0;
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line),
                 "[rate-census-gputime] frames={} gpu_ms_per_frame={:.3f} "
                 "gpu_idle_ms_per_frame={:.3f} overflow_queries={} query_read_failures={}",
                 stats.frames, stats.gpu_ms / divisor, stats.idle_ms / divisor,
                 stats.overflowed_queries, stats.query_read_failures);
  for (uint32_t i = 0; i < kGpuTimingBucketCount; ++i) {
    fmt::format_to(std::back_inserter(line), " {}_ms_per_frame={:.3f} {}_passes_per_frame={:.2f}",
                   kBucketNames[i], stats.bucket_ms[i] / divisor, kBucketNames[i],
                   double(stats.bucket_passes[i]) / divisor);
  }
  return fmt::to_string(line);
}

std::string GpuTiming::ReportNow() {
  GpuTimingStats stats;
  {
    std::lock_guard lock(mutex_);
    // Copying and clearing under one lock means no frame is lost or reported twice; formatting and
    // logging then run unlocked. Each report covers the frames finished since the one before.
    stats = stats_;
    stats_ = GpuTimingStats();
  }
  std::string line = FormatReport(stats);
  QOV_LOG_INFO(kLogCore, "{}", line);
  return line;
}

void GpuTiming::ReporterMain() {
  std::unique_lock lock(mutex_);
  while (true) {
    // The wait releases the mutex while asleep and tests the flag before sleeping, so a shutdown
    // that arrives during a report is noticed at once.
    reporter_wake_.wait_for(lock, report_interval_, [this] { return !running_.load(); });
    if (!running_.load()) {
      return;
    }
    // ReportNow locks the mutex itself, so holding it here would deadlock.
    lock.unlock();
    ReportNow();
    lock.lock();
  }
}

}  // namespace qov::graphics::vulkan
