/*
 * Raises signals on the running process: SIGTRAP for a breakpoint, SIGABRT once the failure report
 * is written.
 */
#include "core/debugging.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace qov::debugging {

void Break() {
  std::raise(SIGTRAP);
}

}  // namespace qov::debugging

namespace qov {

void FatalAssertionFailure(const char* file, int line, const char* expression,
                           const char* message) {
  std::fprintf(stderr, "Assertion failed: %s\n  Expression: %s\n  Location: %s:%d\n", message,
               expression, file, line);
  // abort() need not flush stdio buffers, so a buffered stderr could lose the report.
  std::fflush(stderr);
  std::abort();
}

}  // namespace qov
