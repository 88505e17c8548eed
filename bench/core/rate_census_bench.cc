// The rate census's costs against what they are measured by, in one run: a counting call with
// the census off against a relaxed atomic load (it should be that load and little more); the
// census clock against clock_gettime(CLOCK_MONOTONIC) (it should cost at most half); and an
// uncontended acquisition of the global critical region with profiling on against a bare
// std::recursive_mutex lock and unlock (within twice its cost).

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "core/rate_census.h"
#include "qov/ppc/critical_region.h"

namespace {

namespace census = qov::diagnostics::rate_census;

std::atomic<bool> g_flag{false};

void BM_CensusAnchorRelaxedLoad(benchmark::State& state) {
  for (auto _ : state) {
    bool value = g_flag.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_CensusAnchorRelaxedLoad);

void BM_CensusCountVblankOff(benchmark::State& state) {
  census::testing::SetEnabled(false);
  for (auto _ : state) {
    census::CountVblank();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CensusCountVblankOff);

void BM_CensusRecordWaitRegMemOff(benchmark::State& state) {
  census::testing::SetEnabled(false);
  uint64_t duration = 0;
  for (auto _ : state) {
    census::RecordWaitRegMem(true, 0x1000, duration++, 1, 1, 1);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CensusRecordWaitRegMemOff);

void BM_CensusAnchorClockGettime(benchmark::State& state) {
  for (auto _ : state) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_CensusAnchorClockGettime);

void BM_CensusNowNanoseconds(benchmark::State& state) {
  census::NowNanoseconds();  // calibrated before timing
  for (auto _ : state)
    benchmark::DoNotOptimize(census::NowNanoseconds());
}
BENCHMARK(BM_CensusNowNanoseconds);

void BM_CensusAnchorRecursiveMutex(benchmark::State& state) {
  static std::recursive_mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(BM_CensusAnchorRecursiveMutex);

void BM_CensusGlobalRegionAcquireProfiled(benchmark::State& state) {
  const uint8_t previous = qov::GlobalCriticalRegion::ProfilingEnabled.exchange(1);
  for (auto _ : state) {
    auto lock = qov::GlobalCriticalRegion::Acquire();
    benchmark::ClobberMemory();
  }
  qov::GlobalCriticalRegion::ProfilingEnabled.store(previous);
}
BENCHMARK(BM_CensusGlobalRegionAcquireProfiled);

}  // namespace
