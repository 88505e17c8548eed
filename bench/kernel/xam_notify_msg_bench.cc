// Notifications and app messages: XNotifyGetNext on an empty queue against two uncontended
// lock/unlock pairs of the global critical region (the two region sections the poll takes: the
// handle look-up and the dequeue), the same poll while another thread holds the region half the
// time, XMsgInProcessCall of the online service app's logon id from one and from eight threads,
// and a broadcast to 1, 10 and 100 accepting listeners (a listener stays in the list while its
// handle is open, so the figure grows with every listener the benchmark made and keeps).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "kernel/xam/xam_notify.h"
#include "kernel_bench.h"
#include "qov/ppc/critical_region.h"
#include "system/kernel_state.h"
#include "system/object_table.h"
#include "system/xnotify_listener.h"

extern "C" void __imp__XNotifyGetNext(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__XMsgInProcessCall(PPCContext& ctx, uint8_t* base);

namespace {

using qov::bench::GuestThreadScope;

// A listener of area 1 that nothing is sent to, and the two out-words of the poll.
struct EmptyPoll {
  uint32_t handle = 0;
  uint32_t outs = 0;
};

EmptyPoll& Poll() {
  static EmptyPoll poll = [] {
    EmptyPoll made;
    qov::Runtime* runtime = qov::bench::BenchRuntime();
    if (!runtime)
      return made;
    GuestThreadScope scope;
    made.handle = qov::kernel::xam::qovXamNotifyCreateListener(2, 0, 0);
    made.outs = runtime->memory()->SystemHeapAlloc(8);
    return made;
  }();
  return poll;
}

void PollLoop(benchmark::State& state) {
  GuestThreadScope scope;
  const EmptyPoll& poll = Poll();
  if (!scope.ok() || !poll.handle) {
    state.SkipWithError("runtime set-up failed");
    return;
  }
  PPCContext& ctx = scope.ctx();
  for (auto _ : state) {
    ctx.r3.u64 = poll.handle;
    ctx.r4.u64 = 0;
    ctx.r5.u64 = poll.outs;
    ctx.r6.u64 = poll.outs + 4;
    __imp__XNotifyGetNext(ctx, scope.base());
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}

void BM_NotifyGetNextEmpty(benchmark::State& state) {
  PollLoop(state);
}
BENCHMARK(BM_NotifyGetNextEmpty);

void BM_GlobalRegionTwoPairs(benchmark::State& state) {
  for (auto _ : state) {
    { auto lock = qov::GlobalCriticalRegion::Acquire(); }
    { auto lock = qov::GlobalCriticalRegion::Acquire(); }
  }
}
BENCHMARK(BM_GlobalRegionTwoPairs);

// Another thread takes the region for 2 us, leaves it for 2 us, and so on.
void BM_NotifyGetNextEmptyRegionHalfHeld(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::thread holder([&] {
    const auto spin = [](std::chrono::nanoseconds length) {
      const auto end = std::chrono::steady_clock::now() + length;
      while (std::chrono::steady_clock::now() < end) {
      }
    };
    while (!stop.load(std::memory_order_relaxed)) {
      {
        auto lock = qov::GlobalCriticalRegion::Acquire();
        spin(std::chrono::microseconds(2));
      }
      spin(std::chrono::microseconds(2));
    }
  });
  PollLoop(state);
  stop = true;
  holder.join();
}
BENCHMARK(BM_NotifyGetNextEmptyRegionHalfHeld)->UseRealTime();

// The logon id: one app look-up, the record checked and one word stored, and one look-up in the
// dispatch log set. Eight threads should cost no more than twice one (nothing they share is
// written on the way).
void BM_InProcessCallLogonId(benchmark::State& state) {
  GuestThreadScope scope;
  qov::Runtime* runtime = qov::bench::BenchRuntime();
  if (!scope.ok()) {
    state.SkipWithError("runtime set-up failed");
    return;
  }
  const uint32_t record = runtime->memory()->SystemHeapAlloc(4);
  PPCContext& ctx = scope.ctx();
  for (auto _ : state) {
    ctx.r3.u64 = 0xFC;
    ctx.r4.u64 = 0x00058004;
    ctx.r5.u64 = record;
    ctx.r6.u64 = 4;
    __imp__XMsgInProcessCall(ctx, scope.base());
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
  runtime->memory()->SystemHeapFree(record);
}
BENCHMARK(BM_InProcessCallLogonId)->Threads(1)->Threads(8)->UseRealTime();

// Each size gets listeners of an area of its own (areas 2, 3, 4), so a broadcast queues into
// exactly that many; the others in the list are offered it and refuse.
void BM_BroadcastNotification(benchmark::State& state) {
  qov::Runtime* runtime = qov::bench::BenchRuntime();
  if (!runtime) {
    state.SkipWithError("runtime set-up failed");
    return;
  }
  qov::system::KernelState* kernel_state = runtime->kernel_state();
  const auto count = static_cast<uint32_t>(state.range(0));
  const uint32_t area = count == 1 ? 2 : count == 10 ? 3 : 4;
  // Made once per size: the benchmark runs each size several times, and the list keeps every
  // listener whose handle is open.
  static std::map<uint32_t, std::vector<qov::system::object_ref<qov::system::XNotifyListener>>>
      made;
  auto& listeners = made[count];
  if (listeners.empty()) {
    for (uint32_t i = 0; i < count; ++i) {
      listeners.emplace_back(new qov::system::XNotifyListener(kernel_state));
      listeners.back()->Initialize(uint64_t{1} << area, 0);
    }
  }
  const uint32_t id = area << 25 | 1;
  uint32_t taken_id, data;
  uint64_t sent = 0;
  for (auto _ : state) {
    kernel_state->BroadcastNotification(id, 0);
    if ((++sent & 1023) == 0) {
      state.PauseTiming();
      for (auto& listener : listeners) {
        while (listener->DequeueNotification(&taken_id, &data)) {
        }
      }
      state.ResumeTiming();
    }
  }
  state.counters["listeners_in_list"] = static_cast<double>(kernel_state->notify_listener_count());
}
BENCHMARK(BM_BroadcastNotification)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
