// Wake latency of the thread layer against a bare futex ping-pong, waits on sets, sleep
// precision and the cost of reading the guest time base.

#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/threading.h"

namespace {

using namespace qov::thread;

// Loops because FUTEX_WAIT can also return on a signal, a spurious wake-up or a value that has
// already changed. The kernel compares the word with `value` again before sleeping, so a set that
// lands between the load and the system call is not lost.
void FutexWaitWhile(std::atomic<uint32_t>& word, uint32_t value) {
  while (word.load(std::memory_order_acquire) == value) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
            nullptr, 0);
  }
}

// The store has to come before the wake: a waiter woken first could read the old value again and
// sleep with no further wake to come. One waiter is woken, which is enough since each word has a
// single waiting thread.
void FutexSet(std::atomic<uint32_t>& word, uint32_t value) {
  word.store(value, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
}

// One iteration is a round trip: two wake-ups, each a set on one thread and a wait returning on
// the other.
void BM_FutexPingPong(benchmark::State& state) {
  std::atomic<uint32_t> ping{0}, pong{0};
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    // Last ping value answered. The partner echoes it into pong, so both words step 0, 1, 2 and so
    // on together.
    uint32_t seen = 0;
    for (;;) {
      FutexWaitWhile(ping, seen);
      seen = ping.load();
      if (stop.load()) break;
      FutexSet(pong, seen);
    }
  });
  uint32_t round = 0;
  for (auto _ : state) {
    ++round;
    FutexSet(ping, round);
    // Pong still holds the previous round's number until the partner answers: in round 1 this
    // waits while pong is 0 and returns once it is 1.
    FutexWaitWhile(pong, round - 1);
  }
  // Set before the last ping, so the partner woken by it sees the flag and leaves. In the other
  // order it could answer, wait for a ping that never comes and hang the join.
  stop = true;
  FutexSet(ping, round + 1);
  partner.join();
}
// Wall time, because this thread sleeps for part of each round trip and its processor time would
// leave that out.
BENCHMARK(BM_FutexPingPong)->UseRealTime();

void BM_EventPingPong(benchmark::State& state) {
  // Auto-reset: a satisfied wait consumes the signal, so neither side has to clear it between
  // rounds.
  auto ping = Event::CreateAutoResetEvent(false);
  auto pong = Event::CreateAutoResetEvent(false);
  std::atomic<bool> stop{false};
  auto partner = Thread::Create({}, [&] {
    for (;;) {
      Wait(ping.get(), false);
      if (stop.load()) break;
      pong->Set();
    }
  });
  for (auto _ : state) {
    ping->Set();
    Wait(pong.get(), false);
  }
  stop = true;
  ping->Set();
  // The partner uses this frame's events and flag by reference, so its end is awaited before they
  // are destroyed.
  Wait(partner.get(), false);
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

// A satisfied wait on a set of 8: wait-any finds the last one signalled, wait-all takes all.
void BM_WaitMultiple8(benchmark::State& state) {
  bool wait_all = state.range(0) != 0;
  std::vector<std::unique_ptr<Event>> events;
  std::vector<WaitHandle*> handles;
  for (int i = 0; i < 8; ++i) {
    // Manual-reset, so a satisfied wait leaves the signals in place and each iteration meets the
    // same state.
    events.push_back(Event::CreateManualResetEvent(wait_all || i == 7));
    handles.push_back(events.back().get());
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(WaitMultiple(handles.data(), 8, wait_all, false, 0));
  }
}
BENCHMARK(BM_WaitMultiple8)->Arg(0)->Arg(1)->ArgName("all");

// Wake-up through a set of 8, across two threads.
void BM_WaitMultiple8PingPong(benchmark::State& state) {
  std::vector<std::unique_ptr<Event>> events;
  std::vector<WaitHandle*> handles;
  for (int i = 0; i < 8; ++i) {
    events.push_back(Event::CreateAutoResetEvent(false));
    handles.push_back(events.back().get());
  }
  auto pong = Event::CreateAutoResetEvent(false);
  std::atomic<bool> stop{false};
  auto partner = Thread::Create({}, [&] {
    for (;;) {
      WaitMultiple(handles.data(), 8, false, false);
      if (stop.load()) break;
      pong->Set();
    }
  });
  int i = 0;
  for (auto _ : state) {
    // Walks the set in turn, wrapping after 7: the tenth iteration (i = 9) sets event 1.
    events[i++ & 7]->Set();
    Wait(pong.get(), false);
  }
  stop = true;
  // Any of the eight would do, as the partner waits for whichever is signalled.
  events[0]->Set();
  Wait(partner.get(), false);
}
BENCHMARK(BM_WaitMultiple8PingPong)->UseRealTime();

// Asked versus actual sleep length (microseconds).
void BM_Sleep(benchmark::State& state) {
  int64_t asked_us = state.range(0);
  // One nanosecond of timer slack for this thread; the usual Linux default of 50 us would
  // otherwise blur the 100 us case.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  double total_us = 0, worst_us = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Sleep(asked_us);
    double actual =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count();
    total_us += actual;
    worst_us = std::max(worst_us, actual);
  }
  state.counters["asked_us"] = double(asked_us);
  state.counters["actual_us"] = total_us / double(state.iterations());
  state.counters["worst_us"] = worst_us;
}
// A fixed count bounds the run: 60 sleeps of 16,700 us take about one second.
BENCHMARK(BM_Sleep)->Arg(100)->Arg(1000)->Arg(16700)->UseRealTime()->Iterations(60);

void BM_GuestTickRead(benchmark::State& state) {
  qov::Clock::SetGuestTickFrequency(qov::Clock::kGuestTimeBaseFrequency);
  for (auto _ : state) benchmark::DoNotOptimize(qov::Clock::QueryGuestTickCount());
}
BENCHMARK(BM_GuestTickRead);

void BM_ClockGettimeMonotonic(benchmark::State& state) {
  timespec ts;
  for (auto _ : state) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockGettimeMonotonic);

}  // namespace
