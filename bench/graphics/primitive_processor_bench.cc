// The primitive processor's hot paths. The index rewrites and conversions in bytes of output per
// second, for the scalar definitions and the 128- and 256-bit loops, beside memcpy of the same
// output bytes (L2-resident: 128 to 768 KiB). Goals: rewrites within 1.5x of the memcpy time and
// conversions within 2x, both at least 4x faster than scalar. Process for a draw of the guest's
// own indices; a converted-index cache hit under 100 ns, beside 20 bare mutex lock and unlock
// pairs; invalidation by random 4 KiB writes costing the occupied buckets met, not the entries.
// Compare the figures of one run as ratios.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "graphics/cpu_primitive_processor.h"
#include "graphics/index_kernels.h"
#include "graphics/primitive_processor.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_writer.h"
#include "marking_shared_memory.h"
#include "system/memory.h"

namespace {

using namespace qov::graphics;
using qov::graphics::bench::GuestMemory;
using qov::graphics::bench::MarkingSharedMemory;

constexpr uint32_t kCount = 65535;

const index::Kernels* const kKernels[] = {&index::ScalarKernels(), &index::SseKernels(),
                                          &index::Avx2Kernels()};

// Random guest indices without resets (the common case), 16-byte aligned plus 4 bytes.
const uint8_t* Source() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes(kCount * 4 + 64);
    std::mt19937 random(76);
    for (auto& byte : bytes)
      byte = static_cast<uint8_t>(random() & 0x7F);
    return bytes;
  }();
  return reinterpret_cast<const uint8_t*>((reinterpret_cast<uintptr_t>(data.data()) + 15) &
                                          ~uintptr_t{15}) +
         4;
}

uint8_t* Destination() {
  static std::vector<uint8_t> data(kCount * 3 * 4 + 64);
  return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(data.data()) + 15) &
                                    ~uintptr_t{15}) +
         4;
}

// memcpy of `bytes` as the baseline of a kernel writing that much.
void BM_Memcpy(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::memcpy(Destination(), Source(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
// The output sizes of the kernels below.
BENCHMARK(BM_Memcpy)
    ->Arg(kCount * 2)
    ->Arg(kCount * 4)
    ->Arg(kCount * 2 + 2)
    ->Arg(kCount * 4 + 4)
    ->Arg((kCount - 2) * 3 * 2)
    ->Arg((kCount - 2) * 3 * 4)
    ->Arg(kCount / 4 * 6 * 2);

// A rewrite of 65535 indices writing `out_bytes`, range(0) the implementation (0 scalar, 1 SSE,
// 2 AVX2).
template <typename Rewrite>
void RunRewrite(benchmark::State& state, uint32_t out_bytes, Rewrite rewrite) {
  const index::Kernels& k = *kKernels[state.range(0)];
  auto* dest = reinterpret_cast<uint32_t*>(Destination());
  for (auto _ : state) {
    rewrite(k, dest, Source());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * out_bytes);
  state.SetLabel(k.name);
}

void BM_Replace16(benchmark::State& state) {
  RunRewrite(state, kCount * 2, [](const index::Kernels& k, uint32_t* d, const uint8_t* s) {
    k.replace16(reinterpret_cast<uint16_t*>(d), reinterpret_cast<const uint16_t*>(s), kCount,
                0x1234);
  });
}
BENCHMARK(BM_Replace16)->DenseRange(0, 2);

void BM_Replace16To32(benchmark::State& state) {
  RunRewrite(state, kCount * 4, [](const index::Kernels& k, uint32_t* d, const uint8_t* s) {
    k.replace16_to32(d, reinterpret_cast<const uint16_t*>(s), kCount, 0x1234);
  });
}
BENCHMARK(BM_Replace16To32)->DenseRange(0, 2);

void BM_Replace32Swap2(benchmark::State& state) {
  RunRewrite(state, kCount * 4, [](const index::Kernels& k, uint32_t* d, const uint8_t* s) {
    k.replace32(d, reinterpret_cast<const uint32_t*>(s), kCount, 0x56341200, 0xFFFFFF00, 2);
  });
}
BENCHMARK(BM_Replace32Swap2)->DenseRange(0, 2);

void BM_PreMask32Swap2(benchmark::State& state) {
  RunRewrite(state, kCount * 4, [](const index::Kernels& k, uint32_t* d, const uint8_t* s) {
    k.premask32(d, reinterpret_cast<const uint32_t*>(s), kCount, 2);
  });
}
BENCHMARK(BM_PreMask32Swap2)->DenseRange(0, 2);

// Conversions of one run of 65535 indices: range(0) the implementation, range(1) the type
// (5 fan, 12 line loop, 13 quad list), range(2) the variant (0 16-bit, 4 32-bit 8-in-32 masked).
void BM_Convert(benchmark::State& state) {
  const index::Kernels& k = *kKernels[state.range(0)];
  const auto type = static_cast<index::ConvertedType>(state.range(1));
  const auto variant = static_cast<index::Variant>(state.range(2));
  const uint32_t out_bytes =
      index::HostCount(type, kCount) * (index::DestinationIs32Bit(variant) ? 4 : 2);
  for (auto _ : state) {
    k.convert_run(Destination(), Source(), kCount, type, variant);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * out_bytes);
  state.SetLabel(k.name);
}
BENCHMARK(BM_Convert)->ArgsProduct({{0, 1, 2}, {5, 12, 13}, {0, 4}});

// The processor over the process-wide guest memory, with indices at kData.
constexpr uint32_t kData = 0x02000000;

struct ProcessorRig {
  RegisterFile registers;
  MarkingSharedMemory shared{GuestMemory()};
  TraceWriter trace{GuestMemory().physical_membase()};
  test::CpuPrimitiveProcessor processor{registers, GuestMemory(), trace, shared};

  explicit ProcessorRig(bool convert_fans) {
    processor.Initialize({.triangle_fans = !convert_fans});
  }
  void SetDraw(uint32_t type, uint32_t count, uint32_t base) {
    registers.Set(reg::VGT_DRAW_INITIATOR, type | count << 16);
    registers.Set(reg::VGT_DMA_BASE, base);
    registers.Set(reg::VGT_DMA_SIZE, count);
  }
};

// A triangle list of the guest's own 16-bit indices: the decision and the residency check.
void BM_ProcessGuestIndices(benchmark::State& state) {
  ProcessorRig rig(false);
  rig.SetDraw(4, 3000, kData);
  PrimitiveProcessingResult result;
  rig.processor.Process(result);
  for (auto _ : state)
    benchmark::DoNotOptimize(rig.processor.Process(result));
}
BENCHMARK(BM_ProcessGuestIndices);

// A converted fan of 3000 indices found in the cache.
void BM_ProcessCacheHit(benchmark::State& state) {
  ProcessorRig rig(true);
  std::memset(GuestMemory().PhysicalToHost(kData), 1, 6000);
  rig.SetDraw(5, 3000, kData);
  PrimitiveProcessingResult result;
  rig.processor.Process(result);
  for (auto _ : state)
    benchmark::DoNotOptimize(rig.processor.Process(result));
  rig.processor.FinishFrame();
}
BENCHMARK(BM_ProcessCacheHit);

std::mutex g_mutex;

void BM_TwentyMutexLockUnlockPairs(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      g_mutex.lock();
      g_mutex.unlock();
    }
  }
}
BENCHMARK(BM_TwentyMutexLockUnlockPairs);

// range(0) cached fans of 64 indices, range(1) of them per occupied bucket, the buckets spread
// over physical memory; random exact 4 KiB writes beside them (in a random bucket, past its
// entries, so the cache stays as built). The cost follows the entries of the bucket met, not the
// entries cached.
void BM_Invalidation(benchmark::State& state) {
  ProcessorRig rig(true);
  const auto entries = static_cast<uint32_t>(state.range(0));
  const auto per_bucket = static_cast<uint32_t>(state.range(1));
  const uint32_t spacing = 2048 / (entries / per_bucket);
  for (uint32_t e = 0; e < entries; ++e) {
    rig.SetDraw(5, 64, ((e / per_bucket) * spacing << 18) + (e % per_bucket) * 128);
    PrimitiveProcessingResult result;
    rig.processor.Process(result);
  }
  std::mt19937 random(76);
  for (auto _ : state) {
    const uint32_t start = ((random() % 2048) << 18) + 0x20000 + (random() % 16) * 0x1000;
    benchmark::DoNotOptimize(rig.processor.OnPhysicalMemoryInvalidated(start, 0x1000, true));
  }
  state.counters["entries"] = static_cast<double>(rig.processor.cached_entry_count());
  rig.processor.FinishFrame();
}
BENCHMARK(BM_Invalidation)->ArgsProduct({{16, 256, 1024}, {1, 16}});
// Every bucket occupied: each write meets range(1) entries.
BENCHMARK(BM_Invalidation)->Args({2048, 1})->Args({8192, 4});

}  // namespace
