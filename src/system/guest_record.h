#pragma once

// The checked view of a guest record, for host code that reads or writes guest memory at an
// address the title gave: a message record, an out-word, a record an export fills.
//
// A view is checked once, when it is made: it is valid only when every byte of the record is
// readable guest memory (kRead) or committed, writable guest memory (kWrite); address 0, a range
// that wraps or leaves its heap, and an unmapped page all make an invalid view. Code answers
// "invalid" for an invalid view instead of touching the memory. The view's accessors never reach
// outside the record checked: a word beyond its end reads 0 and is not written.

#include <cstdint>

#include "system/guest_range.h"
#include "system/ppc_value.h"

namespace qov::memory {
class Memory;
}

namespace qov::runtime {

class GuestRecord {
 public:
  enum class Access : uint8_t { kRead, kWrite };

  // An invalid view.
  GuestRecord() = default;
  // The record of `size` bytes at `address` in the address space of `memory`.
  GuestRecord(memory::Memory* memory, uint32_t address, uint32_t size,
              Access access = Access::kRead);

  explicit operator bool() const { return data_ != nullptr; }
  uint32_t address() const { return address_; }
  uint32_t size() const { return size_; }
  // The record's first byte on the host; null for an invalid view.
  uint8_t* data() const { return data_; }
  bool writable() const { return writable_; }

  // The big-endian word at byte `offset`; 0 for an invalid view or a word not wholly inside it.
  uint32_t word(uint32_t offset) const;
  // Stores the word; false, nothing written, for a view that is invalid or not writable, or a
  // word not wholly inside it.
  bool set_word(uint32_t offset, uint32_t value) const;

 private:
  bool Holds(uint32_t offset, uint32_t length) const {
    return data_ && uint64_t{offset} + length <= size_;
  }

  uint8_t* data_ = nullptr;
  uint32_t address_ = 0;
  uint32_t size_ = 0;
  bool writable_ = false;
};

// An export's out-value argument that it must write: committed, writable guest memory (not null).
template <typename T>
bool OutputUsable(const PPCPointer<T>& pointer, uint32_t size = sizeof(T)) {
  return IsGuestRangeWritable(pointer, size);
}
// An optional out-value: absent (address 0) or writable. A present one that is not writable fails
// the call before anything is written.
template <typename T>
bool OptionalOutputUsable(const PPCPointer<T>& pointer, uint32_t size = sizeof(T)) {
  return !pointer || IsGuestRangeWritable(pointer, size);
}

// Stores `value` (big-endian) through an export's out-value argument: false, nothing written,
// when its bytes are not committed, writable guest memory (a null pointer included).
template <typename T>
bool StoreGuestOut(const PPCPointer<endian_store<T>>& out, T value) {
  if (!IsGuestRangeWritable(out, sizeof(T)))
    return false;
  *out = value;
  return true;
}

}  // namespace qov::runtime
