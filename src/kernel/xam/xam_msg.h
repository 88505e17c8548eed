#pragma once

// The app message exports (xam_msg.cc): what other units call.

#include <cstdint>

#include "system/xtypes.h"

namespace qov::kernel::xam {

// Sends message `message` with its record (`buffer_ptr`, `buffer_length`) to app `app_id` on the
// calling thread. With an X_OVERLAPPED at `overlapped_ptr` (non-zero) the record is completed at
// once with the app's answer and 997 is returned, the calling thread's last error 0. Without
// one the app's answer is returned: the last error becomes 0 for answers 0 and 997 and stays
// otherwise. An app id no app has answers 0x80070057 with last error 1168.
uint32_t qovXMsgStartIORequestEx(uint32_t app_id, uint32_t message, uint32_t overlapped_ptr,
                                 uint32_t buffer_ptr, uint32_t buffer_length);

// Forgets which (app id, message) pairs were dispatched, so that the next dispatch of each logs
// its info line again, as in a new process (for tests, which run many titles in one process).
void ResetAppMessageLogForTesting();

}  // namespace qov::kernel::xam
