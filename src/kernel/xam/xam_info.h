#pragma once

// The information and loader exports (xam_info.cc): what other units of the system library call.

#include <cstdint>
#include <string_view>

#include "system/ppc_value.h"

namespace qov::kernel::xam {

// Writes a resource locator for the guest: "section://<handle in
// hexadecimal>,<container>#<resource>" for a module handle other than 0, else
// "file://media:/<container>.xzp#<resource>" (with a debug line naming the local file). At most
// size - 1 units and a zero unit are written; nothing for size 0. Answers 0, or 87 when the buffer
// (size units) is null or not writable guest memory.
uint32_t keXamBuildResourceLocator(uint32_t module_handle, std::u16string_view container,
                                   std::u16string_view resource, ppc_wstr_t buffer, uint32_t size);

}  // namespace qov::kernel::xam
