#pragma once

// The coverage check of the system library's table: every function row of "xam.xex" has its
// registered "__imp__" pair, every name that a unit of src/kernel/xam registers has its row, and
// the rows that are still missing stand in one of two lists beside the check.
//
// The check is a function over a table, a registry and the two lists, so that its failures can be
// shown on small fakes; the registry-wide test (ImportRegistryTest.UnitsAsLinked) runs it on the
// table and the registry as the program links them.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "system/export_table.h"
#include "system/import_registry.h"

namespace qov::test {

// A function row that no unit registers yet, with the issue that will register it.
struct PendingExport {
  const char* name;
  const char* issue;
};

// The lists of today's table: the rows that later work registers, and the rows that nothing will
// ever serve (binding one answers 0 with the "no native implementation" warning).
std::span<const PendingExport> NotYetServedExports();
std::span<const std::string_view> NeverServedExports();

// Whether the unit named `unit` is one of src/kernel/xam's: their units are named after their
// files, "xam_<family>". Other units may hold names of the table too (the C-runtime file functions
// register a few host-only names beside theirs), and only those of src/kernel/xam are held to it.
bool IsSystemLibraryUnit(std::string_view unit);

// One line per fault, empty when the table, the registry and the lists agree:
//   - a function row with neither a registered pair nor a place in a list;
//   - a name registered by a unit of src/kernel/xam for "xam.xex" without a row (variable rows
//     count: a pair under a variable's name is as wrong as one under no row);
//   - a listed name that is registered, or that names no function row (the lists only shrink).
std::vector<std::string> ExportCoverageFaults(std::span<const runtime::ExportDefinition> rows,
                                              const kernel::ImportRegistry& registry,
                                              std::span<const PendingExport> not_yet_served,
                                              std::span<const std::string_view> never_served);

}  // namespace qov::test
