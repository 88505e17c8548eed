#include "kernel/xam/xam_module.h"

#include "system/export_table.h"

namespace qov::kernel::xam {

namespace {

constexpr runtime::ExportDefinition kXamExports[] = {
#include "kernel/xam/xam_table.inc"
};

constexpr bool OrdinalsAscend(std::span<const runtime::ExportDefinition> rows) {
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].ordinal <= rows[i - 1].ordinal)
      return false;
  }
  return true;
}
static_assert(OrdinalsAscend(kXamExports), "xam_table.inc: ordinals must ascend");
static_assert(kXamExports[std::size(kXamExports) - 1].ordinal <
              runtime::ExportTableRegistry::kOrdinalCount);

}  // namespace

std::atomic<int32_t> shown_dialog_count{0};

bool qovXamIsUIActive() {
  return shown_dialog_count.load() > 0;
}

std::span<const runtime::ExportDefinition> XamModule::ExportDefinitions() {
  return kXamExports;
}

XamModule::XamModule(Runtime* runtime, system::KernelState* kernel_state)
    : KernelModule(kernel_state, kPath) {
  PublishExportTable(export_tables());
}

XamModule::~XamModule() = default;

void XamModule::PublishExportTable(runtime::ExportTableRegistry* export_tables) {
  if (export_tables)
    export_tables->RegisterTable(kTableName, kXamExports);
}

}  // namespace qov::kernel::xam
