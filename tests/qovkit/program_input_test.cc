// The mouse-and-keyboard driver end to end: keys, mouse motion and clipboard paste sent with
// xdotool to the program's window reach the sample title's per-frame controller poll, whose
// reports ("sample: poll state", "sample: poll key") the run's output shows; a second window
// taking the focus releases every held key.

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "program_run.h"
#include "program_window.h"
#include "ui/display_lock.h"
#include "ui/window_test_helpers.h"

namespace qov::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ui::test::RunCommand;

// A state report: answer, packet number, then the buttons and triggers, the left stick and the
// right stick as the test gives them (eight hexadecimal digits each).
std::regex StateLine(const std::string& buttons, const std::string& left,
                     const std::string& right) {
  return std::regex("sample: poll state 00000000 [0-9A-F]{8} " + buttons + " " + left + " " +
                    right + "\n");
}

// The program's run with the test process on the same X server: it keeps SDL's video up, so that
// it can own the clipboard and show a window of its own, and keeps pumping its events while it
// waits (the clipboard's owner answers the program's requests from there).
class ProgramInputTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError(); }
  void TearDown() override {
    if (other_window_)
      SDL_DestroyWindow(other_window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }

  // Starts the program with the mouse-and-keyboard driver on, and gives its window the focus.
  void Start(std::map<std::string, std::string> env) {
    env["QOV_MNK_MODE"] = "true";
    ProgramOptions options;
    options.game_files["data/run.txt"] = "0\n";
    options.on_caller_display = true;
    options.env = std::move(env);
    run_ = std::make_unique<ProgramRun>(options);
    const auto deadline = std::chrono::steady_clock::now() + seconds(90);
    while (window_ == 0 && std::chrono::steady_clock::now() < deadline) {
      window_ = FindProgramWindow(run_->ProgramPid());
      std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_NE(window_, 0u) << run_->Output();
    ASSERT_TRUE(WaitFor(std::regex("sample: poll state "), seconds(90))) << run_->Output();
    Focus(window_);
  }
  void Focus(unsigned long window) {
    ui::test::FocusWithXdotool(std::to_string(window));
    // The focus change reaches the program's window within a few frames.
    Pump(milliseconds(300));
  }
  void Pump(milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
      SDL_PumpEvents();
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  // Waits for a line matching `pattern` in the output written after the last match (or the
  // start); true when found.
  bool WaitFor(const std::regex& pattern, seconds timeout = seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = run_->Output();
      std::smatch match;
      const std::string fresh = out.substr(std::min(seen_, out.size()));
      if (std::regex_search(fresh, match, pattern)) {
        seen_ += match.position(0) + match.length(0);
        return true;
      }
      SDL_PumpEvents();
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
  // Runs a command while pumping this process's events: a program reading the clipboard that
  // this process owns waits only one second for the answer, which is given from the pump.
  void RunPumping(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << command;
    pollfd output = {fileno(pipe), POLLIN, 0};
    char buffer[256];
    for (;;) {
      SDL_PumpEvents();
      if (poll(&output, 1, 10) > 0 && read(output.fd, buffer, sizeof(buffer)) <= 0)
        break;
    }
    pclose(pipe);
  }
  // Puts the text on the clipboard, owned by this process. SDL's X11 clipboard leaves the
  // ownership request in Xlib's output buffer until the next event pump: a key sent before that
  // reaches a program that finds no owner and pastes nothing. So this pumps until the X server
  // itself names an owner.
  bool OwnClipboard(const char* text) {
    if (SDL_SetClipboardText(text) != 0)
      return false;
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (ClipboardOwner() == 0) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      SDL_PumpEvents();
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }
  // Moves the output mark to its end: later waits see only what comes after.
  void Skip() { seen_ = run_->Output().size(); }
  void End() {
    EXPECT_TRUE(RequestProgramWindowClose(window_));
    EXPECT_EQ(run_->Wait(seconds(90)), 0) << run_->Output();
  }

  ui::test::DisplayLock display_lock_;
  std::unique_ptr<ProgramRun> run_;
  unsigned long window_ = 0;
  size_t seen_ = 0;
  SDL_Window* other_window_ = nullptr;
};

TEST_F(ProgramInputTest, KeysPasteAndFocusLoss) {
  Start({});
  RunCommand("xdotool keydown space");
  EXPECT_TRUE(WaitFor(StateLine("10000000", "00000000", "00000000"))) << run_->Output();
  RunCommand("xdotool keyup space");
  EXPECT_TRUE(WaitFor(StateLine("00000000", "00000000", "00000000"))) << run_->Output();
  RunCommand("xdotool keydown w");
  EXPECT_TRUE(WaitFor(StateLine("00000000", "00007FFF", "00000000"))) << run_->Output();
  RunCommand("xdotool keyup w");
  EXPECT_TRUE(WaitFor(StateLine("00000000", "00000000", "00000000"))) << run_->Output();

  // Ctrl+V of "a b" held past the X server's auto-repeat delay: one paste, the space as the
  // space key (the key and character, then the flags word with the user index).
  ASSERT_TRUE(OwnClipboard("a b")) << SDL_GetError();
  Skip();
  RunPumping("xdotool keydown ctrl keydown v");
  Pump(milliseconds(1200));
  RunPumping("xdotool keyup v keyup ctrl");
  for (const char* key : {"00E70061", "00200000", "00E70062"}) {
    EXPECT_TRUE(
        WaitFor(std::regex(std::string("sample: poll key 00000000 ") + key + " 00010000\n")))
        << key << "\n"
        << run_->Output();
  }
  EXPECT_FALSE(WaitFor(std::regex("poll key 00000000 00E70061"), seconds(2))) << run_->Output();

  // A second window takes the focus while W is held: the key is released, the pad goes neutral.
  other_window_ = SDL_CreateWindow("other", 0, 0, 200, 200, SDL_WINDOW_SHOWN);
  ASSERT_NE(other_window_, nullptr) << SDL_GetError();
  Pump(milliseconds(300));
  Focus(window_);
  RunCommand("xdotool keydown w");
  ASSERT_TRUE(WaitFor(StateLine("00000000", "00007FFF", "00000000"))) << run_->Output();
  Focus(std::stoul(ui::test::XWindowId(other_window_)));
  EXPECT_TRUE(WaitFor(StateLine("00000000", "00000000", "00000000"))) << run_->Output();
  RunCommand("xdotool keyup w");
  Focus(window_);
  End();
}

TEST_F(ProgramInputTest, MouseDrivesTheRightStick) {
  Start({{"QOV_MNK_MOUSE", "true"}, {"QOV_MNK_SENSITIVITY", "1.0"}});
  // 100 pixels right give 20000, 200 give the full 32767; with the left key held, 100 pixels
  // give -32767 + 20000.
  RunCommand("xdotool mousemove_relative -- 100 0");
  EXPECT_TRUE(WaitFor(StateLine("00000000", "00000000", "4E200000"))) << run_->Output();
  RunCommand("xdotool mousemove_relative -- 200 0");
  EXPECT_TRUE(WaitFor(StateLine("00000000", "00000000", "7FFF0000"))) << run_->Output();
  RunCommand("xdotool keydown j");
  ASSERT_TRUE(WaitFor(StateLine("00000000", "00000000", "80010000"))) << run_->Output();
  RunCommand("xdotool mousemove_relative -- 100 0");
  EXPECT_TRUE(WaitFor(StateLine("00000000", "00000000", "CE210000"))) << run_->Output();
  RunCommand("xdotool keyup j");
  End();
}

}  // namespace
}  // namespace qov::testing
