#include "system/guest_list.h"

#include <cstring>

#include "system/memory.h"

namespace qov::system::util {

namespace {
uint32_t Load(memory::Memory* memory, uint32_t address) {
  uint32_t v;
  std::memcpy(&v, memory->GuestToHost(address), 4);
  return __builtin_bswap32(v);
}
void Store(memory::Memory* memory, uint32_t address, uint32_t value) {
  value = __builtin_bswap32(value);
  std::memcpy(memory->GuestToHost(address), &value, 4);
}
}  // namespace

void GuestList::Insert(uint32_t entry) {
  const uint32_t old_head = head_;
  Store(memory_, entry, old_head);
  Store(memory_, entry + 4, 0);
  if (IsReal(old_head)) Store(memory_, old_head + 4, entry);
  head_ = entry;
}

bool GuestList::IsQueued(uint32_t entry) const {
  return Load(memory_, entry) != 0 || Load(memory_, entry + 4) != 0 || entry == head_;
}

void GuestList::Remove(uint32_t entry) {
  const uint32_t forward = Load(memory_, entry);
  if (entry == head_) {
    head_ = forward;
    if (IsReal(forward)) Store(memory_, forward + 4, 0);
  } else {
    const uint32_t back = Load(memory_, entry + 4);
    if (IsReal(back)) Store(memory_, back, forward);
    if (IsReal(forward)) Store(memory_, forward + 4, back);
  }
  Store(memory_, entry, 0);
  Store(memory_, entry + 4, 0);
}

}  // namespace qov::system::util
