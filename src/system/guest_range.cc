#include "system/guest_range.h"

#include "system/base_heap.h"
#include "system/memory.h"
#include "system/thread_state.h"

namespace qov::runtime {
namespace {

// The heap's access to [address, address + length) in the address space of `memory`; kNoAccess
// for an empty range, one beyond 4 GiB, and one without an address space or heap.
memory::PageAccess RangeAccess(memory::Memory* memory, uint32_t address, uint64_t length) {
  if (length == 0 || memory == nullptr) {
    return memory::PageAccess::kNoAccess;
  }
  const uint64_t last = uint64_t{address} + length - 1;
  if (last > 0xFFFFFFFFu) {
    return memory::PageAccess::kNoAccess;
  }
  memory::BaseHeap* heap = memory->HeapForAddress(address);
  if (heap == nullptr) {
    return memory::PageAccess::kNoAccess;
  }
  // The query refuses a range that leaves the heap; free pages count as no access.
  return heap->QueryRangeAccess(address, static_cast<uint32_t>(last));
}

}  // namespace

bool IsGuestRangeReadable(uint32_t address, uint32_t length) {
  return IsGuestRangeReadable(CallerMemory(), address, length);
}

bool IsGuestRangeReadable(memory::Memory* memory, uint32_t address, uint32_t length) {
  return (static_cast<uint32_t>(RangeAccess(memory, address, length)) & 1) != 0;
}

bool IsGuestRangeWritable(uint32_t address, uint64_t length) {
  return IsGuestRangeWritable(CallerMemory(), address, length);
}

bool IsGuestRangeWritable(memory::Memory* memory, uint32_t address, uint64_t length) {
  return address != 0 && RangeAccess(memory, address, length) == memory::PageAccess::kReadWrite;
}

}  // namespace qov::runtime
