#include "system/guest_list.h"

#include <cstring>

#include "system/memory.h"
#include "system/xtypes.h"

namespace qov::system::util {

namespace {
uint32_t Load(memory::Memory* memory, uint32_t address) {
  return LoadBE32(memory->GuestToHost(address));
}
void Store(memory::Memory* memory, uint32_t address, uint32_t value) {
  StoreBE32(memory->GuestToHost(address), value);
}
}  // namespace

void GuestList::Insert(uint32_t entry) {
  const uint32_t old_head = head_;
  Store(memory_, entry, old_head);
  Store(memory_, entry + 4, 0);
  if (IsReal(old_head))
    Store(memory_, old_head + 4, entry);
  head_ = entry;
}

bool GuestList::IsQueued(uint32_t entry) const {
  return Load(memory_, entry) != 0 || Load(memory_, entry + 4) != 0 || entry == head_;
}

void GuestList::Remove(uint32_t entry) {
  const uint32_t forward = Load(memory_, entry);
  if (entry == head_) {
    head_ = forward;
    if (IsReal(forward))
      Store(memory_, forward + 4, 0);
  } else {
    const uint32_t back = Load(memory_, entry + 4);
    if (IsReal(back))
      Store(memory_, back, forward);
    if (IsReal(forward))
      Store(memory_, forward + 4, back);
  }
  Store(memory_, entry, 0);
  Store(memory_, entry + 4, 0);
}

}  // namespace qov::system::util
