#pragma once

// A page-table heap over its own memfd view, so that the heap's commits and protections act on
// real host pages the way they do in the guest address space.

#include <gtest/gtest.h>

#include <cstdint>

#include "core/memory.h"
#include "system/base_heap.h"

namespace qov::test {

class HeapOnView {
 public:
  HeapOnView(uint32_t heap_base, uint32_t heap_size, uint32_t page_size,
             memory::HeapType type = memory::HeapType::kGuestVirtual) {
    mapping_ = memory::CreateFileMappingHandle("qov_heap_test", heap_size,
                                               memory::PageAccess::kReadWrite, false);
    view_ = static_cast<uint8_t*>(memory::MapFileView(mapping_, nullptr, heap_size,
                                                      memory::PageAccess::kReadWrite, 0));
    EXPECT_NE(view_, nullptr);
    heap_.Initialize(nullptr, view_ - heap_base, type, heap_base, heap_size, page_size);
  }
  ~HeapOnView() {
    memory::UnmapFileView(view_, 0);
    memory::CloseFileMappingHandle(mapping_);
  }
  memory::VirtualHeap& heap() { return heap_; }
  uint8_t* Host(uint32_t guest_address) { return heap_.TranslateRelative(guest_address); }

 private:
  memory::FileMappingHandle mapping_;
  uint8_t* view_ = nullptr;
  memory::VirtualHeap heap_;
};

}  // namespace qov::test
