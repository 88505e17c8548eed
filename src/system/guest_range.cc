#include "system/guest_range.h"

#include "system/base_heap.h"
#include "system/memory.h"
#include "system/thread_state.h"

namespace qov::runtime {

bool IsGuestRangeReadable(uint32_t address, uint32_t length) {
  ThreadState* state = ThreadState::Get();
  return IsGuestRangeReadable(state != nullptr ? state->memory() : nullptr, address, length);
}

bool IsGuestRangeReadable(memory::Memory* memory, uint32_t address, uint32_t length) {
  if (length == 0 || memory == nullptr) {
    return false;
  }
  const uint64_t last = uint64_t{address} + length - 1;
  if (last > 0xFFFFFFFFu) {
    return false;
  }
  memory::BaseHeap* heap = memory->HeapForAddress(address);
  if (heap == nullptr) {
    return false;
  }
  // The query refuses a range that leaves the heap; free pages count as unreadable.
  const auto access = heap->QueryRangeAccess(address, static_cast<uint32_t>(last));
  return (static_cast<uint32_t>(access) & 1) != 0;
}

}  // namespace qov::runtime
