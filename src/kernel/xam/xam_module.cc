/*
 * Holds the rows of xam_table.inc as a constant table whose ordinal order is checked at compile
 * time; the constructor hands it to the export registry, while a process-wide atomic count answers
 * whether a dialog is showing.
 */
#include "kernel/xam/xam_module.h"

#include "system/export_table.h"

namespace qov::kernel::xam {

namespace {

constexpr runtime::ExportDefinition kXamExports[] = {
#include "kernel/xam/xam_table.inc"
};

static_assert(runtime::ExportDefinitionsAscend(kXamExports),
              "xam_table.inc: ordinals must ascend and stay below 4096");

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
  // Without a registry nothing is published and construction still completes.
  if (export_tables)
    export_tables->RegisterTable(kTableName, kXamExports);
}

}  // namespace qov::kernel::xam
