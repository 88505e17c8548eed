#pragma once

// A window onto guest physical memory (0xA0000000 with 64 KiB pages, 0xC0000000 with 16 MiB,
// 0xE0000000 with 4 KiB). Every allocation, decommit, release and protection change goes to the
// `physical` heap first and then into the window's own table, so a physical page allocated through
// one window is taken for all of them: each physical page has at most one window owner, which
// holds it in its own table (the GPU's shared memory and texture caches rely on it). The window at
// 0xE0000000 shows physical 0x1000 at its base (physical = window address - base + 0x1000).
//
// Locks, in the order they are taken: the global critical region, the window's lock, the
// `physical` heap's lock.
// - The window's page table is written holding both the region and the window's lock (every
//   allocation, decommit, release and protection change takes the region first), so it may be
//   read under either: the heap operations read it under the window's lock, arming and the watch
//   notifications under the region alone.
// - The watch bits are read and written under the region alone.
// - The parent's table is the parent's, under its own lock; AllocRange searches it without the
//   window's lock (the pages it gets are its own until it pins them).

#include <cstdint>
#include <vector>

#include "qov/ppc/critical_region.h"
#include "system/base_heap.h"

namespace qov::memory {

class PhysicalHeap final : public BaseHeap {
 public:
  // The host address offset is 0x1000 for the window at 0xE0000000 when the host allocation
  // granularity exceeds 4 KiB (the views map on 64 KiB boundaries), else 0.
  void Initialize(Memory* memory, uint8_t* host_base, HeapType heap_type, uint32_t heap_base,
                  uint32_t heap_size, uint32_t page_size, VirtualHeap* parent_heap);

  bool Alloc(uint32_t size, uint32_t alignment, uint32_t allocation_type, uint32_t protect,
             bool top_down, uint32_t* out_address) override;
  // Decided from the window's own table: over free window pages a strict reserve in the parent
  // (refused where another window holds the physical pages), then the commit if asked; over pages
  // of one region of this window a commit (a reserve alone is refused); anything else is
  // refused. Armed pages of the range are notified first.
  bool AllocFixed(uint32_t base_address, uint32_t size, uint32_t alignment,
                  uint32_t allocation_type, uint32_t protect) override;
  bool AllocRange(uint32_t low_address, uint32_t high_address, uint32_t size, uint32_t alignment,
                  uint32_t allocation_type, uint32_t protect, bool top_down,
                  uint32_t* out_address) override;
  // A window has no separate system range: the same as Alloc.
  bool AllocFromSystemRange(uint32_t size, uint32_t alignment, uint32_t allocation_type,
                            uint32_t protect, bool top_down, uint32_t* out_address) override;
  bool Decommit(uint32_t address, uint32_t size) override;
  bool Release(uint32_t address, uint32_t* out_release_size = nullptr) override;
  bool Protect(uint32_t address, uint32_t size, uint32_t protect,
               uint32_t* old_protect = nullptr) override;

  uint32_t ToPhysicalAddress(uint32_t address) const {
    return address - heap_base_ + physical_delta();
  }
  uint32_t FromPhysicalAddress(uint32_t physical) const {
    return heap_base_ + physical - physical_delta();
  }

  // Arms the host pages of a physical range that lie in this window: every page whose guest
  // protection is read-write and that is not armed yet gets its watch bit and becomes read-only
  // (no access with `data_providers`), in runs of consecutive pages. Only `invalidation` arms.
  // Takes the global critical region. A failed host protection change is logged and leaves its
  // pages unwatched (never marked while writable).
  void ArmWriteWatches(uint32_t physical_address, uint32_t length, bool invalidation,
                       bool data_providers);

  // Takes over `lock` (the global critical region) and releases it; the rest as
  // NotifyWriteWatchesLocked.
  bool NotifyWriteWatches(GlobalCriticalRegion::Lock lock, uint32_t address, uint32_t length,
                          bool is_write, bool exact_range, bool reprotect);
  // Needs the global critical region held (and leaves it held). True when an armed page lay
  // in the written window range. Then every registered physical write callback runs (with the
  // region held) for the physical range of the whole host pages written; the watch bits of those
  // pages (widened to what all callbacks reported as covered unless `exact_range`, within the
  // 4 MiB blocks of the written range) are cleared and, with `reprotect`, the armed pages that
  // are still read-write to the guest get write access back. Reads never fire watches.
  bool NotifyWriteWatchesLocked(uint32_t address, uint32_t length, bool is_write, bool exact_range,
                                bool reprotect);

  // True when the host page holding window address `address` is armed (diagnostics and tests).
  bool IsWatched(uint32_t address) const;

  VirtualHeap* parent_heap() const { return parent_heap_; }
  uint32_t system_page_size() const { return system_page_size_; }
  uint32_t system_page_count() const { return system_page_count_; }

 private:
  uint32_t physical_delta() const { return heap_base_ >= 0xE0000000 ? 0x1000 : 0; }

  // The steps every allocation through the window starts with: the type normalised, size and
  // alignment in whole window pages, refused (and recorded) when they exceed the window.
  bool WindowRequest(uint32_t size, uint32_t alignment, uint32_t* allocation_type,
                     uint64_t* out_size, uint64_t* out_alignment);
  // True when every window page of the range is allocated in this window. Holds the window lock.
  bool HoldsPagesLocked(uint32_t address, uint32_t size) const;
  // Records physical pages the parent just handed out as a new region of the window (pinned with
  // the window's page size); refused when the window's pages are not free. Holds the window lock.
  bool PinLocked(uint32_t address, uint64_t size, uint32_t allocation_type, uint32_t protect,
                 PendingFill* fill);

  bool WatchBit(uint64_t i) const { return (watch_bits_[i / 64] >> (i % 64)) & 1; }
  void SetWatchBit(uint64_t i) { watch_bits_[i / 64] |= uint64_t{1} << (i % 64); }
  void ClearWatchBit(uint64_t i) { watch_bits_[i / 64] &= ~(uint64_t{1} << (i % 64)); }
  bool AnyWatchBit(uint64_t first, uint64_t last) const;
  // Whether host page `system_page` may be armed: its window page is readable and writable to
  // the guest. Reads the page table without the heap's lock (under the global critical region).
  bool WatchablePage(uint64_t system_page) const;
  uint8_t* SystemPageHost(uint64_t system_page) const;
  // Host protection of `count` host pages from `first`; logs a failure.
  bool ProtectSystemPages(uint64_t first, uint64_t count, PageAccess access);

  VirtualHeap* parent_heap_ = nullptr;
  uint32_t system_page_size_ = 0;
  uint32_t system_page_count_ = 0;
  // One bit per host page of the window's host range; set = armed. Guarded by the global
  // critical region.
  std::vector<uint64_t> watch_bits_;
};

}  // namespace qov::memory
