#pragma once

// A doubly linked list of 8-byte guest list entries {forward link, back link} (big-endian) whose
// head the host keeps. The empty head is the marker 0xE0FE0FFF, which is never written to. The
// kernel state's DPC queue is one. Not locked: the owner serialises access.

#include <cstdint>

namespace qov::memory {
class Memory;
}

namespace qov::system::util {

class GuestList {
 public:
  static constexpr uint32_t kEmptyMarker = 0xE0FE0FFF;

  explicit GuestList(memory::Memory* memory) : memory_(memory) {}

  // The entry becomes the head: forward link = old head, back link = 0.
  void Insert(uint32_t entry);
  // True when either link of the entry is set or the entry is the head.
  bool IsQueued(uint32_t entry) const;
  // Unlinks the entry and clears both of its links.
  void Remove(uint32_t entry);

  uint32_t head() const { return head_; }
  bool empty() const { return head_ == kEmptyMarker; }

 private:
  static bool IsReal(uint32_t entry) { return entry != 0 && entry != kEmptyMarker; }

  memory::Memory* memory_;
  uint32_t head_ = kEmptyMarker;
};

}  // namespace qov::system::util
