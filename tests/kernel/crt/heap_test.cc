// The guest C-runtime heap in the harness's guest memory: segments, block layout, zero fill,
// growth and its limits, addresses outside the heap, and guest threads sharing one heap. Tests
// use heaps of their own; the process-wide one is set up once, by the test of the guest calls.

#include "kernel/crt/heap.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "core/cvar.h"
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

// Guest heap misuse: each is refused with a warning, the host never faults, and no block is
// handed out while another that overlaps it is in use.
class CrtHeapMisuseTest : public CrtHeapTest {
 protected:
  struct Live {
    uint32_t address;
    uint32_t size;
  };
  // Allocates blocks of several sizes, keeping them, and answers false when one overlaps a block
  // of `live` or another of them.
  bool AllocationsStayClear(QovHeap& heap, std::vector<Live> live) {
    for (uint32_t size : {40u, 224u, 1000u, 5000u, 224u, 100000u}) {
      const uint32_t address = heap.Alloc(size, false);
      if (address == 0)
        return false;
      for (const Live& other : live) {
        if (address < other.address + other.size && other.address < address + size) {
          ADD_FAILURE() << fmt::format("0x{:08X}+{} overlaps live 0x{:08X}+{}", address, size,
                                       other.address, other.size);
          return false;
        }
      }
      live.push_back({address, size});
    }
    return true;
  }
  bool SegmentsSound(QovHeap& heap) {
    for (const QovHeap::Segment& segment : heap.segments()) {
      if (!kernel::crt::o1heapCheckInvariants(segment.pool))
        return false;
    }
    return true;
  }
};

TEST_F(CrtHeapMisuseTest, DoubleFreeIsRefused) {
  QovHeap heap;
  ASSERT_TRUE(heap.Init(4 * kMiB, memory()));
  const uint32_t a = heap.Alloc(100, false);
  const uint32_t b = heap.Alloc(100, false);
  heap.Free(a);
  log().Clear();
  heap.Free(a);
  EXPECT_EQ(Count(fmt::format("qovcrt_RtlFreeHeap: 0x{:08X} is no block in use; ignored", a)), 1u);
  EXPECT_EQ(heap.Size(a), kNone);
  EXPECT_EQ(heap.Realloc(a, 300, false), 0u);
  EXPECT_EQ(Count(fmt::format("qovcrt_RtlReAllocateHeap: 0x{:08X} is no block in use", a)), 1u);
  EXPECT_TRUE(AllocationsStayClear(heap, {{b, 100}}));
  EXPECT_TRUE(SegmentsSound(heap));
}

TEST_F(CrtHeapMisuseTest, PointersInsideABlockAreRefused) {
  QovHeap heap;
  ASSERT_TRUE(heap.Init(4 * kMiB, memory()));
  const uint32_t block = heap.Alloc(4000, true);
  // On the pool's 32-byte grid and off it; zero-filled data looks like a free fragment header.
  for (uint32_t inside : {block + 32, block + 64, block + 1024, block + 8, block + 100}) {
    SCOPED_TRACE(inside);
    log().Clear();
    heap.Free(inside);
    EXPECT_EQ(Count("is no block in use; ignored"), 1u);
    EXPECT_EQ(heap.Size(inside), kNone);
    EXPECT_EQ(heap.Realloc(inside, 64, false), 0u);
  }
  EXPECT_EQ(heap.Size(block), 4000u);
  EXPECT_TRUE(AllocationsStayClear(heap, {{block, 4000}}));
  EXPECT_TRUE(SegmentsSound(heap));
}

// A strcpy one byte too long from a 224-byte block (224 + 32 fills a 256-byte fragment exactly)
// zeroes the low byte of the next fragment's forward link.
TEST_F(CrtHeapMisuseTest, AOneByteOverrunIntoTheNextHeaderIsRefused) {
  QovHeap heap;
  ASSERT_TRUE(heap.Init(4 * kMiB, memory()));
  // The overrun changes the link only when the byte it zeroes is not zero already: fragments of
  // 256 bytes share their low address byte, which a 64-byte block in front moves.
  const uint32_t first = heap.segments()[0].base + 608;
  if (((first + 512 - 32) & 0xFF) == 0)
    ASSERT_NE(heap.Alloc(16, false), 0u);
  const uint32_t a = heap.Alloc(224, true);
  const uint32_t b = heap.Alloc(224, true);
  const uint32_t c = heap.Alloc(224, true);
  ASSERT_EQ(b, a + 256);
  ASSERT_EQ(c, b + 256);
  std::memset(Host(a), 'x', 224);
  Host(a)[224] = 0;
  log().Clear();
  heap.Free(b);
  EXPECT_EQ(Count("qovcrt_heap: broken links in segment"), 1u);
  EXPECT_EQ(heap.Size(c), 224u);
  EXPECT_TRUE(AllocationsStayClear(heap, {{a, 224}, {b, 224}, {c, 224}}));
  heap.Free(a);
  heap.Free(c);
  EXPECT_FALSE(SegmentsSound(heap));  // the fault is on record
}

// The pool instance at a segment's start is guest memory too: with its bounds overwritten the
// segment is left alone, and the heap grows instead.
TEST_F(CrtHeapMisuseTest, AnOverwrittenPoolInstanceRetiresItsSegment) {
  QovHeap heap;
  ASSERT_TRUE(heap.Init(4 * kMiB, memory()));
  const QovHeap::Segment segment = heap.segments()[0];
  const uint32_t block = heap.Alloc(100, false);
  std::memset(Host(segment.base), 0x41, kernel::crt::kO1HeapInstanceSize);
  log().Clear();
  heap.Free(block);
  EXPECT_GE(Count("has its pool instance overwritten; unused"), 1u);
  const uint32_t fresh = heap.Alloc(100, false);
  ASSERT_NE(fresh, 0u);
  EXPECT_FALSE(fresh >= segment.base && fresh < segment.end);
  EXPECT_EQ(heap.segment_count(), 2u);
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

// Sizes outside the setting's range would give 4 MiB (0) or wrap to it (4096): refused, with the
// process-wide heap left as it was, wherever the value came from.
TEST_F(CrtHeapTest, HeapSizesOutsideTheSettingsRangeAreRefused) {
  using kernel::crt::GetQovHeap;
  using kernel::crt::InitHeap;
  const size_t segments = GetQovHeap().segment_count();
  for (uint32_t size_mb : {0u, 2049u, 4096u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size_mb);
    log().Clear();
    EXPECT_FALSE(InitHeap(size_mb, memory()));
    EXPECT_EQ(Count(fmt::format("qovcrt_heap_size_mb {} is outside 1-2048", size_mb)), 1u);
    EXPECT_EQ(GetQovHeap().segment_count(), segments);
  }
  EXPECT_FALSE(cvar::SetFlagByName("qovcrt_heap_size_mb", "4096"));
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
