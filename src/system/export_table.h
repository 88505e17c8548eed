#pragma once

// The export tables of the emulated libraries ("xboxkrnl.exe", "xam.xex"): which ordinals each
// exports, under which names, and whether each is a function or a variable. A module that asks
// for an ordinal at run time finds its row here; the row's name, with "__imp__" in front, is the
// key of the export's host function in the import registry (system/import_registry.h). The image
// loader resolves variable imports through the same rows.
//
// The runtime owns the one registry (Runtime::export_tables); the kernel modules publish their
// tables into it while they are built. Each table is copied into the registry, so the rows and
// the variables mapped into them belong to one runtime.
//
// Concurrency: tables are registered and variables mapped during start-up; afterwards any thread
// looks rows up under a shared lock. A row pointer stays valid for the registry's life.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qov::runtime {

// One row of an export table.
struct Export {
  enum Type : uint32_t { kFunction = 0, kVariable = 1 };
  // Tag bit 0: a variable's guest address has been mapped (its data is that address).
  static constexpr uint32_t kTagImplemented = 1;
  static constexpr size_t kNameSize = 96;  // NUL-terminated; a longer name is cut to 95

  uint16_t ordinal = 0;
  uint32_t type = kFunction;
  char name[kNameSize] = {};
  uint32_t tags = 0;
  uint64_t data = 0;
};

// A row as a library's table data lists it (src/kernel/*/..._table.inc).
struct ExportDefinition {
  uint16_t ordinal;
  uint32_t type;
  const char* name;
};

// Whether a table's rows are in strictly ascending ordinal order, all below 4096 (the tables'
// data files are checked with this at compile time).
constexpr bool ExportDefinitionsAscend(std::span<const ExportDefinition> rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].ordinal >= 4096 || (i > 0 && rows[i].ordinal <= rows[i - 1].ordinal))
      return false;
  }
  return true;
}

class ExportTableRegistry {
 public:
  // Every ordinal of a table lies below this; the index of each table has this many entries.
  static constexpr uint32_t kOrdinalCount = 4096;

  ExportTableRegistry();
  ~ExportTableRegistry();
  ExportTableRegistry(const ExportTableRegistry&) = delete;
  ExportTableRegistry& operator=(const ExportTableRegistry&) = delete;

  // Registers a library's table under `module_name` ("xam.xex"): every row is copied with tags 0
  // and data 0 and indexed by its ordinal. A row whose ordinal is 4096 or above, or repeats an
  // earlier row's ordinal, is left out (logged); the first row of an ordinal wins. A second table
  // under a name already registered is kept too, but look-ups find the first.
  void RegisterTable(std::string_view module_name, std::span<const ExportDefinition> rows);

  // The row of `ordinal` in the first table registered under `module_name` (compared without
  // regard to case); null when no table matches or the ordinal has no row (0, a gap, 4096 and up).
  const Export* GetExportByOrdinal(std::string_view module_name, uint16_t ordinal) const;
  // The row named exactly `name` in that table; null when there is none.
  const Export* GetExportByName(std::string_view module_name, std::string_view name) const;

  // Sets tag bit 0 of the ordinal's row and stores `guest_address` as its data, so the ordinal
  // resolves to that address. False (logged) when the table or the row does not exist.
  bool SetVariableMapping(std::string_view module_name, uint16_t ordinal, uint32_t guest_address);

  // Every row of the first table under `module_name`, in the order given (empty when none).
  std::span<const Export> rows(std::string_view module_name) const;

 private:
  struct Table;
  const Table* FindTableLocked(std::string_view module_name) const;

  mutable std::shared_mutex mutex_;
  std::vector<std::unique_ptr<Table>> tables_;
};

}  // namespace qov::runtime
