#pragma once

// What the system apps share: their result codes and the view of a message record.
//
// A message record is guest memory of big-endian 32-bit words at the address the title sent; the
// record length the title gives is not consulted. Each message reads its record through the
// checked view (runtime::GuestRecord) of the bytes it uses, and so does every record the message
// names in turn: a record that is not guest memory the message may read (address 0 included), or
// one it writes that is not writable, is refused (kResultInvalidArg) instead of touched.

#include <cstdint>

#include "system/guest_record.h"
#include "system/xtypes.h"

namespace qov::kernel::xam::apps {

inline constexpr uint32_t kResultSuccess = 0;
inline constexpr uint32_t kResultFail = 0x80004005;
inline constexpr uint32_t kResultInvalidArg = 0x80070057;
inline constexpr uint32_t kResultNoMoreItems = 0x80070012;
inline constexpr uint32_t kResultInsufficientBuffer = 0x8007007A;

using runtime::GuestRecord;

}  // namespace qov::kernel::xam::apps
