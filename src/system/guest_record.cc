#include "system/guest_record.h"

#include "system/memory.h"
#include "system/xtypes.h"

namespace qov::runtime {

GuestRecord::GuestRecord(memory::Memory* memory, uint32_t address, uint32_t size, Access access)
    : address_(address), size_(size) {
  const bool usable = access == Access::kWrite ? IsGuestRangeWritable(memory, address, size)
                                               : IsGuestRangeReadable(memory, address, size);
  if (address != 0 && size != 0 && usable) {
    data_ = memory->GuestToHost(address);
    writable_ = access == Access::kWrite;
  }
}

uint32_t GuestRecord::word(uint32_t offset) const {
  return Holds(offset, 4) ? LoadBE32(data_ + offset) : 0;
}

bool GuestRecord::set_word(uint32_t offset, uint32_t value) const {
  if (!writable_ || !Holds(offset, 4))
    return false;
  StoreBE32(data_ + offset, value);
  return true;
}

}  // namespace qov::runtime
