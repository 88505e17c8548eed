#pragma once

// A CPU back end of the GPU's view of guest memory, for tests: its host buffer is an anonymous
// mapping of 512 MiB (pages cost memory only once touched), uploads copy guest physical memory
// into it and are recorded as (first page, page count) runs, and sparse allocations are recorded
// as (first granule, granule count) runs.

#include <cstdint>
#include <functional>
#include <vector>

#include "graphics/shared_memory.h"

namespace qov::graphics::test {

// Read-write physical memory from the 0xA0000000 window, aligned to 64 pages (the block inside
// which the shared memory widens an invalidation): its guest address, and its physical address in
// `physical`; 0 when the allocation failed.
uint32_t AllocPhysical(memory::Memory& memory, uint32_t size, uint32_t* physical);

class CpuSharedMemory final : public SharedMemory {
 public:
  explicit CpuSharedMemory(memory::Memory& memory);
  ~CpuSharedMemory() override;

  using SharedMemory::EnableSparseAllocation;
  using SharedMemory::InitializePageTracking;
  using SharedMemory::ShutdownPageTracking;

  uint8_t* buffer() const { return buffer_; }

  // Runs uploaded and granules allocated, in call order.
  std::vector<Range> uploads;
  std::vector<Range> granules;
  // Takes the recorded uploads.
  std::vector<Range> TakeUploads() {
    std::vector<Range> taken;
    taken.swap(uploads);
    return taken;
  }

  // Failure injection: an allocation of a run that reaches this granule fails, and so does every
  // upload while `fail_uploads` is set (after marking and copying, as a failed submission would).
  uint32_t fail_granules_from = UINT32_MAX;
  bool fail_uploads = false;
  // Called for each uploaded run after it was marked valid and before its bytes are copied.
  std::function<void(uint32_t first_page, uint32_t page_count)> on_marked;

 protected:
  bool AllocateSparseHostGpuMemoryRange(uint32_t first_granule, uint32_t granule_count) override;
  bool UploadRanges(const std::vector<Range>& upload_page_ranges) override;

 private:
  uint8_t* buffer_ = nullptr;
};

}  // namespace qov::graphics::test
