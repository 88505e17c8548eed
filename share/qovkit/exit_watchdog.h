#pragma once

// The exit watchdog of a window close: a shutdown that has not finished some seconds after the
// window closed ends the process with exit code 0.

#include <cstdint>

namespace qov {

// Starts the detached watchdog thread: it sleeps `seconds` on the steady clock, starts a detached
// backstop thread that ends the process 2 seconds later, logs "Shutdown still running {} s after
// the window closed; exiting now", flushes the logs and ends the process with code 0. The backstop
// covers logging or flushing that hangs. Never cancelled: a teardown that ends first takes the
// watchdog with the process. False when the thread could not be started (logged).
bool StartExitWatchdog(int32_t seconds);

// Ends the process at once with `exit_code`: no destructors, no exit handlers, no flushing (the
// caller flushes what it needs first).
[[noreturn]] void EndProcessNow(int exit_code);

}  // namespace qov
