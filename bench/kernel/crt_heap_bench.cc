// The guest C-runtime replacements: a pool allocate + free pair with few and with many live blocks
// of random sizes against glibc's malloc + free; the heap's pair under its mutex; and the memory
// copies and fills through their trampolines on guest memory against the C library's own calls on
// the same bytes, at 4 KiB, 1 MiB and 64 MiB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "kernel/crt/heap.h"
#include "kernel/crt/string_memory.h"
#include "kernel_bench.h"
#include "system/base_heap.h"
#include "system/memory.h"

namespace {

using namespace qov::kernel::crt;

// Times three allocators, then block copies and fills. The allocator benchmarks draw request sizes
// from one shared ring, so they all see the same input, and each timed pair frees its block at
// once, which keeps the number of live blocks steady. The copy and fill benchmarks share one pair
// of guest buffers, made on first use, which the trampolines reach through registers and the C
// library through host pointers.
constexpr size_t kArenaSize = size_t{256} << 20;
constexpr size_t kSizeRing = 4096;

// Random request sizes from 8 to 1024 bytes, taken in turn.
const std::vector<uint32_t>& RandomSizes() {
  static const std::vector<uint32_t> sizes = [] {
    std::vector<uint32_t> out(kSizeRing);
    // The fixed seed repeats the same sequence in each run. Remainders from 0 to 1016 give sizes
    // from 8 to 1024.
    std::mt19937 random(28);
    for (uint32_t& size : out)
      size = 8 + random() % 1017;
    return out;
  }();
  return sizes;
}

void PoolPair(benchmark::State& state) {
  const size_t live_count = static_cast<size_t>(state.range(0));
  void* arena = std::aligned_alloc(64, kArenaSize);
  O1HeapPool* pool = o1heapInit(arena, kArenaSize);
  const std::vector<uint32_t>& sizes = RandomSizes();
  // For 100,000 live blocks the ring is walked about 24 times, for roughly 52 MB of requests out
  // of the 256 MiB arena.
  std::vector<void*> live(live_count);
  for (size_t i = 0; i < live_count; ++i)
    live[i] = o1heapAllocate(pool, sizes[i % kSizeRing]);
  size_t next = 0;
  for (auto _ : state) {
    void* block = o1heapAllocate(pool, sizes[next++ % kSizeRing]);
    benchmark::DoNotOptimize(block);
    o1heapFree(pool, block);
  }
  // The pool and its blocks lie inside the arena, so this one call releases them all, the live
  // ones included.
  std::free(arena);
}
BENCHMARK(PoolPair)->Arg(10)->Arg(100000);

void MallocPair(benchmark::State& state) {
  const size_t live_count = static_cast<size_t>(state.range(0));
  const std::vector<uint32_t>& sizes = RandomSizes();
  std::vector<void*> live(live_count);
  for (size_t i = 0; i < live_count; ++i)
    live[i] = std::malloc(sizes[i % kSizeRing]);
  size_t next = 0;
  for (auto _ : state) {
    void* block = std::malloc(sizes[next++ % kSizeRing]);
    // Without this the compiler may remove the malloc and free pair, since nothing else uses the
    // block.
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
  for (void* block : live)
    std::free(block);
}
BENCHMARK(MallocPair)->Arg(10)->Arg(100000);

void HeapPair(benchmark::State& state) {
  qov::Runtime* runtime = qov::bench::BenchRuntime();
  // The library can call this function several times while it settles the iteration count, so the
  // static heap is set up once and stays for the process.
  static QovHeap* heap = [runtime] {
    auto* created = new QovHeap;
    created->Init(256u << 20, runtime->memory());
    return created;
  }();
  const std::vector<uint32_t>& sizes = RandomSizes();
  size_t next = 0;
  for (auto _ : state) {
    const uint32_t block = heap->Alloc(sizes[next++ % kSizeRing], false);
    benchmark::DoNotOptimize(block);
    heap->Free(block);
  }
}
BENCHMARK(HeapPair);

// Two guest buffers of 64 MiB (reserved, committed and touched once).
struct GuestBuffers {
  uint32_t dest = 0;
  uint32_t source = 0;
  uint8_t* base = nullptr;
};
const GuestBuffers& Buffers() {
  static const GuestBuffers buffers = [] {
    GuestBuffers out;
    qov::memory::Memory* memory = qov::bench::BenchRuntime()->memory();
    qov::memory::BaseHeap* heap = memory->HeapForAllocation(false, 4096);
    for (uint32_t* address : {&out.dest, &out.source}) {
      heap->Alloc(64u << 20, 4096, qov::memory::kGuestAllocReserveCommit,
                  qov::memory::kGuestProtectRead | qov::memory::kGuestProtectWrite, false, address);
      // Writing the pages here keeps first-touch page faults out of the timed loops.
      std::memset(memory->GuestToHost(*address), 0x5A, 64u << 20);
    }
    out.base = memory->virtual_membase();
    return out;
  }();
  return buffers;
}

template <PPCFunc* kFunction, bool kFill>
void Trampoline(benchmark::State& state) {
  const GuestBuffers& buffers = Buffers();
  alignas(64) PPCContext ctx{};
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    // The arguments are loaded again for each call because r3 also carries the result back. r4
    // holds the byte value 0x11 for a fill and the source's guest address for a copy.
    ctx.r3.u64 = buffers.dest;
    ctx.r4.u64 = kFill ? 0x11 : buffers.source;
    ctx.r5.u64 = count;
    kFunction(ctx, buffers.base);
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count);
}

template <bool kFill>
void Libc(benchmark::State& state) {
  const GuestBuffers& buffers = Buffers();
  // Membase plus guest address gives the host pointer, so these calls work on the same bytes as
  // the trampolines.
  uint8_t* dest = buffers.base + buffers.dest;
  uint8_t* source = buffers.base + buffers.source;
  const size_t count = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    if (kFill) {
      std::memset(dest, 0x11, count);
    } else {
      std::memmove(dest, source, count);
    }
    benchmark::DoNotOptimize(dest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count);
}

// The arguments are byte counts: 4096, 1,048,576 and 67,108,864. The last fills a whole buffer, so
// a larger count needs larger allocations in Buffers.
#define SIZES Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)
BENCHMARK_TEMPLATE(Trampoline, &qovcrt_memcpy, false)->Name("qovcrt_memcpy")->SIZES;
BENCHMARK_TEMPLATE(Trampoline, &qovcrt_memmove, false)->Name("qovcrt_memmove")->SIZES;
BENCHMARK_TEMPLATE(Libc, false)->Name("libc_memmove")->SIZES;
BENCHMARK_TEMPLATE(Trampoline, &qovcrt_memset, true)->Name("qovcrt_memset")->SIZES;
BENCHMARK_TEMPLATE(Libc, true)->Name("libc_memset")->SIZES;
#undef SIZES

}  // namespace
