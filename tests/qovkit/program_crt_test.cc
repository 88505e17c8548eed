// The sample title's C-runtime routines replaced by host functions through its function rows: in
// the program (no heap asked for, so no heap calls), and in the test-only build whose image record
// asks for the guest C-runtime heap, which start-up sets up before the title runs.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "program_run.h"

namespace qov::testing {
namespace {

TEST(ProgramCrtTest, SampleReportsItsReplacedRoutines) {
  ProgramOptions options;
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 0) << run.Output();
  const std::string out = run.Output();
  EXPECT_TRUE(OutputHasInOrder(out, {"OutputDebugStringA: sample: crt memcpy 00000010\n",
                                     "OutputDebugStringA: sample: crt strncmp 00000000 FFFFFFFF\n",
                                     "OutputDebugStringA: sample: checks 00000000\n"}));
  EXPECT_EQ(out.find("qovcrt_heap"), std::string::npos) << out;
  EXPECT_EQ(out.find("sample: crt heap"), std::string::npos) << out;
}

TEST(ProgramCrtTest, HeapProgramSetsTheHeapUpAndTheTitleUsesIt) {
  if (BuiltCrtHeapProgram().empty())
    GTEST_SKIP() << "the build's translation is not the sample";
  ProgramOptions options;
  options.program = BuiltCrtHeapProgram();
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 0) << run.Output();
  const std::string out = run.Output();
  EXPECT_TRUE(OutputHasInOrder(
      out, {"qovcrt_heap: initialized with 1 segment(s), capacity=255MB",
            "OutputDebugStringA: sample: crt memcpy 00000010\n",
            "OutputDebugStringA: sample: crt heap 00000064 00001388 00000001\n",
            "OutputDebugStringA: sample: checks 00000000\n", "Execution complete"}));
  EXPECT_EQ(out.find("Failed to initialize qovcrt heap"), std::string::npos) << out;

  // The setting's size reaches the heap.
  ProgramOptions smaller = options;
  smaller.args = {"--qovcrt_heap_size_mb", "64"};
  ProgramRun second(smaller);
  EXPECT_EQ(second.Wait(std::chrono::seconds(60)), 0) << second.Output();
  EXPECT_TRUE(OutputHasInOrder(
      second.Output(), {"qovcrt_heap: initialized with 1 segment(s), capacity=63MB",
                        "OutputDebugStringA: sample: crt heap 00000064 00001388 00000001\n"}));
}

}  // namespace
}  // namespace qov::testing
