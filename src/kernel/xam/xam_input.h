#pragma once

// The input exports' process-wide diagnostics (xam_input.cc), for the unit's tests.

#include <cstdint>

namespace qov::kernel::xam {

// The keystroke-poll diagnostic, called by both keystroke exports after the input system
// answered `result` to a query with the guest's `flags`. While the setting
// debug_keystroke_poll_log is off it costs one relaxed load. While it is on it counts the polls
// and the keystrokes (answers 0) and, once at least 1000 ms of host uptime have passed since the
// current window opened, the one caller that advances the window writes
// "[keystroke-poll] t=<ms> polls=<n> keystrokes=<n> flags=<hex>" at info on "krnl" and resets
// the counts (they go on growing while info is filtered). The first poll opens the first window
// and writes nothing. Any thread, no lock.
void DebugCountKeystrokePoll(uint32_t flags, uint32_t result);

// Zeroes the unit's process-wide state (the state export's call counter, the poll counts and the
// window start), as at process start. Tests only, with no export running.
void ResetInputExportStateForTesting();

}  // namespace qov::kernel::xam
