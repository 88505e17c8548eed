// Notification listeners and the kernel state's broadcast: the queue's mask and version test, the
// event-reset rules of the two dequeues, guest waits on a listener's handle, the start-up
// notifications and the end of the listeners with the title.

#include "system/xnotify_listener.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fresh_process.h"
#include "core/threading.h"
#include "kernel_harness.h"
#include "system/kernel_state.h"
#include "system/object_table.h"

namespace qov::system {
namespace {

using test::KernelHarness;
using Pair = std::pair<uint32_t, uint32_t>;

class XNotifyListenerTest : public KernelHarness {
 protected:
  void SetUp() override {
    KernelState::ResetStartupNotificationsForTesting();
    KernelHarness::SetUp();
  }
  // A listener over `mask`, registered with the kernel state.
  object_ref<XNotifyListener> Listener(uint64_t mask, uint32_t max_version = 10) {
    object_ref<XNotifyListener> listener(new XNotifyListener(kernel_state()));
    listener->Initialize(mask, max_version);
    return listener;
  }
  static bool Signalled(XNotifyListener* listener) {
    return thread::Wait(listener->GetWaitHandle(), false, 0) == thread::WaitResult::kSuccess;
  }
  static std::vector<Pair> Drain(XNotifyListener* listener) {
    std::vector<Pair> pairs;
    Pair pair;
    while (listener->DequeueNotification(&pair.first, &pair.second))
      pairs.push_back(pair);
    return pairs;
  }
};

TEST_F(XNotifyListenerTest, AreaBitAndVersionDecideWhatIsQueued) {
  struct Case {
    uint64_t mask;
    uint32_t max_version;
    uint32_t id;
    bool queued;
  };
  const Case cases[] = {
      {0x20, 10, 0x0A000001, true},       // area 5
      {0x20, 10, 9, false},               // the system UI lies in area 0
      {0x1, 0, 9, true},                  // area 0, version 0
      {0x1, 0, 0x00010009, false},        // version 1 above the maximum 0
      {0x1, 1, 0x00010009, true},         // version 1 at the maximum
      {0x1, 10, 0x000B0009, false},       // version 11
      {1ull << 63, 0, 0x7E000000, true},  // area 63 needs the mask's top bit
      {0xFFFFFFFF, 0, 0x7E000000, false},
  };
  Listener(1);  // takes the start-up notifications
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.mask << " " << c.id);
    auto listener = Listener(c.mask, c.max_version);
    listener->EnqueueNotification(c.id, 7);
    EXPECT_EQ(listener->pending_count(), c.queued ? 1u : 0u);
    EXPECT_EQ(Signalled(listener.get()), c.queued);
  }
}

TEST_F(XNotifyListenerTest, DequeueResetsTheEventByItsOwnRule) {
  auto listener = Listener(2 | 1ull << 5, 10);
  // Oldest first; the event stays set while pairs remain and an empty queue leaves it alone.
  listener->EnqueueNotification(0x02000001, 1);
  listener->EnqueueNotification(0x02000002, 2);
  uint32_t id = 0, data = 0;
  ASSERT_TRUE(listener->DequeueNotification(&id, &data));
  EXPECT_EQ(Pair(id, data), Pair(0x02000001, 1));
  EXPECT_TRUE(Signalled(listener.get()));
  ASSERT_TRUE(listener->DequeueNotification(&id, &data));
  EXPECT_FALSE(Signalled(listener.get()));
  static_cast<thread::Event*>(listener->GetWaitHandle())->Set();
  EXPECT_FALSE(listener->DequeueNotification(&id, &data));
  EXPECT_TRUE(Signalled(listener.get())) << "an empty queue leaves the event as it is";

  // By id: another pair with that id keeps the event set, pairs with other ids do not; a miss
  // resets it.
  listener->EnqueueNotification(0x02000009, 1);
  listener->EnqueueNotification(0x0200000A, 1);
  listener->EnqueueNotification(0x0200000A, 2);
  ASSERT_TRUE(listener->DequeueNotificationById(0x0200000A, &data));
  EXPECT_EQ(data, 1u);
  EXPECT_TRUE(Signalled(listener.get()));
  ASSERT_TRUE(listener->DequeueNotificationById(0x0200000A, &data));
  EXPECT_EQ(data, 2u);
  EXPECT_FALSE(Signalled(listener.get())) << "(9, 1) is still queued";
  listener->EnqueueNotification(0x0A000001, 5);
  EXPECT_FALSE(listener->DequeueNotificationById(0x0A000002, &data));
  EXPECT_FALSE(Signalled(listener.get()));
  EXPECT_EQ(Drain(listener.get()), (std::vector<Pair>{{0x02000009, 1}, {0x0A000001, 5}}));
}

TEST_F(XNotifyListenerTest, StartupNotificationsGoOnceToTheFirstListenerWithBitZero) {
  // A listener without bit 0 does not use up the once.
  auto other = Listener(0x20);
  EXPECT_EQ(other->pending_count(), 0u);
  auto first = Listener(1, 0);
  EXPECT_EQ(
      Drain(first.get()),
      (std::vector<Pair>{{9, 1}, {9, 0}, {10, 1}, {10, 1}, {18, 0}, {18, 0}, {19, 0}, {19, 0}}));
  EXPECT_EQ(Listener(1, 0)->pending_count(), 0u);
  // The objects of this kernel state go before it does.
  other = nullptr;
  first = nullptr;
  // Per process, not per kernel state: the next run's first listener starts empty too.
  Restart();
  EXPECT_EQ(Listener(1)->pending_count(), 0u);
}

// Broadcasts reach the open listeners in order. One whose last handle is closed can never be read
// again: it gets nothing more, and the broadcast drops it from the list.
TEST_F(XNotifyListenerTest, BroadcastReachesTheOpenListenersInOrder) {
  auto sys_ui = Listener(1 | 2);
  Drain(sys_ui.get());
  auto music = Listener(1 << 5);
  X_HANDLE closed;
  object_ref<XNotifyListener> kept;
  {
    kept = Listener(1 << 5);
    closed = kept->handle();
  }
  ASSERT_EQ(kernel_state()->object_table()->ReleaseHandle(closed), X_STATUS_SUCCESS);
  EXPECT_FALSE(kernel_state()->object_table()->LookupObject(closed));
  test::ScopedLogLevel debug(kLogSys, spdlog::level::debug);
  kernel_state()->BroadcastNotification(9, 1);
  kernel_state()->BroadcastNotification(0x0A000002, 3);
  EXPECT_TRUE(log().Has("BroadcastNotification(id=0x9, data=1) to 2 listeners"));
  EXPECT_EQ(Drain(sys_ui.get()), (std::vector<Pair>{{9, 1}}));
  EXPECT_EQ(Drain(music.get()), (std::vector<Pair>{{0x0A000002, 3}}));
  EXPECT_EQ(kept->pending_count(), 0u);
  EXPECT_EQ(kernel_state()->notify_listener_count(), 2u);
}

// Listeners created and closed in a loop, then many broadcasts: nothing grows. (In a fresh
// process, so that the resident size is this work's alone: 2,000 closed listeners that kept
// queueing took some 35 MB.)
TEST_F(XNotifyListenerTest, ClosedListenersDoNotGrowWithBroadcasts) {
  testing::ExpectInFreshProcess([&]() -> std::string {
    testing::ChildChecks checks;
    for (int i = 0; i < 2000; ++i) {
      auto listener = Listener(1 << 5);
      listener->ReleaseHandle();
    }
    auto resident = [] {
      long pages = 0, size = 0;
      std::ifstream("/proc/self/statm") >> size >> pages;
      return pages * sysconf(_SC_PAGESIZE);
    };
    const long before = resident();
    for (uint32_t i = 0; i < 2000; ++i)
      kernel_state()->BroadcastNotification(0x0A000001, i);
    const long grown = resident() - before;
    checks.Check(grown < 4 * 1024 * 1024,
                 "the broadcasts grew the process by " + std::to_string(grown) + " bytes");
    checks.Check(kernel_state()->notify_listener_count() == 0, "the closed listeners are dropped");
    return checks.failures();
  });
}

}  // namespace
}  // namespace qov::system

// The kernel's wait export, called as translated code calls it.
extern "C" void __imp__NtWaitForSingleObjectEx(PPCContext& ctx, uint8_t* base);

namespace qov::system {
namespace {

// A guest thread waiting in the kernel on the listener's handle wakes when another thread
// broadcasts; its exit code is the wait's status.
void WaitOnListener(PPCContext& ctx, uint8_t* base) {
  ctx.r4.u64 = 0;  // kernel mode
  ctx.r5.u64 = 0;  // not alertable
  ctx.r6.u64 = 0;  // no time-out
  __imp__NtWaitForSingleObjectEx(ctx, base);
}

TEST_F(XNotifyListenerTest, GuestWaitOnTheHandleWakesOnBroadcast) {
  auto listener = Listener(2);
  auto waiter = CreateThread(BindFunction(WaitOnListener), listener->handle());
  ASSERT_TRUE(waiter);
  EXPECT_FALSE(WaitForExit(waiter.get(), 50));
  std::thread([&] { kernel_state()->BroadcastNotification(0x02000001, 0); }).join();
  ASSERT_TRUE(WaitForExit(waiter.get()));
  EXPECT_EQ(waiter->exit_code(), 0u);
  EXPECT_EQ(listener->pending_count(), 1u);
}

TEST_F(XNotifyListenerTest, RacingBroadcastsAndPollsLoseNothing) {
  auto listener = Listener(2);
  constexpr uint32_t kPerThread = 2000;
  std::atomic<uint32_t> taken{0};
  std::atomic<bool> done{false};
  std::thread poller([&] {
    uint32_t id, data;
    while (!done || listener->pending_count()) {
      if (listener->DequeueNotification(&id, &data))
        taken.fetch_add(1);
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (uint32_t i = 0; i < kPerThread; ++i)
        kernel_state()->BroadcastNotification(0x02000000 | i, i);
    });
  }
  for (auto& sender : senders)
    sender.join();
  done = true;
  poller.join();
  EXPECT_EQ(taken.load(), 4 * kPerThread);
  EXPECT_FALSE(Signalled(listener.get()));
}

TEST_F(XNotifyListenerTest, TerminateTitleDropsTheListeners) {
  X_HANDLE handle;
  {
    auto listener = Listener(2);
    handle = listener->handle();
  }
  EXPECT_EQ(CatchThreadExit([&] { kernel_state()->TerminateTitle(); }), 0);
  EXPECT_EQ(kernel_state()->notify_listener_count(), 0u);
  EXPECT_FALSE(kernel_state()->object_table()->LookupObject(handle));
  test::ScopedLogLevel debug(kLogSys, spdlog::level::debug);
  kernel_state()->BroadcastNotification(0x02000001, 0);
  EXPECT_TRUE(log().Has("to 0 listeners"));
}

}  // namespace
}  // namespace qov::system
