// The game layer in the real program: the bug-report profile and the validated line, the window
// title and the F11 key, the unsupported-files exit, the single-instance guard between two real
// processes, and the test crash with its report and backtrace.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_folder.h"
#include "program_run.h"
#include "program_window.h"
#include "ui/display_lock.h"
#include "ui/window_test_helpers.h"

namespace qov::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The time limit for waits on a program's end. Waits for a line of output or for a window carry
// limits of their own beside the call.
constexpr seconds kRunLimit{90};

// The settings file asks for scale 2 while TOLVANE_RES_SCALE says 1, and the profile must show the
// 2: it reports the settings as they stood before that variable is applied. Nothing here closes
// the program, so with "1" in run.txt it has to reach exit code 0 by itself.
TEST(ProgramGameTest, ProfileThenValidatedLineWithTheSettingsBeforeForcing) {
  ProgramOptions options;
  options.game_files["data/run.txt"] = "1\n";
  options.settings_file = "resolution_scale = 2\n";
  // Removed from the run's environment so that a value set for the test process cannot take the
  // place of the file's 2.
  options.unset_env = {"QOV_RESOLUTION_SCALE"};
  options.env["TOLVANE_RES_SCALE"] = "1";
  options.env["BRENMOOR_LOCK_30"] = "1";
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Output();
  const std::string out = run.Output();
  // The expected pieces stop where a value depends on the build or the machine, and the search
  // goes on with the next fixed piece. Their order is part of the check: the validated line has to
  // follow the whole profile, and keep-awake has to follow the validation.
  EXPECT_TRUE(OutputHasInOrder(
      out, {"========== Tolvane BUG REPORT PROFILE BEGIN ==========",
            "build: version=",
            " git=",
            " dirty=",
            " date_utc=",
            " sdk_git=",
            " sdk_dirty=",
            "host: os=Linux ",
            " cpu=",
            " cores_ram=",
            " cores, ",
            " MiB RAM",
            "power: ",
            "settings: resolution_scale=2 ",
            " fullscreen=false debug_ui=false vulkan_device=-1 vulkan_device_id=",
            "settings_env: BRENMOOR_KEEP_60=unset BRENMOOR_LOCK_30=1 BRENMOOR_F24_PIXEL_RATE=unset",
            "game_files: default.xex=present default.xexp=present "
            "title_update=2.0.1.0 (file-validated)",
            "Vulkan selected-device details follow after backend selection.",
            "========== Tolvane BUG REPORT PROFILE END ============",
            "[tolvane] validated title ID 6E1F0C37 and title update 2.0.1.0",
            "[tolvane] keep-awake on"}));
  EXPECT_EQ(out.find("[tolvane-test-crash]"), std::string::npos) << out;
}

// The patch descriptor's target version (4 bytes into the block of key 0x5FF) of the built
// folder's title update, changed to another title update.
std::string ForeignPatch() {
  // Works on a copy in memory; the built folder's file stays as it is.
  std::string patch = ReadWholeFile(BuiltGameFolder() / "default.xexp");
  const auto be32 = [&](size_t at) {
    // Numbers in the patch file are big-endian. Each char goes through uint8_t first: where char
    // is signed, a byte such as 0xFF would otherwise widen to 0xFFFFFFFF and overwrite the higher
    // bytes of the result.
    return uint32_t(uint8_t(patch[at])) << 24 | uint32_t(uint8_t(patch[at + 1])) << 16 |
           uint32_t(uint8_t(patch[at + 2])) << 8 | uint32_t(uint8_t(patch[at + 3]));
  };
  // The entry count is at byte 20 and the table starts at byte 24, eight bytes an entry: the key,
  // then the file offset of its block. Entry 0 has its key at 24 and its offset at 28, entry 1 at
  // 32 and 36.
  const uint32_t count = be32(20);
  for (uint32_t i = 0; i < count; ++i) {
    if (be32(24 + 8 * i) == 0x000005FF) {
      const uint32_t block = be32(28 + 8 * i);
      // The version word's bytes are 00 00 01 02, so its third byte is the 01 that becomes 02. The
      // file keeps its length, which leaves the offsets in the table valid.
      patch[block + 4 + 2] = 0x02;  // 0x00000102 -> 0x00000202
      return patch;
    }
  }
  // A fatal assertion needs a function that returns void, so this records the failure and goes on.
  // The unchanged patch is returned, and the calling test is already marked as failed.
  ADD_FAILURE() << "the built title update has no patch descriptor";
  return patch;
}

// The patch is still well formed and differs from the built one in a single byte, so the refusal
// has to come from its version. The run must end by itself with exit code 1.
TEST(ProgramGameTest, ForeignTitleUpdateEndsWithTheUnsupportedFilesBox) {
  ProgramOptions options;
  options.game_files["default.xexp"] = ForeignPatch();
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(kRunLimit), 1) << run.Output();
  const std::string out = run.Output();
  EXPECT_NE(out.find("Tolvane: The selected files are not a supported Tolvane title update "
                     "2.0.1.0 set.\n\nUse your own matching default.xex and default.xexp files "
                     "from the same game folder.\n"),
            std::string::npos)
      << out;
  // The profile is still written for refused files, but it must not claim a verified title update,
  // and the validated line must be missing.
  EXPECT_NE(out.find("title_update=unknown/not verified"), std::string::npos) << out;
  EXPECT_EQ(out.find("[tolvane] validated"), std::string::npos) << out;
  // The exit comes before the title's main thread.
  EXPECT_EQ(out.find("sample: "), std::string::npos) << out;
}

// The window's size as the X server shows it; empty when it cannot be read.
std::optional<std::pair<uint32_t, uint32_t>> WindowSize(unsigned long window) {
  // The pixels are read only because the size comes with them; they are dropped on return.
  std::vector<uint32_t> pixels;
  uint32_t width = 0, height = 0;
  if (!ReadProgramWindow(window, pixels, width, height))
    return std::nullopt;
  return std::make_pair(width, height);
}

// Polls every 100 ms, because a size change reaches the X server some time after the key or the
// start that caused it. Gives up with false after 30 seconds.
bool WaitForWindowSize(unsigned long window, uint32_t width, uint32_t height) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // An empty optional never equals a pair, so a window that cannot be read at this moment counts
    // as not yet the right size and is tried again.
    if (WindowSize(window) == std::make_pair(width, height))
      return true;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

// The window found through the process must also be the one found by its exact title, and it must
// go from 1280x720 to the display's size and back.
TEST(ProgramGameTest, WindowIsTolvaneAndF11TogglesFullscreenBothWays) {
  ui::test::DisplayLock display_lock;
  ProgramOptions options;
  options.game_files["data/run.txt"] = "0\n";
  options.on_caller_display = true;
  ProgramRun run(options);
  ASSERT_TRUE(run.WaitForOutput("[tolvane] keep-awake on", seconds(60))) << run.Output();
  unsigned long window = 0;
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  // The lookup gives 0 as long as it finds no window, so 0 doubles as the mark for "keep looking".
  while (window == 0 && std::chrono::steady_clock::now() < deadline) {
    window = FindProgramWindow(run.ProgramPid());
    if (window == 0)
      std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_NE(window, 0u) << run.Output();
  EXPECT_EQ(ui::test::RunCommand("xdotool search --name '^Tolvane$' | head -1"),
            std::to_string(window));
  ASSERT_TRUE(WaitForWindowSize(window, 1280, 720)) << run.Output();

  // The command prints width and height with a space between: "1920 1200" is split at index 4 into
  // 1920 and 1200. Asking the display keeps the test independent of the screen it runs on.
  const std::string display_size = ui::test::RunCommand("xdotool getdisplaygeometry");
  // xdotool sends a key without a window argument to whatever has the focus, so the window must
  // have it before F11 is sent.
  ui::test::FocusWithXdotool(std::to_string(window));
  ui::test::RunCommand("xdotool key F11");
  const size_t space = display_size.find(' ');
  ASSERT_NE(space, std::string::npos) << display_size;
  EXPECT_TRUE(WaitForWindowSize(window, std::stoul(display_size.substr(0, space)),
                                std::stoul(display_size.substr(space + 1))))
      << run.Output();
  // Focused again for the same reason: the switch to fullscreen may have moved the focus.
  ui::test::FocusWithXdotool(std::to_string(window));
  ui::test::RunCommand("xdotool key F11");
  EXPECT_TRUE(WaitForWindowSize(window, 1280, 720)) << run.Output();

  EXPECT_TRUE(RequestProgramWindowClose(window));
  EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Output();
}

// The guard must recognise one folder under different spellings and still let a copy with another
// folder run. The refused copies have to exit with 1 before any profile is written.
TEST(ProgramGameTest, SecondCopyOnOneUserDataFolderExitsBeforeItsProfile) {
  test::TempFolder shared("qov-single-instance");
  const fs::path data = shared / "data";
  fs::create_directories(data);
  // This folder serves twice: the path "other/../data" can only be resolved if it exists, and it
  // is later the separate user data folder of the copy that may run.
  fs::create_directories(shared / "other");
  fs::create_directories(shared / "runtime");
  fs::create_directory_symlink(data, shared / "link");

  // The copies share one runtime folder, so the user data path is the only thing that differs
  // between them.
  const auto options_for = [&](const fs::path& user_data) {
    ProgramOptions options;
    options.game_files["data/run.txt"] = "0\n";
    options.env["XDG_RUNTIME_DIR"] = (shared / "runtime").string();
    options.args = {"--user_data_root=" + user_data.string()};
    return options;
  };
  // The first copy must be past its own guard before another starts; otherwise the two would race
  // and the wrong one might be refused.
  ProgramRun first(options_for(data));
  ASSERT_TRUE(first.WaitForOutput("[tolvane] validated title ID", seconds(60))) << first.Output();

  for (const fs::path& spelling :
       {data, shared / "other" / ".." / "data", data / ".", shared / "link"}) {
    SCOPED_TRACE(spelling.string());
    ProgramRun second(options_for(spelling));
    EXPECT_EQ(second.Wait(kRunLimit), 1) << second.Output();
    const std::string out = second.Output();
    // The message repeats the path as it was given, not the resolved folder, though the match is
    // made across spellings.
    EXPECT_NE(out.find("[tolvane] another game instance is already using " + spelling.string() +
                       "; exiting"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Tolvane: Tolvane is already running. Close the other game window "
                       "first.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("BUG REPORT PROFILE"), std::string::npos) << out;
  }

  // Started while the first copy still runs: the guard holds per user data folder, not for the
  // whole machine or user.
  ProgramRun beside(options_for(shared / "other"));
  EXPECT_TRUE(beside.WaitForOutput("[tolvane] validated title ID", seconds(60))) << beside.Output();
  // SIGTERM has to lead to an orderly end with exit code 0, not to a death by signal, which would
  // show as 128 plus its number.
  for (ProgramRun* run : {&beside, &first}) {
    EXPECT_TRUE(run->Signal(SIGTERM));
    EXPECT_EQ(run->Wait(kRunLimit), 0) << run->Output();
  }
}

// A second copy started with the running copy's log file refuses before that file is opened: the
// running copy's log keeps its bug-report profile and goes on unbroken, and the refusal reaches
// the console.
TEST(ProgramGameTest, SecondCopyOnTheSameLogFileLeavesTheRunningCopysLog) {
  test::TempFolder shared("qov-single-instance-log");
  fs::create_directories(shared / "runtime");
  const fs::path log = shared / "tolvane.log";
  ProgramOptions options;
  options.game_files["data/run.txt"] = "0\n";
  options.env["XDG_RUNTIME_DIR"] = (shared / "runtime").string();
  // Both copies are started from these same options, so they share the log path as well as the
  // user data folder.
  options.env["QOV_LOG_FILE"] = log.string();
  options.args = {"--user_data_root=" + (shared / "data").string()};
  ProgramRun first(options);
  ASSERT_TRUE(first.WaitForOutput("[tolvane] validated title ID", seconds(60))) << first.Output();

  ProgramRun second(options);
  EXPECT_EQ(second.Wait(kRunLimit), 1) << second.Output();
  EXPECT_NE(second.Output().find("[tolvane] another game instance is already using "),
            std::string::npos)
      << second.Output();

  EXPECT_TRUE(first.Signal(SIGTERM));
  EXPECT_EQ(first.Wait(kRunLimit), 0) << first.Output();
  // Read only after the first copy has ended, so that its shutdown lines are in the file.
  const std::string text = ReadWholeFile(log);
  // If the second copy had truncated the file, the first would go on writing at its old offset and
  // the gap before it would read as zero bytes.
  EXPECT_EQ(text.find('\0'), std::string::npos) << "the log was cut under the running copy";
  EXPECT_TRUE(OutputHasInOrder(text, {"tolvane starting",
                                      "========== Tolvane BUG REPORT PROFILE BEGIN ==========",
                                      "========== Tolvane BUG REPORT PROFILE END ============",
                                      "Window closing, shutting down..."}));
  EXPECT_EQ(text.find("another game instance"), std::string::npos) << text;
}

TEST(ProgramGameTest, TestCrashEndsTheLogWithTheReportAndABacktrace) {
  ProgramOptions options;
  options.game_files["data/run.txt"] = "0\n";
  options.env["BRENMOOR_TEST_CRASH"] = "1";
  options.env["QOV_LOG_FILE"] = "{run}/tolvane.log";
  // The sanitizers' own fault handlers would end the process with their reports and exit codes.
#if defined(QOV_SANITIZER_ADDRESS)
  options.env["ASAN_OPTIONS"] = "detect_leaks=0:handle_segv=0";
#endif
#if defined(QOV_SANITIZER_THREAD)
  options.env["TSAN_OPTIONS"] = "handle_segv=0";
#endif
  // Taken before the program starts, so the time measured includes its start-up. The bound of 7
  // seconds leaves one second of slack below the announced 8.
  const auto start = std::chrono::steady_clock::now();
  ProgramRun run(options);
  ASSERT_TRUE(run.WaitForOutput(
      "[tolvane-test-crash] armed; deliberate access violation in 8 seconds", seconds(60)))
      << run.Output();
  // The run's script reports a program killed by a signal as 128 and the signal's number.
  EXPECT_EQ(run.Wait(kRunLimit), 128 + SIGSEGV) << run.Output();
  EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(7));

  const std::string log = ReadWholeFile(run.folder() / "tolvane.log");
  // The leading newline ties the marker to the start of a line. The searches below start from this
  // position, so text logged before the report cannot satisfy them.
  const size_t block = log.find("\n========== Tolvane CRASH REPORT BEGIN ==========\n");
  ASSERT_NE(block, std::string::npos) << log;
  EXPECT_NE(log.find("exception_code=0xC0000005 faulting_address=0x1 host_pc=0x", block),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\nthread=tolvane-test-crash thread_id=", block), std::string::npos) << log;
  const size_t end = log.find("========== Tolvane CRASH REPORT END ============\n", block);
  ASSERT_NE(end, std::string::npos) << log;
  // After the block only the backtrace: its header and frame lines, no log line.
  std::vector<std::string> tail;
  // The end marker matched with its own newline, so this lands on the line after it. A last line
  // without a newline is taken whole, and a log ending in a newline adds no empty entry.
  size_t at = log.find('\n', end) + 1;
  while (at < log.size()) {
    const size_t next = log.find('\n', at);
    tail.push_back(log.substr(at, next - at));
    at = next == std::string::npos ? log.size() : next + 1;
  }
  ASSERT_FALSE(tail.empty()) << log;
  EXPECT_EQ(tail[0], "backtrace (exe offsets):");
  bool resolves_to_body = false;
  // The header is entry 0, so frame numbers run one behind the index: tail[1] must start with "
  // #0 ". A gap or a stray log line among the frames fails here.
  for (size_t i = 1; i < tail.size(); ++i) {
    const std::string prefix = "  #" + std::to_string(i - 1) + " ";
    ASSERT_TRUE(tail[i].starts_with(prefix)) << tail[i] << "\n" << log;
    const std::string frame = tail[i].substr(prefix.size());
    // Only frames inside the program itself can be looked up in its binary. Cutting four
    // characters removes "exe+" and leaves the hexadecimal offset for addr2line, whose first
    // output line is the function's name. One frame in the crashing thread's body is enough.
    if (frame.starts_with("exe+0x")) {
      const std::string function = ui::test::RunCommand(
          "addr2line -f -C -e '" + (run.folder() / "bin" / "tolvane").string() + "' " +
          frame.substr(4) + " | head -1");
      resolves_to_body = resolves_to_body || function.find("TestCrashThread") != std::string::npos;
    }
  }
  EXPECT_TRUE(resolves_to_body) << log;
}

// The report files of the freeze logger in the run's log folder whose names start with `prefix`.
std::vector<fs::path> ReportFiles(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> found;
  // With an error code the iterator does not throw when the folder cannot be opened; the list just
  // stays empty.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".txt"))
      found.push_back(entry.path());
  }
  return found;
}

// Waits until a rate-census line of the run counts presented frames.
bool WaitForPresentedFrame(ProgramRun& run, std::chrono::milliseconds timeout) {
  // The part before "present=" cannot cross a newline, so the number comes from the same line as
  // the census tag. It is static so that the pattern is built once.
  static const std::regex pattern(R"(\[rate-census\] [^\n]* present=([0-9.]+) )");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = run.Output();
    // Each round scans the whole output again. Lines with a count of 0 are passed over, and the
    // first value above 0 ends the wait.
    for (auto it = std::sregex_iterator(out.begin(), out.end(), pattern);
         it != std::sregex_iterator(); ++it) {
      if (std::stod((*it)[1]) > 0.0)
        return true;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

TEST(ProgramGameTest, FreezeLoggerWritesAnExitSnapshotAtClose) {
  ProgramOptions options;
  options.game_files["data/run.txt"] = "0\n";
  options.env["QOV_LOG_FILE"] = "{run}/tolvane.log";
  // The rate census's per-second lines show when frames are presented: the snapshot is written
  // only once one was, which on a loaded machine may take longer than any fixed wait.
  options.env["BRENMOOR_RATE_CENSUS"] = "1";
  ProgramRun run(options);
  ASSERT_TRUE(run.WaitForOutput("sample: video checks", seconds(60))) << run.Output();
  ASSERT_TRUE(WaitForPresentedFrame(run, seconds(120))) << run.Output();
  // The signal takes the same path as closing the window: the report names the player's close as
  // its trigger.
  EXPECT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Output();
  const std::vector<fs::path> reports = ReportFiles(run.folder(), "brenmoor-exit-");
  ASSERT_EQ(reports.size(), 1u) << run.Output();
  const std::string report = ReadWholeFile(reports[0]);
  EXPECT_NE(report.find("trigger: window closed by the player"), std::string::npos) << report;
  // The sample keeps a thread waiting on its named event while it runs.
  EXPECT_NE(report.find(" name=\"sample.end\" for "), std::string::npos) << report;
  // An ordinary close must not be taken for a freeze as well.
  EXPECT_TRUE(ReportFiles(run.folder(), "brenmoor-freeze-").empty());
}

// The test block stops the swap thread on a named wait, and the logger has to name that wait both
// in the log and in the one report file.
TEST(ProgramGameTest, FreezeLoggerReportsTheBlockedSwapThread) {
  ProgramOptions options;
  options.game_files["data/run.txt"] = "0\n";
  options.env["QOV_LOG_FILE"] = "{run}/tolvane.log";
  // The control fires at the first swap that many seconds after the start, and the monitor
  // reports only once frames were presented: a sanitizer build on a loaded machine may present
  // its first frame later than 2 s.
#if defined(QOV_SANITIZER_ADDRESS) || defined(QOV_SANITIZER_THREAD)
  options.env["BRENMOOR_FREEZE_TEST_BLOCK"] = "20";
#else
  options.env["BRENMOOR_FREEZE_TEST_BLOCK"] = "2";
#endif
  ProgramRun run(options);
  ASSERT_TRUE(run.WaitForOutput("[freeze-logger] report path: ", seconds(150))) << run.Output();
  // Taken once, after the report path line appeared, so the class and wait details must be in the
  // output by then, and the report file must already hold its text.
  const std::string out = run.Output();
  EXPECT_NE(out.find("[freeze-logger] class=blocked "), std::string::npos) << out;
  EXPECT_NE(out.find(" waiting_on=\"brenmoor-freeze-test\" "), std::string::npos) << out;
  const std::vector<fs::path> reports = ReportFiles(run.folder(), "brenmoor-freeze-");
  ASSERT_EQ(reports.size(), 1u) << out;
  EXPECT_NE(ReadWholeFile(reports[0]).find("name=\"brenmoor-freeze-test\""), std::string::npos);
}

}  // namespace
}  // namespace qov::testing
