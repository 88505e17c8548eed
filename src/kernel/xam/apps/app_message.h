#pragma once

// What the system apps share: their result codes and the view of a message record.
//
// A message record is guest memory of big-endian 32-bit words at the address the title sent. The
// record length the title gives is not consulted. Address 0 is no record: a message that reads or
// writes its record refuses it (kResultInvalidArg) instead of touching guest page 0.

#include <cstdint>

#include "system/memory.h"
#include "system/xtypes.h"

namespace qov::kernel::xam::apps {

inline constexpr uint32_t kResultSuccess = 0;
inline constexpr uint32_t kResultFail = 0x80004005;
inline constexpr uint32_t kResultInvalidArg = 0x80070057;
inline constexpr uint32_t kResultNoMoreItems = 0x80070012;
inline constexpr uint32_t kResultInsufficientBuffer = 0x8007007A;

class MessageRecord {
 public:
  MessageRecord(memory::Memory* memory, uint32_t address) : memory_(memory), address_(address) {}

  uint32_t address() const { return address_; }
  explicit operator bool() const { return address_ != 0; }

  // The big-endian word at byte offset `offset`; the caller has checked that the record exists.
  uint32_t word(uint32_t offset) const { return LoadBE32(memory_->GuestToHost(address_ + offset)); }
  void set_word(uint32_t offset, uint32_t value) const {
    StoreBE32(memory_->GuestToHost(address_ + offset), value);
  }

 private:
  memory::Memory* memory_;
  uint32_t address_;
};

}  // namespace qov::kernel::xam::apps
