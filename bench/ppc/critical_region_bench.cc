// The guest critical region against a bare std::recursive_mutex, uncontended and with four
// threads contending. Compare the pairs as ratios measured in the same run.

#include <benchmark/benchmark.h>

#include <mutex>

#include "qov/ppc/critical_region.h"
#include "sample_ppc.h"

namespace {

std::recursive_mutex g_plain_mutex;

void BM_RecursiveMutexLockUnlock(benchmark::State& state) {
  for (auto _ : state) {
    g_plain_mutex.lock();
    g_plain_mutex.unlock();
  }
}
BENCHMARK(BM_RecursiveMutexLockUnlock);
BENCHMARK(BM_RecursiveMutexLockUnlock)->Threads(4)->UseRealTime();

// mtmsrd r13 ... mtmsrd r12 as the sample title translates them.
void BM_GuestEnterLeave(benchmark::State& state) {
  alignas(64) PPCContext ctx{};
  ctx.r13.u64 = 0x7FFF0000;
  for (auto _ : state) {
    sample::EnterCritical(ctx, ctx.r13.u64);
    sample::LeaveCritical(ctx, ctx.r12.u64);
  }
  benchmark::DoNotOptimize(ctx.msr);
}
BENCHMARK(BM_GuestEnterLeave);
BENCHMARK(BM_GuestEnterLeave)->Threads(4)->UseRealTime();

// The runtime's form: Acquire and release of the owning lock.
void BM_RuntimeAcquireRelease(benchmark::State& state) {
  for (auto _ : state) {
    auto lock = qov::GlobalCriticalRegion::Acquire();
    benchmark::DoNotOptimize(lock);
  }
}
BENCHMARK(BM_RuntimeAcquireRelease);
BENCHMARK(BM_RuntimeAcquireRelease)->Threads(4)->UseRealTime();

// mfmsr: takes the region to read the depth.
void BM_GuestReadMsr(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(sample::ReadMsr());
  }
}
BENCHMARK(BM_GuestReadMsr);

}  // namespace
