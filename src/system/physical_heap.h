#pragma once

// A window onto guest physical memory (0xA0000000 with 64 KiB pages, 0xC0000000 with 16 MiB,
// 0xE0000000 with 4 KiB). Every allocation, decommit, release and protection change goes to the
// `physical` heap first and then into the window's own table, so a physical page allocated through
// one window is taken for all of them. The window at 0xE0000000 shows physical 0x1000 at its base
// (physical = window address - base + 0x1000).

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

  // Takes over `lock` (the global critical region) and releases it. True when an armed page lay
  // in the written range; its watch bits are cleared. Reads never fire watches.
  bool NotifyWriteWatches(GlobalCriticalRegion::Lock lock, uint32_t address, uint32_t length,
                          bool is_write, bool exact_range, bool reprotect);

  VirtualHeap* parent_heap() const { return parent_heap_; }
  uint32_t system_page_size() const { return system_page_size_; }
  uint32_t system_page_count() const { return system_page_count_; }

 private:
  uint32_t physical_delta() const { return heap_base_ >= 0xE0000000 ? 0x1000 : 0; }

  VirtualHeap* parent_heap_ = nullptr;
  uint32_t system_page_size_ = 0;
  uint32_t system_page_count_ = 0;
  // One bit per host page of the window's host range; set = armed (written under the global
  // critical region).
  std::vector<uint64_t> watch_bits_;
};

}  // namespace qov::memory
