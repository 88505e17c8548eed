// Nothing is allocated or freed while a thread holds the dispatcher lock: a thread suspended
// inside malloc (which the layer allows) would otherwise block every waiter behind a signaller.
// This executable's global allocation functions count what happens under the lock.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/threading.h"
#include "core/threading_internal.h"
#include "test_timing.h"
#include "thread_guard.h"

namespace {
std::atomic<int> g_allocations_under_lock{0};
std::atomic<int> g_frees_under_lock{0};
}  // namespace

void* operator new(size_t size) {
  if (qov::thread::internal::HoldsDispatcherLockForTesting())
    g_allocations_under_lock++;
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr)
    throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr && qov::thread::internal::HoldsDispatcherLockForTesting())
    g_frees_under_lock++;
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  operator delete(p);
}

namespace qov::thread {
namespace {

using ::qov::testing::Eventually;
using ::qov::testing::StopThreadsOnExit;

TEST(DispatcherAllocation, NothingUnderTheLock) {
  g_allocations_under_lock = 0;
  g_frees_under_lock = 0;

  // User callbacks with captures too large for std::function's inline room, queued, run and
  // dropped (queued to an ended thread).
  std::atomic<int> ran{0};
  std::atomic<bool> stop{false};
  auto target = Thread::Create({}, [&] {
    while (!stop.load())
      AlertableSleep(1000);
  });
  StopThreadsOnExit guard([&] { stop = true; }, {target.get()});
  for (int i = 0; i < 100; ++i) {
    uint64_t big[4] = {uint64_t(i)};
    target->QueueUserCallback([&ran, big] {
      (void)big;
      ran++;
    });
  }
  ASSERT_TRUE(Eventually([&] { return ran.load() == 100; }));
  auto ended = Thread::Create({}, [] {});
  Wait(ended.get(), false);
  uint64_t big[4] = {};
  EXPECT_FALSE(ended->QueueUserCallback([big] { (void)big; }));

  // 100 armed periodic timers with callbacks, expiring and cancelled.
  std::vector<std::unique_ptr<Timer>> timers;
  std::atomic<int> expiries{0};
  for (int i = 0; i < 100; ++i) {
    timers.push_back(Timer::CreateSynchronizationTimer());
    uint64_t payload[4] = {uint64_t(i)};
    ASSERT_TRUE(timers.back()->ArmRepeatingAfter(10'000, 1, [&expiries, payload] {
      (void)payload;
      expiries++;
    }));
  }
  ASSERT_TRUE(Eventually([&] {
    AlertableSleep(0);
    return expiries.load() >= 200;
  }));
  for (auto& timer : timers)
    timer->Cancel();
  timers.clear();

  // 20 waiters woken by one signal (more than a wake list holds inline).
  auto event = Event::CreateManualResetEvent(false);
  std::vector<std::unique_ptr<Thread>> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 20; ++i) {
    waiters.push_back(Thread::Create({}, [&] {
      if (Wait(event.get(), false, 20000) == WaitResult::kSuccess)
        woken++;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return internal::WaiterCountForTesting(event.get()) == 20; }));
  event->Set();
  for (auto& waiter : waiters)
    Wait(waiter.get(), false);
  EXPECT_EQ(woken.load(), 20);

  EXPECT_EQ(g_allocations_under_lock.load(), 0);
  EXPECT_EQ(g_frees_under_lock.load(), 0);
}

}  // namespace
}  // namespace qov::thread
