#pragma once

// The guest test harness with the system modules registered, as the program starts: the four
// system apps and the two kernel modules with their export tables.

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/xam/system_modules.h"
#include "kernel_harness.h"
#include "system/export_table.h"
#include "system/import_registry.h"

namespace qov::test {

class SystemModulesTest : public KernelHarness {
 protected:
  void PrepareSetup(RuntimeSetup& setup) override {
    setup.register_modules = kernel::RegisterSystemModules;
  }

  // Checks that the import unit `unit_name` registered exactly `expected` (export names with
  // their ordinals) in this order, each under the name its ordinal's row has in `module`'s table.
  void ExpectUnitRows(std::string_view unit_name, std::string_view module,
                      const std::vector<std::pair<std::string_view, uint16_t>>& expected) {
    const kernel::ImportRegistry& registry = kernel::GetImportRegistry();
    const kernel::ImportUnit* unit = nullptr;
    for (const kernel::ImportUnit& u : registry.units()) {
      if (std::string_view(u.name) == unit_name)
        unit = &u;
    }
    ASSERT_NE(unit, nullptr) << unit_name;
    ASSERT_EQ(unit->count, expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const std::string_view name = registry.pairs()[unit->first + i].name;
      EXPECT_EQ(name, "__imp__" + std::string(expected[i].first));
      const runtime::Export* row =
          runtime()->export_tables()->GetExportByOrdinal(module, expected[i].second);
      ASSERT_NE(row, nullptr) << expected[i].first;
      EXPECT_EQ(name.substr(7), row->name);
    }
  }
};

// Checks a registered table: `count` rows in strictly ascending ordinal order, no name twice,
// `variables` of them variables, every function row as built (tags 0, data 0).
inline void ExpectTableRows(std::span<const runtime::Export> rows, size_t count, int variables) {
  ASSERT_EQ(rows.size(), count);
  std::set<std::string> names;
  int found_variables = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(rows[i].ordinal, rows[i - 1].ordinal);
    }
    EXPECT_TRUE(names.insert(rows[i].name).second) << rows[i].name << " twice";
    if (rows[i].type == runtime::Export::kVariable) {
      ++found_variables;
    } else {
      EXPECT_EQ(rows[i].tags, 0u) << rows[i].name;
      EXPECT_EQ(rows[i].data, 0u) << rows[i].name;
    }
  }
  EXPECT_EQ(found_variables, variables);
}

}  // namespace qov::test
