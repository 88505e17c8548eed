// Suspension against the rest of a thread's life: its end, a full signal queue, overlapping
// suspenders and scopes that hold suspension off; and priorities that must come back.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/threading.h"
#include "test_timing.h"
#include "thread_guard.h"

namespace qov::thread {
namespace {

using ::qov::testing::Eventually;
using ::qov::testing::StopThreadsOnExit;

#if defined(QOV_SANITIZER_THREAD) || defined(QOV_SANITIZER_ADDRESS)
constexpr int kScale = 10;
#else
constexpr int kScale = 1;
#endif

void Spin(std::atomic<uint64_t>& counter, std::atomic<bool>& stop) {
  while (!stop.load()) {
    counter++;
#if defined(QOV_SANITIZER_THREAD)
    sched_yield();  // ThreadSanitizer delivers signals at its interceptors only
#endif
  }
}

TEST(SuspendRace, ThreadThatBeginsToEndIsNeverParked) {
  // Suspending a thread while it ends must answer false once it has begun to end, never park
  // it there: a parked ending thread is never signalled.
  for (int trial = 0; trial < 5000 / kScale; ++trial) {
    auto t = Thread::Create({}, [] {});
    ASSERT_NE(t, nullptr);
    while (t->Suspend())
      t->Resume();
    ASSERT_EQ(Wait(t.get(), false, 2000), WaitResult::kSuccess) << "trial " << trial;
    uint32_t previous = 99;
    EXPECT_FALSE(t->Resume(&previous));
    EXPECT_EQ(previous, 0u);
  }
}

TEST(SuspendRace, OverlappingSuspendersReturnOnlyOnceTheTargetIsParked) {
  std::atomic<bool> inside{false}, left{false}, stop{false};
  std::atomic<uint64_t> counter{0};
  auto target = Thread::Create({}, [&] {
    {
      DeferSuspension defer;
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      left = true;
    }
    Spin(counter, stop);
  });
  StopThreadsOnExit guard([&] { stop = true; }, {target.get()});
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  std::atomic<int> early{0};
  uint32_t previous[2] = {99, 99};
  auto suspend = [&](int i) {
    EXPECT_TRUE(target->Suspend(&previous[i]));
    if (!left.load())
      early++;
  };
  std::thread first(suspend, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread second(suspend, 1);
  first.join();
  second.join();
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(previous[0] + previous[1], 1u);
  uint64_t frozen = counter.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(counter.load(), frozen);
  EXPECT_TRUE(target->Resume());
  EXPECT_TRUE(target->Resume());
  EXPECT_TRUE(Eventually([&] { return counter.load() > frozen; }));
}

TEST(SuspendRace, SelfSuspensionInsideADeferralParksAtItsEnd) {
  std::atomic<int> stage{0};
  auto t = Thread::Create({}, [&] {
    {
      DeferSuspension outer;
      {
        DeferSuspension inner;
        Thread::GetCurrentThread()->Suspend();
        stage = 1;
      }
      stage = 2;
    }
    stage = 3;
  });
  StopThreadsOnExit guard({}, {t.get()});
  ASSERT_TRUE(Eventually([&] { return stage.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stage.load(), 2);
  EXPECT_TRUE(t->Resume());
  ASSERT_EQ(Wait(t.get(), false, 20000), WaitResult::kSuccess);
  EXPECT_EQ(stage.load(), 3);
}

// The next cases run in a child process of their own: they lower its limits.
class SuspendLimits : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void SetLimit(int resource, rlim_t value) {
  rlimit limit{value, value};
  if (setrlimit(resource, &limit) != 0) {
    std::perror("setrlimit");
    std::_Exit(90);
  }
}

TEST_F(SuspendLimits, SmallSignalQueueLosesNoWakeUp) {
  EXPECT_EXIT(
      {
        SetLimit(RLIMIT_SIGPENDING, 1000);
        auto event = Event::CreateManualResetEvent(false);
        auto t = Thread::Create({}, [&] { Wait(event.get(), false); });
        int failed = 0;
        for (int i = 0; i < 100000 / kScale; ++i) {
          if (t->Suspend()) {
            t->Resume();
          } else {
            ++failed;
          }
        }
        event->Set();
        bool ended = Wait(t.get(), false, 10000) == WaitResult::kSuccess;
        std::fprintf(stderr, "failed %d, ended %d\n", failed, int(ended));
        std::_Exit(failed == 0 && ended ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "failed 0, ended 1");
}

TEST_F(SuspendLimits, NoSignalQueueAtAll) {
  EXPECT_EXIT(
      {
        SetLimit(RLIMIT_SIGPENDING, 0);
        // A thread asleep in a wait is reached without a signal.
        auto event = Event::CreateManualResetEvent(false);
        auto waiter = Thread::Create({}, [&] { Wait(event.get(), false); });
        int waiter_failed = 0;
        for (int i = 0; i < 100; ++i) {
          if (waiter->Suspend()) {
            waiter->Resume();
          } else {
            ++waiter_failed;
          }
        }
        event->Set();
        bool waiter_ended = Wait(waiter.get(), false, 10000) == WaitResult::kSuccess;
        // A running thread cannot be reached: each Suspend gives up, and leaves it running.
        std::atomic<uint64_t> counter{0};
        std::atomic<bool> stop{false};
        auto spinner = Thread::Create({}, [&] { Spin(counter, stop); });
        int parked_unreported = 0;
        for (int i = 0; i < 2; ++i) {
          if (spinner->Suspend()) {
            spinner->Resume();  // delivered after all
            continue;
          }
          uint64_t mark = counter.load();
          if (!Eventually([&] { return counter.load() > mark; })) ++parked_unreported;
        }
        stop = true;
        bool spinner_ended = Wait(spinner.get(), false, 10000) == WaitResult::kSuccess;
        std::fprintf(stderr, "waiter %d %d, spinner %d %d\n", waiter_failed, int(waiter_ended),
                     parked_unreported, int(spinner_ended));
        std::_Exit(
            waiter_failed == 0 && waiter_ended && parked_unreported == 0 && spinner_ended ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "waiter 0 1, spinner 0 1");
}

// Lowers and restores a thread's priority; 0 when the host reads the thread's normal nice value
// again. That is nice 0 where the thread may reach it. A process started at a higher nice (a run
// under `nice`) reaches 0 only with privilege; without it, normal is the nice it started at.
int LowerAndRestorePriority() {
  auto release = Event::CreateManualResetEvent(false);
  auto t = Thread::Create({}, [&] { Wait(release.get(), false); });
  const id_t tid = id_t(t->ThreadId());
  int normal = getpriority(PRIO_PROCESS, tid);
  if (setpriority(PRIO_PROCESS, tid, 0) == 0)
    normal = 0;
  t->SetPriority(-3);  // nice 15: above the nice of a run under plain `nice`
  int result = t->Priority() == -3 ? 0 : 1;
  t->SetPriority(0);
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, tid);
  if (nice != normal || errno != 0)
    result = 2;
  if (t->Priority() != 0)
    result = 3;
  release->Set();
  Wait(t.get(), false);
  return result;
}

TEST(PriorityTest, LoweredPriorityComesBackToNormal) {
  EXPECT_EQ(LowerAndRestorePriority(), 0);
}

TEST_F(SuspendLimits, LoweredPriorityComesBackToNormalWithoutPrivilege) {
  // Without CAP_SYS_NICE and with RLIMIT_NICE 0, nice 0 cannot be restored once left.
  EXPECT_EXIT(
      {
        SetLimit(RLIMIT_NICE, 0);
        if (geteuid() == 0 && setuid(65534) != 0)
          std::_Exit(91);
        int result = LowerAndRestorePriority();
        std::fprintf(stderr, "result %d\n", result);
        std::_Exit(result);
      },
      ::testing::ExitedWithCode(0), "result 0");
}

}  // namespace
}  // namespace qov::thread
