/*
 * Publishes the kernel's export rows, then runs the data-export registrations that static
 * initialisers have collected in one process-wide list, and keeps the status of the last one run.
 */
#include "kernel/xboxkrnl/xboxkrnl_module.h"

#include <vector>

#include "system/export_table.h"
#include "system/kernel_state.h"

namespace qov::kernel::xboxkrnl {

namespace {

constexpr runtime::ExportDefinition kKernelExports[] = {
#include "kernel/xboxkrnl/xboxkrnl_table.inc"
};

static_assert(runtime::ExportDefinitionsAscend(kKernelExports),
              "xboxkrnl_table.inc: ordinals must ascend and stay below 4096");

// Filled by the units' static initialisers; read-only once the entry function runs.
std::vector<DataExportRegistration>& DataExportRegistrations() {
  // Function-local, so the list exists when the first registrar of any unit adds to it, whatever
  // order the static initialisers run in.
  static std::vector<DataExportRegistration> registrations;
  return registrations;
}

}  // namespace

DataExportRegistrar::DataExportRegistrar(DataExportRegistration registration) {
  DataExportRegistrations().push_back(registration);
}

std::span<const runtime::ExportDefinition> XboxkrnlModule::ExportDefinitions() {
  return kKernelExports;
}

XboxkrnlModule::XboxkrnlModule(Runtime* runtime, system::KernelState* kernel_state)
    : KernelModule(kernel_state, kPath) {
  // Without a registry nothing is published or registered, and the set-up status stays at success.
  if (!export_tables())
    return;
  export_tables()->RegisterTable(kTableName, kKernelExports);
  for (DataExportRegistration registration : DataExportRegistrations()) {
    setup_status_ = registration(export_tables(), kernel_state);
    if (XFailed(setup_status_))
      return;
  }
}

XboxkrnlModule::~XboxkrnlModule() = default;

}  // namespace qov::kernel::xboxkrnl
