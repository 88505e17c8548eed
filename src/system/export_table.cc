#include "system/export_table.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/logging.h"
#include "core/string_util.h"

namespace qov::runtime {

struct ExportTableRegistry::Table {
  std::string module_name;
  std::vector<Export> rows;
  // Row index + 1 by ordinal (0: no row).
  std::array<uint16_t, kOrdinalCount> index{};
  // Row indices sorted by name, for look-ups by name.
  std::vector<uint16_t> by_name;
};

ExportTableRegistry::ExportTableRegistry() = default;
ExportTableRegistry::~ExportTableRegistry() = default;

void ExportTableRegistry::RegisterTable(std::string_view module_name,
                                        std::span<const ExportDefinition> rows) {
  auto table = std::make_unique<Table>();
  table->module_name = std::string(module_name);
  table->rows.reserve(rows.size());
  for (const ExportDefinition& definition : rows) {
    if (definition.ordinal >= kOrdinalCount || table->index[definition.ordinal] != 0 ||
        table->rows.size() >= 0xFFFF) {
      QOV_LOG_WARN(kLogSys, "Export table {}: row {} ({:04X}) left out", module_name,
                   definition.name ? definition.name : "", definition.ordinal);
      continue;
    }
    Export& row = table->rows.emplace_back();
    row.ordinal = definition.ordinal;
    row.type = definition.type;
    string::CopyTruncating(row.name, sizeof(row.name), definition.name ? definition.name : "", 0);
    table->index[row.ordinal] = static_cast<uint16_t>(table->rows.size());
  }
  table->by_name.resize(table->rows.size());
  for (size_t i = 0; i < table->by_name.size(); ++i)
    table->by_name[i] = static_cast<uint16_t>(i);
  std::sort(table->by_name.begin(), table->by_name.end(), [&](uint16_t a, uint16_t b) {
    return std::string_view(table->rows[a].name) < std::string_view(table->rows[b].name);
  });

  std::unique_lock lock(mutex_);
  tables_.push_back(std::move(table));
}

const ExportTableRegistry::Table* ExportTableRegistry::FindTableLocked(
    std::string_view module_name) const {
  for (const auto& table : tables_) {
    if (string::Utf8EqualsCaseInsensitive(table->module_name, module_name))
      return table.get();
  }
  return nullptr;
}

const Export* ExportTableRegistry::GetExportByOrdinal(std::string_view module_name,
                                                      uint16_t ordinal) const {
  if (ordinal >= kOrdinalCount)
    return nullptr;
  std::shared_lock lock(mutex_);
  const Table* table = FindTableLocked(module_name);
  if (!table || table->index[ordinal] == 0)
    return nullptr;
  return &table->rows[table->index[ordinal] - 1];
}

const Export* ExportTableRegistry::GetExportByName(std::string_view module_name,
                                                   std::string_view name) const {
  std::shared_lock lock(mutex_);
  const Table* table = FindTableLocked(module_name);
  if (!table)
    return nullptr;
  auto it = std::lower_bound(table->by_name.begin(), table->by_name.end(), name,
                             [&](uint16_t row, std::string_view key) {
                               return std::string_view(table->rows[row].name) < key;
                             });
  if (it == table->by_name.end() || std::string_view(table->rows[*it].name) != name)
    return nullptr;
  return &table->rows[*it];
}

bool ExportTableRegistry::SetVariableMapping(std::string_view module_name, uint16_t ordinal,
                                             uint32_t guest_address) {
  std::unique_lock lock(mutex_);
  const Table* table = FindTableLocked(module_name);
  if (!table || ordinal >= kOrdinalCount || table->index[ordinal] == 0) {
    QOV_LOG_ERROR(kLogSys, "SetVariableMapping: no row {:04X} in {}", ordinal, module_name);
    return false;
  }
  // The registry owns the rows; only the lookup of the table is const.
  Export& row = const_cast<Export&>(table->rows[table->index[ordinal] - 1]);
  row.tags |= Export::kTagImplemented;
  row.data = guest_address;
  return true;
}

std::span<const Export> ExportTableRegistry::rows(std::string_view module_name) const {
  std::shared_lock lock(mutex_);
  const Table* table = FindTableLocked(module_name);
  return table ? std::span<const Export>(table->rows) : std::span<const Export>();
}

}  // namespace qov::runtime
