// The program on the sample title's game folder as the build writes it: the title reaches the
// emulated system functions both ways (directly by import name and through an import thunk), and
// the loader resolves its variable import through the export tables.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "program_run.h"

namespace qov::testing {
namespace {

TEST(ProgramExportsTest, SampleReportsItsImportsThroughDebugOutput) {
  ProgramOptions options;
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 0) << run.Output();
  const std::string out = run.Output();
  size_t at = 0;
  for (const char* line : {"Variable import xam.xex:0x3db (g_XuiAutomation) not implemented",
                           "OutputDebugStringA: sample: avatar FFFFFFFF\n",
                           "OutputDebugStringA: sample: import D3DBBEEF\n",
                           "OutputDebugStringA: sample: checks 00000000\n", "Execution complete"}) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    at = found;
  }
}

}  // namespace
}  // namespace qov::testing
