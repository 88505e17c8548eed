// The submission tracker on lavapipe's real fences. Submissions are held back by command buffers
// that wait for events the test sets from the host (the event functions are not in the device
// table, so the test fetches them itself). Holding them also keeps their fences apart: a fence
// that has finished by the next AcquireFence would be handed out again.

#include "ui/vulkan/submission_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "support/device_function_hook.h"
#include "support/vulkan_test_fixture.h"

namespace qov::ui::vulkan {
namespace {

using qov::test::LogCapture;
using qov::testing::ChildChecks;
using qov::testing::ExpectInFreshProcess;
using testing::DeviceFunctionHook;
using Functions = VulkanDevice::Functions;

// Drives a SubmissionTracker through real queue submissions and checks which submission numbers it
// reports complete and where its fences go, in flight or back to the pool. Submit takes a ticket,
// submits with its fence, and lets the ticket's destruction commit the number; the two events
// decide which submissions may finish. WaitOutside makes a fence known to be signalled without
// telling the tracker, so the next tracker call is what discovers it. A Watchdog bounds waits that
// could block on a held submission, while FenceCallCounter and single function hooks observe or
// replace the fence calls. A test that holds a submission has to set its event before it ends.
class SubmissionTrackerTest : public testing::VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // code below would use a device that may not exist.
    if (HasFatalFailure()) {
      return;
    }
    const Functions& dfn = device().functions();
    VkDevice vk_device = device().device();
    auto get = instance().functions().vkGetDeviceProcAddr;
    create_event_ = reinterpret_cast<PFN_vkCreateEvent>(get(vk_device, "vkCreateEvent"));
    destroy_event_ = reinterpret_cast<PFN_vkDestroyEvent>(get(vk_device, "vkDestroyEvent"));
    set_event_ = reinterpret_cast<PFN_vkSetEvent>(get(vk_device, "vkSetEvent"));
    reset_event_ = reinterpret_cast<PFN_vkResetEvent>(get(vk_device, "vkResetEvent"));
    cmd_wait_events_ = reinterpret_cast<PFN_vkCmdWaitEvents>(get(vk_device, "vkCmdWaitEvents"));
    ASSERT_TRUE(create_event_ && destroy_event_ && set_event_ && reset_event_ && cmd_wait_events_);
    VkEventCreateInfo event_info = {VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
    // The array starts as null handles, so if one creation fails, TearDown still sees which events
    // exist and destroys only those.
    for (VkEvent& event : events_) {
      ASSERT_EQ(create_event_(vk_device, &event_info, nullptr, &event), VK_SUCCESS);
    }
    VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Has to be the family of the queue that Submit uses, since a command buffer can only be
    // submitted to the family its pool was created for.
    pool_info.queueFamilyIndex = device().queue_family_graphics_compute();
    ASSERT_EQ(dfn.vkCreateCommandPool(vk_device, &pool_info, nullptr, &command_pool_), VK_SUCCESS);
  }

  void TearDown() override {
    // Destroying the pool also frees the command buffers that Submit allocated from it, which is
    // why Submit keeps no list of them. It goes before the events because those buffers refer to
    // them.
    if (command_pool_) {
      device().functions().vkDestroyCommandPool(device().device(), command_pool_, nullptr);
    }
    for (VkEvent event : events_) {
      if (event) {
        destroy_event_(device().device(), event, nullptr);
      }
    }
    VulkanTest::TearDown();
  }

  // One submission through `tracker`: empty (-1), or held until event 0 or 1 is set. Returns its
  // fence.
  VkFence Submit(SubmissionTracker& tracker, int held_by = -1) {
    const Functions& dfn = device().functions();
    VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    // With the default of -1 the submit info keeps zero command buffers. Such a submission is
    // still valid and still signals its fence, with no event to wait for.
    if (held_by >= 0) {
      VkCommandBufferAllocateInfo buffer_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
      buffer_info.commandPool = command_pool_;
      buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
      buffer_info.commandBufferCount = 1;
      EXPECT_EQ(dfn.vkAllocateCommandBuffers(device().device(), &buffer_info, &command_buffer),
                VK_SUCCESS);
      VkCommandBufferBeginInfo begin_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
      begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
      dfn.vkBeginCommandBuffer(command_buffer, &begin_info);
      // The source stage is HOST because the event is set by vkSetEvent and not by a command on
      // the queue. Nothing is recorded after the wait: the buffer exists only to keep its
      // submission, and so the fence, from completing.
      cmd_wait_events_(command_buffer, 1, &events_[held_by], VK_PIPELINE_STAGE_HOST_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, 0, nullptr, 0, nullptr, 0, nullptr);
      dfn.vkEndCommandBuffer(command_buffer);
      submit.commandBufferCount = 1;
      submit.pCommandBuffers = &command_buffer;
    }
    // The ticket is declared before the queue lock, so on return the lock is released first and
    // the ticket's destructor commits the submission afterwards. The vkQueueSubmit in between has
    // therefore already used the fence when the tracker starts to count it as in flight.
    SubmissionTracker::FenceTicket ticket = tracker.AcquireFence();
    EXPECT_NE(ticket.fence(), VK_NULL_HANDLE);
    VulkanDevice::LockedQueue queue =
        device().AcquireQueue(device().queue_family_graphics_compute(), 0);
    EXPECT_EQ(device().QueueSubmit(queue.queue(), 1, &submit, ticket.fence()), VK_SUCCESS);
    // Copied out before the ticket is destroyed. The tracker keeps ownership: callers may wait on
    // the handle or compare it, but must not destroy it, and it can be reused for a later
    // submission once retired.
    return ticket.fence();
  }

  // Waits for `fence` outside the tracker.
  void WaitOutside(VkFence fence) {
    // There is no timeout, so the event holding this submission must already be set, or the test
    // hangs here. The tracker's completed index doesn't move until it is next asked.
    EXPECT_EQ(
        device().functions().vkWaitForFences(device().device(), 1, &fence, VK_TRUE, UINT64_MAX),
        VK_SUCCESS);
  }

  // Sets event `event` after `seconds` unless Release comes first: a wait that blocks on a held
  // submission still ends, and the test sees that it needed the rescue.
  class Watchdog {
   public:
    Watchdog(SubmissionTrackerTest& test, int event, int seconds) : test_(test) {
      thread_ = std::thread([this, event, seconds] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate form ignores spurious wakeups and returns false only if the time ran out
        // with released_ still unset.
        if (!released_cv_.wait_for(lock, std::chrono::seconds(seconds),
                                   [this] { return released_; })) {
          // Recorded before the event is set, so a test thread that gets unblocked by the event
          // can't find the flag still false.
          fired_ = true;
          test_.SetEvent(event);
        }
      });
    }
    // Covers scopes that end without an explicit Release; destroying a std::thread that is still
    // joinable would terminate the process.
    ~Watchdog() { Release(); }
    void Release() {
      {
        // Changing the flag under the mutex keeps the thread from missing the notification between
        // checking the predicate and going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
      }
      released_cv_.notify_all();
      // Makes a second call harmless, as when the destructor follows an explicit Release. After
      // the join, fired() can no longer change.
      if (thread_.joinable()) {
        thread_.join();
      }
    }
    bool fired() const { return fired_; }

   private:
    SubmissionTrackerTest& test_;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::atomic<bool> fired_{false};
    // Started in the constructor's body, once the mutex, the condition variable and both flags it
    // uses are constructed.
    std::thread thread_;
  };

  // An event stays set, so this lets through every submission held by it, including ones made
  // later, until ResetEvent.
  void SetEvent(int event) { EXPECT_EQ(set_event_(device().device(), events_[event]), VK_SUCCESS); }
  void ResetEvent(int event) {
    EXPECT_EQ(reset_event_(device().device(), events_[event]), VK_SUCCESS);
  }

  PFN_vkCreateEvent create_event_ = nullptr;
  PFN_vkDestroyEvent destroy_event_ = nullptr;
  PFN_vkSetEvent set_event_ = nullptr;
  PFN_vkResetEvent reset_event_ = nullptr;
  PFN_vkCmdWaitEvents cmd_wait_events_ = nullptr;
  // Two of them, so that older submissions can finish on event 0 while a newer one stays held on
  // event 1.
  VkEvent events_[2] = {};
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
};

// Counts the calls of the tracker's five fence functions.
struct FenceCallCounter {
  // Each hook counts the call and forwards it to the real function, so the tracker behaves as
  // usual while being counted. The lambdas capture this, so the counter has to stay in place for
  // as long as the hooks are installed.
  explicit FenceCallCounter(const VulkanDevice& device)
      : status(device,
               [this](VkDevice d, VkFence f) {
                 ++calls;
                 return decltype(status)::Original()(d, f);
               }),
        wait(device,
             [this](VkDevice d, uint32_t n, const VkFence* f, VkBool32 all, uint64_t timeout) {
               ++calls;
               // A wait raises both counters, so a test can rule out blocking waits alone while
               // still allowing status polls.
               ++waits;
               return decltype(wait)::Original()(d, n, f, all, timeout);
             }),
        create(device,
               [this](VkDevice d, const VkFenceCreateInfo* i, const VkAllocationCallbacks* a,
                      VkFence* f) {
                 ++calls;
                 return decltype(create)::Original()(d, i, a, f);
               }),
        reset(device,
              [this](VkDevice d, uint32_t n, const VkFence* f) {
                ++calls;
                return decltype(reset)::Original()(d, n, f);
              }),
        destroy(device, [this](VkDevice d, VkFence f, const VkAllocationCallbacks* a) {
          ++calls;
          decltype(destroy)::Original()(d, f, a);
        }) {}
  // The counters are declared ahead of the hooks, so they are initialised before any lambda could
  // increment them.
  int calls = 0;
  int waits = 0;
  DeviceFunctionHook<&Functions::vkGetFenceStatus> status;
  DeviceFunctionHook<&Functions::vkWaitForFences> wait;
  DeviceFunctionHook<&Functions::vkCreateFence> create;
  DeviceFunctionHook<&Functions::vkResetFences> reset;
  DeviceFunctionHook<&Functions::vkDestroyFence> destroy;
};

TEST_F(SubmissionTrackerTest, FreshTrackerMakesNoVulkanCall) {
  // Created before the tracker and outliving it, so calls made by the tracker's destructor would
  // be counted too.
  FenceCallCounter counter(device());
  {
    SubmissionTracker tracker(device());
    // Numbering starts at 1, and 0 stands for nothing completed yet. Waiting for 0 thus succeeds
    // at once, while 1 is the number the next submission will get and can't be waited for.
    EXPECT_EQ(tracker.GetCurrentSubmission(), 1u);
    EXPECT_EQ(tracker.GetCompletedSubmission(), 0u);
    EXPECT_EQ(tracker.UpdateCompletedSubmission(), 0u);
    EXPECT_TRUE(tracker.WaitForSubmission(0));
    // Never submitted.
    EXPECT_FALSE(tracker.WaitForSubmission(1));
  }
  EXPECT_EQ(counter.calls, 0);
}

TEST_F(SubmissionTrackerTest, HeldSubmissionRetiresOnlyWhatFinished) {
  SubmissionTracker tracker(device());
  Submit(tracker, 0);
  Submit(tracker, 0);
  Submit(tracker, 1);
  // The current submission is the one not yet made: 1 and 2 hang on event 0, 3 on event 1, and the
  // next would be 4.
  EXPECT_EQ(tracker.GetCurrentSubmission(), 4u);
  SetEvent(0);
  {
    // Waiting for 2 waits on that fence alone, never on the held 3.
    Watchdog watchdog(*this, 1, 20);
    EXPECT_TRUE(tracker.WaitForSubmission(2));
    // Joins the thread first, so the check below reads a final value.
    watchdog.Release();
    EXPECT_FALSE(watchdog.fired()) << "the wait for 2 blocked on submission 3";
  }
  EXPECT_EQ(tracker.GetCompletedSubmission(), 2u);
  EXPECT_EQ(tracker.fences_in_flight(), 1u);
  // The fences of 1 and 2 are back in the pool, and that of 3 is the one still in flight.
  EXPECT_EQ(tracker.pooled_fences(), 2u);
  EXPECT_EQ(tracker.UpdateCompletedSubmission(), 2u);
  SetEvent(1);
  EXPECT_TRUE(tracker.WaitForSubmission(3));
  EXPECT_EQ(tracker.GetCompletedSubmission(), 3u);
  EXPECT_EQ(tracker.fences_in_flight(), 0u);
  EXPECT_EQ(tracker.pooled_fences(), 3u);

  // Polling alone: 4 and 5 finish, 6 is held. The three fences come from the pool.
  ResetEvent(0);
  // Both events are still set from the first half and would let the new submissions run straight
  // through. Nothing is in flight at this point, so no submission is waiting on them while they
  // are reset.
  ResetEvent(1);
  Submit(tracker, 0);
  VkFence fence_5 = Submit(tracker, 0);
  Submit(tracker, 1);
  EXPECT_EQ(tracker.pooled_fences(), 0u);
  SetEvent(0);
  // Makes the poll below deterministic: a fence also covers what was submitted earlier to the same
  // queue, so once 5 has signalled, 4 is finished as well.
  WaitOutside(fence_5);
  EXPECT_EQ(tracker.UpdateCompletedSubmission(), 5u);
  EXPECT_EQ(tracker.fences_in_flight(), 1u);
  EXPECT_EQ(tracker.pooled_fences(), 2u);
  SetEvent(1);
}

TEST_F(SubmissionTrackerTest, NewerFinishedSubmissionRetiresEverythingWithoutWaiting) {
  SubmissionTracker tracker(device());
  Submit(tracker, 0);
  Submit(tracker, 0);
  VkFence fence_3 = Submit(tracker, 0);
  SetEvent(0);
  WaitOutside(fence_3);
  // Installed only after WaitOutside, whose own vkWaitForFences would otherwise be counted as a
  // wait of the tracker.
  FenceCallCounter counter(device());
  // Asks for 2, but the tracker finds 3 already signalled and retires 1 to 3 together, so the
  // completed index ends above the one asked for.
  EXPECT_TRUE(tracker.WaitForSubmission(2));
  EXPECT_EQ(counter.waits, 0);
  EXPECT_EQ(tracker.GetCompletedSubmission(), 3u);
  EXPECT_EQ(tracker.fences_in_flight(), 0u);
  EXPECT_EQ(tracker.pooled_fences(), 3u);
  // An older submission that has finished answers true, also with nothing in flight.
  EXPECT_TRUE(tracker.WaitForSubmission(1));
  EXPECT_TRUE(tracker.WaitForSubmission(3));
  EXPECT_FALSE(tracker.WaitForSubmission(4));
  // The most recently pooled fence (3's, pooled last in queue order) is handed out next.
  SubmissionTracker::FenceTicket ticket = tracker.AcquireFence();
  EXPECT_EQ(ticket.fence(), fence_3);
  // Nothing was submitted with this fence. Left to its destructor, the ticket would commit number
  // 4 with a fence that never signals.
  ticket.Abandon();
}

TEST_F(SubmissionTrackerTest, OlderFinishedIndexAnswersTrueWithNewerInFlight) {
  SubmissionTracker tracker(device());
  Submit(tracker, 0);
  Submit(tracker, 0);
  Submit(tracker, 1);
  SetEvent(0);
  Watchdog watchdog(*this, 1, 20);
  EXPECT_TRUE(tracker.WaitForSubmission(2));
  // 1 is older than the newest retired entry, 0 and 2 are not above the completed index.
  EXPECT_TRUE(tracker.WaitForSubmission(1));
  EXPECT_TRUE(tracker.WaitForSubmission(0));
  EXPECT_TRUE(tracker.WaitForSubmission(2));
  watchdog.Release();
  EXPECT_FALSE(watchdog.fired());
  EXPECT_EQ(tracker.fences_in_flight(), 1u);
  SetEvent(1);
}

TEST_F(SubmissionTrackerTest, AbandonedNullAndSignalFailedTickets) {
  SubmissionTracker tracker(device());
  {
    SubmissionTracker::FenceTicket ticket = tracker.AcquireFence();
    ASSERT_NE(ticket.fence(), VK_NULL_HANDLE);
    // Giving a ticket up uses no number: the current submission stays 1 and the fence returns to
    // the pool.
    ticket.Abandon();
  }
  EXPECT_EQ(tracker.GetCurrentSubmission(), 1u);
  EXPECT_EQ(tracker.pooled_fences(), 1u);
  EXPECT_EQ(tracker.fences_in_flight(), 0u);

  {
    SubmissionTracker::FenceTicket ticket = tracker.AcquireFence();
    EXPECT_EQ(tracker.pooled_fences(), 0u);
    // Unlike Abandon, this consumes the number, moving the current submission from 1 to 2, yet the
    // fence goes back to the pool and not in flight.
    ticket.MarkSignalFailed();
  }
  EXPECT_EQ(tracker.GetCurrentSubmission(), 2u);
  EXPECT_EQ(tracker.pooled_fences(), 1u);
  EXPECT_EQ(tracker.fences_in_flight(), 0u);

  {
    // Neither the pooled fence can be reset nor a new one made: the ticket has no fence, and the
    // pooled one stays.
    DeviceFunctionHook<&Functions::vkResetFences> reset(
        device(), [](VkDevice, uint32_t, const VkFence*) { return VK_ERROR_OUT_OF_DEVICE_MEMORY; });
    DeviceFunctionHook<&Functions::vkCreateFence> create(
        device(), [](VkDevice, const VkFenceCreateInfo*, const VkAllocationCallbacks*, VkFence*) {
          return VK_ERROR_OUT_OF_HOST_MEMORY;
        });
    SubmissionTracker::FenceTicket ticket = tracker.AcquireFence();
    EXPECT_EQ(ticket.fence(), VK_NULL_HANDLE);
    EXPECT_EQ(tracker.pooled_fences(), 1u);
  }
  // Committed without a fence: numbered all the same, nothing in flight.
  EXPECT_EQ(tracker.GetCurrentSubmission(), 3u);
  EXPECT_EQ(tracker.fences_in_flight(), 0u);

  Submit(tracker);
  EXPECT_EQ(tracker.GetCurrentSubmission(), 4u);
  EXPECT_EQ(tracker.fences_in_flight(), 1u);
  // The submission just made is number 3. Waiting on its fence also gets the tracker past 2, which
  // had no fence of its own.
  EXPECT_TRUE(tracker.WaitForSubmission(3));
}

TEST_F(SubmissionTrackerTest, FenceErrorsLogRunTheCallbackAndKeepTheEntry) {
  // The failure records are rate-limited process-wide: counted in a fresh process.
  ExpectInFreshProcess([this] {
    ChildChecks checks;
    int callbacks = 0;
    SubmissionTracker tracker(device(), [&callbacks] { ++callbacks; });
    // The fence has signalled, but the tracker hasn't polled it, so the entry is still in flight
    // and the failures below come from the hooks alone.
    WaitOutside(Submit(tracker));
    LogCapture log;
    {
      DeviceFunctionHook<&Functions::vkGetFenceStatus> lost(
          device(), [](VkDevice, VkFence) { return VK_ERROR_DEVICE_LOST; });
      checks.Check(tracker.UpdateCompletedSubmission() == 0, "nothing retired");
      checks.Check(tracker.UpdateCompletedSubmission() == 0, "nothing retired twice");
      // On an idle tracker, waiting for 0 succeeds without a call. Here an entry is in flight, so
      // its fence is polled first, and that gives the third failure counted below.
      checks.Check(!tracker.WaitForSubmission(0), "a wait that polls a lost fence fails");
    }
    checks.Check(log.Count("[error] [gpu] VulkanResult: vkGetFenceStatus (submission tracker) "
                           "returned VK_ERROR_DEVICE_LOST (-4)") == 3,
                 "one record per failing call");
    checks.Check(callbacks == 3, "the callback after each failure");
    checks.Check(tracker.fences_in_flight() == 1, "the entry stays in flight");
    {
      DeviceFunctionHook<&Functions::vkWaitForFences> lost(
          device(), [](VkDevice, uint32_t, const VkFence*, VkBool32, uint64_t) {
            return VK_ERROR_DEVICE_LOST;
          });
      // The status hook is gone and the fence has signalled, so this holds only if waiting for the
      // newest submission goes to vkWaitForFences and isn't settled by a status poll.
      checks.Check(!tracker.WaitForSubmission(1), "a failed wait answers false");
    }
    checks.Check(log.Has("[error] [gpu] VulkanResult: vkWaitForFences (submission tracker) "
                         "returned VK_ERROR_DEVICE_LOST (-4)"),
                 "the wait's record");
    checks.Check(callbacks == 4, "the callback after the wait");
    checks.Check(tracker.fences_in_flight() == 1 && tracker.GetCompletedSubmission() == 0,
                 "a failed wait retires nothing");
    // Once the fence answers again, the entry retires normally.
    checks.Check(tracker.WaitForSubmission(1) && tracker.fences_in_flight() == 0,
                 "retired after recovery");
    return checks.failures();
  });
}

}  // namespace
}  // namespace qov::ui::vulkan
