// The system dialogs end to end: the program on the caller's X server with QOV_HEADLESS=false, so
// that the sample's message box and keyboard wait in the overlay over its picture; the window's
// pixels read back, keys sent with xdotool, the answers read from the sample's report lines.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "program_run.h"
#include "program_window.h"
#include "ui/display_lock.h"
#include "ui/window_test_helpers.h"
#include "window_steps.h"

namespace qov::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kRunLimit{120};

// The run: 30 frames of the picture, then the sample's dialogs over the last one.
ProgramOptions DialogRun() {
  ProgramOptions options;
  options.game_files["data/run.txt"] = "30\n";
  options.on_caller_display = true;
  options.env["QOV_HEADLESS"] = "false";
  return options;
}

// Waits for the window and for a dialog over the picture (the modal dimming changes most pixels).
unsigned long WaitForDialog(ProgramRun& run) {
  unsigned long window = 0;
  EXPECT_TRUE(Eventually([&] {
    if (window == 0)
      window = FindProgramWindow(run.ProgramPid());
    return window != 0 && SamplePictureMismatches(window).value_or(0) > 100000u;
  })) << run.Output();
  return window;
}

TEST(ProgramDialogTest, TheMessageBoxAndTheKeyboardAnswerThePlayer) {
  ui::test::DisplayLock display_lock;
  ProgramRun run(DialogRun());
  ASSERT_TRUE(run.WaitForOutput("OutputDebugStringA: sample: msgbox  000003E5", seconds(60)))
      << run.Output();
  const unsigned long window = WaitForDialog(run);
  ASSERT_NE(window, 0u);
  ui::test::FocusWithXdotool(std::to_string(window));
  // The box opened with its first button focused: Enter answers "Yes" (0), and the record's
  // event wakes the title.
  std::this_thread::sleep_for(milliseconds(500));
  TapKey("Return");
  ASSERT_TRUE(run.WaitForOutput("OutputDebugStringA: sample: button  00000000", seconds(30)))
      << run.Output();
  EXPECT_TRUE(OutputHasInOrder(run.Output(), {"OutputDebugStringA: sample: boxwait 00000000\n",
                                              "OutputDebugStringA: sample: boxres  00000000\n",
                                              "OutputDebugStringA: sample: button  00000000\n"}))
      << run.Output();

  // The keyboard follows; the default text opens selected and the typed text replaces it, Enter
  // accepts it.
  ASSERT_NE(WaitForDialog(run), 0u);
  std::this_thread::sleep_for(milliseconds(700));
  Xdotool("type --delay 60 'abc'");
  std::this_thread::sleep_for(milliseconds(400));
  TapKey("Return");
  ASSERT_TRUE(run.WaitForOutput("OutputDebugStringA: sample: keybd   00000000", seconds(30)))
      << run.Output();
  EXPECT_TRUE(run.WaitForOutput("OutputDebugStringA: sample: name abc\n", seconds(30)))
      << run.Output();
  EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Output();
}

// A title waiting on a system dialog presents nothing: the freeze monitor counts none of that time,
// so a dialog left open for 15 s (beyond the 10 s threshold) writes no freeze report.
TEST(ProgramDialogTest, ADialogLeftOpenIsNoFreeze) {
  ui::test::DisplayLock display_lock;
  ProgramRun run(DialogRun());
  const unsigned long window = WaitForDialog(run);
  ASSERT_NE(window, 0u);
  ASSERT_NE(run.Output().find("[freeze-logger] enabled: "), std::string::npos) << run.Output();
  std::this_thread::sleep_for(seconds(15));
  EXPECT_EQ(run.Output().find("[freeze-logger] no frame presented"), std::string::npos)
      << run.Output();
  EXPECT_TRUE(RequestProgramWindowClose(window));
  EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Output();
}

// A dialog's waiting thread must not hold the teardown: the run ends by itself. The watchdog is
// given 30 s, not its usual 3, so that only a waiter that never lets go brings it out; a sanitizer
// build on a loaded machine may well take more than 3 s over an orderly teardown.
TEST(ProgramDialogTest, ClosingTheWindowUnderAnOpenDialogExitsWithoutTheWatchdog) {
  ui::test::DisplayLock display_lock;
  ProgramOptions options = DialogRun();
  options.env["QOV_CLOSE_EXIT_TIMEOUT_SECONDS"] = "30";
  ProgramRun run(options);
  const unsigned long window = WaitForDialog(run);
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(RequestProgramWindowClose(window));
  EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Output();
  EXPECT_EQ(run.Output().find("after the window closed; exiting now"), std::string::npos)
      << run.Output();
}

}  // namespace
}  // namespace qov::testing
