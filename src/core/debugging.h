#pragma once

// Debugger support, and the report of a broken internal invariant.

namespace qov::debugging {

// Raises a breakpoint (SIGTRAP) on the calling thread and returns when execution resumes. With a
// debugger attached it stops there; without one the signal's handling decides (by default the
// process ends with a core dump, as an unhandled breakpoint does).
void Break();

}  // namespace qov::debugging

namespace qov {

// Writes "Assertion failed: <message>", the expression text and the source location to the
// standard error stream, flushes it and aborts the process. For invariants that only a defect can
// break, where going on would corrupt state; it allocates nothing, so it is safe with locks held.
[[noreturn]] void FatalAssertionFailure(const char* file, int line, const char* expression,
                                        const char* message);

}  // namespace qov

// Checks an internal invariant in every build type.
#define QOV_FATAL_ASSERT(expression, message)                                   \
  do {                                                                          \
    if (!(expression)) [[unlikely]] {                                           \
      ::qov::FatalAssertionFailure(__FILE__, __LINE__, #expression, (message)); \
    }                                                                           \
  } while (false)
