// Submissions, frames, completion and deferred destruction of the Vulkan command processor.
//
// A submission collects recorded commands from BeginSubmission to EndSubmission, which replays
// them into a command buffer of its own pool and submits it with a fence, on this thread or
// through the worker. Submissions complete in order, so the fences of the submitted ones form a
// queue: the front one belongs to completed + 1. Objects the GPU may still use are destroyed when
// the submission of their last use has completed; a frame opens only once the frame three before
// it has completed.

#include <algorithm>
#include <string>

#include "core/logging.h"
#include "core/rate_census.h"
#include "graphics/pipeline/shader/shader.h"
#include "graphics/vulkan/command_processor_phase_scope.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "graphics/vulkan/vulkan_primitive_processor.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "graphics/vulkan/vulkan_resolve_readback.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "graphics/vulkan/vulkan_texture_cache.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {

namespace {

namespace rate_census = diagnostics::rate_census;

// The scratch buffer grows in steps of this size.
constexpr uint64_t kScratchBufferGranularity = uint64_t{1} << 24;

}  // namespace

// Opens up to two things in one call: a submission if none is open, and a frame if a guest command
// asks for one. A submission opened earlier by a non-guest call can therefore gain its frame later
// without its stream being reset. Failure returns before either is marked open, so the caller may
// not record anything after a false result.
bool VulkanCommandProcessor::BeginSubmission(bool is_guest_command) {
  ObserveSubmissionWorkerFailure();
  if (device_lost_ || submit_failed_) {
    return false;
  }
  const bool open_frame = is_guest_command && !frame_open_;
  if (submission_open_ && !open_frame) {
    return true;
  }
  if (!submission_open_) {
    ClearDescriptorReuseRings();
  }

  // Opening frame N waits for the last submission of frame N - 3.
  uint64_t await = 0;
  if (open_frame) {
    InitializeReadbackSettings(cvars::vulkan_readback_resolve, cvars::vulkan_readback_memexport);
    // Three slots are enough because a frame's number modulo 3 picks the slot, and the slot still
    // holds what frame N - 3 stored when it closed. Frame 7 reads slot 1, last written by frame 4;
    // the first three frames read slots that no closed frame has written.
    await = closed_frame_submissions_[current_frame_ % 3];
  }
  // With an await of 0 this polls without blocking, so completion is still brought up to date when
  // a submission opens without a new frame.
  CheckSubmissionFenceAndDeviceLoss(await);
  // The await can end early without a failure flag being set here, so the completed number is
  // compared as well before the frame may reuse what frame N - 3 occupied.
  if (device_lost_ || submit_failed_ || completed_submission_ < await) {
    return false;
  }

  if (open_frame) {
    // The wait above proves frame N - 3 complete, and the loop then tries the two later ones in
    // order. Opening frame 7 starts from 4 and tests 5 and 6, stopping at the first that is
    // unfinished. The lower bound of 3 keeps the subtraction from wrapping: frame 2 starts from 0
    // and tests frame 1.
    const uint64_t base = std::max<uint64_t>(current_frame_, 3);
    completed_frame_ = base - 3;
    for (uint64_t frame = base - 2; frame < current_frame_; ++frame) {
      if (completed_submission_ < closed_frame_submissions_[frame % 3]) {
        break;
      }
      completed_frame_ = frame;
    }
  }

  if (!submission_open_) {
    submission_open_ = true;
    // A stream replayed on this thread is left as it was by EndSubmission, so it is emptied here.
    // Bindings, dynamic state and render pass state are forgotten along with it, since a new
    // command buffer inherits none of them.
    recorded_command_buffer_.Reset();
    ResetBindingsAndDynamicState();
    ResetRenderPassState();
    if (primitive_processor_) {
      primitive_processor_->BeginSubmission();
    }
    if (texture_cache_) {
      texture_cache_->BeginSubmission(GetCurrentSubmission());
    }
  }

  if (!open_frame) {
    return true;
  }
  frame_open_ = true;
  frame_used_placeholder_pipeline_ = false;
  constant_buffers_valid_ = 0;
  std::fill(std::begin(float_constants_used_vertex_), std::end(float_constants_used_vertex_), 0);
  std::fill(std::begin(float_constants_used_pixel_), std::end(float_constants_used_pixel_), 0);
  if (uniform_upload_pool_) {
    // This reclaim and the one below take completed_frame_, so they have to come after it has been
    // recomputed above.
    uniform_upload_pool_->Reclaim(completed_frame_);
  }
  ReclaimTransientDescriptorSets(completed_frame_);
  if (primitive_processor_) {
    primitive_processor_->BeginFrame();
  }
  if (texture_cache_) {
    texture_cache_->BeginFrame();
  }
  if (resolve_readback_) {
    resolve_readback_->EvictReadbackBuffers();
  }
  return true;
}

// Makes sure that the free lists hold a fence, a command buffer and, when sparse binds are queued,
// a semaphore. New objects are put in the lists rather than returned, so if a later step fails the
// ones already made stay there for the next attempt. EndSubmission calls this before it changes
// anything, which leaves the submission open and intact on failure.
bool VulkanCommandProcessor::EnsureSubmissionObjects() {
  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  const VkDevice device = device_.device();
  if (fences_free_.empty()) {
    const VkFenceCreateInfo fence_info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence;
    if (dfn.vkCreateFence(device, &fence_info, nullptr, &fence) != VK_SUCCESS) {
      QOV_LOG_ERROR(kLogGpu, "Failed to create a Vulkan fence");
      return false;
    }
    fences_free_.push_back(fence);
  }
  if (!sparse_buffer_binds_.empty() && semaphores_free_.empty()) {
    const VkSemaphoreCreateInfo semaphore_info = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore semaphore;
    if (dfn.vkCreateSemaphore(device, &semaphore_info, nullptr, &semaphore) != VK_SUCCESS) {
      QOV_LOG_ERROR(kLogGpu, "Failed to create a Vulkan semaphore");
      return false;
    }
    semaphores_free_.push_back(semaphore);
  }
  if (command_buffers_writable_.empty()) {
    VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // No flag for resetting single command buffers is given: each buffer has a pool of its own,
    // and SubmitOnThisThread resets that whole pool. A pool shared between buffers could not be
    // reset while one of them was still executing.
    pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pool_info.queueFamilyIndex = device_.queue_family_graphics_compute();
    CommandBuffer command_buffer;
    if (dfn.vkCreateCommandPool(device, &pool_info, nullptr, &command_buffer.pool) != VK_SUCCESS) {
      QOV_LOG_ERROR(kLogGpu, "Failed to create a Vulkan command pool");
      return false;
    }
    VkCommandBufferAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate_info.commandPool = command_buffer.pool;
    allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate_info.commandBufferCount = 1;
    if (dfn.vkAllocateCommandBuffers(device, &allocate_info, &command_buffer.buffer) !=
        VK_SUCCESS) {
      QOV_LOG_ERROR(kLogGpu, "Failed to allocate a Vulkan command buffer");
      // The pool is not in a list yet, so nothing else would destroy it.
      dfn.vkDestroyCommandPool(device, command_buffer.pool, nullptr);
      return false;
    }
    command_buffers_writable_.push_back(command_buffer);
  }
  return true;
}

// Records a failure that ends all further submitting: BeginSubmission, EndSubmission and
// CheckSubmissionFenceAndDeviceLoss return early once either flag is set. A lost device sets both
// flags, another error just the first.
void VulkanCommandProcessor::OnQueueFailure(VkResult result) {
  submit_failed_ = true;
  if (result == VK_ERROR_DEVICE_LOST) {
    device_lost_ = true;
  }
}

// Sends the queued binds to the sparse binding queue and makes the current submission wait for
// them through a semaphore. EnsureSubmissionObjects must have run first, as a free semaphore is
// taken without a check.
bool VulkanCommandProcessor::SubmitSparseBinds() {
  std::vector<VkSparseBufferMemoryBindInfo> buffer_binds;
  buffer_binds.reserve(sparse_buffer_binds_.size());
  for (const SparseBufferBind& bind : sparse_buffer_binds_) {
    // Each bind keeps an offset into the shared array, and the pointer is formed only here, when
    // the array no longer grows. A pointer stored at queueing time would dangle after a
    // reallocation.
    buffer_binds.push_back(
        {bind.buffer, bind.bind_count, sparse_memory_binds_.data() + bind.bind_offset});
  }
  // The semaphore is only looked at here and leaves the free list after the bind has succeeded, so
  // a failed bind does not lose it.
  const VkSemaphore semaphore = semaphores_free_.back();
  VkBindSparseInfo bind_info = {VK_STRUCTURE_TYPE_BIND_SPARSE_INFO};
  bind_info.bufferBindCount = uint32_t(buffer_binds.size());
  bind_info.pBufferBinds = buffer_binds.data();
  bind_info.signalSemaphoreCount = 1;
  bind_info.pSignalSemaphores = &semaphore;
  VkResult result;
  {
    ui::vulkan::VulkanDevice::LockedQueue queue =
        device_.AcquireQueue(device_.queue_family_sparse_binding(), 0);
    result = device_.functions().vkQueueBindSparse(queue.queue(), 1, &bind_info, VK_NULL_HANDLE);
  }
  if (result != VK_SUCCESS) {
    ui::vulkan::util::LogVkResultFailure(&device_, "vkQueueBindSparse", result);
    OnQueueFailure(result);
    QOV_LOG_ERROR(kLogGpu, "Failed to submit Vulkan sparse binds");
    ReportHostGpuLoss();
    return false;
  }
  semaphores_free_.pop_back();
  current_submission_wait_semaphores_.push_back(semaphore);
  // A wait needs a stage: binds queued without one are waited for by every stage.
  current_submission_wait_stage_masks_.push_back(
      sparse_bind_wait_stage_mask_ ? sparse_bind_wait_stage_mask_
                                   : VkPipelineStageFlags(VK_PIPELINE_STAGE_ALL_COMMANDS_BIT));
  sparse_bind_wait_stage_mask_ = 0;
  // The binds are cleared at once, while their semaphore stays in the current submission's wait
  // list. If the submit that follows fails and is tried again, it still waits for these binds but
  // does not bind them twice.
  sparse_memory_binds_.clear();
  sparse_buffer_binds_.clear();
  return true;
}

// Replays the stream into the command buffer and submits it. Failures before the queue call return
// false without setting submit_failed_, and the stream is kept, so EndSubmission can be called
// again. A failed queue submit goes through OnQueueFailure and is final.
bool VulkanCommandProcessor::SubmitOnThisThread(const CommandBuffer& command_buffer,
                                                VkFence fence) {
  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  const VkDevice device = device_.device();
  // Read before EndSubmission adds the fence to the in-flight queue, because the current number
  // moves on by one at that point.
  const uint64_t submission = GetCurrentSubmission();
  if (dfn.vkResetCommandPool(device, command_buffer.pool, 0) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu, "Failed to reset a Vulkan command pool");
    return false;
  }
  VkCommandBufferBeginInfo begin_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (dfn.vkBeginCommandBuffer(command_buffer.buffer, &begin_info) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu, "Failed to begin a Vulkan command buffer");
    return false;
  }
  gpu_timing_->BeginSubmission(current_frame_);
  recorded_command_buffer_.Replay(command_buffer.buffer, current_frame_, submission);
  if (dfn.vkEndCommandBuffer(command_buffer.buffer) != VK_SUCCESS) {
    gpu_timing_->AbortSubmission(current_frame_, submission);
    QOV_LOG_ERROR(kLogGpu, "Failed to end a Vulkan command buffer");
    return false;
  }
  // A recycled fence is still signaled from its last submission, and vkQueueSubmit requires an
  // unsignaled one.
  if (dfn.vkResetFences(device, 1, &fence) != VK_SUCCESS) {
    // The submission is retried as a whole, so its timing entry goes too.
    gpu_timing_->AbortSubmission(current_frame_, submission);
    QOV_LOG_ERROR(kLogGpu, "Failed to reset a Vulkan submission fence");
    return false;
  }
  VkSubmitInfo submit_info = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
  // The semaphores and stage masks are parallel arrays matched by index; SubmitSparseBinds appends
  // to both together.
  if (!current_submission_wait_semaphores_.empty()) {
    submit_info.waitSemaphoreCount = uint32_t(current_submission_wait_semaphores_.size());
    submit_info.pWaitSemaphores = current_submission_wait_semaphores_.data();
    submit_info.pWaitDstStageMask = current_submission_wait_stage_masks_.data();
  }
  submit_info.commandBufferCount = 1;
  submit_info.pCommandBuffers = &command_buffer.buffer;
  VkResult result;
  {
    ui::vulkan::VulkanDevice::LockedQueue queue =
        device_.AcquireQueue(device_.queue_family_graphics_compute(), 0);
    result = device_.QueueSubmit(queue.queue(), 1, &submit_info, fence);
  }
  if (result != VK_SUCCESS) {
    ui::vulkan::util::LogVkResultFailure(&device_, "vkQueueSubmit (guest work)", result);
    gpu_timing_->AbortSubmission(current_frame_, submission);
    QOV_LOG_ERROR(kLogGpu, "Failed to submit a Vulkan command buffer");
    OnQueueFailure(result);
    ReportHostGpuLoss();
    return false;
  }
  if (submission_worker_running()) {
    // Everything queued before was submitted (EndSubmission drained the worker first), so the
    // worker's mark moves on to this one for the fence polling.
    submission_worker_submitted_.store(submission, std::memory_order_release);
  }
  return true;
}

// Closes the submission in a fixed order: objects are secured, the caches' hooks run, sparse binds
// and barriers go out, the stream is submitted, and only then is the bookkeeping moved on. A false
// return before that last step leaves submission_open_ set. A swap closes its frame even when no
// submission is open.
bool VulkanCommandProcessor::EndSubmission(bool is_swap) {
  CommandProcessorPhaseScope phase(rate_census::kPhaseSubmit);
  ObserveSubmissionWorkerFailure();
  if (device_lost_ || submit_failed_) {
    return false;
  }
  const bool use_worker = !is_swap && async_submit_enabled_ && submission_worker_running();
  // A swap, and every submission without the worker, never overtakes queued work.
  if ((is_swap || !async_submit_enabled_) && !AwaitSubmittedByWorker(UINT64_MAX)) {
    return false;
  }
  if (submission_open_ && !EnsureSubmissionObjects()) {
    return false;
  }

  // A swap with no open frame submits the work but does not advance the frame number.
  const bool ends_frame = is_swap && frame_open_;
  if (ends_frame) {
    if (texture_cache_) {
      texture_cache_->EndFrame();
    }
    if (primitive_processor_) {
      primitive_processor_->EndFrame();
    }
  }

  if (submission_open_) {
    // The hooks from here on run before the sparse binds and the barrier flush, so that whatever
    // they queue still belongs to this submission.
    EndOcclusionQueryForSubmissionEnd();
    EndRenderPass();
    if (pipeline_cache_) {
      pipeline_cache_->EndSubmission();
    }
    if (render_target_cache_) {
      render_target_cache_->EndSubmission();
    }
    if (primitive_processor_) {
      primitive_processor_->EndSubmission();
    }
    if (shared_memory_) {
      shared_memory_->EndSubmission();
    }
    if (uniform_upload_pool_) {
      uniform_upload_pool_->FlushWrites();
    }
    if (!sparse_buffer_binds_.empty() && !SubmitSparseBinds()) {
      return false;
    }
    FlushPendingBarriers(true);

    // The command buffer and fence are copied from the backs of their lists and popped after a
    // successful submit, so nothing in between may push to or pop from those lists.
    const CommandBuffer command_buffer = command_buffers_writable_.back();
    const VkFence fence = fences_free_.back();
    const uint64_t submission = GetCurrentSubmission();
    if (use_worker) {
      // The worker path resets the fence on this thread, before the hand-over, whereas
      // SubmitOnThisThread does it itself.
      if (device_.functions().vkResetFences(device_.device(), 1, &fence) != VK_SUCCESS) {
        QOV_LOG_ERROR(kLogGpu, "Failed to reset a Vulkan submission fence");
        return false;
      }
      if (!HandOverToSubmissionWorker(command_buffer, fence)) {
        return false;
      }
    } else if (!SubmitOnThisThread(command_buffer, fence)) {
      return false;
    }

    current_submission_wait_stage_masks_.clear();
    for (VkSemaphore semaphore : current_submission_wait_semaphores_) {
      // Submission numbers are appended in rising order here and for the command buffers below.
      // The completion code relies on this when it pops from the front until it meets a number
      // that has not completed.
      semaphores_in_flight_.emplace_back(submission, semaphore);
    }
    current_submission_wait_semaphores_.clear();
    command_buffers_submitted_.emplace_back(submission, command_buffer);
    command_buffers_writable_.pop_back();
    fences_free_.pop_back();
    // Adding the fence is what advances the current submission. With 10 completed and 2 in flight
    // this one is 13, and from here on GetCurrentSubmission returns 14; hence the number was saved
    // above.
    submissions_in_flight_fences_.push_back(fence);
    if (use_worker) {
      recorded_command_buffer_.Reset();
    }
    submission_open_ = false;
  }

  ClearDescriptorReuseRings();

  if (ends_frame) {
    if (cvars::clear_memory_page_state && shared_memory_) {
      shared_memory_->RefreshValidPagesFromGpuWritten();
    }
    frame_open_ = false;
    gpu_timing_->EndFrame(current_frame_);
    // The submission is closed by now, so current minus one is the last one submitted. Frame 5
    // stores it in slot 2, where frame 8 reads it before opening. This must happen before the
    // frame number is incremented.
    closed_frame_submissions_[current_frame_ % 3] = GetCurrentSubmission() - 1;
    ++current_frame_;
    // The await stalls until the GPU is idle, so it runs only when a clear was requested. If it
    // fails, the request stays pending and is tried again when the next frame ends.
    if (clear_caches_pending_ && AwaitAllSubmissionsCompleted()) {
      clear_caches_pending_ = false;
      ClearCachesWhileIdle();
    }
    PeriodicCacheClear();
  }
  return true;
}

// Requires that no submission is open or in flight, which the caller establishes with
// AwaitAllSubmissionsCompleted, as the command pools are destroyed directly rather than deferred.
void VulkanCommandProcessor::ClearCachesWhileIdle() {
  ReleaseScratchGpuBuffer();
  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  for (const CommandBuffer& command_buffer : command_buffers_writable_) {
    // Destroying a pool also frees the command buffer allocated from it. EnsureSubmissionObjects
    // makes new ones when the list is empty.
    dfn.vkDestroyCommandPool(device_.device(), command_buffer.pool, nullptr);
  }
  command_buffers_writable_.clear();
  ClearDescriptorCaches();
  if (uniform_upload_pool_) {
    uniform_upload_pool_->ClearCache();
  }
  if (texture_cache_) {
    texture_cache_->ClearCache();
  }
  if (render_target_cache_) {
    render_target_cache_->ClearCache();
  }
  if (swap_resources_) {
    swap_resources_->DestroyFramebuffers(*this);
  }
  if (primitive_processor_) {
    primitive_processor_->ClearIndexPool();
  }
  if (shared_memory_) {
    shared_memory_->ClearCache();
  }
}

// Runs once for each closed frame and clears the caches chosen by the mode when the period is
// reached. With a period of 3, the third frame end clears and the count restarts from 0. A mode
// that matches none of the names still waits for idle and is counted, but clears nothing.
void VulkanCommandProcessor::PeriodicCacheClear() {
  const int32_t period = cvars::debug_periodic_cache_clear_frames;
  if (period <= 0 || cvars::debug_periodic_cache_clear.empty()) {
    return;
  }
  const std::string mode = cvars::debug_periodic_cache_clear.get();
  if (periodic_clear_frames_ < UINT32_MAX) {
    ++periodic_clear_frames_;
  }
  // The period is known to be positive here, so the cast keeps its value. When the await fails the
  // count is not reset, and the next frame end tries again.
  if (periodic_clear_frames_ < uint32_t(period) || !AwaitAllSubmissionsCompleted()) {
    return;
  }
  periodic_clear_frames_ = 0;
  ++periodic_clear_count_;
  if (mode == "texture") {
    ClearDescriptorCaches();
    if (texture_cache_) {
      texture_cache_->ClearCache();
    }
  } else if (mode == "descriptors") {
    ClearDescriptorCaches();
  } else if (mode == "render_target") {
    if (render_target_cache_) {
      render_target_cache_->ClearCache();
    }
  } else if (mode == "memory") {
    if (primitive_processor_) {
      primitive_processor_->ClearIndexPool();
    }
    if (shared_memory_) {
      shared_memory_->ClearCache();
    }
    ResetVertexFetchState();
  }
  // Logs the first three clears and then every 500th, to keep a short period from flooding the
  // log.
  if (periodic_clear_count_ < 4 || periodic_clear_count_ % 500 == 0) {
    QOV_LOG_INFO(kLogGpu, "Periodic cache clear #{}: {}", periodic_clear_count_, mode);
  }
}

// With 40 completed and 3 in flight the result is 44, whether or not that one is open yet.
// Completion moves fences from one term to the other, so the sum stays the same once both have
// been updated.
uint64_t VulkanCommandProcessor::GetCurrentSubmission() const {
  return completed_submission_ + submissions_in_flight_fences_.size() + 1;
}

bool VulkanCommandProcessor::AwaitAllSubmissionsCompleted() {
  // Passing the current number makes the check submit an open submission first and then wait for
  // everything in flight. If that submit fails, submission_open_ stays set and the result is
  // false.
  CheckSubmissionFenceAndDeviceLoss(GetCurrentSubmission());
  return !submission_open_ && submissions_in_flight_fences_.empty();
}

// Works in three stages: an optional blocking wait, a poll for further finished submissions, and
// then the recycling and hooks for all that completed. On a failure it returns before the last
// stage, so nothing is recycled or destroyed on the strength of a failed wait.
void VulkanCommandProcessor::CheckSubmissionFenceAndDeviceLoss(uint64_t await_submission) {
  ObserveSubmissionWorkerFailure();
  if (device_lost_ || submit_failed_) {
    return;
  }
  // Awaiting the open submission (or a later one) submits it first.
  if (await_submission >= GetCurrentSubmission()) {
    if (submission_open_) {
      // Passing false keeps the frame open. This also avoids recursion, as closing a frame can
      // itself call AwaitAllSubmissionsCompleted.
      EndSubmission(false);
    }
    if (device_lost_ || submit_failed_) {
      return;
    }
    // Limits the wait to submissions that have a fence. With 4 completed, 5 and 6 in flight and 7
    // open, awaiting 7 submits it, the current number becomes 8 and the wait stays at 7. If
    // nothing was open, the wait drops to 6.
    await_submission = GetCurrentSubmission() - 1;
  }

  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  const VkDevice device = device_.device();
  size_t newly_completed = 0;
  if (completed_submission_ < await_submission) {
    // The worker must have submitted these jobs before their fences are waited on, since a fence
    // that was never submitted would not signal.
    if (!AwaitSubmittedByWorker(await_submission)) {
      return;
    }
    // The front fence belongs to completed + 1, so the difference is the number of fences to wait
    // for. With 4 completed and 6 awaited, the first two are taken, for submissions 5 and 6.
    const size_t count = size_t(await_submission - completed_submission_);
    fence_wait_list_.assign(submissions_in_flight_fences_.begin(),
                            submissions_in_flight_fences_.begin() + count);
    rate_census::BeginGpuWait();
    const VkResult result =
        dfn.vkWaitForFences(device, uint32_t(count), fence_wait_list_.data(), VK_TRUE, UINT64_MAX);
    rate_census::EndGpuWait();
    if (result != VK_SUCCESS) {
      ui::vulkan::util::LogVkResultFailure(&device_, "vkWaitForFences (blocking guest fence)",
                                           result);
      QOV_LOG_ERROR(kLogGpu, "Failed to await submission completion Vulkan fences");
      OnQueueFailure(result);
    } else {
      newly_completed = count;
    }
  }

  if (!submit_failed_) {
    // The fences of jobs the worker has not submitted yet cannot signal.
    size_t poll_end = submissions_in_flight_fences_.size();
    if (submission_worker_running()) {
      const uint64_t submitted = submission_worker_submitted_.load(std::memory_order_acquire);
      // The worker's mark is a submission number, turned here into a count of fences from the
      // front: mark 8 with 5 completed allows three. The comparison guards the unsigned
      // subtraction against wrapping when the mark is behind the completed number.
      poll_end = std::min<size_t>(
          poll_end, submitted > completed_submission_ ? submitted - completed_submission_ : 0);
    }
    for (size_t i = newly_completed; i < poll_end; ++i) {
      const VkFence fence = submissions_in_flight_fences_[i];
      // A timeout of 0 only tests the fence. The loop starts after those already awaited and stops
      // at the first unsignaled one, because submissions complete in order.
      const VkResult result = dfn.vkWaitForFences(device, 1, &fence, VK_TRUE, 0);
      if (result == VK_TIMEOUT || result == VK_NOT_READY) {
        break;
      }
      if (result != VK_SUCCESS) {
        ui::vulkan::util::LogVkResultFailure(&device_, "vkWaitForFences (nonblocking guest fence)",
                                             result);
        OnQueueFailure(result);
        ReportHostGpuLoss();
        return;
      }
      ++newly_completed;
    }
  }
  // Also catches a failure of the blocking wait above, which set the flags without returning.
  if (device_lost_ || submit_failed_) {
    ReportHostGpuLoss();
    return;
  }
  if (newly_completed == 0) {
    return;
  }

  for (size_t i = 0; i < newly_completed; ++i) {
    fences_free_.push_back(submissions_in_flight_fences_.front());
    submissions_in_flight_fences_.pop_front();
  }
  // Must follow the pops directly: until this line GetCurrentSubmission is too low by the number
  // popped. The hooks below run after it and so see the new number.
  completed_submission_ += newly_completed;
  gpu_timing_->CollectCompleted(completed_submission_);
  // A semaphore may be signaled again once the submission that waited on it has completed, as that
  // wait unsignaled it.
  while (!semaphores_in_flight_.empty() &&
         semaphores_in_flight_.front().first <= completed_submission_) {
    semaphores_free_.push_back(semaphores_in_flight_.front().second);
    semaphores_in_flight_.pop_front();
  }
  while (!command_buffers_submitted_.empty() &&
         command_buffers_submitted_.front().first <= completed_submission_) {
    command_buffers_writable_.push_back(command_buffers_submitted_.front().second);
    command_buffers_submitted_.pop_front();
  }
  if (shared_memory_) {
    shared_memory_->CompletedSubmissionUpdated();
  }
  if (primitive_processor_) {
    primitive_processor_->CompletedSubmissionUpdated();
  }
  if (render_target_cache_) {
    render_target_cache_->OnSubmissionCompleted();
  }
  if (texture_cache_) {
    texture_cache_->CompletedSubmissionUpdated(completed_submission_);
  }
  // The order follows the dependencies between the objects: framebuffers refer to views and views
  // to images, while buffers and images are bound to memory, which is therefore freed last.
  DestroyCompleted(destroy_framebuffers_, dfn.vkDestroyFramebuffer);
  DestroyCompleted(destroy_image_views_, dfn.vkDestroyImageView);
  DestroyCompleted(destroy_buffers_, dfn.vkDestroyBuffer);
  DestroyCompleted(destroy_images_, dfn.vkDestroyImage);
  DestroyCompleted(destroy_memory_, dfn.vkFreeMemory);
}

// Submits early, at the end of a primary buffer, so that the GPU can start before the swap. The
// frame stays open.
void VulkanCommandProcessor::AfterPrimaryBuffer() {
  if (cvars::vulkan_submit_on_primary_buffer_end && submission_open_ && IsSubmissionEndAllowed()) {
    EndSubmission(false);
  }
}

// EndSubmission does not ask this itself, so a caller that ends a submission by choice has to. A
// held scratch buffer blocks it because the holder is still recording commands that use the buffer
// in this submission.
bool VulkanCommandProcessor::IsSubmissionEndAllowed() const {
  if (!submission_open_) {
    return true;
  }
  if (scratch_buffer_acquired_) {
    return false;
  }
  return !pipeline_cache_ || !pipeline_cache_->HasPendingAsyncPipelines();
}

Shader* VulkanCommandProcessor::LoadGuestShader(uint32_t shader_type, uint32_t,
                                                const uint32_t* host_address,
                                                uint32_t dword_count) {
  if (!pipeline_cache_) {
    return nullptr;
  }
  return pipeline_cache_->LoadShader(Shader::Type(shader_type), host_address, dword_count);
}

// Deferred destruction: at once when the GPU is idle and nothing is being recorded, else once the
// submission that may use the object has completed.

uint64_t VulkanCommandProcessor::LastPossibleUseSubmission() const {
  // With 10 and 11 in flight, the result is 12 if submission 12 is open and 11 if it is not. When
  // nothing is open or in flight it equals the completed number, so the object need not be kept.
  return submission_open_ ? GetCurrentSubmission() : GetCurrentSubmission() - 1;
}

void VulkanCommandProcessor::DestroyBufferAfterSubmission(VkBuffer buffer) {
  DestroyAfter(destroy_buffers_, device_.functions().vkDestroyBuffer, buffer,
               LastPossibleUseSubmission());
}

// Deferred memory is freed after the buffers and images of the same check, whichever was queued
// first. When the GPU is idle the caller's own order counts, so release the bound object before
// its memory.
void VulkanCommandProcessor::FreeMemoryAfterSubmission(VkDeviceMemory memory) {
  DestroyAfter(destroy_memory_, device_.functions().vkFreeMemory, memory,
               LastPossibleUseSubmission());
}

void VulkanCommandProcessor::DestroyImageAfterSubmission(VkImage image) {
  DestroyAfter(destroy_images_, device_.functions().vkDestroyImage, image,
               LastPossibleUseSubmission());
}

void VulkanCommandProcessor::DestroyImageViewAfterSubmission(VkImageView image_view) {
  DestroyAfter(destroy_image_views_, device_.functions().vkDestroyImageView, image_view,
               LastPossibleUseSubmission());
}

void VulkanCommandProcessor::DestroyFramebufferAfterSubmission(VkFramebuffer framebuffer) {
  DestroyAfter(destroy_framebuffers_, device_.functions().vkDestroyFramebuffer, framebuffer,
               LastPossibleUseSubmission());
}

ScratchGpuBufferHandle VulkanCommandProcessor::AcquireScratchGpuBuffer(
    uint64_t size, VkPipelineStageFlags stage_mask, VkAccessFlags access_mask) {
  if (!submission_open_ || size == 0 || scratch_buffer_acquired_) {
    return {};
  }
  if (scratch_buffer_ != VK_NULL_HANDLE && scratch_buffer_size_ >= size) {
    // The barrier covers the whole buffer, since the last holder may have used more of it than is
    // asked for now.
    AddBufferBarrier(scratch_buffer_, 0, VK_WHOLE_SIZE, scratch_buffer_last_stage_mask_, stage_mask,
                     scratch_buffer_last_access_mask_, access_mask);
    scratch_buffer_acquired_ = true;
    return ScratchGpuBufferHandle(*this, scratch_buffer_, stage_mask, access_mask);
  }
  // A size near 2^64 cannot be rounded up: no buffer that large exists anyway.
  if (size > UINT64_MAX - (kScratchBufferGranularity - 1)) {
    QOV_LOG_ERROR(kLogGpu, "VulkanCommandProcessor: Failed to create a {} MB scratch GPU buffer",
                  size >> 20);
    return {};
  }
  // Rounds up to a multiple of the granularity, 16,777,216 bytes, by adding one less and clearing
  // the low bits. A size of 20,000,000 becomes 33,554,432, while exactly 16,777,216 stays as it
  // is.
  const uint64_t new_size =
      (size + kScratchBufferGranularity - 1) & ~(kScratchBufferGranularity - 1);
  VkBuffer buffer;
  VkDeviceMemory memory;
  // The new buffer is made before the old one is given up, so on failure the old one remains for
  // smaller requests.
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          device_, new_size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
          ui::vulkan::util::MemoryPurpose::kDeviceLocal, buffer, memory)) {
    QOV_LOG_ERROR(kLogGpu, "VulkanCommandProcessor: Failed to create a {} MB scratch GPU buffer",
                  new_size >> 20);
    return {};
  }
  if (scratch_buffer_ != VK_NULL_HANDLE) {
    // The old buffer may still be read by the submission of its last use.
    const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
    // Uses the recorded last use instead of LastPossibleUseSubmission: the buffer is not held now,
    // so the submission open at present may not have used it at all.
    DestroyAfter(destroy_buffers_, dfn.vkDestroyBuffer, scratch_buffer_,
                 scratch_buffer_last_submission_);
    DestroyAfter(destroy_memory_, dfn.vkFreeMemory, scratch_buffer_memory_,
                 scratch_buffer_last_submission_);
  }
  scratch_buffer_ = buffer;
  scratch_buffer_memory_ = memory;
  scratch_buffer_size_ = new_size;
  // A new buffer has no earlier use to wait for, hence the empty masks and no barrier on this
  // path.
  scratch_buffer_last_stage_mask_ = 0;
  scratch_buffer_last_access_mask_ = 0;
  scratch_buffer_acquired_ = true;
  return ScratchGpuBufferHandle(*this, buffer, stage_mask, access_mask);
}

// Called through the handle when it is released or destroyed. It stores the last use, from which
// the next acquire builds its barrier and a replacement decides when to destroy the buffer. A
// handle whose buffer is no longer the current one is ignored, so it cannot end another holder's
// hold.
void VulkanCommandProcessor::ReleaseScratchGpuBuffer(VkBuffer buffer,
                                                     VkPipelineStageFlags stage_mask,
                                                     VkAccessFlags access_mask) {
  if (buffer != scratch_buffer_ || !scratch_buffer_acquired_) {
    return;
  }
  scratch_buffer_last_stage_mask_ = stage_mask;
  scratch_buffer_last_access_mask_ = access_mask;
  scratch_buffer_last_submission_ = GetCurrentSubmission();
  scratch_buffer_acquired_ = false;
}

}  // namespace qov::graphics::vulkan
