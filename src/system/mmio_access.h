#pragma once

// Serving one decoded device-register access on behalf of the fault handler: the window's
// callbacks are called with the guest's logical 32-bit values (what a big-endian guest load
// yields, what a guest store holds in its source register), and a loaded value is put into the
// faulting thread's register copy, byte order as the host instruction would have left it.

#include <cstdint>

#include "core/exception_handler.h"
#include "system/mmio_handler.h"
#include "system/x64_access_decoder.h"

namespace qov::runtime {

// Performs the access of `access` at guest address `guest_address` through `range` and advances
// the instruction pointer of `ex` past the instruction, marking the registers it changed. False
// (after `LogMmioDecline`) when the access cannot be served; nothing has been called then.
//
// An 8-byte integer access (REX.W) is served as two 32-bit accesses in guest order: the word at
// the guest address (the guest's high half) first, then the word 4 bytes above it. Both words must
// lie in the window. A 16-byte access is four 32-bit accesses at ascending addresses.
bool ServeDeviceAccess(const MMIORange& range, uint32_t guest_address,
                       const DecodedAccess& access, ExceptionHandler::Exception* ex);

}  // namespace qov::runtime
