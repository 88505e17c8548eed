// The coverage check of the system library's table and its two lists (export_coverage.h).

#include "export_coverage.h"

#include <fmt/format.h>

#include <set>
#include <string>

namespace qov::test {

namespace {

// Rows of the table that nothing serves: the system library's own debug print, the fault hooks of
// device authentication and the offline play timer.
const std::string_view kNeverServed[] = {
    "XamDevAuthSetFault",
    "XamDbgPrint",
    "XamDevAuthSetFaultEx",
    "XamOfflineTimerSetData",
    "XamOfflineTimerResume",
    "XamOfflineTimerSuspend",
    "XamOfflineTimerIsRunning",
    "XamOfflineTimerIsEnabled",
    "XamOfflineTimerGetTimeRemaining",
    "XamOfflineTimerGetContractData",
    "XamOfflineTimerInitialize",
    "XamOfflineTimerGetData",
    "XamOfflineTimerShutdown",
    "XamOfflineTimerForceQuery",
};

constexpr std::string_view kImportPrefix = "__imp__";

}  // namespace

// Every function row of the table now has its pair or a place among the rows never served.
std::span<const PendingExport> NotYetServedExports() {
  return {};
}

std::span<const std::string_view> NeverServedExports() {
  return kNeverServed;
}

bool IsSystemLibraryUnit(std::string_view unit) {
  return unit.starts_with("xam_");
}

std::vector<std::string> ExportCoverageFaults(std::span<const runtime::ExportDefinition> rows,
                                              const kernel::ImportRegistry& registry,
                                              std::span<const PendingExport> not_yet_served,
                                              std::span<const std::string_view> never_served) {
  std::vector<std::string> faults;

  // Every registered export name, whichever unit holds it (a row is served by any unit).
  std::set<std::string_view> registered;
  for (const kernel::ImportRegistration& pair : registry.pairs()) {
    const std::string_view name = pair.name;
    if (name.starts_with(kImportPrefix))
      registered.insert(name.substr(kImportPrefix.size()));
  }
  std::set<std::string_view> function_rows;
  for (const runtime::ExportDefinition& row : rows) {
    if (row.type == runtime::Export::kFunction)
      function_rows.insert(row.name);
  }

  // The lists: each name a function row that nothing registers.
  std::set<std::string_view> listed;
  auto check_listed = [&](std::string_view name, std::string_view list) {
    listed.insert(name);
    if (!function_rows.count(name))
      faults.push_back(fmt::format("{} is listed as {} but has no function row", name, list));
    else if (registered.count(name))
      faults.push_back(fmt::format("{} is listed as {} but is registered", name, list));
  };
  for (const PendingExport& pending : not_yet_served)
    check_listed(pending.name, fmt::format("not yet served ({})", pending.issue));
  for (std::string_view name : never_served)
    check_listed(name, "never served");

  for (const runtime::ExportDefinition& row : rows) {
    if (row.type == runtime::Export::kFunction && !registered.count(row.name) &&
        !listed.count(row.name)) {
      faults.push_back(fmt::format("{} ({}) has no registered pair", row.name, row.ordinal));
    }
  }

  for (const kernel::ImportUnit& unit : registry.units()) {
    if (std::string_view(unit.library) != "xam.xex" || !IsSystemLibraryUnit(unit.name))
      continue;
    for (size_t i = unit.first; i < unit.first + unit.count; ++i) {
      std::string_view name = registry.pairs()[i].name;
      if (name.starts_with(kImportPrefix))
        name.remove_prefix(kImportPrefix.size());
      if (!function_rows.count(name))
        faults.push_back(
            fmt::format("{} registers {}, which has no function row", unit.name, name));
    }
  }
  return faults;
}

}  // namespace qov::test
