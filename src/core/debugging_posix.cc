#include "core/debugging.h"

#include <csignal>

namespace qov::debugging {

void Break() { std::raise(SIGTRAP); }

}  // namespace qov::debugging
