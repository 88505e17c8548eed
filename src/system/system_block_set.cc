/*
 * Pairs each system heap allocation with a record of memory and address, so that a release can be
 * checked against the set before the heap is touched.
 */
#include "system/system_block_set.h"

#include "system/memory.h"

namespace qov::system {

uint32_t SystemBlockSet::Allocate(memory::Memory* memory, uint32_t size, uint32_t alignment,
                                  uint32_t system_heap_flags) {
  const uint32_t block = memory->SystemHeapAlloc(size, alignment, system_heap_flags);
  if (block) {
    std::lock_guard lock(mutex_);
    blocks_.emplace(memory, block);
  }
  return block;
}

bool SystemBlockSet::Release(memory::Memory* memory, uint32_t address) {
  {
    // Erasing under the lock claims the block: of two threads releasing one address, only one gets
    // past here to the heap free.
    std::lock_guard lock(mutex_);
    if (address == 0 || blocks_.erase({memory, address}) == 0)
      return false;
  }
  memory->SystemHeapFree(address);
  return true;
}

bool SystemBlockSet::Holds(memory::Memory* memory, uint32_t address) {
  std::lock_guard lock(mutex_);
  return blocks_.count({memory, address}) != 0;
}

}  // namespace qov::system
