#include "system/guest_text.h"

#include <cstring>

#include "core/byte_order.h"
#include "qov/ppc/context.h"
#include "system/guest_range.h"

namespace qov::runtime {

namespace {
constexpr uint32_t kScanPage = 0x1000;
}  // namespace

bool GuestReadableSpan::Covers(uint32_t address, uint32_t size) {
  const uint64_t needed = uint64_t{address} + size;
  while (end_ < needed) {
    if (end_ > 0xFFFFFFFFu)
      return false;
    const uint32_t from = static_cast<uint32_t>(end_);
    const uint32_t page_left = kScanPage - (from & (kScanPage - 1));
    if (!IsGuestRangeReadable(from, page_left))
      return false;
    end_ += page_left;
  }
  return true;
}

bool ReadGuestNarrowText(uint8_t* base, uint32_t address, std::string* out_text) {
  out_text->clear();
  if (address == 0 || base == nullptr)
    return false;
  // Page by page: each page is asked for on its own and mapped to the host on its own, since the
  // host offset of guest memory changes at 0xE0000000.
  for (uint64_t at = address; at <= 0xFFFFFFFFu;) {
    const uint32_t from = static_cast<uint32_t>(at);
    const uint32_t page_left = kScanPage - (from & (kScanPage - 1));
    if (!IsGuestRangeReadable(from, page_left))
      return false;
    const char* host = reinterpret_cast<const char*>(PPCGuestToHost(base, from));
    if (const void* nul = std::memchr(host, 0, page_left)) {
      out_text->append(host, static_cast<const char*>(nul) - host);
      return true;
    }
    out_text->append(host, page_left);
    at += page_left;
  }
  return false;
}

bool ReadGuestWideText(uint8_t* base, uint32_t address, std::u16string* out_text) {
  out_text->clear();
  if (address == 0 || base == nullptr)
    return false;
  GuestReadableSpan readable(address);
  for (uint64_t at = address; at + 2 <= 0x100000000ull; at += 2) {
    const auto from = static_cast<uint32_t>(at);
    if (!readable.Covers(from, 2))
      return false;
    // Unit by unit through the guest address rule, since a text may cross 0xE0000000.
    char16_t unit;
    memory::CopyAndSwap16Unaligned(&unit, PPCGuestToHost(base, from), 1);
    if (unit == 0)
      return true;
    out_text->push_back(unit);
  }
  return false;
}

void WriteGuestWideText(void* host, std::u16string_view text) {
  auto* out = static_cast<uint8_t*>(host);
  memory::CopyAndSwap16Unaligned(out, text.data(), text.size());
  out[text.size() * 2] = 0;
  out[text.size() * 2 + 1] = 0;
}

}  // namespace qov::runtime
