#pragma once

// Page-table heaps: the allocation state of one fixed range of guest addresses (or of guest
// physical memory). Every page has an entry saying whether it is free, reserved or committed, which
// region it belongs to and with which protection. The heap keeps bookkeeping only: the host pages
// behind it belong to the guest address space's views and are reached through the heap's host
// base; the heap sets their access through the host memory layer and never maps anything.
//
// All sizes, alignments and addresses are 32-bit guest values; size arithmetic is done in 64 bits,
// so a request larger than the heap is refused instead of wrapping to a small one. Each heap has
// its own recursive lock. Messages go to the "sys" log category.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/memory.h"

namespace qov::memory {

class Memory;

// Guest protection codes as the kernel exports pass them: a 4-bit set.
enum GuestProtect : uint32_t {
  kGuestProtectRead = 1,
  kGuestProtectWrite = 2,
  kGuestProtectNoCache = 4,
  kGuestProtectWriteCombine = 8,
};

// Allocation type: bit 0 reserve, bit 1 commit.
enum GuestAllocationType : uint32_t {
  kGuestAllocReserve = 1,
  kGuestAllocCommit = 2,
  kGuestAllocReserveCommit = kGuestAllocReserve | kGuestAllocCommit,
};

enum class HeapType : uint8_t {
  kGuestVirtual = 0,
  kGuestXex = 1,
  kGuestPhysical = 2,
};

// A code counts as writable when it has the write or the write-combine bit.
constexpr bool IsGuestWritable(uint32_t protect) {
  return (protect & (kGuestProtectWrite | kGuestProtectWriteCombine)) != 0;
}
PageAccess GuestProtectToPageAccess(uint32_t protect);
uint32_t PageAccessToGuestProtect(PageAccess access);
// Keeps the reserve and commit bits of an allocation type (the kernel derives types from guest
// flags, which carry other bits). False, with an error naming `operation`, when neither is set.
// Every allocation entry of the heaps normalises its type this way first.
bool NormalizeAllocationType(uint32_t* allocation_type, const char* operation);

// One page's entry: two 32-bit words. A free page's entry is all zero; every page of a region
// carries the same region base page and region page count.
union PageTableEntry {
  uint64_t qword;
  struct {
    uint32_t base_address : 20;  // region base page, counted from the heap base
    uint32_t reserved1 : 12;
    uint32_t region_page_count : 20;
    uint32_t allocation_protect : 4;
    uint32_t current_protect : 4;
    uint32_t state : 2;  // bit 0 reserved, bit 1 committed
    uint32_t reserved2 : 2;
  };
};
static_assert(sizeof(PageTableEntry) == 8);

inline constexpr uint32_t kPageStateFree = 0;
inline constexpr uint32_t kPageStateReserved = 1;
inline constexpr uint32_t kPageStateCommitted = 3;

struct RegionInfo {
  uint32_t base_address;
  uint32_t allocation_base;
  uint32_t allocation_protect;
  uint32_t allocation_size;
  uint32_t region_size;
  uint32_t state;
  uint32_t protect;
};

struct RangeStats {
  uint32_t total_bytes;
  uint32_t free_bytes;
  uint32_t largest_free_bytes;
};

class BaseHeap {
 public:
  BaseHeap() = default;
  BaseHeap(const BaseHeap&) = delete;
  BaseHeap& operator=(const BaseHeap&) = delete;
  virtual ~BaseHeap() = default;

  // Hands every allocated region's host pages back to the host (the table is not changed). Used
  // when the address space is torn down; takes no lock.
  virtual void ReleaseAllPages();

  // An allocation anywhere in the heap's ordinary range (type 0 heaps keep their top 256 MiB, or
  // 240 MiB with 64 KiB pages, for `AllocFromSystemRange`).
  virtual bool Alloc(uint32_t size, uint32_t alignment, uint32_t allocation_type,
                     uint32_t protect, bool top_down, uint32_t* out_address);
  // Reserves and/or commits the pages at `base_address`. A reserve (type 1) over any allocated
  // page is refused; a reserve and commit over pages of one region only commits them; over pages
  // of several regions, or over a mix of free and allocated pages, it is refused. A base that is
  // not a multiple of the alignment but is one of the page size takes the page size instead.
  virtual bool AllocFixed(uint32_t base_address, uint32_t size, uint32_t alignment,
                          uint32_t allocation_type, uint32_t protect);
  // An allocation whose pages lie between `low_address` and the page holding `high_address`.
  // First fit from the chosen end, at guest addresses that are multiples of the alignment (also
  // when the heap base is not); refused when no such address fits.
  virtual bool AllocRange(uint32_t low_address, uint32_t high_address, uint32_t size,
                          uint32_t alignment, uint32_t allocation_type, uint32_t protect,
                          bool top_down, uint32_t* out_address);
  // An allocation in the heap's upper (system) range.
  virtual bool AllocFromSystemRange(uint32_t size, uint32_t alignment, uint32_t allocation_type,
                                    uint32_t protect, bool top_down, uint32_t* out_address);
  // Clears the committed bit of the pages; no host call (the host pages keep their contents until
  // a commit of them zeroes them).
  virtual bool Decommit(uint32_t address, uint32_t size);
  // Releases the region that starts at `address` (which must be an allocated region's first page).
  // No host call unless `protect_on_release` is on.
  virtual bool Release(uint32_t address, uint32_t* out_release_size = nullptr);
  // Changes the current protection of committed pages of one region. The old protection is the
  // host's (the table's for a heap that protects no host pages).
  virtual bool Protect(uint32_t address, uint32_t size, uint32_t protect,
                       uint32_t* old_protect = nullptr);

  bool QueryRegionInfo(uint32_t address, RegionInfo* out_info);
  bool QuerySize(uint32_t address, uint32_t* out_size);
  bool QueryProtect(uint32_t address, uint32_t* out_protect);
  // 3 when every page of [first, last] is committed, readable and writable, 1 when committed and
  // readable only, else 0 (a reserved or decommitted page keeps its protection but counts as 0).
  PageAccess QueryRangeAccess(uint32_t low_address, uint32_t high_address);
  // A number that changes whenever the page table does (under the lock), unique across every heap
  // of the process and over time: an answer of QueryRangeAccess that a caller kept stays the
  // heap's answer while the number is the one read before the query. Lock-free.
  uint64_t change_count() const { return change_count_.load(std::memory_order_acquire); }
  RangeStats GetRangeStats(uint32_t low_address, uint32_t high_address);

  void ClearPageTable();
  uint32_t PageCount() const { return static_cast<uint32_t>(page_table_.size()); }

  Memory* memory() const { return memory_; }
  uint8_t* host_base() const { return host_base_; }
  HeapType heap_type() const { return heap_type_; }
  uint32_t heap_base() const { return heap_base_; }
  uint32_t heap_size() const { return heap_size_; }
  uint32_t page_size() const { return page_size_; }
  uint32_t page_size_shift() const { return page_size_shift_; }
  uint32_t host_address_offset() const { return host_address_offset_; }
  // The number of free pages; read without the lock (a statistic).
  uint32_t unreserved_page_count() const {
    return unreserved_page_count_.load(std::memory_order_relaxed);
  }
  std::recursive_mutex& mutex() { return mutex_; }

  // Whether commits, protection changes and protect_on_release change the host pages (true by
  // default). The `physical` heap turns it off: devices and the GPU reach any physical page
  // through its host-only view without faults, and that view lies beyond the guest's 32 bits, so
  // its protection would guard nothing the guest reaches; the windows protect their own views.
  bool protects_host_pages() const { return protects_host_pages_; }
  void set_protects_host_pages(bool protects) { protects_host_pages_ = protects; }

  // The entry of page `index` (< PageCount()); the caller holds the lock or the heap is idle.
  PageTableEntry EntryLocked(uint32_t index) const { return page_table_[index]; }
  // Host address of guest address `address` of this heap.
  uint8_t* TranslateRelative(uint32_t address) const {
    return host_base_ + address + host_address_offset_;
  }

  // Stores the values and sizes the table to heap size / page size free pages.
  void Initialize(Memory* memory, uint8_t* host_base, HeapType heap_type, uint32_t heap_base,
                  uint32_t heap_size, uint32_t page_size, uint32_t host_address_offset);

 protected:

  uint8_t* HostPage(uint64_t page) const {
    return host_base_ + heap_base_ + host_address_offset_ + (page << page_size_shift_);
  }
  uint32_t PageOf(uint32_t address) const { return (address - heap_base_) >> page_size_shift_; }
  // Bytes of freshly committed pages to be filled by Run once the heap lock is released (a store
  // may fault, and no fault may run under a heap lock): with 0xCD for `scribble_heap`, with zeros
  // for a small writable commit, which stores zero more cheaply than the host drops the pages.
  struct PendingFill {
    uint8_t* host = nullptr;
    uint64_t bytes = 0;
    uint8_t value = 0;
    void Run() const;
  };
  // The largest fresh writable commit that is zeroed by stores; a larger one, or one the guest
  // cannot write, has its pages dropped by the host instead.
  static constexpr uint64_t kZeroByStoresLimit = 0x10000;
  // A fixed base must be a multiple of the alignment (whole pages); a base that is one of the
  // page size only takes the page size as its alignment, with a warning. False, with an error,
  // for a base inside a page.
  bool FixedBaseAlignment(uint32_t base_address, uint64_t* alignment) const;
  // AllocRange and AllocFixed without the fill, which they leave in `fill`.
  bool AllocRangeWithFill(uint32_t low_address, uint32_t high_address, uint32_t size,
                          uint32_t alignment, uint32_t allocation_type, uint32_t protect,
                          bool top_down, uint32_t* out_address, PendingFill* fill);
  bool AllocFixedWithFill(uint32_t base_address, uint32_t size, uint32_t alignment,
                          uint32_t allocation_type, uint32_t protect, PendingFill* fill);

  // Commits the host pages of a run of pages with the access of `protect` unless the type (already
  // normalised) is a reserve alone. Those not committed before come back zeroed (except in the
  // image heaps, whose views alias): by the host here, or by the fill it notes (with the
  // scribble's). Needs the lock, before the table is written. False when the host refuses.
  bool RequestHostPages(uint64_t first_page, uint64_t page_count, uint32_t allocation_type,
                        uint32_t protect, PendingFill* fill);
  // How the pages [first, last] (inside the table) are held: all free, and all in one region
  // (allocated, with the same region base). Needs the lock.
  struct PageRangeHolding {
    bool all_free;
    bool one_region;
  };
  PageRangeHolding HoldingLocked(uint64_t first, uint64_t last) const;
  // The entry of the page holding `address`, under the lock; logs the message when out of range.
  bool QueryEntry(uint32_t address, const char* out_of_range_message, PageTableEntry* out_entry);

  Memory* memory_ = nullptr;
  uint8_t* host_base_ = nullptr;
  HeapType heap_type_ = HeapType::kGuestVirtual;
  uint32_t heap_base_ = 0;
  uint32_t heap_size_ = 0;
  uint32_t page_size_ = 0;
  uint32_t page_size_shift_ = 0;
  uint32_t host_address_offset_ = 0;
  std::atomic<uint32_t> unreserved_page_count_{0};
  // See change_count(); NoteChangeLocked gives it a new value after the page table changed.
  void NoteChangeLocked();
  std::atomic<uint64_t> change_count_{0};
  bool protects_host_pages_ = true;
  std::recursive_mutex mutex_;
  std::vector<PageTableEntry> page_table_;
};

// A heap of guest virtual (or image, or physical) addresses with no host address offset.
class VirtualHeap : public BaseHeap {
 public:
  void Initialize(Memory* memory, uint8_t* host_base, HeapType heap_type, uint32_t heap_base,
                  uint32_t heap_size, uint32_t page_size) {
    BaseHeap::Initialize(memory, host_base, heap_type, heap_base, heap_size, page_size, 0);
  }
};

}  // namespace qov::memory
