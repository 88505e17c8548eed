// The Vulkan command processor's asynchronous submission worker: replays and submits handed-over
// submissions in order on a thread of its own.
//
// "GPU Commands" hands each non-swap submission over as a job whose recorded words were
// exchanged with one of three recycled streams, so at most three jobs are between the threads and
// nothing is copied. The first failure is sticky: later jobs are dropped unsubmitted, and the
// processor turns the failure into its own flags when it next looks. The worker mutex is never
// held while the queue lock is taken.

#include "core/logging.h"
#include "core/rate_census.h"
#include "core/threading.h"
#include "graphics/vulkan/command_processor_phase_scope.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {

namespace {

namespace rate_census = diagnostics::rate_census;

constexpr size_t kRecycledStreamCount = 3;

}  // namespace

void VulkanCommandProcessor::StartSubmissionWorker() {
  if (!async_submit_enabled_ || submission_worker_thread_.joinable()) {
    return;
  }
  {
    std::lock_guard lock(submission_worker_mutex_);
    submission_worker_jobs_.clear();
    submission_worker_recycled_.clear();
    for (size_t i = 0; i < kRecycledStreamCount; ++i) {
      submission_worker_recycled_.push_back(std::make_unique<RecordedCommandBuffer>(
          *this, RecordedCommandBuffer::kDefaultReserveBytes));
    }
    submission_worker_stop_ = false;
    submission_worker_failure_observed_ = false;
    submission_worker_failure_result_ = VK_SUCCESS;
    submission_worker_failed_ = false;
    // Everything before was submitted: by a stopped worker, which submits its queue before it
    // ends, or on this thread. So the fences in flight may be polled from the start.
    const uint64_t last_submitted = GetCurrentSubmission() - 1;
    submission_worker_queued_ = last_submitted;
    submission_worker_submitted_.store(last_submitted, std::memory_order_release);
  }
  submission_worker_thread_ = std::thread([this] { SubmissionWorkerMain(); });
}

void VulkanCommandProcessor::StopSubmissionWorker() {
  if (!submission_worker_thread_.joinable()) {
    return;
  }
  {
    std::lock_guard lock(submission_worker_mutex_);
    submission_worker_stop_ = true;
  }
  submission_worker_cv_.notify_all();
  submission_worker_thread_.join();
  submission_worker_thread_ = std::thread();
  std::lock_guard lock(submission_worker_mutex_);
  submission_worker_jobs_.clear();
  submission_worker_recycled_.clear();
}

bool VulkanCommandProcessor::AwaitSubmittedByWorker(uint64_t submission) {
  if (!async_submit_enabled_ || !submission_worker_thread_.joinable()) {
    ObserveSubmissionWorkerFailure();
    return !submit_failed_;
  }
  CommandProcessorPhaseScope phase(rate_census::kPhaseSubmitDrain);
  uint64_t target;
  {
    std::unique_lock lock(submission_worker_mutex_);
    target = std::min(submission_worker_queued_, submission);
    submission_worker_cv_.wait(lock, [&] {
      return submission_worker_submitted_.load(std::memory_order_acquire) >= target ||
             submission_worker_failed_ || submission_worker_stop_;
    });
  }
  ObserveSubmissionWorkerFailure();
  if (submit_failed_) {
    return false;
  }
  return submission_worker_submitted_.load(std::memory_order_acquire) >= target;
}

void VulkanCommandProcessor::ObserveSubmissionWorkerFailure() {
  if (submission_worker_failure_observed_) {
    return;
  }
  VkResult result;
  {
    std::lock_guard lock(submission_worker_mutex_);
    if (!submission_worker_failed_) {
      return;
    }
    result = submission_worker_failure_result_;
  }
  submission_worker_failure_observed_ = true;
  submit_failed_ = true;
  QOV_LOG_ERROR(kLogGpu,
                "Asynchronous Vulkan submission worker stopped after the failure reported above");
  if (result == VK_ERROR_DEVICE_LOST) {
    device_lost_ = true;
  }
  ReportHostGpuLoss();
}

bool VulkanCommandProcessor::HandOverToSubmissionWorker(const CommandBuffer& command_buffer,
                                                        VkFence fence) {
  std::unique_ptr<RecordedCommandBuffer> commands;
  {
    std::unique_lock lock(submission_worker_mutex_);
    submission_worker_cv_.wait(lock, [&] {
      return !submission_worker_recycled_.empty() || submission_worker_failed_ ||
             submission_worker_stop_;
    });
    if (submission_worker_recycled_.empty() || submission_worker_failed_ ||
        submission_worker_stop_) {
      lock.unlock();
      ObserveSubmissionWorkerFailure();
      return false;
    }
    commands = std::move(submission_worker_recycled_.back());
    submission_worker_recycled_.pop_back();
  }
  // The recorded words travel with the job; recording goes on in the recycled storage.
  recorded_command_buffer_.ExchangeWords(*commands);
  gpu_timing_->BeginSubmission(current_frame_);

  SubmissionJob job;
  job.command_buffer = command_buffer;
  job.fence = fence;
  job.frame = current_frame_;
  job.submission = GetCurrentSubmission();
  job.wait_semaphores = current_submission_wait_semaphores_;
  job.wait_stage_masks = current_submission_wait_stage_masks_;
  job.commands = std::move(commands);

  {
    std::unique_lock lock(submission_worker_mutex_);
    if (submission_worker_failed_ || submission_worker_stop_) {
      lock.unlock();
      gpu_timing_->AbortSubmission(job.frame, job.submission);
      // The submission stays open with its commands.
      recorded_command_buffer_.ExchangeWords(*job.commands);
      RecycleRecordedCommandBuffer(std::move(job.commands));
      ObserveSubmissionWorkerFailure();
      return false;
    }
    submission_worker_queued_ = job.submission;
    submission_worker_jobs_.push_back(std::move(job));
  }
  submission_worker_cv_.notify_all();
  return true;
}

void VulkanCommandProcessor::SubmissionWorkerMain() {
  qov::thread::SetCurrentThreadName("GPU Submission");
  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  const VkDevice device = device_.device();
  for (;;) {
    SubmissionJob job;
    bool failed;
    {
      std::unique_lock lock(submission_worker_mutex_);
      submission_worker_cv_.wait(
          lock, [&] { return submission_worker_stop_ || !submission_worker_jobs_.empty(); });
      if (submission_worker_jobs_.empty()) {
        return;
      }
      job = std::move(submission_worker_jobs_.front());
      submission_worker_jobs_.pop_front();
      failed = submission_worker_failed_;
    }

    // Nothing is submitted after a failure.
    if (!failed) {
      rate_census::BeginSubmissionWorkerBusy();
      rate_census::CountSubmissionJob();
      VkResult result = dfn.vkResetCommandPool(device, job.command_buffer.pool, 0);
      if (result == VK_SUCCESS) {
        VkCommandBufferBeginInfo begin_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        result = dfn.vkBeginCommandBuffer(job.command_buffer.buffer, &begin_info);
      }
      if (result == VK_SUCCESS) {
        job.commands->Replay(job.command_buffer.buffer, job.frame, job.submission);
        result = dfn.vkEndCommandBuffer(job.command_buffer.buffer);
      }
      if (result == VK_SUCCESS) {
        VkSubmitInfo submit_info = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
        if (!job.wait_semaphores.empty()) {
          submit_info.waitSemaphoreCount = uint32_t(job.wait_semaphores.size());
          submit_info.pWaitSemaphores = job.wait_semaphores.data();
          submit_info.pWaitDstStageMask = job.wait_stage_masks.data();
        }
        submit_info.commandBufferCount = 1;
        submit_info.pCommandBuffers = &job.command_buffer.buffer;
        ui::vulkan::VulkanDevice::LockedQueue queue =
            device_.AcquireQueue(device_.queue_family_graphics_compute(), 0);
        result = device_.QueueSubmit(queue.queue(), 1, &submit_info, job.fence);
      }
      rate_census::EndSubmissionWorkerBusy();
      if (result != VK_SUCCESS) {
        ui::vulkan::util::LogVkResultFailure(&device_, "vkQueueSubmit (async guest work)", result);
        std::lock_guard lock(submission_worker_mutex_);
        if (!submission_worker_failed_) {
          submission_worker_failure_result_ = result;
          submission_worker_failed_ = true;
        }
      } else {
        // Under the mutex, so that a waiter cannot test the mark and then miss the wake-up.
        std::lock_guard lock(submission_worker_mutex_);
        submission_worker_submitted_.store(job.submission, std::memory_order_release);
      }
    }
    submission_worker_cv_.notify_all();
    RecycleRecordedCommandBuffer(std::move(job.commands));
  }
}

void VulkanCommandProcessor::RecycleRecordedCommandBuffer(
    std::unique_ptr<RecordedCommandBuffer> commands) {
  if (!commands) {
    return;
  }
  commands->Reset();
  {
    std::lock_guard lock(submission_worker_mutex_);
    submission_worker_recycled_.push_back(std::move(commands));
  }
  submission_worker_cv_.notify_all();
}

}  // namespace qov::graphics::vulkan
