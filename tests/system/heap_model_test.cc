// Random heap operations against a model written from the heaps' contract (base_heap.h): results,
// first-fit addresses, the page table, the free page count and the host pages' access must agree
// after every operation. The model keeps its own reading of the contract: pages as records,
// alignment as a property of guest addresses, candidates tried one by one.
//
// Then the three physical windows under random operations: every physical page has at most one
// window owner, and an owned page is allocated in the `physical` heap.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "../common/fault_probe.h"
#include "common/log_capture.h"
#include "heap_fixture.h"
#include "log_levels.h"
#include "system/base_heap.h"
#include "system/memory.h"
#include "system/memory_diagnostics.h"

namespace qov::memory {
namespace {

constexpr uint32_t kRw = kGuestProtectRead | kGuestProtectWrite;

struct Page {
  enum State { kFree, kReserved, kCommitted } state = kFree;
  uint32_t region = 0;        // guest address of the region's first page
  uint32_t region_pages = 0;  // its length
  uint32_t allocation_protect = 0;
  uint32_t protect = 0;
  // What the host page should allow: the access of the last commit or protection change, no
  // access after a release with protect_on_release, and untouched by reserves and decommits.
  std::optional<PageAccess> host;
};

class Model {
 public:
  Model(uint32_t base, uint32_t size, uint32_t page)
      : base_(base), page_(page), pages_(size / page) {}

  uint32_t base() const { return base_; }
  uint32_t page_size() const { return page_; }
  uint32_t count() const { return static_cast<uint32_t>(pages_.size()); }
  const Page& at(uint32_t i) const { return pages_[i]; }
  uint64_t end() const { return uint64_t{base_} + uint64_t{count()} * page_; }  // one past
  uint32_t FreePages() const {
    return static_cast<uint32_t>(std::count_if(
        pages_.begin(), pages_.end(), [](const Page& p) { return p.state == Page::kFree; }));
  }

  // Pages of a request: size 0 is one page.
  uint64_t PagesOf(uint64_t size) const {
    return (std::max<uint64_t>(size, 1) + page_ - 1) / page_;
  }
  uint64_t AlignmentOf(uint32_t alignment) const { return PagesOf(alignment) * page_; }
  static std::optional<uint32_t> Type(uint32_t type) {
    type &= 3;
    if (type == 0)
      return std::nullopt;
    return type;
  }

  // First fit of whole pages lying between low and the page that holds high, at guest addresses
  // that are multiples of the alignment.
  std::optional<uint32_t> AllocRange(uint32_t low, uint32_t high, uint32_t size, uint32_t alignment,
                                     uint32_t type, uint32_t protect, bool top_down) {
    const std::optional<uint32_t> t = Type(type);
    if (!t)
      return std::nullopt;
    const uint64_t n = PagesOf(size);
    const uint64_t align = AlignmentOf(alignment);
    const uint64_t last_page_end =
        std::min<uint64_t>((uint64_t{high} / page_ + 1) * page_, end());  // past high's page
    std::vector<uint64_t> starts;
    for (uint64_t a = (std::max<uint64_t>(low, base_) + align - 1) / align * align;
         a + n * page_ <= last_page_end; a += align) {
      starts.push_back(a);
    }
    if (top_down)
      std::reverse(starts.begin(), starts.end());
    for (uint64_t a : starts) {
      if (AllFree(Index(a), n)) {
        Take(Index(a), n, *t, protect);
        return static_cast<uint32_t>(a);
      }
    }
    return std::nullopt;
  }

  bool AllocFixed(uint32_t address, uint32_t size, uint32_t alignment, uint32_t type,
                  uint32_t protect) {
    const std::optional<uint32_t> t = Type(type);
    if (!t)
      return false;
    uint64_t align = AlignmentOf(alignment);
    if (address % align != 0) {
      if (address % page_ != 0)
        return false;
      align = page_;
    }
    const uint64_t bytes = size == 0 ? page_ : (uint64_t{size} + align - 1) / align * align;
    const uint64_t n = PagesOf(bytes);
    if (address < base_ || uint64_t{address} + n * page_ > end())
      return false;
    const uint32_t first = Index(address);
    bool all_free = true, all_allocated = true, one_region = true;
    for (uint64_t i = first; i < first + n; ++i) {
      const bool free = pages_[i].state == Page::kFree;
      all_free = all_free && free;
      all_allocated = all_allocated && !free;
      one_region = one_region && !free && pages_[i].region == pages_[first].region;
    }
    switch (*t) {
      case kGuestAllocReserve:
        if (!all_free)
          return false;
        Take(first, n, 1, protect);
        return true;
      case kGuestAllocCommit:
        if (all_allocated) {
          Commit(first, n, protect);
          return true;
        }
        [[fallthrough]];  // a commit of unreserved pages reserves them as well
      default:
        if (all_free) {
          Take(first, n, 3, protect);
        } else if (one_region) {
          Commit(first, n, protect);
        } else {
          return false;
        }
        return true;
    }
  }

  bool Decommit(uint32_t address, uint32_t size) {
    if (address < base_ || address >= end())
      return false;
    const uint64_t first = Index(address);
    const uint64_t last = std::min<uint64_t>(first + PagesOf(size), count());
    for (uint64_t i = first; i < last; ++i) {
      if (pages_[i].state == Page::kCommitted)
        pages_[i].state = Page::kReserved;
    }
    return true;
  }

  // The region must start in the page that holds `address`.
  bool Release(uint32_t address, bool protect_on_release) {
    if (address < base_ || address >= end())
      return false;
    const uint32_t start = base_ + Index(address) * page_;
    const Page& p = pages_[Index(address)];
    if (p.state == Page::kFree || p.region != start || (base_ == 0 && start == 0))
      return false;
    const uint64_t first = Index(address), n = p.region_pages;
    for (uint64_t i = first; i < first + n; ++i) {
      const std::optional<PageAccess> host = pages_[i].host;
      pages_[i] = Page{};
      pages_[i].host = protect_on_release ? std::optional(PageAccess::kNoAccess) : host;
    }
    return true;
  }

  bool Protect(uint32_t address, uint32_t size, uint32_t protect) {
    if (size == 0 || address < base_ || uint64_t{address} + size > end())
      return false;
    const uint32_t first = Index(address);
    const uint32_t last = Index(static_cast<uint32_t>(uint64_t{address} + size - 1));
    for (uint32_t i = first; i <= last; ++i) {
      if (pages_[i].state != Page::kCommitted || pages_[i].region != pages_[first].region) {
        return false;
      }
    }
    for (uint32_t i = first; i <= last; ++i) {
      pages_[i].protect = protect & 0xF;
      pages_[i].host = GuestProtectToPageAccess(protect);
    }
    return true;
  }

 private:
  uint32_t Index(uint64_t address) const {
    return static_cast<uint32_t>((address - base_) / page_);
  }
  bool AllFree(uint64_t first, uint64_t n) const {
    for (uint64_t i = first; i < first + n; ++i) {
      if (pages_[i].state != Page::kFree)
        return false;
    }
    return true;
  }
  void Take(uint64_t first, uint64_t n, uint32_t type, uint32_t protect) {
    for (uint64_t i = first; i < first + n; ++i) {
      Page& p = pages_[i];
      p.region = static_cast<uint32_t>(base_ + first * page_);
      p.region_pages = static_cast<uint32_t>(n);
      p.allocation_protect = p.protect = protect & 0xF;
      p.state = (type & kGuestAllocCommit) != 0 ? Page::kCommitted : Page::kReserved;
      if (p.state == Page::kCommitted)
        p.host = GuestProtectToPageAccess(protect);
    }
  }
  void Commit(uint64_t first, uint64_t n, uint32_t protect) {
    for (uint64_t i = first; i < first + n; ++i) {
      pages_[i].state = Page::kCommitted;
      pages_[i].allocation_protect = pages_[i].protect = protect & 0xF;
      pages_[i].host = GuestProtectToPageAccess(protect);
    }
  }

  uint32_t base_;
  uint32_t page_;
  std::vector<Page> pages_;
};

struct HeapShape {
  const char* name;
  uint32_t base, size, page;
};

class HeapModelTest : public ::testing::TestWithParam<HeapShape> {
 protected:
  HeapModelTest()
      : view_(GetParam().base, GetParam().size, GetParam().page),
        model_(GetParam().base, GetParam().size, GetParam().page) {}
  ~HeapModelTest() override { cvars::protect_on_release = false; }

  BaseHeap& heap() { return view_.heap(); }

  // One random operation on both; their results must agree.
  void RandomOperation(std::mt19937& rng) {
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const uint32_t page = model_.page_size();
    const uint32_t count = model_.count();
    const uint32_t base = model_.base();
    const uint32_t protects[] = {0, kGuestProtectRead, kRw, kGuestProtectRead | 8, kRw | 4};
    const uint32_t types[] = {1, 2, 3, 3, 7, 0x1003, 0x1001, 4, 0};
    const uint32_t alignments[] = {0, page, 2 * page, 4 * page, 16 * page, 0x20000, 0x10000000};
    const uint32_t protect = protects[pick(5)];
    const uint32_t type = types[pick(9)];
    // Addresses mostly inside the heap, a few pages either side of it.
    auto address = [&] {
      return base + (pick(count + 4) - 2) * page + (pick(8) == 0 ? page / 2 : 0);
    };
    switch (pick(7)) {
      case 0:
      case 1: {
        const uint32_t low = pick(3) == 0 ? 0 : address();
        const uint32_t high = pick(3) == 0 ? 0xFFFFFFFF : address() + pick(page);
        const uint32_t size = pick(8 * page);
        const uint32_t alignment = alignments[pick(7)];
        const bool top = pick(2) == 1;
        uint32_t got = 0;
        const bool ok = heap().AllocRange(low, high, size, alignment, type, protect, top, &got);
        const std::optional<uint32_t> want =
            model_.AllocRange(low, high, size, alignment, type, protect, top);
        ASSERT_EQ(ok, want.has_value()) << std::hex << "AllocRange " << low << " " << high << " "
                                        << size << " align " << alignment << " type " << type;
        if (ok) {
          ASSERT_EQ(got, *want);
        }
        successes_ += ok;
        break;
      }
      case 2: {
        const uint32_t at = address();
        const uint32_t size = pick(6 * page);
        const uint32_t alignment = alignments[pick(4)];
        const bool ok = heap().AllocFixed(at, size, alignment, type, protect);
        ASSERT_EQ(ok, model_.AllocFixed(at, size, alignment, type, protect))
            << std::hex << "AllocFixed " << at << " " << size << " align " << alignment << " type "
            << type;
        successes_ += ok;
        break;
      }
      case 3: {
        const uint32_t at = address() & ~(page - 1);
        const uint32_t size = pick(4 * page);
        ASSERT_EQ(heap().Decommit(at, size), model_.Decommit(at, size)) << std::hex << at;
        break;
      }
      case 4: {
        // Mostly region starts, sometimes any page.
        uint32_t at = address() & ~(page - 1);
        if (pick(4) != 0 && at >= base && at - base < uint64_t{count} * page) {
          const Page& p = model_.at((at - base) / page);
          if (p.state != Page::kFree)
            at = p.region;
        }
        const bool protect_on_release = pick(2) == 0;
        cvars::protect_on_release = protect_on_release;
        const bool ok = heap().Release(at);
        cvars::protect_on_release = false;
        ASSERT_EQ(ok, model_.Release(at, protect_on_release)) << std::hex << "Release " << at;
        successes_ += ok;
        break;
      }
      default: {
        const uint32_t at = address() & ~(page - 1);
        const uint32_t size = pick(4 * page);
        const bool ok = heap().Protect(at, size, protect);
        ASSERT_EQ(ok, model_.Protect(at, size, protect))
            << std::hex << "Protect " << at << " " << size;
        successes_ += ok;
        break;
      }
    }
  }

  void ExpectTablesAgree() {
    ASSERT_EQ(heap().unreserved_page_count(), model_.FreePages());
    const uint32_t page = model_.page_size();
    for (uint32_t i = 0; i < model_.count(); ++i) {
      const PageTableEntry e = heap().EntryLocked(i);
      const Page& m = model_.at(i);
      ASSERT_EQ(e.state, m.state == Page::kFree       ? kPageStateFree
                         : m.state == Page::kReserved ? kPageStateReserved
                                                      : kPageStateCommitted)
          << i;
      if (m.state != Page::kFree) {
        ASSERT_EQ(model_.base() + e.base_address * page, m.region) << i;
        ASSERT_EQ(e.region_page_count, m.region_pages) << i;
        ASSERT_EQ(e.current_protect, m.protect) << i;
        ASSERT_EQ(e.allocation_protect, m.allocation_protect) << i;
      } else {
        ASSERT_EQ(e.qword, 0u) << i;
      }
      if (m.host) {
        // Every host page of the heap page has the access the model expects.
        for (uint32_t offset = 0; offset < page; offset += static_cast<uint32_t>(PageSize())) {
          size_t length = 0;
          PageAccess access{};
          ASSERT_TRUE(QueryProtect(view_.Host(model_.base() + i * page + offset), length, access));
          ASSERT_EQ(access, *m.host) << "page " << i << " offset " << offset;
        }
      }
    }
  }

  test::HeapOnView view_;
  Model model_;
  int successes_ = 0;  // allocations, releases and protections that the heap accepted
};

TEST_P(HeapModelTest, HundredOperationsAgreeAndAccessiblePagesAreAccessible) {
  std::mt19937 rng(20261227);
  test::QuietLog quiet;  // the refusals log; keep them out of the output
  for (int round = 0; round < 100; ++round) {
    ASSERT_NO_FATAL_FAILURE(RandomOperation(rng)) << "operation " << round;
    ASSERT_NO_FATAL_FAILURE(ExpectTablesAgree()) << "after operation " << round;
  }
  // The shadow table is the host layer's own record: probe the pages themselves as well.
  for (uint32_t i = 0; i < model_.count(); ++i) {
    const Page& m = model_.at(i);
    if (m.state != Page::kCommitted)
      continue;
    uint8_t* host = view_.Host(model_.base() + i * model_.page_size());
    const PageAccess want = GuestProtectToPageAccess(m.protect);
    EXPECT_EQ(test::ProbeRead(host), IsReadable(want)) << i;
    EXPECT_EQ(test::ProbeWrite(host), want == PageAccess::kReadWrite) << i;
  }
}

TEST_P(HeapModelTest, FiveThousandOperationsKeepTheInvariants) {
  std::mt19937 rng(7);
  test::QuietLog quiet;
  for (int round = 0; round < 5000; ++round) {
    ASSERT_NO_FATAL_FAILURE(RandomOperation(rng)) << "operation " << round;
    ASSERT_NO_FATAL_FAILURE(ExpectTablesAgree()) << "after operation " << round;
  }
  // The mix must keep the heap busy rather than refuse nearly everything.
  EXPECT_GT(successes_, 500);
  std::printf("accepted %d of 5000 operations\n", successes_);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HeapModelTest,
    ::testing::Values(HeapShape{"Base0FourKiB", 0, 64 * 0x1000, 0x1000},
                      HeapShape{"Base90000000FourKiB", 0x90000000, 64 * 0x1000, 0x1000},
                      HeapShape{"Base40010000SixtyFourKiB", 0x40010000, 24 * 0x10000, 0x10000}),
    [](const ::testing::TestParamInfo<HeapShape>& info) { return info.param.name; });

// Random allocations, releases, decommits and protections through the three windows: after every
// one, each physical page has at most one window that holds it, and that page is allocated in
// `physical`. (A fixed allocation through a second window once took pages another window held.)
TEST(PhysicalHeapWindowsTest, EveryPhysicalPageHasAtMostOneWindowOwner) {
  auto memory = std::make_unique<Memory>();
  ASSERT_TRUE(memory->Initialize());
  PhysicalHeap* windows[] = {memory->vA0000000(), memory->vC0000000(), memory->vE0000000()};
  VirtualHeap* physical = memory->physical_heap();
  test::QuietLog quiet;
  ResetAllocFailureStateForTesting();
  // The operations stay in the top 64 MiB of physical memory (four 16 MiB pages of vC); the
  // check covers the same span, reading only the window pages that show it.
  constexpr uint32_t kLow = 0x1C000000, kHigh = 0x1FFFFFFF;
  std::vector<int8_t> owner((kHigh - kLow + 1) / 0x1000);
  auto check = [&]() {
    std::fill(owner.begin(), owner.end(), -1);
    for (int w = 0; w < 3; ++w) {
      PhysicalHeap* window = windows[w];
      const uint32_t page = window->page_size();
      const uint32_t first_page =
          window->FromPhysicalAddress(std::max<uint32_t>(kLow, w == 2 ? 0x1000 : 0)) / page -
          window->heap_base() / page;
      for (uint32_t i = first_page; i < window->PageCount(); ++i) {
        if (window->EntryLocked(i).state == 0)
          continue;
        const uint64_t first = window->ToPhysicalAddress(window->heap_base() + i * page);
        for (uint64_t p = first; p < first + page; p += 0x1000) {
          if (p < kLow || p > kHigh)
            continue;
          int8_t& o = owner[(p - kLow) / 0x1000];
          ASSERT_EQ(o, -1) << std::hex << "physical " << p << " held by windows " << int(o)
                           << " and " << w;
          o = static_cast<int8_t>(w);
          ASSERT_NE(physical->EntryLocked(static_cast<uint32_t>(p / 0x1000)).state, 0u)
              << std::hex << "physical " << p;
        }
      }
    }
  };
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    std::vector<std::pair<int, uint32_t>> held;  // (window, address) of allocations made
    for (int round = 0; round < 150; ++round) {
      const int w = static_cast<int>(pick(3));
      PhysicalHeap* window = windows[w];
      const uint32_t page = window->page_size();
      const uint32_t type = 1 + pick(3);
      const uint32_t size = (1 + pick(w == 1 ? 1 : 8)) * page - pick(2) * (page / 2);
      switch (pick(5)) {
        case 0: {
          uint32_t address = 0;
          if (window->Alloc(size, 0, type, kRw, false, &address))
            held.emplace_back(w, address);
          break;
        }
        case 1:
        case 2: {
          // A fixed allocation anywhere in the span, often over another window's pages.
          const uint32_t physical_page = kLow + pick((kHigh - kLow + 1) / page) * page;
          const uint32_t address =
              window->FromPhysicalAddress(std::max<uint32_t>(physical_page, w == 2 ? 0x1000 : 0));
          if (window->AllocFixed(address - address % page, size, 0, type, kRw)) {
            held.emplace_back(w, address - address % page);
          }
          break;
        }
        case 3:
          if (!held.empty()) {
            const size_t k = pick(static_cast<uint32_t>(held.size()));
            windows[held[k].first]->Release(held[k].second);
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(k));
          }
          break;
        default:
          if (!held.empty()) {
            const auto [hw, address] = held[pick(static_cast<uint32_t>(held.size()))];
            if (pick(2) == 0) {
              windows[hw]->Decommit(address, windows[hw]->page_size());
            } else {
              windows[hw]->Protect(address, windows[hw]->page_size(),
                                   pick(2) ? kGuestProtectRead : kRw);
            }
          }
          break;
      }
      ASSERT_NO_FATAL_FAILURE(check()) << "seed " << seed << " operation " << round;
    }
    for (const auto& [hw, address] : held)
      windows[hw]->Release(address);
  }
}

// The fixed allocation of the issue: a 64 KiB page held through 0xA0000000 is refused through
// 0xE0000000, whatever the type, and releasing there cannot free it.
TEST(PhysicalHeapWindowsTest, SecondWindowCannotTakeOrFreeAnotherWindowsPages) {
  auto memory = std::make_unique<Memory>();
  ASSERT_TRUE(memory->Initialize());
  test::QuietLog quiet;
  uint32_t p = 0;
  ASSERT_TRUE(memory->vA0000000()->Alloc(0x10000, 0x10000, 3, kRw, false, &p));
  const uint32_t e = memory->vE0000000()->FromPhysicalAddress(memory->ToPhysicalAddress(p));
  for (uint32_t type : {1u, 2u, 3u, 7u}) {
    EXPECT_FALSE(memory->vE0000000()->AllocFixed(e, 0x1000, 0, type, kRw)) << type;
  }
  EXPECT_FALSE(memory->vE0000000()->Release(e));
  uint32_t next = 0;
  ASSERT_TRUE(memory->vE0000000()->Alloc(0x1000, 0, 3, kRw, false, &next));
  const uint32_t next_physical = memory->ToPhysicalAddress(next);
  const uint32_t p_physical = memory->ToPhysicalAddress(p);
  EXPECT_TRUE(next_physical + 0x1000 <= p_physical || next_physical >= p_physical + 0x10000)
      << std::hex << next_physical;
}

}  // namespace
}  // namespace qov::memory
