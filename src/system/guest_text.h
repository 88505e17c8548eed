#pragma once

// Guest text read by the host without ever touching memory the guest cannot read: a scan asks the
// heap, one page at a time, how far readable memory goes from the text's start.

#include <cstdint>
#include <string>
#include <string_view>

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

// The same for zero-terminated big-endian UTF-16 text: the units in host order, without the
// terminator (any alignment).
bool ReadGuestWideText(uint8_t* base, uint32_t address, std::u16string* out_text);

// Writes `text` as big-endian UTF-16 to the host address of a guest buffer, then a zero unit:
// text.size() + 1 units in all. The caller has checked that they fit and lie in writable memory.
void WriteGuestWideText(void* host, std::u16string_view text);

}  // namespace qov::runtime
