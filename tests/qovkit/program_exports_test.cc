// The program on the sample title's game folder as the build writes it: the title reaches the
// emulated system functions both ways (directly by import name and through an import thunk), reads
// and lists its data files through the Win32 file functions, and the loader resolves its variable
// import through the export tables.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "program_run.h"

namespace qov::testing {
namespace {

TEST(ProgramExportsTest, SampleReportsItsImportsThroughDebugOutput) {
  ProgramOptions options;
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 0) << run.Output();
  EXPECT_TRUE(OutputHasInOrder(
      run.Output(), {"Variable import xam.xex:0x3db (g_XuiAutomation) not implemented",
                     // The file checks over the game folder's data files, then the search.
                     "OutputDebugStringA: sample: file 379F137F\n",
                     "OutputDebugStringA: sample: found extra.bin\n",
                     "OutputDebugStringA: sample: found sample.bin\n",
                     "OutputDebugStringA: sample: avatar FFFFFFFF\n",
                     "OutputDebugStringA: sample: import D3DBBEEF\n",
                     "OutputDebugStringA: sample: checks 00000000\n", "Execution complete"}));
}

// The program creates the SDL audio system (SDL's dummy driver here), whose XMA decoder the
// sample's main function reaches through the register window before it reports its imports.
TEST(ProgramExportsTest, SampleReportsTheXmaDecoderOfTheAudioSystem) {
  ProgramOptions options;
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 0) << run.Output();
  const std::string out = run.Output();
  const size_t initialized = out.find("Audio system initialized");
  ASSERT_NE(initialized, std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to initialize audio system"), std::string::npos) << out;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      out, match, std::regex(R"(OutputDebugStringA: sample: xma ([0-9A-F]{8}) ([0-9A-F]{8})\n)")))
      << out;
  // The context array lies in guest physical memory; nothing is kicked, so the ring's write
  // offset stays 0.
  EXPECT_NE(match[1].str(), "00000000");
  EXPECT_EQ(match[2].str(), "00000000");
  EXPECT_LT(initialized, static_cast<size_t>(match.position(0)));
  EXPECT_LT(static_cast<size_t>(match.position(0)), out.find("OutputDebugStringA: sample: avatar"));
}

// The sample asks for its title id from four call sites in two passes, and runs its copy of the
// title's background-download query over the two stubs it calls directly.
TEST(ProgramExportsTest, SampleCallsTheStubsDirectly) {
  ProgramOptions options;
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 0) << run.Output();
  const std::string out = run.Output();
  auto count = [&](std::string_view needle) {
    int found = 0;
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1))
      ++found;
    return found;
  };
  // One warning per call site (the second pass through them warns no more).
  EXPECT_EQ(count("XNetLogonGetTitleID stub ("), 4) << out;
  for (const char* site : {"0x82250728", "0x8225073c", "0x82250750", "0x82250764"}) {
    EXPECT_EQ(count(fmt::format("XNetLogonGetTitleID stub (guest caller LR/return={}, r3 "
                                "selector=0x6e1f0c37); preserving r3",
                                site)),
              1)
        << site << "\n"
        << out;
  }
  EXPECT_EQ(count("__imp__XamBackgroundDownloadItemGetStatus STUB"), 1) << out;
  EXPECT_EQ(count("GetHistoryStatus"), 0) << out;
  EXPECT_EQ(count("OutputDebugStringA: sample: download 00000490\n"), 1) << out;
  EXPECT_EQ(count("OutputDebugStringA: sample: checks 00000000\n"), 1) << out;
}

// No pad and the mouse-and-keyboard driver off: the no-op driver answers, and the sample's direct
// calls of the input exports see user 0 as a connected, idle pad (full capabilities, a zeroed
// state, no keystroke, so the any-user word stays as it was).
TEST(ProgramExportsTest, SampleReadsTheIdlePad) {
  ProgramOptions options;
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 0) << run.Output();
  EXPECT_TRUE(OutputHasInOrder(
      run.Output(),
      {"OutputDebugStringA: sample: input caps 00000000 01010000 FFFFFFFF 7FFF7FFF 7FFF7FFF "
       "FFFFFFFF\n",
       "OutputDebugStringA: sample: input state 00000000 00000000 00000000 00000000 00000000\n",
       "OutputDebugStringA: sample: input any 00000000 00000000\n",
       "OutputDebugStringA: sample: input key 000010D2 000000FF\n",
       "OutputDebugStringA: sample: checks 00000000\n"}));
}

// The sample sends "ping" to its own loopback socket, receives it through the socket exports and
// reports its title address (copies of the program running at once bind ports of their own).
TEST(ProgramExportsTest, SampleSendsADatagramToItself) {
  ProgramOptions options;
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 0) << run.Output();
  EXPECT_TRUE(OutputHasInOrder(run.Output(),
                               {"OutputDebugStringA: sample: net 00000004 70696E67 7F000001\n",
                                "OutputDebugStringA: sample: checks 00000000\n"}))
      << run.Output();
}

// The sample drains the start-up notifications from its listener and asks the online service app
// for its logon id directly and through an overlapped request, whose completion routine runs at
// its alertable sleep.
TEST(ProgramExportsTest, SampleReadsNotificationsAndSendsAppMessages) {
  ProgramOptions options;
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 0) << run.Output();
  EXPECT_TRUE(OutputHasInOrder(run.Output(), {"OutputDebugStringA: sample: notify  00090001\n",
                                              "OutputDebugStringA: sample: notify  00090000\n",
                                              "OutputDebugStringA: sample: notify  000A0001\n",
                                              "OutputDebugStringA: sample: notify  000A0001\n",
                                              "OutputDebugStringA: sample: notify  00120000\n",
                                              "OutputDebugStringA: sample: notify  00120000\n",
                                              "OutputDebugStringA: sample: notify  00130000\n",
                                              "OutputDebugStringA: sample: notify  00130000\n",
                                              "OutputDebugStringA: sample: drained 00000008\n",
                                              "OutputDebugStringA: sample: msgsync 00000000\n",
                                              "OutputDebugStringA: sample: logonid 00000001\n",
                                              "OutputDebugStringA: sample: msgio   000003E5\n",
                                              "OutputDebugStringA: sample: msgwait 00000000\n",
                                              "OutputDebugStringA: sample: msgcall 00000000\n",
                                              "OutputDebugStringA: sample: msgapc  000000C0\n",
                                              "OutputDebugStringA: sample: msgres  00000000\n",
                                              "OutputDebugStringA: sample: checks 00000000\n"}))
      << run.Output();
}

}  // namespace
}  // namespace qov::testing
