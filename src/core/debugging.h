#pragma once

// Debugger support.

namespace qov::debugging {

// Raises a breakpoint (SIGTRAP) on the calling thread and returns when execution resumes. With a
// debugger attached it stops there; without one the signal's handling decides (by default the
// process ends with a core dump, as an unhandled breakpoint does).
void Break();

}  // namespace qov::debugging
