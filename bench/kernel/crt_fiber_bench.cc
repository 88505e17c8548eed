// A guest fiber switch round trip (qovcrt_SwitchToFiber from the thread's main fiber to a created
// fiber and back) against a bare host fiber switch round trip that also copies the 1,600 bytes
// of saved registers out of and into a context record on each of its two switches, as the guest
// switch does. Both run on the benchmark thread, adopted as a guest thread for the guest one.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "core/fiber.h"
#include "kernel/crt/threading.h"
#include "kernel_bench.h"
#include "qov/ppc/context.h"
#include "system/function_dispatcher.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/thread_state.h"
#include "system/xthread.h"

namespace {

using qov::kernel::crt::qovcrt_ConvertFiberToThread;
using qov::kernel::crt::qovcrt_ConvertThreadToFiber;
using qov::kernel::crt::qovcrt_CreateFiber;
using qov::kernel::crt::qovcrt_DeleteFiber;
using qov::kernel::crt::qovcrt_SwitchToFiber;
using qov::system::XThread;

constexpr size_t kSavedBytes = 1600;  // r14-r31, f14-f31, v14-v31, v64-v127

uint32_t g_main_fiber = 0;

// The created fiber's function: back to the main fiber, forever.
void PingBack(PPCContext& ctx, uint8_t* base) {
  for (;;) {
    ctx.r3.u64 = g_main_fiber;
    qovcrt_SwitchToFiber(ctx, base);
  }
}

void BM_GuestFiberSwitchRoundTrip(benchmark::State& state) {
  qov::Runtime* runtime = qov::bench::BenchRuntime();
  if (!runtime) {
    state.SkipWithError("no runtime");
    return;
  }
  qov::system::object_ref<XThread> thread(
      new XThread(runtime->kernel_state(), 0x10000, 0, 0, 0, 0, true));
  if (thread->AdoptCurrentThread() != 0) {
    state.SkipWithError("no guest thread");
    return;
  }
  PPCContext& ctx = *thread->thread_state()->context();
  uint8_t* base = runtime->memory()->virtual_membase();
  static const uint32_t start = runtime->function_dispatcher()->AllocateThunk(&PingBack);
  ctx.r3.u64 = 0;
  qovcrt_ConvertThreadToFiber(ctx, base);
  g_main_fiber = ctx.r3.u32;
  ctx.r3.u64 = 0;
  ctx.r4.u64 = start;
  ctx.r5.u64 = 0;
  qovcrt_CreateFiber(ctx, base);
  const uint32_t fiber = ctx.r3.u32;
  if (g_main_fiber == 0 || fiber == 0) {
    state.SkipWithError("no fibers");
  } else {
    for (auto _ : state) {
      ctx.r3.u64 = fiber;
      qovcrt_SwitchToFiber(ctx, base);
      benchmark::DoNotOptimize(ctx.r14.u64);
    }
    ctx.r3.u64 = fiber;
    qovcrt_DeleteFiber(ctx, base);
    qovcrt_ConvertFiberToThread(ctx, base);
  }
  thread->ReleaseAdoptedThread();
}
BENCHMARK(BM_GuestFiberSwitchRoundTrip);

struct HostPair {
  qov::thread::Fiber* main = nullptr;
  alignas(64) PPCContext ctx{};
  alignas(64) uint8_t record[2][kSavedBytes] = {};
};

// What a guest switch copies: the running fiber's registers out, the target's in.
void CopyBothWays(HostPair& pair, int from, int to) {
  std::memcpy(pair.record[from], &pair.ctx.r14, kSavedBytes);
  std::memcpy(&pair.ctx.r14, pair.record[to], kSavedBytes);
  benchmark::ClobberMemory();
}

void HostPingBack(void* parameter) {
  auto* pair = static_cast<HostPair*>(parameter);
  for (;;) {
    CopyBothWays(*pair, 1, 0);
    pair->main->SwitchTo();
  }
}

void BM_HostFiberSwitchRoundTripWithCopies(benchmark::State& state) {
  auto pair = std::make_unique<HostPair>();
  std::unique_ptr<qov::thread::Fiber> main = qov::thread::Fiber::CreateFromThread();
  std::unique_ptr<qov::thread::Fiber> other =
      qov::thread::Fiber::Create(0x40000, &HostPingBack, pair.get());
  if (!main || !other) {
    state.SkipWithError("no fibers");
    return;
  }
  pair->main = main.get();
  for (auto _ : state) {
    CopyBothWays(*pair, 0, 1);
    other->SwitchTo();
  }
  other.reset();
  main.reset();
}
BENCHMARK(BM_HostFiberSwitchRoundTripWithCopies);

}  // namespace
