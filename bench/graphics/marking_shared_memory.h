#pragma once

// What the GPU benchmarks measure against guest memory: one process-wide guest memory, and a
// back end of the GPU's view of it that marks what it is asked to upload valid and copies nothing.

#include <cstdlib>
#include <vector>

#include "graphics/shared_memory.h"
#include "system/memory.h"

namespace qov::graphics::bench {

class MarkingSharedMemory final : public SharedMemory {
 public:
  explicit MarkingSharedMemory(memory::Memory& memory) : SharedMemory(memory) {
    InitializePageTracking();
  }
  ~MarkingSharedMemory() override { ShutdownPageTracking(); }

 protected:
  bool UploadRanges(const std::vector<Range>& runs) override {
    for (const auto& [page, count] : runs)
      MarkRangeValid(page << page_size_log2(), count << page_size_log2(), false);
    return true;
  }
};

inline memory::Memory& GuestMemory() {
  static memory::Memory* memory = [] {
    auto* m = new memory::Memory();
    if (!m->Initialize())
      std::abort();
    return m;
  }();
  return *memory;
}

}  // namespace qov::graphics::bench
