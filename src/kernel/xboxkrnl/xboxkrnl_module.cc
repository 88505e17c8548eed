#include "kernel/xboxkrnl/xboxkrnl_module.h"

#include <vector>

#include "system/export_table.h"
#include "system/kernel_state.h"

namespace qov::kernel::xboxkrnl {

namespace {

constexpr runtime::ExportDefinition kKernelExports[] = {
#include "kernel/xboxkrnl/xboxkrnl_table.inc"
};

constexpr bool OrdinalsAscend(std::span<const runtime::ExportDefinition> rows) {
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].ordinal <= rows[i - 1].ordinal)
      return false;
  }
  return true;
}
static_assert(OrdinalsAscend(kKernelExports), "xboxkrnl_table.inc: ordinals must ascend");
static_assert(kKernelExports[std::size(kKernelExports) - 1].ordinal <
              runtime::ExportTableRegistry::kOrdinalCount);

// Filled by the units' static initialisers; read-only once the entry function runs.
std::vector<DataExportRegistration>& DataExportRegistrations() {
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
  if (!export_tables())
    return;
  export_tables()->RegisterTable(kTableName, kKernelExports);
  for (DataExportRegistration registration : DataExportRegistrations())
    registration(export_tables(), kernel_state);
}

XboxkrnlModule::~XboxkrnlModule() = default;

}  // namespace qov::kernel::xboxkrnl
