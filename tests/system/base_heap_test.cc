/*
 * Checks a guest heap's page bookkeeping, its effect on the host's page protection, and the
 * settings and failure log around allocation. Most of the heap's edge cases are data: a table of
 * heaps with steps that run in order on one heap, so a step's expected result rests on the steps
 * before it. A single function turns a step into a heap call or query and compares the result and
 * the log. The later tests look at host pages or set global flags, and switch scribbling, release
 * locking and fault injection off again, because allocations after them read the same flags. The
 * failure log's counters are global too, so tests that expect failure lines reset them first.
 */
#include "system/base_heap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/cvar.h"
#include "heap_fixture.h"
#include "log_levels.h"
#include "system/memory_diagnostics.h"

namespace qov::memory {
namespace {

using test::HeapOnView;
using test::LogCapture;

// One step of an edge case: an operation with its expected result, or a query with its expected
// value. `message` (if any) must be logged by the step.
struct Step {
  // The kinds up to kProtect change the heap or try to; those from kState on only read it. RunStep
  // tells the two groups apart by its outer switch, so a new query belongs in the inner switch and
  // a new operation in the outer one.
  enum Kind {
    // The size travels in `a` here, not in `size`: {kAlloc, 0x1001} asks for 0x1001 bytes, which
    // takes two 4 KiB pages.
    kAlloc,       // a = size, b = alignment; value = address expected when ok
    kAllocTop,    // same, top down
    kSystem,      // AllocFromSystemRange, bottom up
    // `b` is the last address of the range, not one past it: 0 to 0x3FFF holds four 4 KiB pages,
    // so a request for 0x5000 bytes does not fit.
    kRange,       // AllocRange(a, b, size, alignment), bottom up
    kRangeTop,    // same, top down
    kFixed,       // AllocFixed(a, size, alignment)
    // `a` must be the start of an allocation. With 0x3000 bytes allocated at 0x10000, releasing
    // 0x11000 fails and changes nothing, while releasing 0x10000 reports 0x3000.
    kRelease,     // Release(a); value = size released when ok
    kDecommit,    // Decommit(a, size)
    kProtect,     // Protect(a, size, protect)
    kState,       // QueryRegionInfo(a).state == value
    // Counts from `a` over pages in the same state, so it can be shorter than the allocation:
    // after 0x3000 bytes at 0 lose their middle page to a decommit, the run at 0 is 0x1000.
    kRegionSize,  // QueryRegionInfo(a).region_size == value
    kAllocBase,   // QueryRegionInfo(a).allocation_base == value
    // The size of the whole allocation, whichever of its pages `a` names. In the decommit case it
    // is still 0x3000 at 0x2000, as decommitted pages stay reserved.
    kSize,        // QuerySize(a) == value
    // The access that every page of the range grants, `b` included: 3 for read and write, 1 once
    // one page is read-only, 0 if a page is free, reserved or outside the heap.
    kAccess,      // QueryRangeAccess(a, b) == value
    // With the pages at 0x0, 0x4000 and 0xA000 used, the gaps up to 0xAFFF are 0x3000 and 0x5000
    // bytes, and the larger one is reported.
    kLargest,     // GetRangeStats(a, b).largest_free_bytes == value
    kFreePages,   // unreserved_page_count() == value
  };
  // The table fills these fields by position, so a field added or moved here shifts the meaning of
  // every row that reaches it.
  Kind kind;
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t size = 0;
  uint32_t alignment = 0;
  // Bit 1 reserves and bit 2 commits, so the default 3 does both in one call.
  uint32_t type = 3;
  uint32_t protect = 3;
  // Expected return value of an operation. Queries must leave it true, since RunStep compares it
  // for them as well.
  bool ok = true;
  // A 0 here is compared only for queries and kAlloc; for other operations it means that no value
  // is expected. A top-down or ranged step that should return address 0 would therefore pass with
  // any address.
  uint32_t value = 0;
  // Part of a line is enough. Null skips the check; it does not claim that the step logs nothing.
  const char* message = nullptr;
};

// One heap and its history. The steps share the heap, so taking one out can change the addresses
// and page counts that the following steps expect.
struct EdgeCase {
  const char* name;
  uint32_t heap_base, heap_size, page_size;
  std::vector<Step> steps;
};

// Protection for ordinary steps; the read-only value below serves to tell a page changed by a
// later commit or protect from its neighbours.
constexpr uint32_t kRw = kGuestProtectRead | kGuestProtectWrite;
constexpr uint32_t kRo = kGuestProtectRead;

// Heaps: v00000000 (4 KiB pages, 1 GiB), v40000000 (64 KiB pages), a small 4 KiB heap at 0.
const std::vector<EdgeCase>& Cases() {
  using S = Step;
  // Expected addresses follow from first fit. In the aligned search, the used page at 0x3000
  // spoils the candidate at 0, so the next multiple of 0x10000 is taken; from the top, the page at
  // 0xF8000 spoils 0xF0000 and 0xE0000 is left. Where alignment counts from address 0, the heap
  // ends at 0x40110000: 0x30000 bytes aligned to 0x40000 cannot start at 0x40100000, which would
  // run past the end, so they go to 0x400C0000.
  static const std::vector<EdgeCase> cases = {
      {"first fit from either end and the system range",
       0,
       0x40000000,
       0x1000,
       {{S::kAlloc, 0x1000, 0, 0, 0, 3, kRw, true, 0x00000000},
        {S::kAllocTop, 0x1000, 0, 0, 0, 3, kRw, true, 0x2FFFF000},
        {S::kSystem, 0x1000, 0, 0, 0, 3, kRw, true, 0x30000000}}},
      {"size 0 is one page, 0x1001 two",
       0,
       0x100000,
       0x1000,
       {{S::kAlloc, 0, 0, 0, 0, 3, kRw, true, 0x0},
        {S::kSize, 0x0, 0, 0, 0, 0, 0, true, 0x1000},
        {S::kAlloc, 0x1001, 0, 0, 0, 3, kRw, true, 0x1000},
        {S::kSize, 0x1000, 0, 0, 0, 0, 0, true, 0x2000}}},
      {"aligned search skips past a used page",
       0,
       0x100000,
       0x1000,
       {{S::kFixed, 0x3000, 0, 0x1000, 0, 3, kRw},
        {S::kRange, 0, 0xFFFFF, 0x10000, 0x10000, 3, kRw, true, 0x10000},
        {S::kFixed, 0xF8000, 0, 0x1000, 0, 3, kRw},
        {S::kRangeTop, 0, 0xFFFFF, 0x10000, 0x10000, 3, kRw, true, 0xE0000}}},
      {"bad ranges",
       0,
       0x100000,
       0x1000,
       {{S::kRange, 0x8000, 0x4000, 0x1000, 0, 3, kRw, false, 0,
         "BaseHeap::Alloc invalid requested range"},
        {S::kRange, 0x0, 0x3FFF, 0x5000, 0, 3, kRw, false, 0,
         "BaseHeap::Alloc page count too big for requested range"}}},
      {"a size near 4 GiB is refused, not wrapped to one page",
       0,
       0x100000,
       0x1000,
       {{S::kAlloc, 0xFFFFF001, 0, 0, 0, 3, kRw, false, 0,
         "BaseHeap::Alloc page count too big for requested range"},
        {S::kFixed, 0x1000, 0, 0xFFFFF001, 0, 3, kRw, false, 0,
         "BaseHeap::AllocFixed passed out of range address range"},
        {S::kFreePages, 0, 0, 0, 0, 0, 0, true, 256}}},
      {"fixed reserve, refused re-reserve, commit",
       0,
       0x100000,
       0x1000,
       {{S::kFixed, 0x10000, 0, 0x1000, 0, 1, kRw},
        {S::kState, 0x10000, 0, 0, 0, 0, 0, true, kPageStateReserved},
        {S::kFixed, 0x10000, 0, 0x1000, 0, 1, kRw, false, 0,
         "BaseHeap::AllocFixed attempting to reserve an already reserved range"},
        {S::kFixed, 0x10000, 0, 0x1000, 0, 2, kRw},
        {S::kState, 0x10000, 0, 0, 0, 0, 0, true, kPageStateCommitted}}},
      {"commit of free pages reserves them",
       0,
       0x100000,
       0x1000,
       {{S::kFixed, 0x20000, 0, 0x2000, 0, 2, kRw, true, 0,
         "BaseHeap::AllocFixed attempting commit on unreserved page"},
        {S::kState, 0x21000, 0, 0, 0, 0, 0, true, kPageStateCommitted},
        {S::kSize, 0x21000, 0, 0, 0, 0, 0, true, 0x2000}}},
      {"fixed alignment",
       0,
       0x100000,
       0x1000,
       {{S::kFixed, 0x10800, 0, 0x1000, 0, 3, kRw, false, 0,
         "BaseHeap::AllocFixed invalid base alignment"},
        {S::kFixed, 0x11000, 0, 0x1000, 0x10000, 3, kRw, true, 0,
         "BaseHeap::AllocFixed clamping alignment"},
        {S::kFixed, 0xFF000, 0, 0x2000, 0, 3, kRw, false, 0,
         "BaseHeap::AllocFixed passed out of range address range"}}},
      {"reserve and commit over allocated pages",
       0,
       0x100000,
       0x1000,
       {{S::kFixed, 0x10000, 0, 0x4000, 0, 1, kRw},
        {S::kFixed, 0x14000, 0, 0x1000, 0, 1, kRw},
        // Within one region: only commits, the region stays.
        {S::kFixed, 0x11000, 0, 0x2000, 0, 3, kRo},
        {S::kAllocBase, 0x11000, 0, 0, 0, 0, 0, true, 0x10000},
        {S::kSize, 0x11000, 0, 0, 0, 0, 0, true, 0x4000},
        {S::kState, 0x11000, 0, 0, 0, 0, 0, true, kPageStateCommitted},
        {S::kState, 0x10000, 0, 0, 0, 0, 0, true, kPageStateReserved},
        // Across two regions, or allocated and free pages: refused, nothing changes.
        {S::kFixed, 0x13000, 0, 0x2000, 0, 3, kRw, false, 0, "refusing to reserve"},
        {S::kFixed, 0x14000, 0, 0x2000, 0, 3, kRw, false, 0, "refusing to reserve"},
        {S::kState, 0x13000, 0, 0, 0, 0, 0, true, kPageStateReserved},
        {S::kState, 0x15000, 0, 0, 0, 0, 0, true, kPageStateFree},
        {S::kFreePages, 0, 0, 0, 0, 0, 0, true, 256 - 5}}},
      // The kernel's exports derive types from guest flags: only the reserve and commit bits
      // count, and a type with neither is refused. (Compared whole, type 7 skipped every check
      // and redefined the region over both, leaking the second region's page.)
      {"types keep only their reserve and commit bits",
       0,
       0x100000,
       0x1000,
       {{S::kFixed, 0x10000, 0, 0x4000, 0, 1, kRw},
        {S::kFixed, 0x14000, 0, 0x1000, 0, 1, kRw},
        {S::kFixed, 0x13000, 0, 0x2000, 0, 7, kRw, false, 0, "refusing to reserve"},
        {S::kFixed, 0x13000, 0, 0x2000, 0, 0x1003, kRw, false, 0, "refusing to reserve"},
        {S::kFixed, 0x14000, 0, 0x1000, 0, 0x1001, kRw, false, 0,
         "attempting to reserve an already reserved range"},
        {S::kFixed, 0x11000, 0, 0x1000, 0, 0x1002, kRo},
        {S::kState, 0x11000, 0, 0, 0, 0, 0, true, kPageStateCommitted},
        {S::kAllocBase, 0x11000, 0, 0, 0, 0, 0, true, 0x10000},
        {S::kFixed, 0x20000, 0, 0x1000, 0, 4, kRw, false, 0, "neither reserves nor commits"},
        {S::kAlloc, 0x1000, 0, 0, 0, 0, kRw, false, 0, "neither reserves nor commits"},
        {S::kRelease, 0x13000, 0, 0, 0, 0, 0, false, 0, "not a region start"},
        {S::kRelease, 0x14000, 0, 0, 0, 0, 0, true, 0x1000},
        {S::kRelease, 0x10000, 0, 0, 0, 0, 0, true, 0x4000},
        {S::kFreePages, 0, 0, 0, 0, 0, 0, true, 256}}},
      // Alignment holds for the guest address: a heap base less aligned than asked moves the
      // first candidate up, and a request no address of the heap meets is refused.
      {"alignments above the heap base's",
       0x90000000,
       0x10000000,
       0x1000,
       {{S::kRange, 0, 0x9FFFFFFF, 0x1000, 0x20000000, 3, kRw, false, 0,
         "BaseHeap::Alloc invalid requested range"},
        {S::kRange, 0, 0x9FFFFFFF, 0x1000, 0x10000000, 3, kRw, true, 0x90000000},
        {S::kRangeTop, 0, 0x9FFFFFFF, 0x1000, 0x10000000, 3, kRw, false}}},
      {"alignment counted from address 0, not from the heap base",
       0x40010000,
       0x100000,
       0x10000,
       {{S::kRange, 0, 0xFFFFFFFF, 0x10000, 0x20000, 3, kRw, true, 0x40020000},
        {S::kRangeTop, 0, 0xFFFFFFFF, 0x10000, 0x20000, 3, kRw, true, 0x40100000},
        {S::kRangeTop, 0, 0xFFFFFFFF, 0x30000, 0x40000, 3, kRw, true, 0x400C0000},
        {S::kRange, 0x40030000, 0xFFFFFFFF, 0x10000, 0x20000, 3, kRw, true, 0x40040000}}},
      {"release",
       0,
       0x40000000,
       0x1000,
       {{S::kFixed, 0x0, 0, 0x10000, 0x10000, 3, 0},
        {S::kRelease, 0x0, 0, 0, 0, 0, 0, false, 0, "BaseHeap::Release: Attempt to free 0!"},
        {S::kAlloc, 0x3000, 0, 0, 0, 3, kRw, true, 0x10000},
        {S::kRelease, 0x11000, 0, 0, 0, 0, 0, false, 0,
         "BaseHeap::Release failed because address is not a region start"},
        {S::kFreePages, 0, 0, 0, 0, 0, 0, true, 0x40000 - 16 - 3},
        {S::kRelease, 0x10000, 0, 0, 0, 0, 0, true, 0x3000},
        {S::kFreePages, 0, 0, 0, 0, 0, 0, true, 0x40000 - 16},
        {S::kRelease, 0x10000, 0, 0, 0, 0, 0, false, 0,
         "BaseHeap::Release failed because address is not a region start"}}},
      {"release of an unallocated heap base or an outside address fails",
       0x40000000,
       0x3F000000,
       0x10000,
       {{S::kRelease, 0x40000000, 0, 0, 0, 0, 0, false, 0,
         "BaseHeap::Release failed because address is not a region start"},
        {S::kRelease, 0x90000000, 0, 0, 0, 0, 0, false, 0,
         "BaseHeap::Release failed because address is not a region start"},
        {S::kDecommit, 0x90000000, 0, 0x1000, 0, 0, 0, false, 0, "out-of-bounds"}}},
      {"decommit cuts a region's run",
       0,
       0x100000,
       0x1000,
       {{S::kAlloc, 0x3000, 0, 0, 0, 3, kRw, true, 0x0},
        {S::kDecommit, 0x1000, 0, 0x1000},
        {S::kState, 0x1000, 0, 0, 0, 0, 0, true, kPageStateReserved},
        {S::kRegionSize, 0x0, 0, 0, 0, 0, 0, true, 0x1000},
        {S::kSize, 0x2000, 0, 0, 0, 0, 0, true, 0x3000}}},
      {"protect stays inside one committed region",
       0,
       0x100000,
       0x1000,
       {{S::kAlloc, 0x2000, 0, 0, 0, 3, kRw, true, 0x0},
        {S::kAlloc, 0x2000, 0, 0, 0, 3, kRw, true, 0x2000},
        {S::kProtect, 0x1000, 0, 0x2000, 0, 0, kRo, false, 0,
         "BaseHeap::Protect failed due to request spanning regions"},
        {S::kAlloc, 0x1000, 0, 0, 0, 1, kRw, true, 0x4000},
        {S::kProtect, 0x4000, 0, 0x1000, 0, 0, kRo, false, 0,
         "BaseHeap::Protect failed due to uncommitted page"},
        {S::kProtect, 0x0, 0, 0, 0, 0, kRo, false, 0, "BaseHeap::Protect failed due to zero size"},
        {S::kProtect, 0x0, 0, 0xFFFFF000, 0, 0, kRo, false, 0,
         "BaseHeap::Protect failed due to out-of-bounds range"},
        {S::kProtect, 0x2000, 0, 0x1000, 0, 0, kRo}}},
      {"range access",
       0,
       0x100000,
       0x1000,
       {{S::kAlloc, 0x3000, 0, 0, 0, 3, kRw, true, 0x0},
        {S::kAccess, 0x0, 0x2FFF, 0, 0, 0, 0, true, 3},
        {S::kProtect, 0x1000, 0, 0x1000, 0, 0, kRo},
        {S::kAccess, 0x0, 0x2FFF, 0, 0, 0, 0, true, 1},
        {S::kAccess, 0x2000, 0x3FFF, 0, 0, 0, 0, true, 0},
        {S::kAccess, 0x0, 0x100000, 0, 0, 0, 0, true, 0}}},
      // A reserve or a decommit leaves the protection bits set: they must not count.
      {"reserved and decommitted pages have no access",
       0,
       0x100000,
       0x1000,
       {{S::kAlloc, 0x2000, 0, 0, 0, kGuestAllocReserve, kRw, true, 0x0},
        {S::kAccess, 0x0, 0x1FFF, 0, 0, 0, 0, true, 0},
        {S::kAlloc, 0x3000, 0, 0, 0, 3, kRw, true, 0x2000},
        {S::kAccess, 0x2000, 0x4FFF, 0, 0, 0, 0, true, 3},
        {S::kDecommit, 0x3000, 0, 0x1000},
        {S::kAccess, 0x2000, 0x2FFF, 0, 0, 0, 0, true, 3},
        {S::kAccess, 0x2000, 0x4FFF, 0, 0, 0, 0, true, 0}}},
      {"largest free run",
       0,
       0x100000,
       0x1000,
       {{S::kFixed, 0x0, 0, 0x1000},
        {S::kFixed, 0x4000, 0, 0x1000},
        {S::kFixed, 0xA000, 0, 0x1000},
        {S::kLargest, 0x0, 0xAFFF, 0, 0, 0, 0, true, 0x5000}}},
  };
  return cases;
}

// The ASSERT macros return from this function only: after a failed one the caller still goes on to
// the case's next step, so later failures in the same case may just be consequences of the first.
void RunStep(BaseHeap& heap, const Step& s, LogCapture& log) {
  // Starts at 0, so a refused kAlloc, whose expected value is 0, also checks that no address was
  // handed out.
  uint32_t address = 0;
  bool ok = true;
  bool is_query = false;
  uint32_t got = 0;
  switch (s.kind) {
    case Step::kAlloc:
    case Step::kAllocTop:
      ok = heap.Alloc(s.a, s.b, s.type, s.protect, s.kind == Step::kAllocTop, &address);
      got = address;
      break;
    case Step::kSystem:
      ok = heap.AllocFromSystemRange(s.a, s.b, s.type, s.protect, false, &address);
      got = address;
      break;
    case Step::kRange:
    case Step::kRangeTop:
      ok = heap.AllocRange(s.a, s.b, s.size, s.alignment, s.type, s.protect,
                           s.kind == Step::kRangeTop, &address);
      got = address;
      break;
    case Step::kFixed:
      ok = heap.AllocFixed(s.a, s.size, s.alignment, s.type, s.protect);
      break;
    case Step::kRelease:
      // The released size comes back through `got` and is compared when the step gives one.
      ok = heap.Release(s.a, &got);
      break;
    case Step::kDecommit:
      ok = heap.Decommit(s.a, s.size);
      break;
    case Step::kProtect:
      ok = heap.Protect(s.a, s.size, s.protect);
      break;
    // Whatever is not an operation lands here. `ok` keeps its initial true, and a query that
    // itself fails is caught by the ASSERT around it.
    default: {
      is_query = true;
      RegionInfo info{};
      switch (s.kind) {
        case Step::kState:
          ASSERT_TRUE(heap.QueryRegionInfo(s.a, &info));
          got = info.state;
          break;
        case Step::kRegionSize:
          ASSERT_TRUE(heap.QueryRegionInfo(s.a, &info));
          got = info.region_size;
          break;
        case Step::kAllocBase:
          ASSERT_TRUE(heap.QueryRegionInfo(s.a, &info));
          got = info.allocation_base;
          break;
        case Step::kSize:
          ASSERT_TRUE(heap.QuerySize(s.a, &got));
          break;
        case Step::kAccess:
          got = static_cast<uint32_t>(heap.QueryRangeAccess(s.a, s.b));
          break;
        case Step::kLargest:
          got = heap.GetRangeStats(s.a, s.b).largest_free_bytes;
          break;
        case Step::kFreePages:
          got = heap.unreserved_page_count();
          break;
        default:
          // Reached by a kind that neither switch handles, so a new enumerator without a branch
          // fails its step instead of passing unchecked.
          FAIL();
      }
    }
  }
  EXPECT_EQ(ok, s.ok);
  // Address 0 is a valid result for kAlloc on a heap based at 0, hence its own term: without it, a
  // first allocation that landed elsewhere would go unnoticed.
  if (is_query || (s.ok && s.value != 0) || s.kind == Step::kAlloc) {
    EXPECT_EQ(got, s.value);
  }
  if (s.message != nullptr) {
    EXPECT_TRUE(log.Has(s.message)) << s.message;
  }
}

TEST(BaseHeap, EdgeCases) {
  for (const EdgeCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    ResetAllocFailureStateForTesting();  // failure messages are logged in full 32 times only
    // A new heap for each case, so pages used by one case cannot move the addresses expected by
    // the next.
    HeapOnView view(c.heap_base, c.heap_size, c.page_size);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      // Made anew for each step: a message logged by an earlier step cannot satisfy this one.
      LogCapture log;
      RunStep(view.heap(), c.steps[i], log);
    }
  }
}

// The table sees only the heap's own records; this test asks the host about the memory behind
// them.
TEST(BaseHeap, CommitAndProtectReachTheHostPages) {
  HeapOnView view(0, 0x100000, 0x1000);
  BaseHeap& heap = view.heap();
  uint32_t a = 0;
  ASSERT_TRUE(heap.Alloc(0x3000, 0, 3, kRw, false, &a));
  // Only the middle page of the three changes, which needs host protection to be set page by page.
  ASSERT_TRUE(heap.Protect(a + 0x1000, 0x1000, kRo));
  size_t length = 0;
  PageAccess access{};
  ASSERT_TRUE(memory::QueryProtect(view.Host(a + 0x1000), length, access));
  EXPECT_EQ(access, PageAccess::kReadOnly);
  uint32_t old = 0;
  // Protection 0 is a valid request and takes all access away; the call also returns what the page
  // allowed before.
  ASSERT_TRUE(heap.Protect(a + 0x1000, 0x1000, 0, &old));
  EXPECT_EQ(old, kRo);  // the host's view of the previous protection
  ASSERT_TRUE(memory::QueryProtect(view.Host(a + 0x1000), length, access));
  EXPECT_EQ(access, PageAccess::kNoAccess);
}

TEST(BaseHeap, ScribbleFillsWritableCommitsAndProtectOnReleaseLocksThePages) {
  HeapOnView view(0, 0x100000, 0x1000);
  BaseHeap& heap = view.heap();
  // Takes page 0 so that the next allocation lands at 0x1000. At 0 it could not be released
  // further down, because Release refuses address 0.
  ASSERT_TRUE(heap.AllocFixed(0, 0x1000, 0, 3, 0));  // guest 0 is never released
  cvars::scribble_heap = true;
  uint32_t a = 0;
  ASSERT_TRUE(heap.Alloc(0x2000, 0, 3, kRw, false, &a));
  // The first and the last byte of the two pages, so a fill that stops after one page is noticed.
  EXPECT_EQ(view.Host(a)[0], 0xCD);
  EXPECT_EQ(view.Host(a)[0x1FFF], 0xCD);
  uint32_t ro = 0;
  ASSERT_TRUE(heap.Alloc(0x1000, 0, 3, kRo, false, &ro));
  // A commit without write access is not filled and still reads as zero.
  EXPECT_EQ(view.Host(ro)[0], 0);
  cvars::scribble_heap = false;

  cvars::protect_on_release = true;
  ASSERT_TRUE(heap.Release(a));
  cvars::protect_on_release = false;
  size_t length = 0;
  PageAccess access{};
  ASSERT_TRUE(memory::QueryProtect(view.Host(a), length, access));
  EXPECT_EQ(access, PageAccess::kNoAccess);
  // The locked run covers exactly the two released pages. It ends at 0x3000, where the read-only
  // page is still allocated.
  EXPECT_EQ(length, 0x2000u);
}

TEST(MemorySettings, FaultInjectionFailsMatchingAllocationsAfterTheNth) {
  ResetAllocFailureStateForTesting();
  // The heap has to be 1 GiB for the range at 0x30000000, which the injection selects, to lie
  // inside it.
  HeapOnView view(0, 0x40000000, 0x1000);
  BaseHeap& heap = view.heap();
  ASSERT_TRUE(cvar::SetFlagByName("debug_fail_alloc_at", "0x30000000"));
  EXPECT_EQ(cvars::debug_fail_alloc_at, 0x30000000u);
  // The number of matching allocations let through before the failures start: with 1, the first
  // succeeds and the second fails.
  cvars::debug_fail_alloc_nth = 1;
  LogCapture log;
  uint32_t a = 0;
  EXPECT_TRUE(heap.AllocFromSystemRange(0x1000, 0, 3, kRw, false, &a));
  EXPECT_EQ(a, 0x30000000u);
  EXPECT_FALSE(heap.AllocFromSystemRange(0x1000, 0, 3, kRw, false, &a));
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(log.Count("BaseHeap::Alloc failed (injected by debug_fail_alloc_at)"), 1);
  EXPECT_EQ(log.Count("[alloc-fail-detail] heap=00000000-3FFFFFFF page=0x1000 range=30000000-"
                      "3FFFFFFF requested=0x1000"),
            1);
  // Other ranges are not selected.
  EXPECT_TRUE(heap.Alloc(0x1000, 0, 3, kRw, false, &a));
  // The count of matches goes on after the first injected failure and is not restarted by the
  // allocation from the other range.
  EXPECT_FALSE(heap.AllocFromSystemRange(0x1000, 0, 3, kRw, false, &a));
  // With 0 no allocation is let through, so the selected range fails from the first match.
  cvars::debug_fail_alloc_nth = 0;
  EXPECT_FALSE(heap.AllocFromSystemRange(0x1000, 0, 3, kRw, false, &a));
  // Address 0 selects nothing. The limit of 1 was passed long ago, so the success below can only
  // come from the selection being off.
  ASSERT_TRUE(cvar::SetFlagByName("debug_fail_alloc_at", "0"));
  cvars::debug_fail_alloc_nth = 1;
  EXPECT_TRUE(heap.AllocFromSystemRange(0x1000, 0, 3, kRw, false, &a));
}

TEST(MemorySettings, TextForms) {
  uint32_t v = 0;
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  };
  // Decimal and hexadecimal are read, with either case of the x, and text after the digits is
  // ignored: "12abc" gives 12. No digits at all, or a value of 2^32 or more, is refused.
  for (const Case& c : {Case{"805306368", true, 805306368u}, Case{"0x70000000", true, 0x70000000u},
                        Case{"0XFFFFFFFF", true, 0xFFFFFFFFu}, Case{"12abc", true, 12u},
                        Case{"0x", false, 0}, Case{"x12", false, 0},
                        Case{"4294967296", false, 0}, Case{"0x100000000", false, 0}}) {
    SCOPED_TRACE(c.text);
    // A value that no case expects, so a parse that reports success without storing a result is
    // caught.
    v = 7;
    EXPECT_EQ(ParseGuestAddressText(c.text, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  // The match is exact and case-sensitive. Other texts are still accepted by SetFlagByName but
  // store false; "True" comes right after a true value, which shows that the flag is written and
  // not just left alone.
  for (auto [text, expected] : {std::pair{"yes", true}, {"true", true}, {"1", true},
                                {"True", false}, {"on", false}, {"2", false}}) {
    ASSERT_TRUE(cvar::SetFlagByName("scribble_heap", text));
    EXPECT_EQ(cvars::scribble_heap, expected) << text;
  }
  cvars::scribble_heap = false;
}

TEST(MemorySettings, FailureRecordThrottlesLinesPerHeap) {
  ResetAllocFailureStateForTesting();
  HeapOnView view(0, 0x100000, 0x1000);
  LogCapture log;
  // Forty failures on one heap pass both limits: 32 full messages and 6 detail lines are written,
  // and the rest are dropped.
  for (int i = 0; i < 40; ++i) {
    NoteAllocFailure("BaseHeap::Alloc failed to find contiguous range", 1000, &view.heap(), 0,
                     0xFFFFF, 0x1000);
  }
  EXPECT_EQ(log.Count("BaseHeap::Alloc failed to find contiguous range"), 32);
  EXPECT_EQ(log.Count("[alloc-fail-detail]"), 6);
  EXPECT_EQ(log.Count("[alloc-fail] "), 0);  // no summary within the first second
  // Seventeen heaps: the seventeenth gets no detail line.
  std::vector<std::unique_ptr<VirtualHeap>> heaps;
  // Drops the first heap's lines so that the count below covers the new heaps alone; the failure
  // record itself is not reset.
  log.Clear();
  for (uint32_t i = 1; i <= 16; ++i) {
    auto h = std::make_unique<VirtualHeap>();
    // No memory stands behind these heaps. They only need to be distinct for the record, and each
    // gets a base address of its own.
    h->Initialize(nullptr, nullptr, HeapType::kGuestVirtual, i * 0x100000, 0x100000, 0x1000);
    NoteAllocFailure("x", 0, h.get(), 0, 0xFFFFFFFF, 1);
    // Keeps each heap alive through the loop; a freed one could give its address to the next, and
    // the two might then look like the same heap.
    heaps.push_back(std::move(h));
  }
  // Sixteen new heaps join the one already recorded, which makes seventeen: those with i from 1 to
  // 15 get a detail line, and i = 16 finds no slot.
  EXPECT_EQ(log.Count("[alloc-fail-detail]"), 15);  // slot 0 is the first heap's
}

}  // namespace
}  // namespace qov::memory
