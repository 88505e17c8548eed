#pragma once

// The guest test harness with the system modules registered, as the program starts: the four
// system apps and the two kernel modules with their export tables.

#include <set>
#include <span>
#include <string>

#include "kernel/xam/system_modules.h"
#include "kernel_harness.h"
#include "system/export_table.h"

namespace qov::test {

class SystemModulesTest : public KernelHarness {
 protected:
  void PrepareSetup(RuntimeSetup& setup) override {
    setup.register_modules = kernel::RegisterSystemModules;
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
