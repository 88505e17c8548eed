#pragma once

// The start-up step that populates the kernel state with the console's system software: the four
// system apps and the two kernel modules. The application stores it in RuntimeSetup::
// register_modules; Runtime::Setup calls it once, after the input system.

#include "system/xtypes.h"

namespace qov {
class Runtime;
}
namespace qov::system {
class KernelState;
}

namespace qov::kernel {

// Registers the apps XmpApp (0xFA), XgiApp (0xFB), XLiveBaseApp (0xFC) and XamApp (0xFE) with the
// kernel state's app manager, then creates the kernel module "qov:\xboxkrnl.exe" and the system
// library "qov:\xam.xex", in that order; the kernel state's module list holds them from then on.
// Answers 0, or the kernel module's failed set-up status (its data exports could not be
// allocated; logged), in which case the system library is not created. `runtime` is not used.
X_STATUS RegisterSystemModules(Runtime* runtime, system::KernelState* kernel_state);

}  // namespace qov::kernel
