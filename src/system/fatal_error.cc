/*
 * Reports a fatal message on stderr, then in the log, flushing each by hand because _Exit runs no
 * cleanup.
 */
#include "system/fatal_error.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/logging.h"

namespace qov::system {

void FatalError(std::string_view message) {
  std::string text(message);
  std::fprintf(stderr, "FATAL ERROR: %s\n", text.c_str());
  std::fflush(stderr);
  QOV_LOG_CRITICAL(kLogSys, "FATAL ERROR: {}", text);
  FlushLogs();
  std::_Exit(1);
}

}  // namespace qov::system
