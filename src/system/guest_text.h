#pragma once

// Guest text read by the host without ever touching memory the guest cannot read: a scan asks the
// heap, one page at a time, how far readable memory goes from the text's start.

#include <cstdint>
#include <string>

namespace qov::runtime {

// Tracks how far guest memory is known to be readable from a start address, asking the calling
// thread's heap one page at a time as a scan goes on.
class GuestReadableSpan {
 public:
  explicit GuestReadableSpan(uint32_t start) : end_(start) {}
  // Whether [address, address + size) is readable; the range starts at or before the known end.
  bool Covers(uint32_t address, uint32_t size);
  // One past the last byte known to be readable (up to 2^32).
  uint64_t end() const { return end_; }

 private:
  uint64_t end_;
};

// The 8-bit text at guest `address` (host memory base `base`) without its terminator, read up to
// the terminator or up to the end of readable guest memory, whichever comes first. True when the
// terminator was found; false (with what was readable in `*out_text`) otherwise, and for
// address 0.
bool ReadGuestNarrowText(uint8_t* base, uint32_t address, std::string* out_text);

}  // namespace qov::runtime
