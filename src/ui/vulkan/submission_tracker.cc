/*
 * Turns fences into a completed-submission number. AcquireFence marks one fence as acquired, and
 * the ticket either commits it to the in-flight queue under the current number or returns it to
 * the pool. Polling and waiting take finished entries off the front of that queue, raise the
 * completed number and put their fences back into the pool. All of this relies on the queue
 * staying in ascending submission order.
 */
#include "ui/vulkan/submission_tracker.h"

#include <utility>

#include "ui/vulkan/vulkan_util.h"

namespace qov::ui::vulkan {

namespace {
constexpr const char* kFenceStatusOperation = "vkGetFenceStatus (submission tracker)";
constexpr const char* kWaitForFencesOperation = "vkWaitForFences (submission tracker)";
}  // namespace

// The source loses its tracker, so its destructor commits nothing and one submission gets one
// number.
SubmissionTracker::FenceTicket::FenceTicket(FenceTicket&& other) noexcept
    : tracker_(std::exchange(other.tracker_, nullptr)),
      fence_(std::exchange(other.fence_, VK_NULL_HANDLE)),
      signal_failed_(other.signal_failed_) {}

SubmissionTracker::FenceTicket& SubmissionTracker::FenceTicket::operator=(
    FenceTicket&& other) noexcept {
  if (this != &other) {
    // The submission already held must get its number before the members that describe it are
    // overwritten.
    Commit();
    tracker_ = std::exchange(other.tracker_, nullptr);
    fence_ = std::exchange(other.fence_, VK_NULL_HANDLE);
    signal_failed_ = other.signal_failed_;
  }
  return *this;
}

SubmissionTracker::FenceTicket::~FenceTicket() {
  Commit();
}

void SubmissionTracker::FenceTicket::Commit() {
  // Clearing the tracker first spends the ticket: the destructor that runs after an Abandon finds
  // null and does nothing.
  SubmissionTracker* tracker = std::exchange(tracker_, nullptr);
  if (!tracker) {
    return;
  }
  // A fence the tracker no longer knows as acquired was destroyed by a Shutdown in between: it
  // must not come back.
  if (fence_ != VK_NULL_HANDLE && fence_ == tracker->acquired_fence_) {
    if (signal_failed_) {
      // A fence that will never signal would block the oldest-first poll for good, so it must not
      // enter the in-flight queue.
      tracker->fence_pool_.push_back(fence_);
    } else {
      tracker->in_flight_.push_back({tracker->current_submission_, fence_});
    }
    tracker->acquired_fence_ = VK_NULL_HANDLE;
  }
  fence_ = VK_NULL_HANDLE;
  ++tracker->current_submission_;
}

void SubmissionTracker::FenceTicket::Abandon() {
  SubmissionTracker* tracker = std::exchange(tracker_, nullptr);
  if (!tracker) {
    return;
  }
  if (fence_ != VK_NULL_HANDLE && fence_ == tracker->acquired_fence_) {
    tracker->fence_pool_.push_back(fence_);
  }
  tracker->acquired_fence_ = VK_NULL_HANDLE;
  fence_ = VK_NULL_HANDLE;
}

SubmissionTracker::SubmissionTracker(const VulkanDevice& device,
                                     std::function<void()> fence_failure_callback)
    : device_(&device), fence_failure_callback_(std::move(fence_failure_callback)) {}

SubmissionTracker::~SubmissionTracker() {
  Shutdown();
}

void SubmissionTracker::ReportFenceFailure(const char* operation, VkResult result) {
  util::LogVkResultFailure(device_, operation, result);
  if (fence_failure_callback_) {
    fence_failure_callback_();
  }
}

// `count` must not exceed the number of entries in flight. The last entry retired leaves the
// highest number, since the queue is in ascending order.
void SubmissionTracker::RetireOldest(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    fence_pool_.push_back(in_flight_.front().fence);
    completed_submission_ = in_flight_.front().submission;
    in_flight_.pop_front();
  }
}

uint64_t SubmissionTracker::UpdateCompletedSubmission() {
  if (in_flight_.empty()) {
    return completed_submission_;
  }
  const VulkanDevice::Functions& dfn = device_->functions();
  VkDevice vk_device = device_->device();
  while (!in_flight_.empty()) {
    VkResult result = dfn.vkGetFenceStatus(vk_device, in_flight_.front().fence);
    if (result == VK_NOT_READY) {
      break;
    }
    if (result != VK_SUCCESS) {
      ReportFenceFailure(kFenceStatusOperation, result);
      // The entry stays in flight, so the completed number never passes a submission whose end is
      // unproven.
      break;
    }
    RetireOldest(1);
  }
  return completed_submission_;
}

bool SubmissionTracker::WaitForSubmission(uint64_t index) {
  if (!in_flight_.empty()) {
    const VulkanDevice::Functions& dfn = device_->functions();
    VkDevice vk_device = device_->device();
    // Newest first: a finished newer submission proves every older one finished, so only the
    // newest submission not above `index` is ever waited for.
    size_t selected = 0;  // entries to retire from the front
    // With 3, 4, 5 and 6 in flight and `index` 4, 6 and 5 are polled; if neither is finished, the
    // wait is on 4 (i = 1), and 2 entries retire. Were 5 finished (i = 2), 3 entries would retire
    // without any wait.
    for (size_t i = in_flight_.size(); i-- > 0;) {
      const InFlight& entry = in_flight_[i];
      if (entry.submission > index) {
        VkResult result = dfn.vkGetFenceStatus(vk_device, entry.fence);
        if (result == VK_NOT_READY) {
          continue;
        }
        if (result != VK_SUCCESS) {
          ReportFenceFailure(kFenceStatusOperation, result);
          return false;
        }
      } else {
        VkResult result = dfn.vkWaitForFences(vk_device, 1, &entry.fence, VK_TRUE, UINT64_MAX);
        if (result != VK_SUCCESS) {
          ReportFenceFailure(kWaitForFencesOperation, result);
          return false;
        }
      }
      selected = i + 1;
      break;
    }
    RetireOldest(selected);
  }
  // Reaching the index is what counts: an older submission than the newest found finished (or
  // than the completed index with nothing in flight) has finished too.
  return completed_submission_ >= index;
}

SubmissionTracker::FenceTicket SubmissionTracker::AcquireFence() {
  // Polling first moves finished fences into the pool, so that one of them can be reused below.
  UpdateCompletedSubmission();
  const VulkanDevice::Functions& dfn = device_->functions();
  VkDevice vk_device = device_->device();
  if (acquired_fence_ == VK_NULL_HANDLE && !fence_pool_.empty()) {
    VkFence fence = fence_pool_.back();
    // The fence leaves the pool only after a successful reset; on failure it stays there and a new
    // one is created instead.
    if (dfn.vkResetFences(vk_device, 1, &fence) == VK_SUCCESS) {
      fence_pool_.pop_back();
      acquired_fence_ = fence;
    }
  }
  if (acquired_fence_ == VK_NULL_HANDLE) {
    VkFenceCreateInfo fence_info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence = VK_NULL_HANDLE;
    if (dfn.vkCreateFence(vk_device, &fence_info, nullptr, &fence) == VK_SUCCESS) {
      acquired_fence_ = fence;
    }
  }
  return FenceTicket(this, acquired_fence_);
}

void SubmissionTracker::Shutdown() {
  // The last committed number; on a fresh tracker this is 0, which returns at once.
  WaitForSubmission(current_submission_ - 1);
  const VulkanDevice::Functions& dfn = device_->functions();
  VkDevice vk_device = device_->device();
  for (VkFence fence : fence_pool_) {
    dfn.vkDestroyFence(vk_device, fence, nullptr);
  }
  fence_pool_.clear();
  // After a failed wait these may still be pending; they are the tracker's all the same.
  for (const InFlight& entry : in_flight_) {
    dfn.vkDestroyFence(vk_device, entry.fence, nullptr);
  }
  std::deque<InFlight>().swap(in_flight_);
  // With the acquired fence gone, a ticket still outstanding no longer matches it, and its commit
  // only advances the number.
  util::DestroyAndNullHandle(dfn.vkDestroyFence, vk_device, acquired_fence_);
}

}  // namespace qov::ui::vulkan
