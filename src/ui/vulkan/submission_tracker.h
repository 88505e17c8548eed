#pragma once

// The completion clock of one client's queue submissions. Submissions are numbered from 1 in the
// order their fence tickets are committed; a resource that the GPU may still read records the
// index of the last submission that used it and is released or reused once
// UpdateCompletedSubmission (or GetCompletedSubmission after a poll) has reached that index.
//
// One Vulkan fence per submission, recycled through a pool (last in, first out). Polling is
// oldest first and stops at the first unfinished fence. No lock of its own: a tracker is used
// by one thread at a time; the queue submission itself is serialised by the device's queue lock
// (VulkanDevice::AcquireQueue), which the caller holds.
//
// One submission:
//   SubmissionTracker::FenceTicket ticket = tracker.AcquireFence();
//   if (!ticket.fence()) { log; skip the work }            // no fence could be made
//   result = device.QueueSubmit(queue, ..., ticket.fence());  // under the queue lock
//   on a submission error: ticket.Abandon();
//   on an error of a second, fence-only submission: ticket.MarkSignalFailed();
//   ticket goes out of scope: committed with index GetCurrentSubmission() at acquisition.
// A caller that needs the result at once then calls WaitForSubmission(GetCurrentSubmission() - 1).

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "ui/vulkan/vulkan_device.h"

namespace qov::ui::vulkan {

class SubmissionTracker {
 public:
  // The fence of one submission being made. Move-only; spent exactly once, by its destructor
  // (commit) or by Abandon. At most one ticket per tracker is outstanding at a time.
  class FenceTicket {
   public:
    FenceTicket(FenceTicket&& other) noexcept;
    // Commits the ticket held before taking over `other`.
    FenceTicket& operator=(FenceTicket&& other) noexcept;
    FenceTicket(const FenceTicket&) = delete;
    FenceTicket& operator=(const FenceTicket&) = delete;
    // Commits: a fence that will be signalled joins the in-flight submissions under the current
    // index; a signal-failed fence goes back to the pool. The current index advances by one
    // also when the fence is null (a submission made without a fence still has a number).
    ~FenceTicket();

    // Null when no fence could be obtained: the caller must not submit with the ticket.
    VkFence fence() const { return fence_; }
    // The submission was accepted, but the fence will never be signalled (the second, fence-only
    // submission failed). The commit still numbers the submission.
    void MarkSignalFailed() { signal_failed_ = true; }
    // The submission failed or was not made: the fence goes back to the pool and the current
    // index does not advance.
    void Abandon();

   private:
    friend class SubmissionTracker;
    FenceTicket(SubmissionTracker* tracker, VkFence fence) : tracker_(tracker), fence_(fence) {}
    void Commit();

    SubmissionTracker* tracker_;
    VkFence fence_;
    bool signal_failed_ = false;
  };

  // `fence_failure_callback` (may be empty) runs after a fence status or wait error has been
  // logged; presenters pass one that reports the loss of the host GPU.
  explicit SubmissionTracker(const VulkanDevice& device,
                             std::function<void()> fence_failure_callback = {});
  SubmissionTracker(const SubmissionTracker&) = delete;
  SubmissionTracker& operator=(const SubmissionTracker&) = delete;
  // Shutdown, then the containers and the callback are released.
  ~SubmissionTracker();

  // The index the next committed submission receives (1 for a fresh tracker).
  uint64_t GetCurrentSubmission() const { return current_submission_; }
  // The newest index known to have finished, as of the last poll or wait (0 for none).
  uint64_t GetCompletedSubmission() const { return completed_submission_; }

  // Polls the in-flight fences oldest first, retiring every finished one into the pool, and
  // returns the completed index. Costs one vkGetFenceStatus per retired submission plus one;
  // none when nothing is in flight. A fence error is logged ("vkGetFenceStatus (submission
  // tracker)"), runs the callback and leaves the entry in flight.
  uint64_t UpdateCompletedSubmission();

  // Blocks until submission `index` has finished. Only one fence is ever waited on (that of the
  // newest submission not above `index`); newer ones are only polled, so the wait never blocks on
  // work submitted after the awaited submission, and a newer finished one retires everything at
  // once. True when the completed index has reached `index`; false after a fence error (logged,
  // callback run, nothing retired) or when `index` was never submitted.
  bool WaitForSubmission(uint64_t index);

  // Retires what has finished, then hands out a fence for the next submission: the most
  // recently pooled one (reset), else a new one. The ticket's fence is null when neither worked.
  FenceTicket AcquireFence();

  // Waits for the last committed submission and destroys every fence (pooled, in flight and the
  // acquired one). The indices are kept. Call before destroying anything that in-flight
  // submissions use; the tracker may be used again afterwards.
  void Shutdown();

  // Observers, for owners' diagnostics and the tests.
  size_t fences_in_flight() const { return in_flight_.size(); }
  size_t pooled_fences() const { return fence_pool_.size(); }

 private:
  struct InFlight {
    uint64_t submission;
    VkFence fence;
  };

  // Logs `result` of `operation` and runs the callback.
  void ReportFenceFailure(const char* operation, VkResult result);
  // Retires the in-flight entries up to and including `count` from the front.
  void RetireOldest(size_t count);

  const VulkanDevice* device_;
  std::function<void()> fence_failure_callback_;
  uint64_t current_submission_ = 1;
  uint64_t completed_submission_ = 0;
  VkFence acquired_fence_ = VK_NULL_HANDLE;
  std::deque<InFlight> in_flight_;
  std::vector<VkFence> fence_pool_;
};

}  // namespace qov::ui::vulkan
