// The guest C-runtime heap in the harness's guest memory: segments, block layout, zero fill,
// growth and its limits, addresses outside the heap, and guest threads sharing one heap. Tests
// use heaps of their own; the process-wide one is set up once, by the test of the guest calls.

#include "kernel/crt/heap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "kernel_harness.h"
#include "system/base_heap.h"
#include "system/memory.h"
#include "system/xthread.h"

namespace qov::test {
namespace {

using kernel::crt::QovHeap;

constexpr uint32_t kMiB = 0x100000;
constexpr uint32_t kNone = 0xFFFFFFFF;

class CrtHeapTest : public KernelHarness {
 protected:
  // Guest address space in use, as the 4 KiB-page heap and the system range see it.
  uint32_t FirstFreeFromTop() {
    uint32_t address = 0;
    memory::BaseHeap* heap = memory()->HeapForAllocation(false, 4096);
    EXPECT_TRUE(heap->Alloc(0x1000, 0x1000, memory::kGuestAllocReserve, 0, true, &address));
    heap->Release(address);
    return address;
  }
  uint32_t FirstFreeSystem() {
    const uint32_t address = memory()->SystemHeapAlloc(0x1000);
    memory()->SystemHeapFree(address);
    return address;
  }
  size_t Count(std::string_view fragment) { return log().Count(fragment); }
};

TEST_F(CrtHeapTest, SegmentsAndBlockLayout) {
  QovHeap heap;
  ASSERT_TRUE(heap.Init(256 * kMiB, memory()));
  EXPECT_EQ(Count("qovcrt_heap: initialized with 1 segment(s), capacity=255MB"), 1u);
  ASSERT_EQ(heap.segment_count(), 1u);
  const QovHeap::Segment segment = heap.segments()[0];
  EXPECT_EQ(segment.end - segment.base, 256 * kMiB);
  EXPECT_EQ(heap.GetStats().capacity, 268434880u);

  const uint32_t first = heap.Alloc(100, false);
  EXPECT_EQ(first, segment.base + 608);
  EXPECT_EQ(heap.Size(first), 100u);
  EXPECT_EQ(heap.GetStats().allocated, 256u);
  const uint32_t empty = heap.Alloc(0, false);
  ASSERT_NE(empty, 0u);
  EXPECT_EQ(heap.Size(empty), 1u);

  for (uint32_t small : {0u, 1u}) {
    QovHeap other;
    ASSERT_TRUE(other.Init(small * kMiB, memory())) << small;
    EXPECT_EQ(other.segments()[0].end - other.segments()[0].base, 4 * kMiB) << small;
  }
  QovHeap unset;
  EXPECT_FALSE(unset.Init(kMiB, nullptr));
  EXPECT_EQ(Count("qovcrt_heap: memory is null"), 1u);
}

TEST_F(CrtHeapTest, ZeroFillOnReuseAndOnGrowth) {
  QovHeap heap;
  ASSERT_TRUE(heap.Init(4 * kMiB, memory()));
  const uint32_t dirty = heap.Alloc(200, false);
  std::memset(Host(dirty), 0xEE, 200);
  heap.Free(dirty);
  const uint32_t zeroed = heap.Alloc(200, true);
  ASSERT_EQ(zeroed, dirty);  // the same fragment, reused
  for (uint32_t i = 0; i < 200; ++i)
    ASSERT_EQ(Load8(zeroed + i), 0) << i;

  // Growth with zero fill clears only the bytes beyond the old size; a neighbour's garbage is
  // what lies there.
  const uint32_t block = heap.Alloc(40, false);
  const uint32_t scratch = heap.Alloc(1000, false);
  std::memset(Host(scratch), 0xDD, 1000);
  heap.Free(scratch);
  std::memset(Host(block), 0x5A, 40);
  const uint32_t grown = heap.Realloc(block, 900, true);
  ASSERT_NE(grown, 0u);
  EXPECT_EQ(heap.Size(grown), 900u);
  for (uint32_t i = 0; i < 40; ++i)
    ASSERT_EQ(Load8(grown + i), 0x5A) << i;
  for (uint32_t i = 40; i < 900; ++i)
    ASSERT_EQ(Load8(grown + i), 0) << i;
}

TEST_F(CrtHeapTest, GrowthAndItsLimits) {
  QovHeap heap;
  ASSERT_TRUE(heap.Init(256 * kMiB, memory()));
  // The largest block a 256 MiB segment holds: its fragment is 128 MiB.
  const uint32_t largest = heap.Alloc(128 * kMiB - 32, false);
  ASSERT_NE(largest, 0u);
  EXPECT_EQ(heap.segment_count(), 1u);
  // Just above: its fragment is 256 MiB, so the segment added for it is sized to hold it behind
  // the pool's instance, and the request succeeds.
  const uint32_t above = heap.Alloc(128 * kMiB - 31, false);
  ASSERT_NE(above, 0u);
  ASSERT_EQ(heap.segment_count(), 2u);
  const QovHeap::Segment second = heap.segments()[1];
  EXPECT_EQ(second.end - second.base, 256 * kMiB + 576);
  EXPECT_GE(above, second.base);
  EXPECT_LT(above, second.end);
  EXPECT_EQ(heap.Size(above), 128 * kMiB - 31);
  heap.Free(above);
  EXPECT_EQ(Count("qovcrt_heap: added segment"), 2u);

  // No segment could ever serve these: nothing is added, no guest memory is taken.
  const uint32_t top_before = FirstFreeFromTop();
  const uint32_t system_before = FirstFreeSystem();
  log().Clear();
  for (uint32_t impossible : {3u * 1024 * kMiB, 0xFFFFFFFFu, 0xFFFFFFF0u}) {
    EXPECT_EQ(heap.Alloc(impossible, false), 0u) << impossible;
    EXPECT_EQ(heap.Realloc(largest, impossible, false), 0u) << impossible;
  }
  EXPECT_EQ(heap.segment_count(), 2u);
  EXPECT_EQ(FirstFreeFromTop(), top_before);
  EXPECT_EQ(FirstFreeSystem(), system_before);
  EXPECT_EQ(Count("qovcrt_RtlAllocateHeap: o1heapAllocate(3221225472) failed (segments=2"), 2u);
  EXPECT_EQ(Count("invariants_ok=true"), 6u);
  EXPECT_EQ(Count("qovcrt_RtlReAllocateHeap: o1heapReallocate(4294967295) failed"), 1u);
  EXPECT_EQ(Count("added segment"), 0u);
  EXPECT_EQ(heap.Size(largest), 128 * kMiB - 32);  // the failed resizes kept it
}

TEST_F(CrtHeapTest, ARequestOnlyAFreshSegmentServesAddsOne) {
  QovHeap heap;
  ASSERT_TRUE(heap.Init(4 * kMiB, memory()));
  // 3 MiB needs a 4 MiB fragment, more than a 4 MiB segment holds: growth takes at least 64 MiB.
  const uint32_t block = heap.Alloc(3 * kMiB, true);
  ASSERT_NE(block, 0u);
  ASSERT_EQ(heap.segment_count(), 2u);
  const QovHeap::Segment second = heap.segments()[1];
  EXPECT_EQ(second.end - second.base, 64 * kMiB);
  EXPECT_EQ(block, second.base + 608);
  // A resize that no neighbour allows moves the block, possibly across segments.
  std::memset(Host(block), 0x77, 3 * kMiB);
  const uint32_t moved = heap.Realloc(block, 40 * kMiB, false);
  ASSERT_NE(moved, 0u);
  EXPECT_EQ(Load8(moved + 3 * kMiB - 1), 0x77);
  heap.Free(moved);
  EXPECT_EQ(heap.GetStats().allocated, 0u);
}

TEST_F(CrtHeapTest, AddressesOutsideTheHeap) {
  QovHeap heap;
  ASSERT_TRUE(heap.Init(4 * kMiB, memory()));
  const QovHeap::Segment segment = heap.segments()[0];
  const uint32_t outside = segment.end + 0x100;
  log().Clear();
  heap.Free(0);
  EXPECT_TRUE(log().Empty());
  heap.Free(outside);
  heap.Free(segment.base + 8);  // inside, but before any block can start
  EXPECT_EQ(Count("qovcrt_RtlFreeHeap: skipping OOB ptr"), 2u);
  EXPECT_EQ(heap.Size(0), kNone);
  EXPECT_EQ(heap.Size(outside), kNone);
  EXPECT_EQ(heap.GetStats().allocated, 0u);

  const uint32_t fresh = heap.Realloc(outside, 64, true);
  EXPECT_GE(fresh, segment.base);
  EXPECT_EQ(heap.Size(fresh), 64u);
  EXPECT_EQ(Count(fmt::format("qovcrt_RtlReAllocateHeap: OOB ptr 0x{:08X}, treating as new "
                              "alloc(64)",
                              outside)),
            1u);
  const uint32_t from_null = heap.Realloc(0, 0, false);
  EXPECT_EQ(heap.Size(from_null), 1u);

  // A heap without memory fails every request.
  QovHeap empty;
  log().Clear();
  EXPECT_EQ(empty.Alloc(16, false), 0u);
  EXPECT_EQ(Count("qovcrt_heap: kernel memory is null during segment allocation"), 1u);
  EXPECT_EQ(Count("o1heapAllocate(16) failed (segments=0, capacity=0MB, allocated=0MB, free=0MB, "
                  "oom_count=0, invariants_ok=true)"),
            1u);
}

// Shared by the guest threads of the concurrency test.
QovHeap* g_shared_heap = nullptr;
std::atomic<int> g_failures{0};

void HeapWorker(PPCContext& ctx, uint8_t* base) {
  std::mt19937 random(ctx.r3.u32);
  struct Block {
    uint32_t address;
    uint32_t size;
    uint8_t fill;
  };
  std::vector<Block> blocks;
  auto check = [&](const Block& b) {
    const uint8_t* host = PPCGuestToHost(base, b.address);
    for (uint32_t i = 0; i < b.size; i += 7) {
      if (host[i] != b.fill)
        return false;
    }
    return g_shared_heap->Size(b.address) == b.size;
  };
  for (int i = 0; i < 3000; ++i) {
    const uint32_t choice = random() % 3;
    if (blocks.empty() || choice == 0) {
      const uint32_t size = 1 + random() % 3000;
      const uint32_t address = g_shared_heap->Alloc(size, false);
      if (address == 0) {
        ++g_failures;
        continue;
      }
      const uint8_t fill = static_cast<uint8_t>(random());
      std::memset(PPCGuestToHost(base, address), fill, size);
      blocks.push_back({address, size, fill});
    } else {
      const size_t index = random() % blocks.size();
      Block& b = blocks[index];
      if (!check(b))
        ++g_failures;
      if (choice == 1) {
        g_shared_heap->Free(b.address);
        b = blocks.back();
        blocks.pop_back();
      } else {
        const uint32_t size = 1 + random() % 6000;
        const uint32_t address = g_shared_heap->Realloc(b.address, size, false);
        if (address == 0) {
          ++g_failures;
          continue;
        }
        uint8_t* host = PPCGuestToHost(base, address);
        for (uint32_t k = 0; k < std::min(size, b.size); k += 7) {
          if (host[k] != b.fill) {
            ++g_failures;
            break;
          }
        }
        std::memset(host, b.fill, size);
        b.address = address;
        b.size = size;
      }
    }
  }
  for (const Block& b : blocks)
    g_shared_heap->Free(b.address);
  ctx.r3.u64 = 0;
}

TEST_F(CrtHeapTest, GuestThreadsShareOneHeap) {
  QovHeap heap;
  ASSERT_TRUE(heap.Init(4 * kMiB, memory()));
  g_shared_heap = &heap;
  g_failures = 0;
  const uint32_t worker = BindFunction(&HeapWorker);
  std::vector<system::object_ref<system::XThread>> threads;
  for (uint32_t i = 0; i < 8; ++i)
    threads.push_back(CreateThread(worker, 1000 + i));
  for (auto& thread : threads)
    EXPECT_TRUE(WaitForExit(thread.get(), 60000));
  g_shared_heap = nullptr;
  EXPECT_EQ(g_failures.load(), 0);
  EXPECT_EQ(heap.GetStats().allocated, 0u);
  for (const QovHeap::Segment& segment : heap.segments()) {
    EXPECT_TRUE(kernel::crt::o1heapCheckInvariants(segment.pool));
  }
}

// The guest calls through the trampolines, on the process-wide heap.
TEST_F(CrtHeapTest, GuestCallsOnTheProcessHeap) {
  using namespace kernel::crt;
  ASSERT_TRUE(InitHeap(256, memory()));
  EXPECT_EQ(Count("qovcrt_heap: initialized with 1 segment(s), capacity=255MB"), 1u);
  const uint32_t alloc = BindFunction(&qovcrt_RtlAllocateHeap);
  const uint32_t size = BindFunction(&qovcrt_RtlSizeHeap);
  const uint32_t realloc = BindFunction(&qovcrt_RtlReAllocateHeap);
  const uint32_t free = BindFunction(&qovcrt_RtlFreeHeap);
  const uint32_t base = GetQovHeap().segments()[0].base;

  // Upper register halves are not part of the arguments.
  const uint32_t block = static_cast<uint32_t>(
      ExecuteGuest(alloc, {0xDEAD000000001234ull, 0xFFFFFFFF00000008ull, 0x1'0000'0064ull}));
  EXPECT_EQ(block, base + 608);
  EXPECT_EQ(ExecuteGuest(size, {0, 0, block}), 100u);
  EXPECT_EQ(ExecuteGuest(size, {0, 0, 0}), 0xFFFFFFFFull);
  for (uint32_t i = 0; i < 100; ++i)
    ASSERT_EQ(Load8(block + i), 0);
  const uint32_t grown = static_cast<uint32_t>(ExecuteGuest(realloc, {0, 0, block, 5000}));
  EXPECT_EQ(ExecuteGuest(size, {0, 0, grown}), 5000u);
  EXPECT_EQ(ExecuteGuest(free, {0, 0, grown}), 1u);
  EXPECT_EQ(ExecuteGuest(free, {0, 0, 0}), 1u);
  EXPECT_EQ(GetQovHeap().GetStats().allocated, 0u);
}

}  // namespace
}  // namespace qov::test
