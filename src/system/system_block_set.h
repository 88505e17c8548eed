#pragma once

// Blocks of the system heap that one family of exports handed to the guest, which gives them
// back by address. Only a block the family handed out can be freed through it, once: any other
// address (the title's image, a kernel object's guest record, a block freed before) is refused,
// where Memory::SystemHeapFree would release whatever region of whichever heap it names.
//
// Blocks are kept with the memory they came from, so a set that outlives one runtime (a
// process-wide one) never frees a block of the next. Every operation takes the set's own lock.

#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

namespace qov::memory {
class Memory;
}

namespace qov::system {

class SystemBlockSet {
 public:
  // Memory::SystemHeapAlloc, the block recorded; 0 (nothing recorded) when it fails.
  uint32_t Allocate(memory::Memory* memory, uint32_t size, uint32_t alignment = 0x20,
                    uint32_t system_heap_flags = 1);
  // Frees the block and forgets it when the set holds it; false (nothing freed) otherwise.
  bool Release(memory::Memory* memory, uint32_t address);
  // Whether the set holds the block.
  bool Holds(memory::Memory* memory, uint32_t address);

 private:
  std::mutex mutex_;
  std::set<std::pair<memory::Memory*, uint32_t>> blocks_;
};

}  // namespace qov::system
