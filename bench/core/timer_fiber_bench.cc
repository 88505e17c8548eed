// Fiber switch cost (against ucontext), idle processor use of the timer thread, and the lateness of
// a 1 ms periodic timer item.

#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <sched.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fiber.h"
#include "core/timer_queue.h"

namespace {

using qov::thread::Fiber;
using qov::thread::TimerQueue;

// ---- Fiber switches: one iteration is a round trip (two switches).

struct Bounce {
  Fiber* back = nullptr;
};

void BounceRoutine(void* parameter) {
  auto* bounce = static_cast<Bounce*>(parameter);
  for (;;) bounce->back->SwitchTo();
}

void BM_FiberRoundTrip(benchmark::State& state) {
  Bounce bounce;
  auto main = Fiber::CreateFromThread();
  auto other = Fiber::Create(0, BounceRoutine, &bounce);
  bounce.back = main.get();
  for (auto _ : state) other->SwitchTo();
  state.SetItemsProcessed(int64_t(state.iterations()) * 2);  // items: switches
}
BENCHMARK(BM_FiberRoundTrip);

ucontext_t g_main_context;
ucontext_t g_other_context;

void UcontextBounce() {
  for (;;) swapcontext(&g_other_context, &g_main_context);
}

void BM_UcontextRoundTrip(benchmark::State& state) {
  std::vector<char> stack(1 << 20);
  getcontext(&g_other_context);
  g_other_context.uc_stack.ss_sp = stack.data();
  g_other_context.uc_stack.ss_size = stack.size();
  g_other_context.uc_link = nullptr;
  makecontext(&g_other_context, UcontextBounce, 0);
  for (auto _ : state) swapcontext(&g_main_context, &g_other_context);
  state.SetItemsProcessed(int64_t(state.iterations()) * 2);
}
BENCHMARK(BM_UcontextRoundTrip);

// ---- Idle processor use over 5 s.

uint64_t ThreadCpuNs(uint32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  uint64_t on_cpu = 0;
  in >> on_cpu;
  return on_cpu;
}

void ReportIdle(benchmark::State& state, uint32_t tid, double seconds) {
  const uint64_t before = ThreadCpuNs(tid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const uint64_t used = ThreadCpuNs(tid) - before;
  state.counters["cpu_ms"] = double(used) / 1e6;
  state.counters["cpu_percent_of_core"] = double(used) / (seconds * 1e9) * 100.0;
}

// The queue's thread with nothing pending (it sleeps without limit)...
void BM_TimerThreadIdleCpu(benchmark::State& state) {
  for (auto _ : state) {
    TimerQueue queue;
    while (queue.timer_thread_id() == 0) std::this_thread::yield();
    ReportIdle(state, queue.timer_thread_id(), 5.0);
  }
}
BENCHMARK(BM_TimerThreadIdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

// ...and with one item due in an hour (it sleeps until then).
void BM_TimerThreadIdleCpuWithFarItem(benchmark::State& state) {
  for (auto _ : state) {
    TimerQueue queue;
    queue.QueueOnce([](void*) {}, nullptr, TimerQueue::SteadyNow() + 3600LL * 1000000000);
    while (queue.timer_thread_id() == 0) std::this_thread::yield();
    ReportIdle(state, queue.timer_thread_id(), 5.0);
  }
}
BENCHMARK(BM_TimerThreadIdleCpuWithFarItem)->Iterations(1)->Unit(benchmark::kSecond);

// For comparison: a thread that waits by spinning (4, 8, ... 2048 pause instructions), then
// yielding its time slice, with a 1 ms sleep every 20 turns, for a condition that never comes.
void BM_SpinYieldWaitIdleCpu(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> tid{0};
    std::thread waiter([&] {
      tid = uint32_t(::syscall(SYS_gettid));
      uint32_t c = std::thread::hardware_concurrency() >= 2 ? 0 : 10;
      while (!stop.load(std::memory_order_relaxed)) {
        if (c < 10) {
          for (uint32_t i = 0; i < (4u << c); ++i) _mm_pause();
        } else if ((c - 10) % 20 == 19) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
          sched_yield();
        }
        c = c == 0xFFFFFFFF ? 10 : c + 1;
      }
    });
    while (tid.load() == 0) std::this_thread::yield();
    ReportIdle(state, tid.load(), 5.0);
    stop = true;
    waiter.join();
  }
}
BENCHMARK(BM_SpinYieldWaitIdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

// ---- Lateness of a 1 ms periodic item over 2 s (call time minus due time).

void BM_PeriodicItemLateness(benchmark::State& state) {
  constexpr int64_t kPeriod = 1000000;
  constexpr int kCalls = 2000;
  for (auto _ : state) {
    std::vector<int64_t> lateness(kCalls);
    std::atomic<int> count{0};
    TimerQueue queue;
    const int64_t first_due = TimerQueue::SteadyNow() + 10 * kPeriod;
    auto item = queue.QueueRecurring(
        [&](void*) {
          int n = count.load(std::memory_order_relaxed);
          if (n < kCalls) lateness[n] = TimerQueue::SteadyNow() - (first_due + n * kPeriod);
          count.store(n + 1, std::memory_order_release);
        },
        nullptr, first_due, kPeriod);
    while (count.load(std::memory_order_acquire) < kCalls) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    item.lock()->Disarm();
    std::sort(lateness.begin(), lateness.end());
    state.counters["late_us_p50"] = double(lateness[kCalls / 2]) / 1e3;
    state.counters["late_us_p99"] = double(lateness[kCalls * 99 / 100]) / 1e3;
    state.counters["late_us_max"] = double(lateness.back()) / 1e3;
    state.counters["early_calls"] =
        double(std::count_if(lateness.begin(), lateness.end(), [](int64_t l) { return l < 0; }));
  }
}
BENCHMARK(BM_PeriodicItemLateness)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
