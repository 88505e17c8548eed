#include "system/guest_range.h"

#include "system/memory.h"
#include "system/thread_state.h"

namespace qov::runtime {

bool IsGuestRangeReadable(uint32_t address, uint64_t length) {
  return IsGuestRangeReadable(CallerMemory(), address, length);
}

bool IsGuestRangeReadable(memory::Memory* memory, uint32_t address, uint64_t length) {
  return memory != nullptr &&
         memory->IsGuestRangeAccessible(address, length, memory::PageAccess::kReadOnly);
}

bool IsGuestRangeWritable(uint32_t address, uint64_t length) {
  return IsGuestRangeWritable(CallerMemory(), address, length);
}

bool IsGuestRangeWritable(memory::Memory* memory, uint32_t address, uint64_t length) {
  return memory != nullptr &&
         memory->IsGuestRangeAccessible(address, length, memory::PageAccess::kReadWrite);
}

}  // namespace qov::runtime
