#include "core/timer_queue.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_timing.h"

namespace qov::thread {
namespace {

using qov::testing::Eventually;
using qov::testing::kTimingChecks;

constexpr int64_t kMs = 1000000;

// Over a window of two seconds a 1 ms item is called once per elapsed period: never before its due
// time, and (the thread catching up when it fell behind) about 1000 times per second.
TEST(TimerQueueTest, PeriodicItemKeepsItsRateAndIsNeverEarly) {
  constexpr int kCapacity = 4000;
  std::vector<int64_t> calls(kCapacity);
  std::atomic<int> count{0};
  TimerQueue queue;
  const int64_t first_due = TimerQueue::SteadyNow() + 5 * kMs;
  auto item = queue.QueueRecurring(
      [&](void*) {
        int n = count.load(std::memory_order_relaxed);
        if (n < kCapacity) calls[n] = TimerQueue::SteadyNow();
        count.store(n + 1, std::memory_order_release);
      },
      nullptr, first_due, kMs);
  const int64_t window_end = first_due + 2000 * kMs;
  while (TimerQueue::SteadyNow() < window_end + 20 * kMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  item.lock()->Disarm();
  const int total = std::min(count.load(std::memory_order_acquire), kCapacity);

  int in_window = 0;
  for (int k = 0; k < total; ++k) {
    ASSERT_GE(calls[k], first_due + k * kMs) << "call " << k << " came early";
    if (calls[k] <= window_end) ++in_window;
  }
  if (kTimingChecks) {
    EXPECT_GE(in_window, 1900);
    EXPECT_LE(in_window, 2100);
  }
}

// Disarm from another thread while the callback runs waits for the callback; nothing follows.
TEST(TimerQueueTest, DisarmFromAnotherThreadWaitsForTheRunningCallback) {
  TimerQueue queue;
  std::atomic<int> calls{0};
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto weak = queue.QueueRecurring(
      [&](void*) {
        if (calls.fetch_add(1) == 0) {
          entered = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          finished = true;
        }
      },
      nullptr, TimerQueue::SteadyNow(), kMs);
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  auto item = weak.lock();
  ASSERT_NE(item, nullptr);
  item->Disarm();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(item->state.load(), TimerQueueWaitItem::State::kDisarmed);
  const int after = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), after);
  EXPECT_EQ(after, 1);
  // A second Disarm of the disarmed item returns at once.
  item->Disarm();
}

// Disarm from inside the item's own callback returns at once (twice, too), and the running call
// is the last one; the queue then drops the item.
TEST(TimerQueueTest, DisarmFromInsideItsCallbackEndsTheItem) {
  TimerQueue queue;
  std::atomic<int> calls{0};
  std::atomic<bool> disarm_returned{false};
  std::weak_ptr<TimerQueueWaitItem> weak;
  std::mutex weak_mutex;
  std::unique_lock<std::mutex> hold(weak_mutex);
  weak = queue.QueueRecurring(
      [&](void*) {
        if (calls.fetch_add(1) + 1 == 3) {
          std::lock_guard<std::mutex> lock(weak_mutex);
          auto self = weak.lock();
          self->Disarm();
          self->Disarm();
          EXPECT_EQ(self->state.load(), TimerQueueWaitItem::State::kCancelRequested);
          disarm_returned = true;
        }
      },
      nullptr, TimerQueue::SteadyNow(), kMs);
  hold.unlock();
  ASSERT_TRUE(Eventually([&] { return disarm_returned.load(); }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(weak_mutex);
    return weak.expired();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 3);
}

// A one-shot item is called once, then its reference expires; an item disarmed before its due time
// is never called.
TEST(TimerQueueTest, OneShotAndDisarmBeforeDue) {
  TimerQueue queue;
  std::atomic<int> once_calls{0};
  std::atomic<int> late_calls{0};
  auto once = queue.QueueOnce([&](void*) { ++once_calls; }, nullptr, 0);  // due in the past
  auto late = queue.QueueOnce([&](void*) { ++late_calls; }, nullptr,
                              TimerQueue::SteadyNow() + 30 * kMs);
  late.lock()->Disarm();
  ASSERT_TRUE(Eventually([&] { return once.expired(); }));
  EXPECT_EQ(once_calls.load(), 1);
  ASSERT_TRUE(Eventually([&] { return late.expired(); }));  // dropped at its due time
  EXPECT_EQ(late_calls.load(), 0);
}

// A periodic registration far in the past starts one period ago: the first call sees that due
// time, not the one it was given.
TEST(TimerQueueTest, PastRegistrationIsClampedToOnePeriodAgo) {
  TimerQueue queue;
  std::vector<int64_t> dues;
  std::mutex mutex;
  std::weak_ptr<TimerQueueWaitItem> weak;
  std::unique_lock<std::mutex> hold(mutex);
  const int64_t before = TimerQueue::SteadyNow();
  weak = queue.QueueRecurring(
      [&](void*) {
        std::lock_guard<std::mutex> lock(mutex);
        dues.push_back(weak.lock()->due);
        if (dues.size() == 3) weak.lock()->Disarm();
      },
      nullptr, before - 100 * 50 * kMs, 50 * kMs);
  const int64_t after = TimerQueue::SteadyNow();
  hold.unlock();
  ASSERT_TRUE(Eventually([&] { return weak.expired(); }));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(dues.size(), 3u);
  EXPECT_GE(dues[0], before - 50 * kMs);
  EXPECT_LE(dues[0], after - 50 * kMs);
  EXPECT_EQ(dues[1], dues[0] + 50 * kMs);
  EXPECT_EQ(dues[2], dues[0] + 100 * kMs);
}

// Blocks the timer thread inside a callback until released.
class TimerThreadBlocker {
 public:
  explicit TimerThreadBlocker(TimerQueue& queue) {
    queue.QueueOnce(
        [this](void*) {
          running_.count_down();
          release_.wait();
        },
        nullptr, 0);
    running_.wait();
  }
  void Release() { release_.count_down(); }

 private:
  std::latch running_{1};
  std::latch release_{1};
};

// Same due time: the item already pending runs first, then the items of one batch from the most
// recently registered to the oldest.
TEST(TimerQueueTest, SameDueOrder) {
  TimerQueue queue;
  std::mutex mutex;
  std::vector<int> order;
  auto record = [&](int id) {
    return [&, id](void*) {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(id);
    };
  };
  const int64_t due = TimerQueue::SteadyNow() + 300 * kMs;
  queue.QueueOnce(record(0), nullptr, due);
  // Once this has run, item 0 is in the pending list.
  std::atomic<bool> marker{false};
  queue.QueueOnce([&](void*) { marker = true; }, nullptr, 0);
  ASSERT_TRUE(Eventually([&] { return marker.load(); }));

  TimerThreadBlocker blocker(queue);
  auto a = queue.QueueOnce(record(1), nullptr, due);
  auto b = queue.QueueOnce(record(2), nullptr, due);
  auto c = queue.QueueOnce(record(3), nullptr, due);
  blocker.Release();
  ASSERT_TRUE(Eventually([&] { return c.expired() && b.expired() && a.expired(); }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 3, 2, 1}));
}

// With the timer thread busy, 512 registrations fill the ring and the 513th waits until the timer
// thread has taken an item out of it.
TEST(TimerQueueTest, RegistrationBeyondTheRingWaitsForASlot) {
  TimerQueue queue;
  auto never = [](void*) { ADD_FAILURE() << "a far-future item was called"; };
  const int64_t far = TimerQueue::SteadyNow() + 3600 * 1000 * kMs;
  TimerThreadBlocker blocker(queue);
  for (int i = 0; i < TimerQueue::kRingSize; ++i) queue.QueueOnce(never, nullptr, far);
  std::atomic<bool> returned{false};
  std::thread late([&] {
    queue.QueueOnce(never, nullptr, far);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());
  blocker.Release();
  late.join();
  EXPECT_TRUE(returned.load());
}

// Destroying a queue never calls items that are not yet due, releases them, and does not wait for
// their due times.
TEST(TimerQueueTest, ShutdownReleasesPendingItemsUncalled) {
  std::atomic<int> calls{0};
  auto token = std::make_shared<int>(0);
  std::weak_ptr<TimerQueueWaitItem> once, periodic, ran;
  const auto start = std::chrono::steady_clock::now();
  {
    TimerQueue queue;
    const int64_t later = TimerQueue::SteadyNow() + 10000 * kMs;
    once = queue.QueueOnce([&, token](void*) { ++calls; }, nullptr, later);
    periodic = queue.QueueRecurring([&, token](void*) { ++calls; }, nullptr, later, kMs);
    std::atomic<bool> done{false};
    ran = queue.QueueOnce([&](void*) { done = true; }, nullptr, 0);
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    EXPECT_EQ(token.use_count(), 3);
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(once.expired());
  EXPECT_TRUE(periodic.expired());
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The process-wide queue runs from static initialisation on its own named thread.
TEST(TimerQueueTest, ProcessQueueIsRunning) {
  uint32_t tid = TimerQueue::Default().timer_thread_id();
  ASSERT_TRUE(Eventually([&] { return (tid = TimerQueue::Default().timer_thread_id()) != 0; }));
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "qov::thread::Ti");
  // It paces callbacks, so its sleeps carry no timer slack.
  std::ifstream slack("/proc/" + std::to_string(tid) + "/timerslack_ns");
  std::string slack_ns;
  std::getline(slack, slack_ns);
  EXPECT_EQ(slack_ns, "1");
  std::atomic<uint32_t> called_on{0};
  QueueTimerOnce([&](void*) { called_on = uint32_t(::syscall(SYS_gettid)); }, nullptr, 0);
  ASSERT_TRUE(Eventually([&] { return called_on.load() != 0; }));
  EXPECT_EQ(called_on.load(), tid);
  EXPECT_TRUE(QueueTimerRecurring([](void*) {}, nullptr, 0, -1).expired());
}

}  // namespace
}  // namespace qov::thread
