#include "cpu_shared_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "system/memory.h"

namespace qov::graphics::test {

// Reads guest pages while guest threads may store into them. That race is the design: the pages
// were marked valid and re-armed before the copy, so a store that the copy may miss faults and
// invalidates them again. ThreadSanitizer is told to ignore exactly this function (see
// sanitizer_suppressions.cc), so it has to stay a frame of its own.
[[gnu::noinline]] void CopyGuestPagesRacingGuestStores(uint8_t* dest, const uint8_t* guest,
                                                       size_t length) {
  std::memcpy(dest, guest, length);
}

uint32_t AllocPhysical(memory::Memory& memory, uint32_t size, uint32_t* physical) {
  memory::PhysicalHeap* window = memory.vA0000000();
  uint32_t address = 0;
  if (!window->Alloc(size, 64 << 12, memory::kGuestAllocReserveCommit,
                     memory::kGuestProtectRead | memory::kGuestProtectWrite, false, &address)) {
    return 0;
  }
  *physical = window->ToPhysicalAddress(address);
  return address;
}

CpuSharedMemory::CpuSharedMemory(memory::Memory& memory) : SharedMemory(memory) {
  void* buffer = mmap(nullptr, kBufferSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (buffer == MAP_FAILED)
    std::abort();
  buffer_ = static_cast<uint8_t*>(buffer);
  InitializePageTracking();
}

CpuSharedMemory::~CpuSharedMemory() {
  ShutdownPageTracking();
  munmap(buffer_, kBufferSize);
}

bool CpuSharedMemory::AllocateSparseHostGpuMemoryRange(uint32_t first_granule,
                                                       uint32_t granule_count) {
  if (first_granule + granule_count > fail_granules_from)
    return false;
  granules.emplace_back(first_granule, granule_count);
  return true;
}

bool CpuSharedMemory::UploadRanges(const std::vector<Range>& upload_page_ranges) {
  for (const auto& [first_page, page_count] : upload_page_ranges) {
    const uint32_t address = first_page << page_size_log2();
    const uint32_t length = page_count << page_size_log2();
    MarkRangeValid(address, length, false);
    if (on_marked)
      on_marked(first_page, page_count);
    CopyGuestPagesRacingGuestStores(buffer_ + address, memory().PhysicalToHost(address), length);
    uploads.emplace_back(first_page, page_count);
  }
  return !fail_uploads;
}

}  // namespace qov::graphics::test
