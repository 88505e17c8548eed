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

bool PhysicalHeap::Alloc(uint32_t size, uint32_t alignment, uint32_t allocation_type,
                         uint32_t protect, bool top_down, uint32_t* out_address) {
  *out_address = 0;
  const uint64_t size64 = AlignUp(size == 0 ? page_size_ : size, page_size_);
  const uint64_t align64 = AlignUp(alignment == 0 ? page_size_ : alignment, page_size_);
  std::lock_guard lock(mutex_);
  const uint32_t d = physical_delta();
  uint32_t physical = 0;
  // A size that only fits in 64 bits would reach the parent as a small one.
  if (size64 > heap_size_ || align64 > heap_size_ ||
      !parent_heap_->AllocRange(d, heap_size_ - 1 + d, static_cast<uint32_t>(size64),
                                static_cast<uint32_t>(align64), allocation_type, protect, true,
                                &physical)) {
    NoteAllocFailure("PhysicalHeap::Alloc unable to alloc physical memory in parent heap", 0,
                     this, heap_base_, heap_base_ + heap_size_ - 1, size64);
    return false;
  }
  const uint32_t address = heap_base_ + physical - d;
  if (!BaseHeap::AllocFixed(address, static_cast<uint32_t>(size64),
                            static_cast<uint32_t>(align64), allocation_type, protect)) {
    QOV_LOG_ERROR(kLogSys, "PhysicalHeap::Alloc unable to pin physical memory in physical heap");
    return false;
  }
  *out_address = address;
  return true;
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
  const uint64_t size64 = AlignUp(size == 0 ? page_size_ : size, page_size_);
  const uint64_t align64 = AlignUp(alignment == 0 ? page_size_ : alignment, page_size_);
  std::lock_guard lock(mutex_);
  const uint32_t d = physical_delta();
  const uint64_t heap_last = uint64_t{heap_base_} + heap_size_ - 1;
  const uint64_t high = std::min<uint64_t>(high_address, heap_last);
  uint32_t physical = 0;
  if (high < heap_base_ || size64 > heap_size_ || align64 > heap_size_ ||
      !parent_heap_->AllocRange(
          (low_address < heap_base_ ? 0 : low_address - heap_base_) + d,
          static_cast<uint32_t>(high - heap_base_) + d, static_cast<uint32_t>(size64),
          static_cast<uint32_t>(align64), allocation_type, protect, top_down, &physical)) {
    NoteAllocFailure("PhysicalHeap::Alloc unable to alloc physical memory in parent heap", 0,
                     this, heap_base_, static_cast<uint32_t>(heap_last), size64);
    return false;
  }
  const uint32_t address = heap_base_ + physical - d;
  if (!BaseHeap::AllocFixed(address, static_cast<uint32_t>(size64), page_size_, allocation_type,
                            protect)) {
    QOV_LOG_ERROR(kLogSys, "PhysicalHeap::Alloc unable to pin physical memory in physical heap");
    return false;
  }
  *out_address = address;
  return true;
}

bool PhysicalHeap::AllocFixed(uint32_t base_address, uint32_t size, uint32_t alignment,
                              uint32_t allocation_type, uint32_t protect) {
  const uint64_t size64 = AlignUp(size == 0 ? page_size_ : size, page_size_);
  const uint64_t align64 = AlignUp(alignment == 0 ? page_size_ : alignment, page_size_);
  std::lock_guard lock(mutex_);
  if (size64 > heap_size_ || align64 > heap_size_ ||
      !parent_heap_->AllocFixed(ToPhysicalAddress(base_address), static_cast<uint32_t>(size64),
                                static_cast<uint32_t>(align64), allocation_type, protect)) {
    NoteAllocFailure("PhysicalHeap::Alloc unable to alloc physical memory in parent heap", 0,
                     this, heap_base_, heap_base_ + heap_size_ - 1, size64);
    return false;
  }
  if (!BaseHeap::AllocFixed(base_address, static_cast<uint32_t>(size64), page_size_,
                            allocation_type, protect)) {
    QOV_LOG_ERROR(kLogSys, "PhysicalHeap::Alloc unable to pin physical memory in physical heap");
    return false;
  }
  return true;
}

bool PhysicalHeap::Decommit(uint32_t address, uint32_t size) {
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  if (!parent_heap_->Decommit(ToPhysicalAddress(address), size)) {
    QOV_LOG_ERROR(kLogSys, "PhysicalHeap::Decommit failed due to parent heap failure");
    return false;
  }
  NotifyWriteWatches(std::move(lock), address, size, true, true, true);
  BaseHeap::Decommit(address, size);
  return true;
}

bool PhysicalHeap::Release(uint32_t address, uint32_t* out_release_size) {
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  if (!parent_heap_->Release(ToPhysicalAddress(address), out_release_size)) {
    QOV_LOG_ERROR(kLogSys, "PhysicalHeap::Release failed due to parent heap failure");
    return false;
  }
  uint32_t region_size = 0;
  if (QuerySize(address, &region_size)) {
    NotifyWriteWatches(std::move(lock), address, region_size, true, true, true);
  }
  return BaseHeap::Release(address, out_release_size);
}

bool PhysicalHeap::Protect(uint32_t address, uint32_t size, uint32_t protect,
                           uint32_t* old_protect) {
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  if ((protect & kGuestProtectWrite) != 0) {
    NotifyWriteWatches(std::move(lock), address, size, true, true, false);
  }
  if (!parent_heap_->Protect(ToPhysicalAddress(address), size, protect, old_protect)) {
    QOV_LOG_ERROR(kLogSys, "PhysicalHeap::Protect failed due to parent heap failure");
    return false;
  }
  return BaseHeap::Protect(address, size, protect, nullptr);
}

// ArmWriteWatches and NotifyWriteWatches: physical_write_watch.cc.

}  // namespace qov::memory
