#include "system/physical_heap.h"

#include <algorithm>

#include "core/logging.h"
#include "system/memory_diagnostics.h"

namespace qov::memory {
namespace {

uint64_t AlignUp(uint64_t x, uint64_t m) { return (x + m - 1) / m * m; }

}  // namespace

void PhysicalHeap::Initialize(Memory* memory, uint8_t* host_base, HeapType heap_type,
                              uint32_t heap_base, uint32_t heap_size, uint32_t page_size,
                              VirtualHeap* parent_heap) {
  uint32_t host_address_offset =
      heap_base >= 0xE0000000 && AllocationGranularity() > 0x1000 ? 0x1000 : 0;
  BaseHeap::Initialize(memory, host_base, heap_type, heap_base, heap_size, page_size,
                       host_address_offset);
  parent_heap_ = parent_heap;
  system_page_size_ = static_cast<uint32_t>(PageSize());
  system_page_count_ = static_cast<uint32_t>(
      (uint64_t{heap_size} + host_address_offset + system_page_size_ - 1) / system_page_size_);
  watch_bits_.assign((system_page_count_ + 63) / 64, 0);
}

bool PhysicalHeap::WindowRequest(uint32_t size, uint32_t alignment, uint32_t* allocation_type,
                                 uint64_t* out_size, uint64_t* out_alignment) {
  if (!NormalizeAllocationType(allocation_type, "PhysicalHeap::Alloc"))
    return false;
  *out_size = AlignUp(size == 0 ? page_size_ : size, page_size_);
  *out_alignment = AlignUp(alignment == 0 ? page_size_ : alignment, page_size_);
  // A size that only fits in 64 bits would reach the parent as a small one.
  if (*out_size > heap_size_ || *out_alignment > heap_size_) {
    NoteAllocFailure("PhysicalHeap::Alloc unable to alloc physical memory in parent heap", 0, this,
                     heap_base_, heap_base_ + heap_size_ - 1, *out_size);
    return false;
  }
  return true;
}

bool PhysicalHeap::PinLocked(uint32_t address, uint64_t size, uint32_t allocation_type,
                             uint32_t protect, PendingFill* fill) {
  // The parent handed these physical pages out just now, so no window holds them: the window's
  // own pages must be free as well, and they become a region of their own.
  const uint64_t first = PageOf(address);
  const uint64_t last = first + (size >> page_size_shift_) - 1;
  const bool free = last < PageCount() && HoldingLocked(first, last).all_free;
  if (!free || !BaseHeap::AllocFixedWithFill(address, static_cast<uint32_t>(size), page_size_,
                                             allocation_type | kGuestAllocReserve, protect, fill)) {
    QOV_LOG_ERROR(kLogSys, "PhysicalHeap::Alloc unable to pin physical memory in physical heap");
    return false;
  }
  return true;
}

bool PhysicalHeap::Alloc(uint32_t size, uint32_t alignment, uint32_t allocation_type,
                         uint32_t protect, bool top_down, uint32_t* out_address) {
  // The parent is searched from the top whatever the caller asks.
  return AllocRange(heap_base_, heap_base_ + heap_size_ - 1, size, alignment, allocation_type,
                    protect, true, out_address);
}

bool PhysicalHeap::AllocFromSystemRange(uint32_t size, uint32_t alignment,
                                        uint32_t allocation_type, uint32_t protect, bool top_down,
                                        uint32_t* out_address) {
  return Alloc(size, alignment, allocation_type, protect, top_down, out_address);
}

bool PhysicalHeap::AllocRange(uint32_t low_address, uint32_t high_address, uint32_t size,
                              uint32_t alignment, uint32_t allocation_type, uint32_t protect,
                              bool top_down, uint32_t* out_address) {
  *out_address = 0;
  uint64_t size64 = 0, align64 = 0;
  if (!WindowRequest(size, alignment, &allocation_type, &size64, &align64))
    return false;
  const uint32_t d = physical_delta();
  const uint64_t heap_last = uint64_t{heap_base_} + heap_size_ - 1;
  const uint64_t high = std::min<uint64_t>(high_address, heap_last);
  // The parent's search takes the parent's lock alone: the pages it hands out are this call's,
  // and no other window can pin them (a fixed allocation over them is refused in the parent).
  uint32_t physical = 0;
  if (high < heap_base_ ||
      !parent_heap_->AllocRange((low_address < heap_base_ ? 0 : low_address - heap_base_) + d,
                                static_cast<uint32_t>(high - heap_base_) + d,
                                static_cast<uint32_t>(size64), static_cast<uint32_t>(align64),
                                allocation_type, protect, top_down, &physical)) {
    NoteAllocFailure("PhysicalHeap::Alloc unable to alloc physical memory in parent heap", 0, this,
                     heap_base_, static_cast<uint32_t>(heap_last), size64);
    return false;
  }
  const uint32_t address = heap_base_ + physical - d;
  PendingFill fill;
  {
    // The table is written under the region as well: arming reads it holding the region alone.
    GlobalCriticalRegion::Lock region = GlobalCriticalRegion::Acquire();
    std::lock_guard lock(mutex_);
    if (!PinLocked(address, size64, allocation_type, protect, &fill)) {
      parent_heap_->Release(physical);
      return false;
    }
  }
  *out_address = address;
  fill.Run();
  return true;
}

bool PhysicalHeap::AllocFixed(uint32_t base_address, uint32_t size, uint32_t alignment,
                              uint32_t allocation_type, uint32_t protect) {
  uint64_t size64 = 0, align64 = 0;
  if (!WindowRequest(size, alignment, &allocation_type, &size64, &align64))
    return false;
  if (!FixedBaseAlignment(base_address, &align64))
    return false;
  size64 = AlignUp(AlignUp(size64, align64), page_size_);
  const uint64_t first = PageOf(base_address);
  const uint64_t last = first + (size64 >> page_size_shift_) - 1;
  if (base_address < heap_base_ || first >= PageCount() || last >= PageCount()) {
    QOV_LOG_ERROR(kLogSys, "BaseHeap::AllocFixed passed out of range address range");
    return false;
  }
  const uint32_t physical = ToPhysicalAddress(base_address);

  PendingFill fill;
  {
    // Pages that get committed again take new host protection: their watches fire first, and the
    // region stays held until the tables are written so that no re-arm comes in between.
    GlobalCriticalRegion::Lock region = GlobalCriticalRegion::Acquire();
    NotifyWriteWatchesLocked(base_address, static_cast<uint32_t>(size64), true, true, true);
    std::lock_guard lock(mutex_);
    // One owner per physical page, decided from this window's table: free pages get a strict
    // reserve in the parent (refused where another window holds the pages), pages of one region
    // of this window a commit; anything else is refused.
    const auto [all_free, one_region] = HoldingLocked(first, last);
    bool parent_ok = false;
    if (all_free) {
      parent_ok = parent_heap_->AllocFixed(physical, static_cast<uint32_t>(size64), 0,
                                           kGuestAllocReserve, protect) &&
                  ((allocation_type & kGuestAllocCommit) == 0 ||
                   parent_heap_->AllocFixed(physical, static_cast<uint32_t>(size64), 0,
                                            kGuestAllocCommit, protect));
    } else if (one_region && allocation_type != kGuestAllocReserve) {
      allocation_type = kGuestAllocCommit;
      parent_ok = parent_heap_->AllocFixed(physical, static_cast<uint32_t>(size64), 0,
                                           kGuestAllocCommit, protect);
    } else {
      QOV_LOG_ERROR(kLogSys,
                    "PhysicalHeap::AllocFixed refusing {:08X} bytes at {:08X}: the pages are not "
                    "all free or all of one region of this window",
                    size64, base_address);
      return false;
    }
    if (!parent_ok) {
      NoteAllocFailure("PhysicalHeap::Alloc unable to alloc physical memory in parent heap", 0,
                       this, heap_base_, heap_base_ + heap_size_ - 1, size64);
      return false;
    }
    if (!BaseHeap::AllocFixedWithFill(
            base_address, static_cast<uint32_t>(size64), page_size_,
            all_free ? allocation_type | kGuestAllocReserve : allocation_type, protect, &fill)) {
      QOV_LOG_ERROR(kLogSys, "PhysicalHeap::Alloc unable to pin physical memory in physical heap");
      return false;
    }
  }
  fill.Run();
  return true;
}

bool PhysicalHeap::HoldsPagesLocked(uint32_t address, uint32_t size) const {
  if (address < heap_base_ || size == 0)
    return false;
  const uint64_t first = PageOf(address);
  const uint64_t last = (uint64_t{address} + size - 1 - heap_base_) >> page_size_shift_;
  if (last >= PageCount())
    return false;
  for (uint64_t i = first; i <= last; ++i) {
    if (page_table_[i].state == 0)
      return false;
  }
  return true;
}

bool PhysicalHeap::Decommit(uint32_t address, uint32_t size) {
  GlobalCriticalRegion::Lock region = GlobalCriticalRegion::Acquire();
  std::lock_guard lock(mutex_);
  // Only pages this window holds: the physical pages of another window's region are not ours to
  // decommit.
  if (!HoldsPagesLocked(address, size == 0 ? page_size_ : size)) {
    QOV_LOG_ERROR(kLogSys,
                  "PhysicalHeap::Decommit refused: {:08X} bytes at {:08X} are not all held by this "
                  "window",
                  size, address);
    return false;
  }
  if (!parent_heap_->Decommit(ToPhysicalAddress(address), size)) {
    QOV_LOG_ERROR(kLogSys, "PhysicalHeap::Decommit failed due to parent heap failure");
    return false;
  }
  NotifyWriteWatchesLocked(address, size, true, true, true);
  BaseHeap::Decommit(address, size);
  return true;
}

bool PhysicalHeap::Release(uint32_t address, uint32_t* out_release_size) {
  GlobalCriticalRegion::Lock region = GlobalCriticalRegion::Acquire();
  std::lock_guard lock(mutex_);
  // The address must start a region of this window: releasing the parent's pages of another
  // window's region would hand them out twice.
  const uint32_t p = PageOf(address);
  if (address < heap_base_ || p >= PageCount() || page_table_[p].state == 0 ||
      page_table_[p].base_address != p) {
    RegionInfo parent{};
    if (parent_heap_->QueryRegionInfo(ToPhysicalAddress(address), &parent) && parent.state != 0 &&
        parent.allocation_base == ToPhysicalAddress(address)) {
      QOV_LOG_ERROR(kLogSys,
                    "PhysicalHeap::Release refused: {:08X} does not start a region of this window "
                    "(another window holds its physical pages)",
                    address);
    } else {
      QOV_LOG_ERROR(kLogSys, "PhysicalHeap::Release failed due to parent heap failure");
    }
    return false;
  }
  if (!parent_heap_->Release(ToPhysicalAddress(address), out_release_size)) {
    QOV_LOG_ERROR(kLogSys, "PhysicalHeap::Release failed due to parent heap failure");
    return false;
  }
  uint32_t region_size = 0;
  if (QuerySize(address, &region_size)) {
    NotifyWriteWatchesLocked(address, region_size, true, true, true);
  }
  return BaseHeap::Release(address, out_release_size);
}

bool PhysicalHeap::Protect(uint32_t address, uint32_t size, uint32_t protect,
                           uint32_t* old_protect) {
  // The region stays held to the end: a page made writable is never re-armed before its window
  // protection says so.
  GlobalCriticalRegion::Lock region = GlobalCriticalRegion::Acquire();
  std::lock_guard lock(mutex_);
  if (size != 0 && !HoldsPagesLocked(address, size)) {
    QOV_LOG_ERROR(kLogSys,
                  "PhysicalHeap::Protect refused: {:08X} bytes at {:08X} are not all held by this "
                  "window",
                  size, address);
    return false;
  }
  if ((protect & kGuestProtectWrite) != 0) {
    NotifyWriteWatchesLocked(address, size, true, true, false);
  }
  // The parent keeps its table (the old protection comes from it) but changes no host pages.
  if (!parent_heap_->Protect(ToPhysicalAddress(address), size, protect, old_protect)) {
    QOV_LOG_ERROR(kLogSys, "PhysicalHeap::Protect failed due to parent heap failure");
    return false;
  }
  return BaseHeap::Protect(address, size, protect, nullptr);
}

// ArmWriteWatches and NotifyWriteWatches: physical_write_watch.cc.

}  // namespace qov::memory
