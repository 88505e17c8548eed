#pragma once

// The notification listener exports (xam_notify.cc): what other units and the sample title call.

#include <cstdint>

#include "system/xtypes.h"

namespace qov::kernel::xam {

// The highest notification version a listener can ask for; a larger maximum is clamped to it.
inline constexpr uint32_t kMaxNotificationVersion = 10;

// Creates a notification listener for the calling thread's kernel state over `mask` (its areas)
// and `max_version` (clamped to 10), registers it and answers its handle; the listener lives
// until the title ends. `is_system` only shows in the debug line. Never fails.
X_HANDLE qovXamNotifyCreateListener(uint64_t mask, uint32_t is_system, uint32_t max_version);

}  // namespace qov::kernel::xam
