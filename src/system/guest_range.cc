#include "system/guest_range.h"

namespace qov::runtime {

// Until the guest address space exists no range is known to be readable.
bool IsGuestRangeReadable(uint32_t address, uint32_t length) { return false; }

}  // namespace qov::runtime
