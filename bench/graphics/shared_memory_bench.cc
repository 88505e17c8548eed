// The GPU's view of guest memory on its hot paths, beside one uncontended recursive mutex lock and
// unlock measured in the same run. Goals: making ranges resident when every page is valid, per
// range, within 2x of the lock (it takes none); a scan of all 2,048 bitmap words in about 1 us;
// the write-fault callback (invalidation plus watch walk) per page with 1, 16 and 256 watches in
// the page's bucket. Compare the figures of one run as ratios.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "graphics/shared_memory.h"
#include "marking_shared_memory.h"
#include "system/memory.h"

namespace {

using qov::graphics::SharedMemory;
using qov::graphics::bench::GuestMemory;
using qov::graphics::bench::MarkingSharedMemory;

std::recursive_mutex g_mutex;

void BM_RecursiveMutexLockUnlock(benchmark::State& state) {
  for (auto _ : state) {
    g_mutex.lock();
    g_mutex.unlock();
  }
}
BENCHMARK(BM_RecursiveMutexLockUnlock);

// A draw's vertex buffer.
void BM_MakeRangeResidentAllValid(benchmark::State& state) {
  MarkingSharedMemory shared(GuestMemory());
  shared.MakeRangeResident(0, 0x01000000);
  for (auto _ : state)
    benchmark::DoNotOptimize(shared.MakeRangeResident(0x00123400, 0x6000));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_MakeRangeResidentAllValid);

// A texture load's handful of ranges, out of order, two of them overlapping: items are ranges.
void BM_MakeRangesResidentAllValid(benchmark::State& state) {
  MarkingSharedMemory shared(GuestMemory());
  shared.MakeRangeResident(0, 0x01000000);
  const SharedMemory::Range ranges[] = {
      {0x00800000, 0x40000}, {0x00100000, 0x2000}, {0x00400000, 0x10000},
      {0x00101000, 0x3000},  {0x00020000, 0x800},
  };
  constexpr uint32_t kCount = sizeof(ranges) / sizeof(ranges[0]);
  for (auto _ : state)
    benchmark::DoNotOptimize(shared.MakeRangesResident(ranges, kCount));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCount);
}
BENCHMARK(BM_MakeRangesResidentAllValid);

// The fast check over the whole memory: every word of the valid bitmap.
void BM_ScanAllBitmapWords(benchmark::State& state) {
  MarkingSharedMemory shared(GuestMemory());
  shared.MakeRangeResident(0, SharedMemory::kBufferSize);
  for (auto _ : state)
    benchmark::DoNotOptimize(shared.MakeRangeResident(0, SharedMemory::kBufferSize));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          ((SharedMemory::kBufferSize >> shared.page_size_log2()) / 8));
}
BENCHMARK(BM_ScanAllBitmapWords);

// A CPU write to one page: the invalidation (not exact, so widened to pages 0-63) and the walk of
// the bucket's watches, which sit on pages 64 and up, beyond the widening.
void BM_InvalidatePageAndFireWatches(benchmark::State& state) {
  MarkingSharedMemory shared(GuestMemory());
  const uint32_t watches = static_cast<uint32_t>(state.range(0));
  auto callback = [](qov::GlobalCriticalRegion::Lock&, void*, void*, uint64_t, bool) {};
  for (uint32_t i = 0; i < watches; ++i)
    shared.WatchMemoryRange((64 + i) << shared.page_size_log2(), 1, callback, nullptr, nullptr, 0);
  for (auto _ : state)
    benchmark::DoNotOptimize(shared.OnPhysicalMemoryInvalidated(0, 4, false));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_InvalidatePageAndFireWatches)->Arg(1)->Arg(16)->Arg(256);

}  // namespace
