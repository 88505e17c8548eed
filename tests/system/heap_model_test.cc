// Random heap operations against a plain page-array model: results, first-fit addresses, the page
// table, the free page count and the host pages' access must all agree.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "../common/fault_probe.h"
#include "heap_fixture.h"
#include "log_lines.h"
#include "system/base_heap.h"

namespace qov::memory {
namespace {

constexpr uint32_t kPage = 0x1000;

struct ModelPage {
  uint32_t state = 0;
  uint32_t base = 0;
  uint32_t count = 0;
  uint32_t allocation_protect = 0;
  uint32_t protect = 0;
};

uint64_t Up(uint64_t x, uint64_t m) { return (x + m - 1) / m * m; }

// The reference: every operation spelled out page by page, with brute-force first fit. The heap
// is based at 0 with 4 KiB pages.
class Model {
 public:
  explicit Model(uint32_t pages) : pages_(pages) {}

  bool AllocRange(uint32_t low, uint32_t high, uint32_t size, uint32_t alignment, uint32_t type,
                  uint32_t protect, bool top_down, uint32_t* out) {
    *out = 0;
    uint64_t size64 = Up(size ? size : kPage, kPage);
    uint64_t align = Up(alignment ? alignment : kPage, kPage);
    uint64_t lo = Up(low, align);
    uint64_t hi = std::min<uint64_t>(high, uint64_t{Count()} * kPage - 1);
    if (hi < lo) return false;
    uint64_t lp = std::min<uint64_t>(lo / kPage, Count() - 1);
    uint64_t hp = std::min<uint64_t>(hi / kPage, Count() - 1);
    if (hp < lp) return false;
    uint64_t n = size64 / kPage;
    if (n == 0 || n > hp - lp + 1) return false;
    uint64_t a = align / kPage;
    std::vector<uint64_t> candidates;
    for (uint64_t s = lp; s + n - 1 <= hp; s += a) candidates.push_back(s);
    if (top_down) std::reverse(candidates.begin(), candidates.end());
    for (uint64_t s : candidates) {
      bool free = true;
      for (uint64_t i = s; i < s + n; ++i) free = free && pages_[i].state == 0;
      if (!free) continue;
      Take(s, n, type, protect, true);
      *out = static_cast<uint32_t>(s * kPage);
      return true;
    }
    return false;
  }

  bool AllocFixed(uint32_t base, uint32_t size, uint32_t alignment, uint32_t type,
                  uint32_t protect) {
    uint64_t align = Up(alignment ? alignment : kPage, kPage);
    if (base % align != 0) {
      if (base % kPage != 0) return false;
      align = kPage;
    }
    uint64_t size64 = Up(size ? Up(size, align) : kPage, kPage);
    uint64_t first = base / kPage;
    uint64_t n = size64 / kPage;
    uint64_t last = first + n - 1;
    if (first >= Count() || last >= Count()) return false;
    bool any_allocated = false, all_reserved = true, one_region = true;
    for (uint64_t i = first; i <= last; ++i) {
      any_allocated = any_allocated || pages_[i].state != 0;
      all_reserved = all_reserved && pages_[i].state != 0;
      one_region = one_region && pages_[i].state != 0 && pages_[i].base == pages_[first].base;
    }
    if (type == 1 && any_allocated) return false;
    if (type == 2 && !all_reserved) type = 3;
    if (type == 3 && any_allocated) {
      if (!one_region) return false;
      type = 2;
    }
    Take(first, n, type, protect, (type & 1) != 0);
    return true;
  }

  bool Decommit(uint32_t address, uint32_t size) {
    uint64_t first = address / kPage;
    if (first >= Count()) return false;
    uint64_t n = Up(size ? size : kPage, kPage) / kPage;
    uint64_t last = std::min<uint64_t>(first + n - 1, Count() - 1);
    for (uint64_t i = first; i <= last; ++i) {
      if (pages_[i].state == 3) pages_[i].state = 1;
    }
    return true;
  }

  bool Release(uint32_t address) {
    uint64_t p = address / kPage;
    if (p >= Count() || pages_[p].base != p || p == 0 || pages_[p].state == 0) return false;
    uint64_t n = pages_[p].count;
    for (uint64_t i = p; i < p + n; ++i) pages_[i] = ModelPage{};
    return true;
  }

  bool Protect(uint32_t address, uint32_t size, uint32_t protect) {
    if (size == 0) return false;
    uint64_t first = address / kPage;
    if (first >= Count()) return false;
    uint64_t last = (uint64_t{address} + size - 1) / kPage;
    if (last >= Count()) return false;
    for (uint64_t i = first; i <= last; ++i) {
      if (pages_[i].base != pages_[first].base) return false;
      if (pages_[i].state != 3) return false;
    }
    for (uint64_t i = first; i <= last; ++i) pages_[i].protect = protect;
    return true;
  }

  uint32_t Count() const { return static_cast<uint32_t>(pages_.size()); }
  const ModelPage& page(uint32_t i) const { return pages_[i]; }
  uint32_t FreePages() const {
    return static_cast<uint32_t>(
        std::count_if(pages_.begin(), pages_.end(), [](const ModelPage& p) { return p.state == 0; }));
  }

 private:
  void Take(uint64_t first, uint64_t n, uint32_t type, uint32_t protect, bool new_region) {
    for (uint64_t i = first; i < first + n; ++i) {
      ModelPage& p = pages_[i];
      if (new_region) {
        p.base = static_cast<uint32_t>(first);
        p.count = static_cast<uint32_t>(n);
      }
      p.allocation_protect = p.protect = protect;
      p.state = (type & 2) ? 3 : 1;
    }
  }

  std::vector<ModelPage> pages_;
};

class HeapModelTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kPages = 64;
  HeapModelTest() : view_(0, kPages * kPage, kPage), model_(kPages) {}

  BaseHeap& heap() { return view_.heap(); }

  // One random operation on both; their results must agree.
  void RandomOperation(std::mt19937& rng) {
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const uint32_t protects[] = {0, kGuestProtectRead, kGuestProtectRead | kGuestProtectWrite};
    const uint32_t alignments[] = {0, kPage, 2 * kPage, 4 * kPage, 16 * kPage};
    uint32_t protect = protects[pick(3)];
    switch (pick(6)) {
      case 0:
      case 1: {
        uint32_t low = pick(kPages) * kPage;
        uint32_t high = pick(kPages + 4) * kPage + pick(kPage);
        uint32_t size = pick(8 * kPage);
        uint32_t alignment = alignments[pick(5)];
        uint32_t type = pick(4) == 0 ? 1 : 3;
        bool top = pick(2) == 1;
        uint32_t got = 0, want = 0;
        bool ok = heap().AllocRange(low, high, size, alignment, type, protect, top, &got);
        successes_ += ok;
        bool model_ok = model_.AllocRange(low, high, size, alignment, type, protect, top, &want);
        ASSERT_EQ(ok, model_ok) << "AllocRange " << low << " " << high << " " << size;
        ASSERT_EQ(got, want);
        break;
      }
      case 2: {
        uint32_t base = pick(kPages + 2) * kPage + (pick(8) == 0 ? 0x800 : 0);
        uint32_t size = pick(6 * kPage);
        uint32_t type = 1 + pick(3);
        bool ok = heap().AllocFixed(base, size, 0, type, protect);
        successes_ += ok;
        ASSERT_EQ(ok, model_.AllocFixed(base, size, 0, type, protect))
            << "AllocFixed " << base << " " << size << " " << type;
        break;
      }
      case 3: {
        uint32_t address = pick(kPages + 2) * kPage;
        uint32_t size = pick(4 * kPage);
        ASSERT_EQ(heap().Decommit(address, size), model_.Decommit(address, size));
        break;
      }
      case 4: {
        // Mostly region starts, sometimes any page.
        uint32_t p = pick(kPages);
        if (pick(4) != 0 && model_.page(p).state != 0) p = model_.page(p).base;
        bool ok = heap().Release(p * kPage);
        successes_ += ok;
        ASSERT_EQ(ok, model_.Release(p * kPage)) << "Release " << p;
        break;
      }
      case 5: {
        uint32_t address = pick(kPages + 1) * kPage;
        uint32_t size = pick(4 * kPage);
        bool ok = heap().Protect(address, size, protect);
        successes_ += ok;
        ASSERT_EQ(ok, model_.Protect(address, size, protect))
            << "Protect " << address << " " << size;
        break;
      }
    }
  }

  void ExpectTablesAgree() {
    ASSERT_EQ(heap().unreserved_page_count(), model_.FreePages());
    for (uint32_t i = 0; i < kPages; ++i) {
      PageTableEntry e = heap().EntryLocked(i);
      const ModelPage& m = model_.page(i);
      ASSERT_EQ(e.state, m.state) << i;
      if (m.state == 0) {
        ASSERT_EQ(e.qword, 0u) << i;
        continue;
      }
      ASSERT_EQ(e.base_address, m.base) << i;
      ASSERT_EQ(e.region_page_count, m.count) << i;
      ASSERT_EQ(e.current_protect, m.protect) << i;
      ASSERT_EQ(e.allocation_protect, m.allocation_protect) << i;
      // Region consistency: the page lies inside its region, whose first page agrees.
      ASSERT_LT(i, m.base + m.count);
      ASSERT_EQ(model_.page(m.base).base, m.base);
      uint32_t protect = 0;
      ASSERT_TRUE(heap().QueryProtect(i * kPage, &protect));
      ASSERT_EQ(protect, m.protect);
    }
  }

  test::HeapOnView view_;
  Model model_;
  int successes_ = 0;  // allocations, releases and protections that the heap accepted
};

TEST_F(HeapModelTest, HundredOperationsAgreeAndAccessiblePagesAreAccessible) {
  std::mt19937 rng(20261227);
  test::QuietLog quiet;  // the refusals log; keep them out of the output
  for (int round = 0; round < 100; ++round) {
    ASSERT_NO_FATAL_FAILURE(RandomOperation(rng));
  }
  ASSERT_NO_FATAL_FAILURE(ExpectTablesAgree());
  for (uint32_t i = 0; i < kPages; ++i) {
    const ModelPage& m = model_.page(i);
    if (m.state != kPageStateCommitted) continue;
    uint8_t* host = view_.Host(i * kPage);
    PageAccess want = GuestProtectToPageAccess(m.protect);
    size_t length = 0;
    PageAccess access{};
    ASSERT_TRUE(memory::QueryProtect(host, length, access));
    EXPECT_EQ(access, want) << i;
    EXPECT_EQ(test::ProbeRead(host), IsReadable(want)) << i;
    EXPECT_EQ(test::ProbeWrite(host), want == PageAccess::kReadWrite) << i;
    RegionInfo info{};
    ASSERT_TRUE(heap().QueryRegionInfo(i * kPage, &info));
    EXPECT_EQ(info.state, kPageStateCommitted);
    EXPECT_EQ(info.allocation_base, m.base * kPage);
  }
}

TEST_F(HeapModelTest, TenThousandOperationsKeepTheInvariants) {
  std::mt19937 rng(7);
  test::QuietLog quiet;
  for (int round = 0; round < 10000; ++round) {
    ASSERT_NO_FATAL_FAILURE(RandomOperation(rng)) << "operation " << round;
    if (round % 50 == 49) {
      ASSERT_NO_FATAL_FAILURE(ExpectTablesAgree()) << "after operation " << round;
    }
  }
  // The mix must keep the heap busy rather than refuse nearly everything.
  EXPECT_GT(successes_, 1500);
  std::printf("accepted %d of 10000 operations\n", successes_);
}

}  // namespace
}  // namespace qov::memory
