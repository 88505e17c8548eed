#include "core/threading.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/threading_internal.h"
#include "test_timing.h"
#include "thread_guard.h"

namespace qov::thread {
namespace {

using ::qov::testing::Eventually;
using ::qov::testing::kTimingChecks;
using ::qov::testing::StopThreadsOnExit;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

size_t TaskCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// --- Events, semaphores, mutants --------------------------------------------------------------

TEST(WaitObjects, EventResetModesAndPulse) {
  auto manual = Event::CreateManualResetEvent(true);
  auto automatic = Event::CreateAutoResetEvent(true);
  EXPECT_EQ(Wait(manual.get(), false, 0), WaitResult::kSuccess);
  EXPECT_EQ(Wait(manual.get(), false, 0), WaitResult::kSuccess);  // stays signalled
  EXPECT_EQ(Wait(automatic.get(), false, 0), WaitResult::kSuccess);
  EXPECT_EQ(Wait(automatic.get(), false, 0), WaitResult::kTimeout);  // consumed
  manual->Reset();
  EXPECT_EQ(Wait(manual.get(), false, 0), WaitResult::kTimeout);

  // Pulse releases every current waiter of a manual event (one of an auto event) and leaves the
  // event reset.
  for (bool is_manual : {true, false}) {
    auto event = is_manual ? Event::CreateManualResetEvent(false)
                           : Event::CreateAutoResetEvent(false);
    std::atomic<int> released{0};
    std::vector<std::unique_ptr<Thread>> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.push_back(Thread::Create({}, [&] {
        if (Wait(event.get(), false, 20000) == WaitResult::kSuccess) released++;
      }));
    }
    StopThreadsOnExit guard({}, {waiters[0].get(), waiters[1].get(), waiters[2].get()});
    // Wait until all three are queued on the event (a polling wait of our own would steal an
    // auto event's pulse).
    ASSERT_TRUE(Eventually([&] { return internal::WaiterCountForTesting(event.get()) == 3; }));
    event->Pulse();
    if (is_manual) {
      for (auto& t : waiters) EXPECT_EQ(Wait(t.get(), false, 20000), WaitResult::kSuccess);
      EXPECT_EQ(released.load(), 3);
    } else {
      EXPECT_TRUE(Eventually([&] { return released.load() == 1; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(released.load(), 1);
      event->Set();
      event->Set();
      for (auto& t : waiters) Wait(t.get(), false, 20000);
      EXPECT_EQ(released.load(), 3);
    }
    EXPECT_EQ(Wait(event.get(), false, 0), WaitResult::kTimeout);
  }
}

TEST(WaitObjects, SemaphoreCounts) {
  EXPECT_EQ(Semaphore::Create(2, 1), nullptr);
  EXPECT_EQ(Semaphore::Create(-1, 1), nullptr);
  EXPECT_EQ(Semaphore::Create(0, 0), nullptr);
  auto sem = Semaphore::Create(1, 3);
  ASSERT_NE(sem, nullptr);
  int32_t previous = -1;
  EXPECT_TRUE(sem->Release(2, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_FALSE(sem->Release(1, &previous));  // beyond the maximum: refused, count unchanged
  EXPECT_FALSE(sem->Release(0, nullptr));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Wait(sem.get(), false, 0), WaitResult::kSuccess);
  EXPECT_EQ(Wait(sem.get(), false, 0), WaitResult::kTimeout);
  EXPECT_TRUE(sem->Release(1, &previous));
  EXPECT_EQ(previous, 0);
}

TEST(WaitObjects, MutantOwnershipRecursionAndAbandonment) {
  auto mutant = Mutant::Create(true);
  EXPECT_EQ(Wait(mutant.get(), false, 0), WaitResult::kSuccess);  // recursive acquire
  std::atomic<int> other_result{-1};
  auto other = Thread::Create({}, [&] {
    other_result = int(Wait(mutant.get(), false, 0));
    EXPECT_FALSE(mutant->Release());  // not the owner
  });
  StopThreadsOnExit other_guard({}, {other.get()});
  Wait(other.get(), false);
  EXPECT_EQ(other_result.load(), int(WaitResult::kTimeout));
  EXPECT_TRUE(mutant->Release());
  EXPECT_TRUE(mutant->Release());
  EXPECT_FALSE(mutant->Release());

  // A thread that ends owning mutants abandons them; the next acquirer is told so, with the
  // index in a set, and then owns the mutant normally.
  auto m0 = Mutant::Create(false), m1 = Mutant::Create(false), m2 = Mutant::Create(false);
  auto owner = Thread::Create({}, [&] {
    EXPECT_EQ(Wait(m2.get(), false, 0), WaitResult::kSuccess);
    EXPECT_EQ(Wait(m0.get(), false, 0), WaitResult::kSuccess);
    EXPECT_TRUE(m0->Release());
  });
  StopThreadsOnExit owner_guard({}, {owner.get()});
  ASSERT_EQ(Wait(owner.get(), false), WaitResult::kSuccess);
  auto busy = Event::CreateManualResetEvent(false);
  WaitHandle* set[] = {busy.get(), m1.get(), m2.get()};
  // m1 is free, so wait-any takes it first; wait-all reports the abandoned one.
  auto any = WaitMultiple(set + 1, 2, false, false, 0);
  EXPECT_EQ(any, std::make_pair(WaitResult::kSuccess, size_t(0)));
  EXPECT_TRUE(m1->Release());
  busy->Set();
  auto all = WaitMultiple(set, 3, true, false, 0);
  EXPECT_EQ(all, std::make_pair(WaitResult::kAbandoned, size_t(2)));
  EXPECT_EQ(Wait(m2.get(), false, 0), WaitResult::kSuccess);  // owned now, no longer abandoned
  EXPECT_TRUE(m2->Release());
  EXPECT_TRUE(m2->Release());
  EXPECT_TRUE(m1->Release());
}

// --- Waits on sets ----------------------------------------------------------------------------

TEST(WaitMultipleTest, SixtyFourAnyAndAll) {
  std::vector<std::unique_ptr<Event>> events;
  std::vector<WaitHandle*> handles;
  for (int i = 0; i < 64; ++i) {
    events.push_back(Event::CreateManualResetEvent(false));
    handles.push_back(events.back().get());
  }
  EXPECT_EQ(WaitMultiple(handles.data(), 64, false, false, 0).first, WaitResult::kTimeout);

  // Wait-any wakes for the one object signalled later, and names it.
  auto setter = Thread::Create({}, [&] {
    Sleep(5000);
    events[37]->Set();
  });
  EXPECT_EQ(WaitMultiple(handles.data(), 64, false, false, 20000),
            std::make_pair(WaitResult::kSuccess, size_t(37)));
  Wait(setter.get(), false);

  // Wait-all completes only when the last one is set.
  for (int i = 0; i < 64; ++i) {
    if (i != 5) events[i]->Set();
  }
  EXPECT_EQ(WaitMultiple(handles.data(), 64, true, false, 0).first, WaitResult::kTimeout);
  auto last = Thread::Create({}, [&] {
    Sleep(5000);
    events[5]->Set();
  });
  EXPECT_EQ(WaitMultiple(handles.data(), 64, true, false, 20000),
            std::make_pair(WaitResult::kSuccess, size_t(0)));
  Wait(last.get(), false);
}

TEST(WaitMultipleTest, RefusedSets) {
  std::vector<std::unique_ptr<Event>> events;
  std::vector<WaitHandle*> handles;
  for (int i = 0; i < 65; ++i) {
    events.push_back(Event::CreateManualResetEvent(true));
    handles.push_back(events.back().get());
  }
  auto failed = std::make_pair(WaitResult::kFailed, size_t(0));
  EXPECT_EQ(WaitMultiple(handles.data(), 0, false, false, 0), failed);
  EXPECT_EQ(WaitMultiple(handles.data(), 65, false, false, 0), failed);
  EXPECT_EQ(WaitMultiple(handles.data(), 65, true, false, 0), failed);
  WaitHandle* twice[] = {handles[0], handles[1], handles[0]};
  EXPECT_EQ(WaitMultiple(twice, 3, true, false, 0), failed);
  EXPECT_EQ(WaitMultiple(twice, 3, false, false, 0).first, WaitResult::kSuccess);
  WaitHandle* with_null[] = {handles[0], nullptr};
  EXPECT_EQ(WaitMultiple(with_null, 2, false, false, 0), failed);
  EXPECT_EQ(Wait(nullptr, false, 0), WaitResult::kFailed);
}

TEST(WaitMultipleTest, WaitAllTakesNothingUntilAllAreSignalled) {
  auto sem = Semaphore::Create(1, 1);
  auto event = Event::CreateAutoResetEvent(false);
  WaitHandle* set[] = {sem.get(), event.get()};
  EXPECT_EQ(WaitMultiple(set, 2, true, false, 0).first, WaitResult::kTimeout);
  EXPECT_EQ(Wait(sem.get(), false, 0), WaitResult::kSuccess);  // the count was not taken
  EXPECT_TRUE(sem->Release(1, nullptr));
  event->Set();
  EXPECT_EQ(WaitMultiple(set, 2, true, false, 0).first, WaitResult::kSuccess);
  EXPECT_EQ(Wait(sem.get(), false, 0), WaitResult::kTimeout);
  EXPECT_EQ(Wait(event.get(), false, 0), WaitResult::kTimeout);
}

TEST(WaitTest, LargeTimeoutsWaitWithoutLimit) {
  // 0x1'0000'0000 has zero low 32 bits; it must not turn into a poll.
  for (uint64_t timeout : {uint64_t(0xFFFFFFFF), uint64_t(0x100000000), ~uint64_t(0)}) {
    auto event = Event::CreateAutoResetEvent(false);
    auto setter = Thread::Create({}, [&] {
      Sleep(30000);
      event->Set();
    });
    EXPECT_EQ(Wait(event.get(), false, timeout), WaitResult::kSuccess) << timeout;
    Wait(setter.get(), false);
  }
  auto never = Event::CreateManualResetEvent(false);
  int64_t start = NowNs();
  EXPECT_EQ(Wait(never.get(), false, 30), WaitResult::kTimeout);
  if (kTimingChecks) {
    EXPECT_GE(NowNs() - start, 30'000'000);
  }
}

TEST(WaitTest, DeletingAnObjectFailsItsWaiters) {
  auto event = Event::CreateManualResetEvent(false);
  Event* raw = event.get();
  std::atomic<int> result{-1};
  auto waiter = Thread::Create({}, [&result, raw] { result = int(Wait(raw, false)); });
  StopThreadsOnExit guard({}, {waiter.get()});
  // Deleted only once the waiter is queued on it (a wait that started later would read a deleted
  // object).
  ASSERT_TRUE(Eventually([&] { return internal::WaiterCountForTesting(raw) == 1; }));
  event.reset();
  ASSERT_EQ(Wait(waiter.get(), false, 20000), WaitResult::kSuccess);
  EXPECT_EQ(result.load(), int(WaitResult::kFailed));
}

TEST(WaitTest, SignalAndWait) {
  auto ping = Event::CreateAutoResetEvent(false);
  auto pong = Event::CreateAutoResetEvent(false);
  auto partner = Thread::Create({}, [&] {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(Wait(ping.get(), false, 20000), WaitResult::kSuccess);
      pong->Set();
    }
  });
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(SignalAndWait(ping.get(), pong.get(), false, 20000), WaitResult::kSuccess);
  }
  Wait(partner.get(), false);
  auto mutant = Mutant::Create(false);
  EXPECT_EQ(SignalAndWait(mutant.get(), ping.get(), false, 0), WaitResult::kFailed);  // not owned
  auto full = Semaphore::Create(1, 1);
  EXPECT_EQ(SignalAndWait(full.get(), ping.get(), false, 0), WaitResult::kFailed);
  EXPECT_EQ(SignalAndWait(partner.get(), ping.get(), false, 0), WaitResult::kFailed);
}

TEST(WaitTest, PingPongLosesNoWakeUp) {
  constexpr int kRounds = 100000;
  auto ping = Event::CreateAutoResetEvent(false);
  auto pong = Event::CreateAutoResetEvent(false);
  std::atomic<int> lost{0};
  auto partner = Thread::Create({}, [&] {
    for (int i = 0; i < kRounds; ++i) {
      if (Wait(ping.get(), false, 10000) != WaitResult::kSuccess) lost++;
      pong->Set();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping->Set();
    if (Wait(pong.get(), false, 10000) != WaitResult::kSuccess) lost++;
  }
  EXPECT_EQ(Wait(partner.get(), false, 10000), WaitResult::kSuccess);
  EXPECT_EQ(lost.load(), 0);
}

// --- User callbacks -----------------------------------------------------------------------------

TEST(UserCallbacks, RunOnlyInAlertableWaitsOfTheTarget) {
  auto go = Event::CreateAutoResetEvent(false);
  auto queued = Event::CreateAutoResetEvent(false);
  std::atomic<uint32_t> ran_on{0};
  std::atomic<int> ran{0};
  std::atomic<int> non_alertable{-1}, alertable{-1};
  auto target = Thread::Create({}, [&] {
    // Not alertable: the callback queued meanwhile must not run, and the wait ends by its signal.
    non_alertable = int(Wait(go.get(), false, 20000));
    EXPECT_EQ(ran.load(), 0);
    // Alertable: the pending callback runs at once and ends the wait.
    alertable = int(Wait(go.get(), true, 20000));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(target->QueueUserCallback([&] {
    ran_on = GetCurrentThreadSystemId();
    ran++;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ran.load(), 0);
  go->Set();
  ASSERT_EQ(Wait(target.get(), false, 20000), WaitResult::kSuccess);
  EXPECT_EQ(non_alertable.load(), int(WaitResult::kSuccess));
  EXPECT_EQ(alertable.load(), int(WaitResult::kUserCallback));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(ran_on.load(), target->ThreadId());
  EXPECT_FALSE(target->QueueUserCallback([] {}));  // ended
  (void)queued;
}

TEST(UserCallbacks, EndAnAlertableWaitOrSleep) {
  auto never = Event::CreateManualResetEvent(false);
  std::atomic<int> results[2] = {-1, -1};
  std::atomic<int> ran{0};
  auto target = Thread::Create({}, [&] {
    results[0] = int(Wait(never.get(), true));
    results[1] = int(AlertableSleep(60'000'000));
  });
  for (int i = 0; i < 2; ++i) {
    int before = ran.load();
    // Queue until the target is in its next alertable wait (a callback queued early simply runs
    // at the start of that wait).
    target->QueueUserCallback([&] { ran++; });
    ASSERT_TRUE(Eventually([&] { return ran.load() > before; }));
  }
  ASSERT_EQ(Wait(target.get(), false, 20000), WaitResult::kSuccess);
  EXPECT_EQ(results[0].load(), int(WaitResult::kUserCallback));
  EXPECT_EQ(results[1].load(), int(SleepResult::kAlerted));

  // A zero-length alertable sleep runs what is pending, and only then reports it.
  EXPECT_EQ(AlertableSleep(0), SleepResult::kCompleted);
  Thread::GetCurrentThread()->QueueUserCallback([&] { ran++; });
  EXPECT_EQ(AlertableSleep(0), SleepResult::kAlerted);
  EXPECT_EQ(ran.load(), 3);
}

// --- Timers -----------------------------------------------------------------------------------

TEST(TimerTest, ManualAndSynchronizationTimers) {
  auto manual = Timer::CreateManualResetTimer();
  auto sync = Timer::CreateSynchronizationTimer();
  int64_t start = NowNs();
  ASSERT_TRUE(manual->ArmOnceAfter(100'000));  // 10 ms
  ASSERT_TRUE(sync->ArmOnceAtSteadyTime(NowNs() + 10'000'000));
  EXPECT_EQ(Wait(manual.get(), false, 20000), WaitResult::kSuccess);
  if (kTimingChecks) {
    EXPECT_GE(NowNs() - start, 10'000'000);
  }
  EXPECT_EQ(Wait(manual.get(), false, 0), WaitResult::kSuccess);  // stays signalled
  EXPECT_EQ(Wait(sync.get(), false, 20000), WaitResult::kSuccess);
  EXPECT_EQ(Wait(sync.get(), false, 0), WaitResult::kTimeout);  // one waiter per expiry
  EXPECT_FALSE(manual->ArmRepeatingAfter(1, -1));
  // A negative system time is relative; arming again resets the signal.
  ASSERT_TRUE(manual->ArmOnceAtSystemTime(-100'000));
  EXPECT_EQ(Wait(manual.get(), false, 0), WaitResult::kTimeout);
  EXPECT_EQ(Wait(manual.get(), false, 20000), WaitResult::kSuccess);
}

TEST(TimerTest, CallbacksRunOnTheArmingThreadOnlyWhileItWaitsAlertably) {
  auto timer = Timer::CreateSynchronizationTimer();
  std::atomic<int> calls{0};
  ASSERT_TRUE(timer->ArmRepeatingAfter(10'000, 1, [&] { calls++; }));
  Sleep(30'000);  // not alertable: expiries queue up but nothing runs
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(AlertableSleep(0), SleepResult::kAlerted);
  EXPECT_GT(calls.load(), 0);
  ASSERT_TRUE(timer->Cancel());
  AlertableSleep(0);  // callbacks queued before the cancel do nothing
  int after_cancel = calls.load();
  Sleep(20'000);
  EXPECT_EQ(AlertableSleep(0), SleepResult::kCompleted);
  EXPECT_EQ(calls.load(), after_cancel);

  // A callback may cancel its own timer (it runs on a copy of the stored callback).
  int self_calls = 0;
  ASSERT_TRUE(timer->ArmRepeatingAfter(10'000, 1, [&] {
    if (++self_calls == 3) timer->Cancel();
  }));
  for (int i = 0; i < 2000 && self_calls < 3; ++i) AlertableSleep(1'000);
  Sleep(20'000);
  AlertableSleep(0);
  EXPECT_EQ(self_calls, 3);
}

TEST(TimerTest, MissedExpiriesCoalesceIntoOneCallback) {
  // A periodic timer has one callback pending at most, however many expiries its thread missed.
  constexpr int64_t kPeriodNs = 1'000'000;
  auto timer = Timer::CreateSynchronizationTimer();
  int calls = 0;
  ASSERT_TRUE(timer->ArmRepeatingAfter(10'000, 1, [&] { ++calls; }));
  Sleep(300'000);  // some 300 expiries
  const int64_t begin = NowNs();
  EXPECT_EQ(AlertableSleep(0), SleepResult::kAlerted);
  const int64_t delivery_ns = NowNs() - begin;
  timer->Cancel();
  // Expiries that land while the thread delivers (more of them when it is held up there) make a
  // callback pending again: at most one for each period the delivery lasted, and one more.
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, 2 + delivery_ns / kPeriodNs) << "delivery took " << delivery_ns << " ns";
}

// A thread that ends drops the callbacks still queued to it, among them the expiry record that
// lives inside a timer it armed. Destroying the timer while the end is still finishing another
// dropped callback (one whose captured object is slow to go) must leave nothing reading the
// timer's freed record: checked under AddressSanitizer, in both queue orders.
TEST(TimerTest, DestroyedWhileTheThreadThatArmedItEnds) {
  // The steps both sides wait for: 1 armed, 2 both queued, 3 in the slow destructor, 4 timer
  // gone, 5 the slow destructor done. Shared, since the destructor outlives the thread's signal.
  struct Steps {
    std::atomic<int> step{0};
    void Advance(int to) {
      step = to;
      step.notify_all();
    }
    void WaitFor(int at_least) {
      for (int now = step.load(); now < at_least; now = step.load())
        step.wait(now);
    }
  };
  // Its destructor runs on the ending thread, as the dropped callback holding it is finished.
  struct Slow {
    explicit Slow(std::shared_ptr<Steps> s) : steps(std::move(s)) {}
    Slow(const Slow&) = delete;
    std::shared_ptr<Steps> steps;
    ~Slow() {
      steps->Advance(3);
      steps->WaitFor(4);
      steps->Advance(5);
    }
  };
  for (bool expiry_first : {true, false}) {
    SCOPED_TRACE(expiry_first ? "expiry queued first" : "expiry queued last");
    auto steps = std::make_shared<Steps>();
    std::unique_ptr<Timer> timer = Timer::CreateSynchronizationTimer();
    std::atomic<int> timer_calls{0};
    // On the target, which never waits alertably: the expiry is queued to it and never runs.
    auto expire = [&] {
      EXPECT_TRUE(timer->ArmRepeatingAfter(10'000, 1, [&] { ++timer_calls; }));
      EXPECT_TRUE(Eventually([&] { return Wait(timer.get(), false, 0) == WaitResult::kSuccess; }));
    };
    auto target = Thread::Create({}, [&] {
      if (expiry_first)
        expire();
      steps->Advance(1);
      steps->WaitFor(2);
      if (!expiry_first)
        expire();
    });
    ASSERT_NE(target, nullptr);
    steps->WaitFor(1);
    ASSERT_TRUE(target->QueueUserCallback([held = std::make_shared<Slow>(steps)] {}));
    steps->Advance(2);
    steps->WaitFor(3);
    timer.reset();
    steps->Advance(4);
    ASSERT_EQ(Wait(target.get(), false, 20000), WaitResult::kSuccess);
    steps->WaitFor(5);
    EXPECT_EQ(timer_calls.load(), 0);
  }
}

// A periodic timer expires once per period, in phase with its first due time, for as long as it
// stays armed. Its expiries are counted by waiters of the synchronization timer, which releases
// one waiter per expiry (a late timer thread catches up on every expiry it missed): with many of
// them blocked, no expiry goes uncounted because some thread ran late. The arming thread's
// callbacks coalesce whenever it runs late (a loaded machine), so their number says nothing
// exact; they are checked for their thread, their phase and their keeping up to the end.
TEST(TimerTest, PeriodicTimerCountOverTwoSeconds) {
  constexpr int64_t kPeriodNs = 10'000'000;
  constexpr int kWaiters = 32;  // an expiry goes uncounted only if all of them are away at once
  auto timer = Timer::CreateSynchronizationTimer();
  std::atomic<int64_t> released{0};
  std::atomic<int> ready{0};
  std::vector<std::jthread> waiters;  // declared after what they use: joined first
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&](std::stop_token stop) {
      ++ready;
      while (!stop.stop_requested()) {
        if (Wait(timer.get(), false, 100) == WaitResult::kSuccess)
          ++released;
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return ready.load() == kWaiters; }));

  std::vector<int64_t> stamps;
  stamps.reserve(400);
  uint32_t self_id = GetCurrentThreadSystemId();
  bool wrong_thread = false;
  const int64_t first_due = NowNs() + kPeriodNs;
  auto due_by = [&](int64_t t) { return t < first_due ? 0 : (t - first_due) / kPeriodNs + 1; };
  ASSERT_TRUE(timer->ArmRepeatingAtSteadyTime(first_due, 10, [&] {
    stamps.push_back(NowNs());
    if (GetCurrentThreadSystemId() != self_id)
      wrong_thread = true;
  }));
  const int64_t window_end = first_due + 2'000'000'000;
  while (NowNs() < window_end) AlertableSleep((window_end - NowNs()) / 1000 + 100);
  // Once the timer thread and a waiter have had the processor, every expiry due half a period
  // earlier is counted. A timer that drifts (each period started from whenever its thread got
  // round to the expiry) falls further behind with every period and never gets there.
  int64_t confirmed = -1;
  bool caught_up = Eventually([&] {
    int64_t due = due_by(NowNs() - kPeriodNs / 2);
    if (released.load() < due)
      return false;
    confirmed = due;
    return true;
  });
  AlertableSleep(0);  // the callback of the last expiries
  timer->Cancel();
  const int64_t end = NowNs();
  waiters.clear();
  EXPECT_FALSE(wrong_thread);
  if (!kTimingChecks) return;
  EXPECT_TRUE(caught_up) << released.load() << " expiries counted, " << due_by(NowNs())
                         << " due by now";
  EXPECT_LE(released.load(), due_by(end));  // never early, never twice in one period
  ASSERT_FALSE(stamps.empty());
  EXPECT_LE(int64_t(stamps.size()), released.load());  // a callback needs an expiry of its own
  if (caught_up) {
    EXPECT_GE(stamps.back(), first_due + (confirmed - 1) * kPeriodNs) << "callbacks fell behind";
  }
  for (size_t k = 0; k < stamps.size(); ++k) {
    EXPECT_GE(stamps[k], first_due + int64_t(k) * kPeriodNs) << "callback " << k << " early";
  }
}

// --- Threads ------------------------------------------------------------------------------------

TEST(ThreadTest, CreationParameters) {
  Thread::CreationParameters params;
  params.create_suspended = true;
  params.stack_size = 4 << 20;
  params.initial_priority = -1;
  params.name = "A long thread name beyond fifteen bytes";
  std::atomic<bool> ran{false};
  size_t stack_size = 0;
  char host_name[32] = {};
  int slack = 0;
  auto thread = Thread::Create(params, [&] {
    ran = true;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack_size);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), host_name, sizeof(host_name));
    slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  });
  ASSERT_NE(thread, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(Wait(thread.get(), false, 0), WaitResult::kTimeout);
  EXPECT_EQ(thread->name(), params.name);
  EXPECT_EQ(thread->Priority(), -1);
  uint32_t previous = 99;
  EXPECT_TRUE(thread->Resume(&previous));
  EXPECT_EQ(previous, 1u);
  ASSERT_EQ(Wait(thread.get(), false, 20000), WaitResult::kSuccess);
  EXPECT_TRUE(ran.load());
  EXPECT_GE(stack_size, size_t(4 << 20));
  EXPECT_STREQ(host_name, "A long thread n");
  EXPECT_EQ(slack, 1);
  EXPECT_EQ(thread->ExitCode(), std::optional<int32_t>(0));
  EXPECT_FALSE(thread->Resume(&previous));
  EXPECT_EQ(Thread::Create({}, nullptr), nullptr);
  EXPECT_EQ(previous, 0u);

  // Truncation never splits a UTF-8 character: eight "é" are 16 bytes, the host keeps seven.
  const std::string accented = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  std::string kept;
  std::thread foreign([&] {
    SetCurrentThreadName(accented);
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    kept = buffer;
    EXPECT_EQ(Thread::GetCurrentThread()->name(), accented);
  });
  foreign.join();
  EXPECT_EQ(kept, accented.substr(0, 14));
}

// The fixed copy a crash handler reads: the full name beyond the host's 15 bytes, cut at 63 bytes
// and at the caller's buffer, and nothing for a thread never named through this layer.
TEST(ThreadTest, CopyOfTheNameForCrashReports) {
  std::thread([] {
    char buffer[128];
    EXPECT_EQ(CopyCurrentThreadName(buffer, sizeof(buffer)), 0u);
    EXPECT_STREQ(buffer, "");
    SetCurrentThreadName("a name well beyond the host's fifteen bytes");
    EXPECT_EQ(CopyCurrentThreadName(buffer, sizeof(buffer)), 43u);
    EXPECT_STREQ(buffer, "a name well beyond the host's fifteen bytes");
    char small[8];
    EXPECT_EQ(CopyCurrentThreadName(small, sizeof(small)), 7u);
    EXPECT_STREQ(small, "a name ");
    SetCurrentThreadName(std::string(100, 'x'));
    EXPECT_EQ(CopyCurrentThreadName(buffer, sizeof(buffer)), 63u);
    EXPECT_EQ(std::string(buffer), std::string(63, 'x'));
  }).join();
  Thread::CreationParameters params;
  params.name = "made with its name";
  std::string copied;
  auto thread = Thread::Create(params, [&] {
    char buffer[64];
    CopyCurrentThreadName(buffer, sizeof(buffer));
    copied = buffer;
  });
  ASSERT_EQ(Wait(thread.get(), false, 20000), WaitResult::kSuccess);
  EXPECT_EQ(copied, "made with its name");
}

TEST(ThreadTest, AffinityAndCurrentThread) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int cpu = 0;
  while (cpu < 64 && !CPU_ISSET(cpu, &allowed)) ++cpu;
  ASSERT_LT(cpu, 64);
  Thread::CreationParameters params;
  params.affinity_mask = uint64_t(1) << cpu;
  auto started = Event::CreateManualResetEvent(false);
  auto finish = Event::CreateManualResetEvent(false);
  auto thread = Thread::Create(params, [&] {
    started->Set();
    Wait(finish.get(), false);
  });
  Wait(started.get(), false);
  EXPECT_EQ(thread->AffinityMask(), uint64_t(1) << cpu);
  EXPECT_EQ(thread->SetAffinityMask(0), 0u);
  EXPECT_EQ(thread->SetAffinityMask(uint64_t(1) << cpu), uint64_t(1) << cpu);
  finish->Set();
  Wait(thread.get(), false);
  EXPECT_EQ(thread->AffinityMask(), 0u);  // ended

  // A thread not made here gets its object on first use, the same one every time.
  Thread* first = nullptr;
  Thread* second = nullptr;
  uint32_t id = 0, own_id = 0;
  std::thread foreign([&] {
    first = Thread::GetCurrentThread();
    second = Thread::GetCurrentThread();
    id = first->ThreadId();
    own_id = GetCurrentThreadSystemId();
  });
  foreign.join();
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(id, own_id);
}

void SpinWithYields(std::atomic<uint64_t>& counter, std::atomic<bool>& stop) {
  while (!stop.load()) {
    counter++;
#if defined(QOV_SANITIZER_THREAD)
    // ThreadSanitizer delivers signals at its interceptors only.
    sched_yield();
#endif
  }
}

TEST(SuspendTest, CounterStopsWhileSuspendedAndNests) {
  std::atomic<uint64_t> counter{0};
  std::atomic<bool> stop{false};
  auto spinner = Thread::Create({}, [&] { SpinWithYields(counter, stop); });
  StopThreadsOnExit guard([&] { stop = true; }, {spinner.get()});
  ASSERT_TRUE(Eventually([&] { return counter.load() > 1000; }));
  uint32_t previous = 99;
  ASSERT_TRUE(spinner->Suspend(&previous));
  EXPECT_EQ(previous, 0u);
  ASSERT_TRUE(spinner->Suspend(&previous));
  EXPECT_EQ(previous, 1u);
  uint64_t frozen = counter.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(counter.load(), frozen);
  ASSERT_TRUE(spinner->Resume(&previous));
  EXPECT_EQ(previous, 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(counter.load(), frozen);  // still suspended once
  ASSERT_TRUE(spinner->Resume(&previous));
  EXPECT_EQ(previous, 1u);
  EXPECT_TRUE(Eventually([&] { return counter.load() > frozen + 1000; }));
  EXPECT_TRUE(spinner->Resume(&previous));  // not suspended
  EXPECT_EQ(previous, 0u);
  stop = true;
  EXPECT_EQ(Wait(spinner.get(), false, 20000), WaitResult::kSuccess);
  EXPECT_FALSE(spinner->Suspend(&previous));
}

TEST(SuspendTest, SelfSuspend) {
  std::atomic<int> stage{0};
  auto thread = Thread::Create({}, [&] {
    stage = 1;
    Thread::GetCurrentThread()->Suspend();
    stage = 2;
  });
  StopThreadsOnExit guard({}, {thread.get()});
  ASSERT_TRUE(Eventually([&] { return stage.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stage.load(), 1);
  uint32_t previous = 0;
  EXPECT_TRUE(thread->Resume(&previous));
  EXPECT_EQ(previous, 1u);
  EXPECT_EQ(Wait(thread.get(), false, 20000), WaitResult::kSuccess);
  EXPECT_EQ(stage.load(), 2);
}

TEST(SuspendTest, WaitsSurviveInterruption) {
  // A thread suspended and resumed many times while it waits keeps its wake-up and its time-out.
  auto event = Event::CreateAutoResetEvent(false);
  auto never = Event::CreateAutoResetEvent(false);
  std::atomic<int> woken{-1}, timed{-1};
  std::atomic<int64_t> timed_elapsed{0};
  auto waiter = Thread::Create({}, [&] {
    woken = int(Wait(event.get(), false));
    int64_t start = NowNs();
    timed = int(Wait(never.get(), false, 200));
    timed_elapsed = NowNs() - start;
  });
  StopThreadsOnExit guard([&] { event->Set(); }, {waiter.get()});
  for (int i = 0; i < 50; ++i) {
    waiter->Suspend();
    waiter->Resume();
  }
  event->Set();
  for (int i = 0; i < 100; ++i) {
    waiter->Suspend();
    waiter->Resume();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ASSERT_EQ(Wait(waiter.get(), false, 20000), WaitResult::kSuccess);
  EXPECT_EQ(woken.load(), int(WaitResult::kSuccess));
  EXPECT_EQ(timed.load(), int(WaitResult::kTimeout));
  if (kTimingChecks) {
    EXPECT_GE(timed_elapsed.load(), 200'000'000);
  }
}

// --- Termination --------------------------------------------------------------------------------

struct Flag {
  std::atomic<bool>* destroyed;
  ~Flag() { *destroyed = true; }
};

void NestedSleepForever(std::atomic<bool>* destroyed, std::atomic<bool>* started) {
  Flag flag{destroyed};
  *started = true;
  for (;;) Sleep(1'000'000);
}

TEST(TerminateTest, NestedCallReturnsToEntryAndFreesTheThread) {
  size_t tasks_before = TaskCount();
  std::atomic<bool> destroyed{false}, started{false}, after_call{false};
  auto thread = Thread::Create({}, [&] {
    NestedSleepForever(&destroyed, &started);
    after_call = true;
  });
  StopThreadsOnExit guard({}, {thread.get()});
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  EXPECT_TRUE(thread->Terminate(7));
  ASSERT_EQ(Wait(thread.get(), false, 20000), WaitResult::kSuccess);
  EXPECT_EQ(thread->ExitCode(), std::optional<int32_t>(7));
  EXPECT_TRUE(destroyed.load());
  EXPECT_FALSE(after_call.load());
  EXPECT_TRUE(Eventually([&] { return TaskCount() <= tasks_before; }));
}

TEST(TerminateTest, SwallowedRequestIsNotLostAndExitCarriesItsCode) {
  std::atomic<bool> swallowed{false}, started{false};
  auto thread = Thread::Create({}, [&] {
    started = true;
    try {
      Sleep(60'000'000);
    } catch (...) {
      swallowed = true;  // a careless catch-all
    }
    Sleep(60'000'000);  // the request still stands
  });
  StopThreadsOnExit guard({}, {thread.get()});
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  thread->Terminate(3);
  ASSERT_EQ(Wait(thread.get(), false, 20000), WaitResult::kSuccess);
  EXPECT_TRUE(swallowed.load());
  EXPECT_EQ(thread->ExitCode(), std::optional<int32_t>(3));

  auto exiting = Thread::Create({}, [] {
    [] { Thread::Exit(11); }();
  });
  ASSERT_EQ(Wait(exiting.get(), false, 20000), WaitResult::kSuccess);
  EXPECT_EQ(exiting->ExitCode(), std::optional<int32_t>(11));
}

TEST(TerminateTest, SuspendedThreadEndsCleanly) {
  std::atomic<uint64_t> counter{0};
  std::atomic<bool> stop{false};
  auto spinner = Thread::Create({}, [&] {
    while (!stop.load()) {
      counter++;
      Yield();  // a termination point
    }
  });
  StopThreadsOnExit guard([&] { stop = true; }, {spinner.get()});
  ASSERT_TRUE(Eventually([&] { return counter.load() > 100; }));
  ASSERT_TRUE(spinner->Suspend());
  ASSERT_TRUE(spinner->Terminate(5));
  ASSERT_EQ(Wait(spinner.get(), false, 20000), WaitResult::kSuccess);
  EXPECT_EQ(spinner->ExitCode(), std::optional<int32_t>(5));

  // Created suspended and terminated before it ever ran.
  std::atomic<bool> ran{false};
  Thread::CreationParameters params;
  params.create_suspended = true;
  auto never_ran = Thread::Create(params, [&] { ran = true; });
  StopThreadsOnExit never_ran_guard({}, {never_ran.get()});
  ASSERT_TRUE(never_ran->Terminate(9));
  ASSERT_EQ(Wait(never_ran.get(), false, 20000), WaitResult::kSuccess);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(never_ran->ExitCode(), std::optional<int32_t>(9));
}

TEST(TerminateTest, DeferredWhileCleaningUp) {
  auto release = Event::CreateManualResetEvent(false);
  std::atomic<bool> cleaned{false}, started{false};
  auto thread = Thread::Create({}, [&] {
    {
      DeferTermination defer;
      started = true;
      Wait(release.get(), false);  // must not end here
      cleaned = true;
    }
    Sleep(60'000'000);
  });
  StopThreadsOnExit guard([&] { release->Set(); }, {thread.get()});
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  thread->Terminate(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Wait(thread.get(), false, 0), WaitResult::kTimeout);
  release->Set();
  ASSERT_EQ(Wait(thread.get(), false, 20000), WaitResult::kSuccess);
  EXPECT_TRUE(cleaned.load());
}

// --- Sleeps and fences --------------------------------------------------------------------------

TEST(SleepTest, ShortSleepsYieldAndLongerOnesAreNotEarly) {
  for (int64_t us : {int64_t(0), int64_t(99), int64_t(-5), INT64_MIN}) Sleep(us);
  for (int64_t us : {int64_t(100), int64_t(1000), int64_t(2500)}) {
    int64_t start = NowNs();
    Sleep(us);
    if (kTimingChecks) {
    EXPECT_GE(NowNs() - start, us * 1000) << us;
  }
  }
}

TEST(FenceTest, SignalBeforeOrAfterTheWait) {
  Fence early;
  early.Signal();
  early.Wait();  // returns at once

  Fence fence;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      fence.Wait();
      released++;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(released.load(), 0);
  fence.Signal();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 3);
}

}  // namespace
}  // namespace qov::thread
