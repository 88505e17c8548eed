#pragma once

// The guest test harness with the system modules registered, as the program starts: the four
// system apps and the two kernel modules with their export tables.

#include "kernel/xam/system_modules.h"
#include "kernel_harness.h"

namespace qov::test {

class SystemModulesTest : public KernelHarness {
 protected:
  void PrepareSetup(RuntimeSetup& setup) override {
    setup.register_modules = kernel::RegisterSystemModules;
  }
};

}  // namespace qov::test
