#pragma once

#include <string_view>

namespace qov::system {

// Prints "FATAL ERROR: <message>" to standard error, flushes the logs and ends the process.
[[noreturn]] void FatalError(std::string_view message);

}  // namespace qov::system
