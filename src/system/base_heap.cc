/*
 * Hands out, commits, protects and frees ranges of guest address space, with one packed table
 * entry per guest page as the record of state, region and protection. An allocation validates its
 * range first, then takes the heap's mutex, finds or checks pages, asks the host for them, and
 * writes the table last, so a refusal leaves the entries as they were. Fills by plain stores are
 * handed back as a pending job and run once the lock is gone. Queries read the same table under
 * the same mutex, and the changes made to it end by giving the heap a new change number.
 * Initialize must come first, since the other methods depend on the page size, shift and table it
 * sets.
 */
#include "system/base_heap.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/logging.h"
#include "system/memory_diagnostics.h"

namespace qov::memory {
namespace {

// Smallest multiple of m (non-zero) that is at least x, by division; 64-bit so that sizes near
// 4 GiB do not wrap to a single page.
uint64_t AlignUp(uint64_t x, uint64_t m) { return (x + m - 1) / m * m; }

// Read from the steady clock, so only differences between two calls mean anything; a change of the
// wall clock cannot make a measured search time jump.
uint64_t Nanoseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Must stay 0: clearing an entry's qword is how pages become free here, and that works only while
// an all-zero entry reads as the free state.
constexpr uint32_t kFreeState = 0;

}  // namespace

// Without the read bit the answer is no access, even when a write bit is set. With it,
// IsGuestWritable picks between read-write and read-only.
PageAccess GuestProtectToPageAccess(uint32_t protect) {
  if ((protect & kGuestProtectRead) == 0) return PageAccess::kNoAccess;
  return IsGuestWritable(protect) ? PageAccess::kReadWrite : PageAccess::kReadOnly;
}

// Not an exact inverse of GuestProtectToPageAccess: execute variants fold into plain read or
// read-write, write-combine never comes back, and whatever else the host reports becomes 0.
uint32_t PageAccessToGuestProtect(PageAccess access) {
  switch (access) {
    case PageAccess::kReadOnly:
    case PageAccess::kExecuteReadOnly:
      return kGuestProtectRead;
    case PageAccess::kReadWrite:
    case PageAccess::kExecuteReadWrite:
      return kGuestProtectRead | kGuestProtectWrite;
    default:
      return 0;
  }
}

// Sets up an empty heap. page_size must be a non-zero power of two, because addresses are turned
// into page numbers by shifting, and __builtin_clz has no defined result for 0.
void BaseHeap::Initialize(Memory* memory, uint8_t* host_base, HeapType heap_type,
                          uint32_t heap_base, uint32_t heap_size, uint32_t page_size,
                          uint32_t host_address_offset) {
  memory_ = memory;
  host_base_ = host_base;
  heap_type_ = heap_type;
  heap_base_ = heap_base;
  heap_size_ = heap_size;
  page_size_ = page_size;
  // The base-2 logarithm of the page size: 0x1000 has 19 leading zeros, giving 31 - 19 = 12, and
  // 0x10000 gives 16.
  page_size_shift_ = 31 - static_cast<uint32_t>(__builtin_clz(page_size));
  host_address_offset_ = host_address_offset;
  // The division drops a partial page at the end. A heap of 0x10000000 bytes with 0x10000-byte
  // pages gets 0x1000 entries, all free.
  page_table_.assign(heap_size / page_size, PageTableEntry{0});
  unreserved_page_count_.store(static_cast<uint32_t>(page_table_.size()));
  NoteChangeLocked();
}

// Marks the table as changed. Call it after the entries are written, as the methods here do, so
// that the new number is not visible ahead of the change it announces.
void BaseHeap::NoteChangeLocked() {
  // One counter for every heap: a heap made later at the address of one gone never repeats a
  // value that a caller may still hold.
  static std::atomic<uint64_t> changes{0};
  // fetch_add returns the value before the addition, so the first number handed out is 1 and 0 is
  // never stored here.
  change_count_.store(changes.fetch_add(1, std::memory_order_relaxed) + 1,
                      std::memory_order_release);
}

// Makes every page free in the table alone; the host's pages and their protection are not touched.
void BaseHeap::ClearPageTable() {
  for (PageTableEntry& entry : page_table_) entry.qword = 0;
  NoteChangeLocked();
}

// Walks region by region instead of page by page, so the host gets one release per region, made at
// its first page. The table is only read, not cleared.
void BaseHeap::ReleaseAllPages() {
  uint32_t count = PageCount();
  for (uint32_t p = 0; p < count;) {
    PageTableEntry entry = page_table_[p];
    if (entry.state == kFreeState) {
      ++p;
      continue;
    }
    DeallocFixed(HostPage(p), 0, DeallocationType::kRelease);
    // The minimum step of 1 keeps the loop moving should a taken entry carry a region count of 0.
    p += std::max<uint32_t>(entry.region_page_count, 1);
  }
}

// Searches the heap from its base. A guest virtual heap holds back its top part: 0x0F000000 bytes
// with 64 KiB pages, 0x10000000 otherwise. With a heap of 0x40000000 bytes at 0x40000000 and 64
// KiB pages, the last usable address is 0x7FFFFFFF - 0x0F000000 = 0x70FFFFFF.
bool BaseHeap::Alloc(uint32_t size, uint32_t alignment, uint32_t allocation_type,
                     uint32_t protect, bool top_down, uint32_t* out_address) {
  uint64_t low = heap_base_;
  uint64_t high = uint64_t{heap_base_} + heap_size_ - 1;
  if (heap_type_ == HeapType::kGuestVirtual) {
    high -= page_size_ == 0x10000 ? 0x0F000000 : 0x10000000;
  }
  return AllocRange(static_cast<uint32_t>(low), static_cast<uint32_t>(high), size, alignment,
                    allocation_type, protect, top_down, out_address);
}

// The counterpart of Alloc for the top of the heap: in a guest virtual heap the search covers the
// last 0x10000000 bytes, in other heap types the whole heap, the same range as Alloc.
bool BaseHeap::AllocFromSystemRange(uint32_t size, uint32_t alignment, uint32_t allocation_type,
                                    uint32_t protect, bool top_down, uint32_t* out_address) {
  uint64_t low = heap_base_;
  if (heap_type_ == HeapType::kGuestVirtual) low = uint64_t{heap_base_} + heap_size_ - 0x10000000;
  uint64_t high = uint64_t{heap_base_} + heap_size_ - 1;
  return AllocRange(static_cast<uint32_t>(low), static_cast<uint32_t>(high), size, alignment,
                    allocation_type, protect, top_down, out_address);
}

// Strips every flag except reserve and commit, in place, so later code can compare the type with
// == against the three possible values. When neither bit is set it returns false and leaves the
// caller's value alone.
bool NormalizeAllocationType(uint32_t* allocation_type, const char* operation) {
  const uint32_t type = *allocation_type & kGuestAllocReserveCommit;
  if (type == 0) {
    QOV_LOG_ERROR(kLogSys, "{} refused: allocation type {:08X} neither reserves nor commits",
                  operation, *allocation_type);
    return false;
  }
  *allocation_type = type;
  return true;
}

// A job with no bytes does nothing. That is the state left by a failed allocation, a plain
// reserve, or a commit whose pages the host zeroed.
void BaseHeap::PendingFill::Run() const {
  if (bytes != 0)
    std::memset(host, value, bytes);
}

// Prepares the host side of an allocation. Call it with the mutex held and before the table is
// updated: it reads the old page states to tell fresh pages from committed ones, and once the
// entries say committed nothing would be zeroed. `fill` is set only on the way to success.
bool BaseHeap::RequestHostPages(uint64_t first_page, uint64_t page_count, uint32_t allocation_type,
                                uint32_t protect, PendingFill* fill) {
  // A reserve alone is bookkeeping: the views' host pages already exist.
  if (allocation_type == kGuestAllocReserve) return true;
  const uint64_t bytes = page_count * page_size_;
  // For a heap that does not manage host pages the allocation is table work only: no zeroing, no
  // scribble and no host protection.
  if (!protects_host_pages_) return true;
  // Every view is host-writable whatever the table says, so a stray guest store into a free page
  // lands there. A page that was not committed therefore comes back zeroed, as the console's
  // allocator gives it; a page committed already keeps its contents. Not in the image heaps:
  // 0x80000000 and 0x90000000 show the same bytes, and nothing keeps the other heap's pages out.
  const uint64_t end = first_page + page_count;
  bool all_fresh = true;
  // One committed page in the range is enough to rule out the zero fill by stores, which covers
  // the whole range and would wipe that page's contents.
  for (uint64_t i = first_page; i < end && all_fresh; ++i)
    all_fresh = page_table_[i].state != kPageStateCommitted;
  // Write-combine alone does not count as writable here.
  const bool writable = GuestProtectToPageAccess(protect) == PageAccess::kReadWrite &&
                        (protect & kGuestProtectWrite) != 0;
  const bool scribble = writable && cvars::scribble_heap;
  // A fresh writable commit is filled after the lock is released: 0xCD for the scribble, zeros
  // when it is small (stores to pages that are most likely resident cost far less than the host
  // dropping them and faulting them back in). Any other is zeroed by the host here.
  const bool zero_by_stores = writable && all_fresh && (scribble || bytes <= kZeroByStoresLimit);
  if (heap_type_ != HeapType::kGuestXex && !zero_by_stores) {
    // Groups neighbouring uncommitted pages into one host call each. For the states committed,
    // free, reserved, committed, the loop makes a single call for the two middle pages.
    for (uint64_t i = first_page; i < end;) {
      if (page_table_[i].state == kPageStateCommitted) {
        ++i;
        continue;
      }
      uint64_t run_end = i + 1;
      while (run_end < end && page_table_[run_end].state != kPageStateCommitted) ++run_end;
      if (!ZeroPages(HostPage(i), (run_end - i) * page_size_)) return false;
      i = run_end;
    }
  }
  // Also applies the requested protection to the whole range, including pages that were committed
  // before.
  if (memory::AllocFixed(HostPage(first_page), bytes, AllocationType::kCommit,
                         GuestProtectToPageAccess(protect)) == nullptr) {
    return false;
  }
  if (scribble) {
    *fill = {HostPage(first_page), bytes, 0xCD};
  } else if (zero_by_stores && heap_type_ != HeapType::kGuestXex) {
    *fill = {HostPage(first_page), bytes, 0};
  }
  return true;
}

bool BaseHeap::AllocRange(uint32_t low_address, uint32_t high_address, uint32_t size,
                          uint32_t alignment, uint32_t allocation_type, uint32_t protect,
                          bool top_down, uint32_t* out_address) {
  PendingFill fill;
  const bool ok = AllocRangeWithFill(low_address, high_address, size, alignment, allocation_type,
                                     protect, top_down, out_address, &fill);
  fill.Run();
  return ok;
}

// The search behind Alloc and AllocFromSystemRange, with both bounds inclusive. *out_address is 0
// unless the call succeeds. The lock ends with this function, which is why the fill is passed out
// for AllocRange to run.
bool BaseHeap::AllocRangeWithFill(uint32_t low_address, uint32_t high_address, uint32_t size,
                                  uint32_t alignment, uint32_t allocation_type, uint32_t protect,
                                  bool top_down, uint32_t* out_address, PendingFill* fill) {
  *out_address = 0;
  if (!NormalizeAllocationType(&allocation_type, "BaseHeap::Alloc"))
    return false;
  const uint64_t page = page_size_;
  const uint64_t requested_size = size;
  // A size of 0 asks for one page; any other is rounded up, so 0x1001 bytes with 0x1000-byte pages
  // take 0x2000. The alignment is treated the same way and is therefore a whole number of pages.
  uint64_t size64 = AlignUp(size == 0 ? page : size, page);
  uint64_t align64 = AlignUp(alignment == 0 ? page : alignment, page);

  // Candidate addresses are multiples of the alignment as guest addresses: the range is clamped
  // to the heap first and aligned after, so a heap base less aligned than asked moves the start up.
  uint64_t low = AlignUp(std::max<uint64_t>(low_address, heap_base_), align64);
  uint64_t high = std::min<uint64_t>(high_address, uint64_t{heap_base_} + heap_size_ - 1);
  if (high < low) {
    QOV_LOG_ERROR(kLogSys, "BaseHeap::Alloc invalid requested range");
    return false;
  }
  const uint64_t page_count = PageCount();
  if (page_count == 0) {
    QOV_LOG_ERROR(kLogSys, "BaseHeap::Alloc invalid requested page range");
    return false;
  }
  uint64_t low_page = std::min<uint64_t>((low - heap_base_) >> page_size_shift_, page_count - 1);
  uint64_t high_page = std::min<uint64_t>((high - heap_base_) >> page_size_shift_, page_count - 1);
  if (high_page < low_page) {
    QOV_LOG_ERROR(kLogSys, "BaseHeap::Alloc invalid requested page range");
    return false;
  }
  const uint32_t low32 = static_cast<uint32_t>(low);
  const uint32_t high32 = static_cast<uint32_t>(high);
  uint64_t n = size64 >> page_size_shift_;
  // Both page bounds are inclusive, hence the + 1: pages 2 to 5 hold at most 4. Passing this test
  // also guarantees that last_start below is not under the first page.
  if (n == 0 || n > high_page - low_page + 1) {
    NoteAllocFailure("BaseHeap::Alloc page count too big for requested range", 0, this, low32,
                     high32, requested_size);
    return false;
  }
  if (ShouldInjectAllocFailure(heap_base_, low32)) {
    NoteAllocFailure("BaseHeap::Alloc failed (injected by debug_fail_alloc_at)", 0, this, low32,
                     high32, requested_size);
    return false;
  }

  std::lock_guard lock(mutex_);
  // Taken after the lock is held, so the duration reported on failure is that of the search and
  // not of waiting for other threads.
  const uint64_t search_start = Nanoseconds();
  // Signed from here on: the top-down search steps below the first page, and even below 0, before
  // its loop ends, which unsigned page numbers would turn into huge ones.
  const int64_t a = static_cast<int64_t>(align64 >> page_size_shift_);
  const int64_t lo = static_cast<int64_t>(low_page);
  const int64_t last_start = static_cast<int64_t>(high_page) - static_cast<int64_t>(n) + 1;
  const int64_t count = static_cast<int64_t>(n);
  // Page indices count from the heap base; alignment holds for the guest address, so it is
  // reckoned on the absolute page number.
  const int64_t base_page = static_cast<int64_t>(heap_base_ >> page_size_shift_);
  // Example: with a heap base of 0x40010000, 0x1000-byte pages and an alignment of 0x20 pages,
  // page 0x15 is absolute page 0x40025, which rounds down to 0x40020, giving page 0x10. Its
  // address, 0x40020000, is a multiple of 0x20000.
  auto align_down = [&](int64_t s) { return (base_page + s) / a * a - base_page; };
  auto used = [&](int64_t p) { return page_table_[static_cast<size_t>(p)].state != kFreeState; };
  // The first used page of the run of `count` pages at `start`, or -1 when all are free.
  auto first_used = [&](int64_t start) -> int64_t {
    for (int64_t i = start; i < start + count; ++i) {
      if (used(i)) return i;
    }
    return -1;
  };
  int64_t found = -1;
  if (top_down) {
    // Starts at the highest aligned page from which the run still ends inside the range.
    int64_t s = last_start >= lo ? align_down(last_start) : lo - 1;
    while (s >= lo) {
      if (used(s)) {
        s -= a;
        continue;
      }
      const int64_t u = first_used(s);
      if (u < 0) {
        found = s;
        break;
      }
      // Division truncates toward zero, so align_down would round a negative page number up
      // instead of down. No run fits below the used page in that case, so the search ends.
      if (base_page + u - count < 0)
        break;
      // The next candidate must end before the used page. With 4 pages wanted and page 10 used,
      // the highest start is 6, covering 6 to 9, then rounded down to the alignment. This skips
      // starts that would meet page 10 again.
      s = align_down(u - count);
    }
  } else {
    int64_t s = lo;
    while (s <= last_start) {
      if (used(s)) {
        s += a;
        continue;
      }
      const int64_t u = first_used(s);
      if (u < 0) {
        found = s;
        break;
      }
      // The first aligned start past the used page: with an alignment of 4 pages, a heap base
      // aligned to it and page 10 used, 8 + 4 = 12. Starts in between would still include page 10.
      s = align_down(u) + a;
    }
  }
  if (found < 0) {
    NoteAllocFailure("BaseHeap::Alloc failed to find contiguous range",
                     Nanoseconds() - search_start, this, low32, high32, requested_size);
    return false;
  }

  const uint64_t s = static_cast<uint64_t>(found);
  if (!RequestHostPages(s, n, allocation_type, protect, fill)) {
    QOV_LOG_ERROR(kLogSys, "BaseHeap::Alloc failed to alloc range from host");
    return false;
  }
  const uint32_t state = (allocation_type & kGuestAllocCommit) != 0 ? kPageStateCommitted
                                                                     : kPageStateReserved;
  uint32_t newly_taken = 0;
  for (uint64_t i = s; i < s + n; ++i) {
    PageTableEntry& entry = page_table_[i];
    if (entry.state == kFreeState) ++newly_taken;
    entry.qword = 0;
    // A page index counted from the heap base, not an address, despite the field's name. Each page
    // of the region carries it together with the region's length, so a lookup at any page finds
    // the whole region.
    entry.base_address = static_cast<uint32_t>(s);
    entry.region_page_count = static_cast<uint32_t>(n);
    entry.allocation_protect = protect & 0xF;
    entry.current_protect = protect & 0xF;
    entry.state = state;
  }
  NoteChangeLocked();
  unreserved_page_count_.fetch_sub(newly_taken, std::memory_order_relaxed);
  *out_address = heap_base_ + static_cast<uint32_t>(s << page_size_shift_);
  return true;
}

bool BaseHeap::AllocFixed(uint32_t base_address, uint32_t size, uint32_t alignment,
                          uint32_t allocation_type, uint32_t protect) {
  PendingFill fill;
  const bool ok =
      AllocFixedWithFill(base_address, size, alignment, allocation_type, protect, &fill);
  fill.Run();
  return ok;
}

// Checks the fixed base against the alignment, which is both input and output. A base that is only
// page-aligned is accepted and the alignment lowered to a page: base 0x10000 with alignment
// 0x20000 and 0x1000-byte pages goes on with 0x1000. A base off the page grid is refused.
bool BaseHeap::FixedBaseAlignment(uint32_t base_address, uint64_t* alignment) const {
  if (base_address % *alignment == 0)
    return true;
  if (base_address % page_size_ != 0) {
    QOV_LOG_ERROR(kLogSys,
                  "BaseHeap::AllocFixed invalid base alignment: base={:08X} page_size={:08X} "
                  "requested_alignment={:08X} heap={:08X}-{:08X}",
                  base_address, page_size_, *alignment, heap_base_,
                  uint64_t{heap_base_} + heap_size_ - 1);
    return false;
  }
  QOV_LOG_WARN(kLogSys,
               "BaseHeap::AllocFixed clamping alignment from {:08X} to page size {:08X} for "
               "base={:08X}",
               *alignment, page_size_, base_address);
  *alignment = page_size_;
  return true;
}

// Takes pages at a given address in one of three ways: a reserve needs every page free, a commit
// normally leaves regions alone, and both together make a new region or, inside an existing one,
// just commit.
bool BaseHeap::AllocFixedWithFill(uint32_t base_address, uint32_t size, uint32_t alignment,
                                  uint32_t allocation_type, uint32_t protect, PendingFill* fill) {
  if (!NormalizeAllocationType(&allocation_type, "BaseHeap::AllocFixed"))
    return false;
  const uint64_t page = page_size_;
  uint64_t align64 = AlignUp(alignment == 0 ? page : alignment, page);
  if (!FixedBaseAlignment(base_address, &align64))
    return false;
  // The size is rounded to the alignment as well, so the result of FixedBaseAlignment matters:
  // 0x1800 bytes become 0x10000 with an alignment of 0x10000, but 0x2000 once it was lowered to a
  // 0x1000-byte page.
  uint64_t size64 = size == 0 ? page : AlignUp(size, align64);
  size64 = AlignUp(size64, page);

  const uint64_t first = PageOf(base_address);
  const uint64_t n = size64 >> page_size_shift_;
  const uint64_t last = first + n - 1;
  if (first >= PageCount() || last >= PageCount()) {
    QOV_LOG_ERROR(kLogSys, "BaseHeap::AllocFixed passed out of range address range");
    return false;
  }

  std::lock_guard lock(mutex_);
  if (allocation_type == kGuestAllocReserve) {
    for (uint64_t i = first; i <= last; ++i) {
      if (page_table_[i].state != kFreeState) {
        QOV_LOG_ERROR(kLogSys, "BaseHeap::AllocFixed attempting to reserve an already reserved range");
        return false;
      }
    }
  } else if (allocation_type == kGuestAllocCommit) {
    for (uint64_t i = first; i <= last; ++i) {
      // A single unreserved page turns the whole request into reserve and commit, which then has
      // to pass the region check below. When no such page is found that check is skipped.
      if ((page_table_[i].state & kPageStateReserved) == 0) {
        QOV_LOG_WARN(kLogSys, "BaseHeap::AllocFixed attempting commit on unreserved page");
        allocation_type = kGuestAllocReserve | kGuestAllocCommit;
        break;
      }
    }
  }
  if (allocation_type == (kGuestAllocReserve | kGuestAllocCommit)) {
    // Redefining a region over allocated pages would leave other pages of the old regions pointing
    // at a region that no longer covers them: only free pages get a new region, and pages that
    // already belong to one region are just committed.
    const PageRangeHolding holding = HoldingLocked(first, last);
    // For pages 4 to 7: all free makes a new region of 4 pages; all inside a region covering 2 to
    // 9 commits them and leaves that region's start and length as they are; 4 and 5 taken with 6
    // and 7 free is refused.
    if (!holding.all_free) {
      if (!holding.one_region) {
        QOV_LOG_ERROR(kLogSys,
                      "BaseHeap::AllocFixed refusing to reserve over pages of other regions or "
                      "free pages mixed with allocated ones: base={:08X} size={:08X}",
                      base_address, size64);
        return false;
      }
      allocation_type = kGuestAllocCommit;
    }
  }

  if (!RequestHostPages(first, n, allocation_type, protect, fill)) {
    QOV_LOG_ERROR(kLogSys, "BaseHeap::AllocFixed failed to alloc range from host");
    return false;
  }

  uint32_t newly_taken = 0;
  for (uint64_t i = first; i <= last; ++i) {
    PageTableEntry& entry = page_table_[i];
    // Only a reserve may write the region fields. Writing them on a commit of part of a region
    // would split it, and Release would no longer find the full length.
    if ((allocation_type & kGuestAllocReserve) != 0) {
      if (entry.state == kFreeState) ++newly_taken;
      entry.base_address = static_cast<uint32_t>(first);
      entry.region_page_count = static_cast<uint32_t>(n);
    }
    entry.allocation_protect = protect & 0xF;
    entry.current_protect = protect & 0xF;
    entry.state = (allocation_type & kGuestAllocCommit) != 0 ? kPageStateCommitted
                                                             : kPageStateReserved;
  }
  NoteChangeLocked();
  unreserved_page_count_.fetch_sub(newly_taken, std::memory_order_relaxed);
  return true;
}

// Needs the mutex held and first <= last, both inside the table. Both answers start true and each
// page can only clear them.
BaseHeap::PageRangeHolding BaseHeap::HoldingLocked(uint64_t first, uint64_t last) const {
  PageRangeHolding holding{true, true};
  const uint32_t region_base = page_table_[first].base_address;
  for (uint64_t i = first; i <= last; ++i) {
    const PageTableEntry entry = page_table_[i];
    if (entry.state != kFreeState) holding.all_free = false;
    // The state has to be tested too: a free entry's base_address is 0, the same as that of a
    // region starting at the heap's first page.
    if (entry.state == kFreeState || entry.base_address != region_base) holding.one_region = false;
  }
  return holding;
}

// Turns committed pages back into reserved ones in the table. The host is not called and region
// and protection fields stay; a later commit sees the pages as not committed and treats them as
// fresh. Free and reserved pages in the range are passed over.
bool BaseHeap::Decommit(uint32_t address, uint32_t size) {
  const uint64_t page_count = PageCount();
  const uint64_t first = PageOf(address);
  if (first >= page_count) {
    QOV_LOG_ERROR(kLogSys, "BaseHeap::Decommit failed due to out-of-bounds base address {:08X}",
                  address);
    return false;
  }
  uint64_t n = AlignUp(size == 0 ? page_size_ : size, page_size_) >> page_size_shift_;
  // A range running past the end of the heap is cut to the last page, while a start outside the
  // heap is refused.
  uint64_t last = std::min(first + n - 1, page_count - 1);
  std::lock_guard lock(mutex_);
  for (uint64_t i = first; i <= last; ++i) {
    if (page_table_[i].state == kPageStateCommitted) page_table_[i].state = kPageStateReserved;
  }
  NoteChangeLocked();
  return true;
}

// Frees a whole region, named by an address in its first page; an address further in is refused.
// The size reported is the region's length in bytes, whatever was committed.
bool BaseHeap::Release(uint32_t address, uint32_t* out_release_size) {
  std::lock_guard lock(mutex_);
  const uint32_t p = PageOf(address);
  if (p >= PageCount() || page_table_[p].base_address != p) {
    QOV_LOG_ERROR(kLogSys, "BaseHeap::Release failed because address is not a region start");
    return false;
  }
  if (heap_base_ == 0 && p == 0) {
    QOV_LOG_ERROR(kLogSys, "BaseHeap::Release: Attempt to free 0!");
    return false;
  }
  // A free page's entry is all zero, so the heap's first page looks like a region start; only an
  // allocated page starts a region.
  if (page_table_[p].state == kFreeState) {
    QOV_LOG_ERROR(kLogSys, "BaseHeap::Release failed because address is not a region start");
    return false;
  }
  const uint32_t n = page_table_[p].region_page_count;
  if (out_release_size != nullptr) *out_release_size = n * page_size_;

  if (cvars::protect_on_release && protects_host_pages_) {
    const uint64_t host_page = PageSize();
    const uint64_t bytes = uint64_t{n} * page_size_;
    const uint64_t offset = uint64_t{p} * page_size_;
    // Host protection works in whole host pages. With 0x1000-byte guest pages on a 0x4000-byte
    // host page, a region of 3 pages is skipped here, because blocking it would block its
    // neighbour too.
    if (page_size_ == host_page || (bytes % host_page == 0 && offset % host_page == 0)) {
      // A failure is only logged: the region is still freed in the table below.
      if (!memory::Protect(HostPage(p), bytes, PageAccess::kNoAccess)) {
        QOV_LOG_WARN(kLogSys, "BaseHeap::Release failed due to host VirtualProtect failure");
      }
    }
  }
  uint32_t freed = 0;
  for (uint64_t i = p; i < uint64_t{p} + n && i < PageCount(); ++i) {
    if (page_table_[i].state != kFreeState) ++freed;
    page_table_[i].qword = 0;
  }
  NoteChangeLocked();
  unreserved_page_count_.fetch_add(freed, std::memory_order_relaxed);
  return true;
}

// Changes the protection of committed pages within one region. The checks and the host call come
// before the table is written, so a refused request changes no entry.
bool BaseHeap::Protect(uint32_t address, uint32_t size, uint32_t protect, uint32_t* old_protect) {
  if (size == 0) {
    QOV_LOG_ERROR(kLogSys, "BaseHeap::Protect failed due to zero size");
    return false;
  }
  const uint64_t first = PageOf(address);
  if (first >= PageCount()) {
    QOV_LOG_ERROR(kLogSys, "BaseHeap::Protect failed due to out-of-bounds base address {:08X}",
                  address);
    return false;
  }
  // The address of the last byte, in 64 bits so that it cannot wrap. Every page touched counts:
  // 0x1000 bytes from 0x1800 cover two 0x1000-byte pages.
  const uint64_t end = uint64_t{address} + size - 1;
  if (end < heap_base_ || ((end - heap_base_) >> page_size_shift_) >= PageCount()) {
    QOV_LOG_ERROR(kLogSys,
                  "BaseHeap::Protect failed due to out-of-bounds range ({:08X} bytes from {:08x})",
                  size, address);
    return false;
  }
  const uint64_t last = (end - heap_base_) >> page_size_shift_;

  std::lock_guard lock(mutex_);
  const uint32_t region = page_table_[first].base_address;
  for (uint64_t i = first; i <= last; ++i) {
    if (page_table_[i].base_address != region) {
      QOV_LOG_ERROR(kLogSys, "BaseHeap::Protect failed due to request spanning regions");
      return false;
    }
    if (page_table_[i].state != kPageStateCommitted) {
      QOV_LOG_ERROR(kLogSys, "BaseHeap::Protect failed due to uncommitted page");
      return false;
    }
  }
  const uint64_t host_page = PageSize();
  const uint64_t bytes = (last - first + 1) * page_size_;
  // A range that does not fill whole host pages is refused, since the host would change the
  // protection of bytes outside it.
  if (page_size_ != host_page &&
      (bytes % host_page != 0 || (first * page_size_) % host_page != 0)) {
    QOV_LOG_WARN(kLogSys, "BaseHeap::Protect: ignoring request as not 4k page aligned");
    return false;
  }
  if (!protects_host_pages_) {
    // No host pages to ask: the table's protection is the old one.
    if (old_protect != nullptr)
      *old_protect = page_table_[first].current_protect;
  } else {
    PageAccess old_access = PageAccess::kNoAccess;
    // Here the old protection comes from the host, so it is limited to what
    // PageAccessToGuestProtect can express, whereas the branch above returns the first page's
    // table value.
    if (!memory::Protect(HostPage(first), bytes, GuestProtectToPageAccess(protect),
                         old_protect != nullptr ? &old_access : nullptr)) {
      QOV_LOG_ERROR(kLogSys, "BaseHeap::Protect failed due to host VirtualProtect failure");
      return false;
    }
    if (old_protect != nullptr)
      *old_protect = PageAccessToGuestProtect(old_access);
  }
  // allocation_protect is left alone and keeps the value given at allocation, which
  // QueryRegionInfo reports separately.
  for (uint64_t i = first; i <= last; ++i) page_table_[i].current_protect = protect & 0xF;
  NoteChangeLocked();
  return true;
}

// Describes the run of like pages starting at the queried one. On a free page only the address and
// the run length are filled in; the rest keeps the defaults of RegionInfo.
bool BaseHeap::QueryRegionInfo(uint32_t address, RegionInfo* out_info) {
  const uint32_t p = PageOf(address);
  if (p >= PageCount()) {
    QOV_LOG_ERROR(kLogSys, "BaseHeap::QueryRegionInfo base page out of range");
    return false;
  }
  std::lock_guard lock(mutex_);
  *out_info = RegionInfo{};
  out_info->base_address = address;
  const PageTableEntry start = page_table_[p];
  const uint32_t count = PageCount();
  if (start.state != kFreeState) {
    out_info->allocation_base = heap_base_ + (start.base_address << page_size_shift_);
    out_info->allocation_protect = start.allocation_protect;
    out_info->allocation_size = start.region_page_count * page_size_;
    out_info->state = start.state;
    out_info->protect = start.current_protect;
    uint32_t end = std::min<uint32_t>(start.base_address + start.region_page_count, count);
    uint32_t i = p;
    while (i < end) {
      const PageTableEntry e = page_table_[i];
      // The run stops where state or protection changes. In a region of 8 pages of 0x1000 bytes,
      // queried at its third page with the sixth read-only and the others alike, region_size is
      // 0x3000 while allocation_size stays 0x8000.
      if (e.base_address != start.base_address || e.state != start.state ||
          e.current_protect != start.current_protect) {
        break;
      }
      ++i;
    }
    out_info->region_size = (i - p) * page_size_;
  } else {
    uint32_t i = p;
    while (i < count && page_table_[i].state == kFreeState) ++i;
    out_info->region_size = (i - p) * page_size_;
  }
  return true;
}

// Gives the size of the whole region, from whichever of its pages is asked about. A free page
// answers true with size 0; false means the address is outside the heap.
bool BaseHeap::QuerySize(uint32_t address, uint32_t* out_size) {
  PageTableEntry entry;
  if (!QueryEntry(address, "BaseHeap::QuerySize base page out of range", &entry)) {
    *out_size = 0;
    return false;
  }
  *out_size = entry.region_page_count * page_size_;
  return true;
}

// Returns the table's value whatever the page's state, so a reserved or decommitted page still
// reports its protection bits.
bool BaseHeap::QueryProtect(uint32_t address, uint32_t* out_protect) {
  PageTableEntry entry;
  if (!QueryEntry(address, "BaseHeap::QueryProtect base page out of range", &entry)) {
    *out_protect = 0;
    return false;
  }
  *out_protect = entry.current_protect;
  return true;
}

// Copies the entry while the lock is held, so callers work on a consistent snapshot and need no
// lock of their own.
bool BaseHeap::QueryEntry(uint32_t address, const char* out_of_range_message,
                          PageTableEntry* out_entry) {
  const uint32_t p = PageOf(address);
  if (p >= PageCount()) {
    QOV_LOG_ERROR(kLogSys, "{}", out_of_range_message);
    return false;
  }
  std::lock_guard lock(mutex_);
  *out_entry = page_table_[p];
  return true;
}

// The weakest access over an inclusive address range: one read-write page followed by a read-only
// page gives read-only, and one uncommitted or unreadable page gives no access. A range that
// leaves the heap at either end gives no access too.
PageAccess BaseHeap::QueryRangeAccess(uint32_t low_address, uint32_t high_address) {
  if (high_address < low_address || low_address < heap_base_ ||
      uint64_t{high_address} - heap_base_ >= heap_size_) {
    return PageAccess::kNoAccess;
  }
  const uint32_t first = PageOf(low_address);
  const uint32_t last = std::min(PageOf(high_address), PageCount() - 1);
  if (PageCount() == 0 || first > last) return PageAccess::kNoAccess;
  std::lock_guard lock(mutex_);
  // The protection nibbles sit at bits 56-59 of each entry and the committed bit at 61. A reserve
  // or a decommit leaves the protection bits as they were, so only a committed page counts.
  constexpr uint64_t kCommittedBit = uint64_t{kPageStateCommitted & 2} << 60;
  constexpr uint64_t kReadBit = uint64_t{kGuestProtectRead} << 56;
  // Either write bit counts as writable here, unlike in RequestHostPages, where write-combine
  // alone does not.
  constexpr uint64_t kWriteBits =
      uint64_t{kGuestProtectWrite | kGuestProtectWriteCombine} << 56;
  bool readable = true;
  bool writable = true;
  for (uint32_t i = first; i <= last && readable; ++i) {
    const uint64_t q = page_table_[i].qword;
    readable = (q & kCommittedBit) != 0 && (q & kReadBit) != 0;
    writable = writable && (q & kWriteBits) != 0;
  }
  if (readable && writable) return PageAccess::kReadWrite;
  if (readable) return PageAccess::kReadOnly;
  return PageAccess::kNoAccess;
}

// Counts free space in the part of the range that lies in this heap, in whole pages, including
// pages the range only partly touches. An empty or reversed range, or one outside the heap, gives
// zeros.
RangeStats BaseHeap::GetRangeStats(uint32_t low_address, uint32_t high_address) {
  RangeStats stats{};
  if (high_address < low_address || page_table_.empty()) return stats;
  uint64_t low = std::max<uint64_t>(low_address, heap_base_);
  uint64_t high = std::min<uint64_t>(high_address, uint64_t{heap_base_} + heap_size_ - 1);
  if (high < low) return stats;
  const uint64_t first = (low - heap_base_) >> page_size_shift_;
  const uint64_t last = std::min<uint64_t>((high - heap_base_) >> page_size_shift_,
                                           PageCount() - 1);
  std::lock_guard lock(mutex_);
  uint64_t free_pages = 0;
  uint64_t run = 0;
  uint64_t longest = 0;
  for (uint64_t i = first; i <= last; ++i) {
    if (page_table_[i].state == kFreeState) {
      ++free_pages;
      // The run is lengthened before the comparison, so the current page counts. For free, free,
      // used, free, the totals are 3 free pages and a longest run of 2.
      longest = std::max(longest, ++run);
    } else {
      run = 0;
    }
  }
  stats.total_bytes = static_cast<uint32_t>((last - first + 1) * page_size_);
  stats.free_bytes = static_cast<uint32_t>(free_pages * page_size_);
  stats.largest_free_bytes = static_cast<uint32_t>(longest * page_size_);
  return stats;
}

}  // namespace qov::memory
