#pragma once

// The console kernel's module "qov:\xboxkrnl.exe". Built once by the system-module start-up
// (kernel/xam/system_modules.h): it publishes the kernel's export table "xboxkrnl.exe"
// (xboxkrnl_table.inc) into the runtime's export-table registry, then runs the kernel's data-export
// registrations, which allocate the kernel's variables in guest memory and map them to their rows.
// A registration that fails stops the rest; the module keeps its status, and the start-up fails
// the runtime's set-up with it.

#include <span>

#include "system/kernel_module.h"
#include "system/xtypes.h"

namespace qov {
class Runtime;
}
namespace qov::runtime {
class ExportTableRegistry;
struct ExportDefinition;
}  // namespace qov::runtime

namespace qov::kernel::xboxkrnl {

class XboxkrnlModule final : public system::KernelModule {
 public:
  static constexpr const char* kPath = "qov:\\xboxkrnl.exe";
  static constexpr const char* kTableName = "xboxkrnl.exe";

  // `runtime` is not used (the kernel state knows its runtime).
  XboxkrnlModule(Runtime* runtime, system::KernelState* kernel_state);
  ~XboxkrnlModule() override;

  // The table's rows in ordinal order (the data behind "xboxkrnl.exe").
  static std::span<const runtime::ExportDefinition> ExportDefinitions();

  // 0 when every data-export registration succeeded; otherwise the first failure's status.
  X_STATUS setup_status() const { return setup_status_; }

 private:
  X_STATUS setup_status_ = X_STATUS_SUCCESS;
};

// A data-export registration: allocates some of the kernel's variables and maps each with
// ExportTableRegistry::SetVariableMapping("xboxkrnl.exe", ordinal, address). A unit that owns data
// exports (the video unit's RegisterVideoExports, for one) lists its function with a
// namespace-scope DataExportRegistrar; the module runs every listed function once, after its table
// is published, in the order the units' static initialisers ran. A registration answers 0, or a
// failure status after logging why (an exhausted system heap, for one).
using DataExportRegistration = X_STATUS (*)(runtime::ExportTableRegistry* export_tables,
                                            system::KernelState* kernel_state);
struct DataExportRegistrar {
  explicit DataExportRegistrar(DataExportRegistration registration);
};

}  // namespace qov::kernel::xboxkrnl
