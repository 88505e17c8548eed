// The program on the sample title: its system-information report (console language, locale, date
// and time, locator, launch data, heap) and its end through the loader while a thread of its own
// waits. Both ways the title ends (through the loader, or by its main function's return) find a
// thread blocked in a receive and another making overlapped requests: each ends within the end's
// wait, and the program exits by itself.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "program_run.h"

namespace qov::testing {
namespace {

TEST(ProgramInfoTest, SampleReportsSystemInformationAndEndsThroughTheLoader) {
  ProgramOptions options;
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 0) << run.Output();
  const std::string out = run.Output();
  EXPECT_TRUE(OutputHasInOrder(
      out, {"OutputDebugStringA: sample: console language 00000001\n",
            "OutputDebugStringA: sample: locale 00000024\n",
            "OutputDebugStringA: sample: locale text US\n", "OutputDebugStringA: sample: today ",
            "OutputDebugStringA: sample: locator file://media:/gamercrd.xzp#abc\n",
            "OutputDebugStringA: sample: launch size 00000010\n",
            "OutputDebugStringA: sample: launch data 6C61756E\n",
            "OutputDebugStringA: sample: alloc 00000000\n",
            "OutputDebugStringA: sample: checks 00000000\n",
            "OutputDebugStringA: sample: endwait 00000000\n",
            "OutputDebugStringA: sample: ending the title\n", "Execution complete"}));
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(OutputDebugStringA: sample: today \d\d/\d\d/\d{4} \d\d:\d\d\n)")))
      << out;
  EXPECT_EQ(out.find("sample: the title's end returned"), std::string::npos) << out;
  EXPECT_EQ(out.find("did not end within"), std::string::npos) << out;
}

// A failed check keeps the main function's result: the title does not end through the loader
// (which would end the main thread with 0), and its main function returns the bits.
TEST(ProgramInfoTest, FailedCheckReturnsFromMainInsteadOfEndingThroughTheLoader) {
  ProgramOptions options;
  options.game_files["data/sample.bin"] = "not the sample's data file";
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 0) << run.Output();
  const std::string out = run.Output();
  EXPECT_TRUE(OutputHasInOrder(
      out, {"OutputDebugStringA: sample: endwait 00000000\n",
            "OutputDebugStringA: sample: checks failed, not ending through the loader\n",
            "Execution complete"}));
  EXPECT_EQ(out.find("OutputDebugStringA: sample: checks 00000000\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("sample: ending the title"), std::string::npos) << out;
  EXPECT_EQ(out.find("did not end within"), std::string::npos) << out;
  EXPECT_EQ(out.find("still being destroyed"), std::string::npos) << out;
}

}  // namespace
}  // namespace qov::testing
