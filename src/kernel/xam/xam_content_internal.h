#pragma once

// What the content units share: the widening of a guest content record and the guest-range
// checks of the records they copy.

#include <cstdint>

#include "kernel/xam/xam_common.h"
#include "system/xam/content_manager.h"

namespace qov::kernel::xam {

// The 328-byte record an export addresses a package by, made from the guest's 308-byte record:
// device and type as they are, the display name cut to 127 units and terminated, the file name
// up to its first zero byte, owner 0 and the running title (0xFFFFFFFF).
system::xam::XCONTENT_AGGREGATE_DATA WidenContentData(const system::xam::XCONTENT_DATA& data);

// Copies a guest content record of `size` bytes (308: widened; 328: as it is) into `out`. False
// when the record is not readable guest memory.
bool ReadGuestContentRecord(uint32_t guest_address, uint32_t size,
                            system::xam::XCONTENT_AGGREGATE_DATA* out);

}  // namespace qov::kernel::xam
