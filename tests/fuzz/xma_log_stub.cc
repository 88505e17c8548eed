// The XMA fuzz target's category loggers: none. Every log call of the decoding step finds no
// logger and formats nothing, so the target runs at full speed without the logging library's
// set-up (the ctest seed runner links the real one).
#include "core/logging.h"

namespace qov::detail {

std::atomic<bool> log_initialized{true};
spdlog::logger* log_table[kLogCategoryCount] = {};
spdlog::logger* GetLoggerSlow(LogCategory) {
  return nullptr;
}

}  // namespace qov::detail
