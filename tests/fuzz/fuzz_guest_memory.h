#pragma once

// What the fuzz targets over guest memory share: one guest address space for the whole process,
// made at the first input with every log category off (each failure message is provoked; a run
// checks memory safety and termination, not lines) and vertical sync off.

#include <cstdlib>

#include "core/cvar.h"
#include "core/logging.h"
#include "graphics/command_processor.h"
#include "system/memory.h"

namespace qov::fuzz {

inline memory::Memory* GuestMemory() {
  static memory::Memory* memory = [] {
    cvars::vsync = false;
    for (LogCategory category = 0; category < kLogCategoryCount; ++category) {
      if (spdlog::logger* logger = GetLogger(category)) {
        logger->set_level(spdlog::level::off);
      }
    }
    auto* m = new memory::Memory();
    if (!m->Initialize()) {
      std::abort();
    }
    return m;
  }();
  return memory;
}

}  // namespace qov::fuzz
