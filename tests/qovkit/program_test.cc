// Runs of the real program on the sample title, through the launch helper: start-up lines, exit
// codes, the settings file, closing while the title runs, the exit watchdog and bad game folders.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "tools/xex_writer/xex_writer.h"

namespace qov::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kRunLimit{60};

// The sample image's layout (generated/title_image.cmake) with the main function's run-seconds
// word set, or with another stack size; written as a game folder of its own.
struct ImageChoice {
  uint32_t run_seconds = 0;
  uint32_t stack_size = 0x00040000;
};

std::filesystem::path WriteGameFolder(const std::filesystem::path& folder, ImageChoice choice) {
  std::filesystem::create_directories(folder);
  std::vector<uint8_t> image(0x01A60000, 0);
  image[0] = 'M';
  image[1] = 'Z';
  // The main function reads its run time from the big-endian word at image offset 0x200.
  image[0x200] = static_cast<uint8_t>(choice.run_seconds >> 24);
  image[0x201] = static_cast<uint8_t>(choice.run_seconds >> 16);
  image[0x202] = static_cast<uint8_t>(choice.run_seconds >> 8);
  image[0x203] = static_cast<uint8_t>(choice.run_seconds);
  tools::XexWriteOptions options;
  options.title_id = 0x6E1F0C37;
  options.version = options.base_version = 0x00000002;
  options.image_base = 0x82000000;
  options.entry_point = 0x82250200;
  options.default_stack_size = choice.stack_size;
  options.compression = system::xex::Compression::kBasic;
  const std::vector<uint8_t> file = tools::WriteXex(image, options);
  std::ofstream out(folder / "default.xex", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // The game layer runs only the supported title update: one that leaves the image as it is.
  system::ImageKeys keys;
  keys.xex2 = {options.console_key};
  system::ExecutableImage base;
  std::string error;
  EXPECT_TRUE(system::DecodeXex(file, keys, &base, &error)) << error;
  tools::XexWriteOptions updated = options;
  updated.version = 0x00000102;
  tools::XexPatchOptions patch_options;
  patch_options.target_version = 0x00000102;
  const std::vector<uint8_t> patch = tools::WriteXexPatch(base, image, updated, patch_options);
  std::ofstream patch_out(folder / "default.xexp", std::ios::binary | std::ios::trunc);
  patch_out.write(reinterpret_cast<const char*>(patch.data()),
                  static_cast<std::streamsize>(patch.size()));
  return folder;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Game folders the tests make once: a title that runs 20 seconds, and one whose main thread
// cannot get its stack.
class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test::TempFolder("qov-app-games");
    WriteGameFolder(*folder_ / "long", {.run_seconds = 20});
    WriteGameFolder(*folder_ / "short", {.run_seconds = 4});
    // The largest stack the loader accepts: the whole stack range with its two guard pages, which
    // the main thread cannot get once the threads started before it hold part of the range.
    WriteGameFolder(*folder_ / "no-stack", {.stack_size = 0x0EFE0000});
    std::filesystem::create_directories(*folder_ / "empty");
    folder_->Write("corrupt/default.xex", "XEX2 but nothing after it");
  }
  static void TearDownTestSuite() { delete folder_; }
  static std::string Game(const char* name) { return (*folder_ / name).string(); }

  static test::TempFolder* folder_;
};
test::TempFolder* ProgramTest::folder_ = nullptr;

TEST_F(ProgramTest, NormalRunLogsTheStartUpAndExecutionComplete) {
  ProgramOptions options;
  options.env["QOV_LOG_LEVEL"] = "debug";
  options.env["QOV_LOG_FILE"] = "{run}/tolvane.log";
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Output();
  const std::string out = run.Output();
  for (const char* line : {"[ui] debug_ui=false", "tolvane starting", " zaraduiled functions",
                           "(service trap) sample main: ok", "Execution complete"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_NE(out.find("  Game directory: " + (run.folder() / "bin" / "assets").string() + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  User data:      " +
                     (run.folder() / "home" / "Documents" / "tolvane").string() + "\n"),
            std::string::npos)
      << out;
  for (const char* absent : {"Update data:", "Loaded config", "Window closing", "Shutdown still"}) {
    EXPECT_EQ(out.find(absent), std::string::npos) << absent << "\n" << out;
  }
  EXPECT_LT(out.find("tolvane starting"), out.find("Execution complete"));

  // The same lines in the log file, in the file pattern.
  const std::string file = ReadWholeFile(run.folder() / "tolvane.log");
  const std::regex starting(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[info\] \[core\] \[t\d+\] tolvane starting\n)");
  EXPECT_TRUE(std::regex_search(file, starting)) << file;
  EXPECT_NE(file.find("] [info] [core] [t"), std::string::npos);
  EXPECT_NE(file.find("Execution complete"), std::string::npos) << file;
}

TEST_F(ProgramTest, FoldersAndConsoleFromTheCommandLineAndTheEnvironment) {
  ProgramOptions options;
  options.args = {BuiltGameFolder().string(), "--debug_ui"};
  options.env["QOV_USER_DATA_ROOT"] = "{run}/user";
  options.env["QOV_UPDATE_DATA_ROOT"] = "{run}";
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Output();
  const std::string out = run.Output();
  // Before the application object starts (the environment's own report may precede it).
  ASSERT_NE(out.find("Console attached for debugging\n"), std::string::npos) << out;
  EXPECT_LT(out.find("Console attached for debugging\n"), out.find("[ui] debug_ui=true")) << out;
  for (const std::string& line :
       {std::string("[ui] debug_ui=true\n"), "  Game directory: " + BuiltGameFolder().string(),
        "  User data:      " + (run.folder() / "user").string() + "\n",
        "  Update data:    " + run.folder().string() + "\n", std::string("Execution complete")}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

TEST_F(ProgramTest, BadOptionExitsWithOneAndTheMessageOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The second is a flag value that CLI11 reads itself (it used to end the process with an
  // uncaught exception and code 134).
  const Case cases[] = {
      {{"--replay_trace_repeat", "abc"}, "Invalid value 'abc' for --replay_trace_repeat"},
      {{"--debug_ui=maybe"}, "Invalid value 'maybe' for --debug_ui"},
  };
  for (const Case& c : cases) {
    ProgramOptions options;
    options.args = c.args;
    const auto start = std::chrono::steady_clock::now();
    ProgramRun run(options);
    EXPECT_EQ(run.Wait(seconds(20)), 1) << run.Output();
    EXPECT_LT(SecondsSince(start), 15.0);
    const std::string out = run.Output();
    EXPECT_NE(out.find(std::string("Brenmoor: Brenmoor could not start: invalid launch option: ") +
                       c.message + ". Check your shortcut or launcher settings.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("tolvane starting"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(run.folder() / "home" / "Documents"));
  }
}

// The help offers every setting that the sources define (their names are gathered from src/ and
// share/ at build time: a unit dropped by the linker would be missing) and names the game folder.
TEST_F(ProgramTest, HelpExitsWithZeroBeforeAnyWindow) {
  static const char* const kSettingNames[] = {
#include "setting_names.inc"
  };
  ProgramOptions options;
  options.args = {"-h"};
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(seconds(20)), 0) << run.Output();
  const std::string out = run.Output();
  ASSERT_GT(std::size(kSettingNames), 20u);
  for (const char* name : kSettingNames) {
    const std::regex option("\\s--" + std::string(name) + "[ ,{\\n]");
    EXPECT_TRUE(std::regex_search(out, option)) << "--" << name << " is not an option";
  }
  EXPECT_NE(out.find("[OPTIONS] [game_directory]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  game_directory: the folder holding the title's default.xex"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("tolvane starting"), std::string::npos) << out;
}

TEST_F(ProgramTest, SettingsFileChangesSettingsButNotDebugUi) {
  ProgramOptions options;
  options.settings_file = "debug_ui = true\nlog_level = \"debug\"\n";
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Output();
  const std::string out = run.Output();
  EXPECT_NE(out.find("Loaded config: tolvane.toml"), std::string::npos) << out;
  EXPECT_NE(out.find("[ui] debug_ui=false"), std::string::npos) << out;
  // log_level from the file took effect: the title's debug print is there.
  EXPECT_NE(out.find("(service trap) sample main: ok"), std::string::npos) << out;
}

TEST_F(ProgramTest, UnreadableLogAndSettingsFilesDoNotEndTheStartUp) {
  ProgramOptions options;
  options.env["QOV_LOG_FILE"] = "{run}/no-such-folder/tolvane.log";
  // A folder where the settings file should be: it exists but cannot be read as a file.
  options.settings_file_is_folder = true;
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Output();
  EXPECT_NE(run.Output().find("Execution complete"), std::string::npos) << run.Output();
}

// A settings file that cannot be applied: the reason is logged, nothing of it applies, and the
// start-up does not claim to have loaded it.
TEST_F(ProgramTest, BadSettingsFilesApplyNothingAndAreNotCalledLoaded) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // empty: a folder in the file's place
    const char* error;
  };
  const Case cases[] = {
      {"syntax error", "log_level = \"debug\"\nthis is not toml\n", "Failed to parse config "},
      {"binary bytes", std::string("log_level = \"debug\"\n\xff\xfe\x00\x01\x80", 25),
       "Failed to parse config "},
      {"a folder", std::nullopt, "Failed to read config "},
  };
  for (const Case& c : cases) {
    ProgramOptions options;
    options.settings_file = c.text;
    options.settings_file_is_folder = !c.text;
    ProgramRun run(options);
    EXPECT_EQ(run.Wait(kRunLimit), 0) << c.name << "\n" << run.Output();
    const std::string out = run.Output();
    EXPECT_NE(out.find(std::string("[error] [core] [t")), std::string::npos) << c.name;
    EXPECT_NE(out.find(c.error + (run.folder() / "bin" / "tolvane.toml").string()),
              std::string::npos)
        << c.name << "\n"
        << out;
    EXPECT_EQ(out.find("Loaded config"), std::string::npos) << c.name << "\n" << out;
    // The file's log_level did not apply: the title's debug print is missing.
    EXPECT_EQ(out.find("(service trap) sample main: ok"), std::string::npos) << c.name;
    EXPECT_NE(out.find("Execution complete"), std::string::npos) << c.name;
  }
}

// Logging and the folders are set up before the settings file is read: the file cannot move them,
// and says so for each, while the values in use stay.
TEST_F(ProgramTest, SettingsFileCannotMoveTheLogOrTheFolders) {
  ProgramOptions options;
  options.env["QOV_USER_DATA_ROOT"] = "{run}/env-user";
  options.settings_file =
      "log_file = \"{run}/from-file.log\"\n"
      "user_data_root = \"{run}/file-user\"\n"
      "update_data_root = \"{run}/file-update\"\n";
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Output();
  const std::string out = run.Output();
  for (const char* name : {"log_file", "update_data_root"}) {
    EXPECT_NE(out.find(std::string("[warning] [core] [t")), std::string::npos);
    EXPECT_NE(out.find(std::string("Config: ") + name +
                       " takes effect only from the command line or the environment"),
              std::string::npos)
        << name << "\n"
        << out;
  }
  // The environment's value for this run wins over the file's before the file could move it.
  EXPECT_NE(out.find("Config: user_data_root = " + (run.folder() / "file-user").string() +
                     " not applied: the environment set it for this run"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Loaded config: tolvane.toml"), std::string::npos) << out;
  EXPECT_NE(out.find("  User data:      " + (run.folder() / "env-user").string() + "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Update data:"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(run.folder() / "from-file.log"));
}

TEST_F(ProgramTest, FailedReplayExitsWithOne) {
  ProgramOptions options;
  options.env["QOV_REPLAY_TRACE"] = "{run}/frame.xtr";
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(kRunLimit), 1) << run.Output();
  const std::string out = run.Output();
  EXPECT_NE(out.find("Replay: could not open trace "), std::string::npos) << out;
  EXPECT_NE(out.find("Replay FAILED: " + (run.folder() / "frame.xtr.ppm").string()),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Execution complete"), std::string::npos) << out;
}

TEST_F(ProgramTest, LaunchWithoutAMainThreadExitsWithOne) {
  ProgramOptions options;
  options.args = {Game("no-stack")};
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(kRunLimit), 1) << run.Output();
  EXPECT_NE(run.Output().find("[error] [core] [t"), std::string::npos);
  EXPECT_NE(run.Output().find("Failed to launch module"), std::string::npos) << run.Output();
}

// Damaged copies of the sample's game folder: each ends the start-up within seconds with its
// reason, never runs the title and never waits on a file that is not a regular one.
TEST_F(ProgramTest, DamagedGameFoldersEndTheStartUpWithTheirReason) {
  namespace fs = std::filesystem;
  using Damage = void (*)(const fs::path& folder);
  struct Case {
    const char* name;
    Damage damage;
    const char* reason;
  };
  // The big-endian word at `offset` of default.xex becomes `value`, and the title update goes.
  static auto set_word = [](const fs::path& folder, std::streamoff offset, uint32_t value) {
    fs::remove(folder / "default.xexp");
    std::fstream f(folder / "default.xex", std::ios::in | std::ios::out | std::ios::binary);
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    f.seekp(offset);
    f.write(bytes, 4);
  };
  const Case cases[] = {
      {"stack size FFFFFFFF", [](const fs::path& f) { set_word(f, 0x34, 0xFFFFFFFF); },
       "default stack size FFFFFFFF does not fit"},
      {"stack size FFFFF001", [](const fs::path& f) { set_word(f, 0x34, 0xFFFFF001); },
       "default stack size FFFFF001 does not fit"},
      {"empty title update",
       [](const fs::path& f) { std::ofstream(f / "default.xexp", std::ios::trunc); },
       "title update: the patch file is empty"},
      {"title update is a folder",
       [](const fs::path& f) {
         fs::remove(f / "default.xexp");
         fs::create_directory(f / "default.xexp");
       },
       "title update game:\\default.xexp cannot be read"},
      {"image is a FIFO",
       [](const fs::path& f) {
         fs::remove(f / "default.xex");
         ::mkfifo((f / "default.xex").c_str(), 0644);
       },
       "a FIFO is not a regular file or folder"},
      {"title update is a FIFO",
       [](const fs::path& f) {
         fs::remove(f / "default.xexp");
         ::mkfifo((f / "default.xexp").c_str(), 0644);
       },
       "title update game:\\default.xexp cannot be read"},
      {"image links to /dev/zero",
       [](const fs::path& f) {
         fs::remove(f / "default.xex");
         fs::create_symlink("/dev/zero", f / "default.xex");
       },
       "a character device is not a regular file or folder"},
      {"image size 1FFFF000",
       [](const fs::path& f) {
         // The image size follows the security info's own size, at the offset the header's
         // word at 0x10 gives.
         std::ifstream in(f / "default.xex", std::ios::binary);
         unsigned char offset[4] = {};
         in.seekg(0x10);
         in.read(reinterpret_cast<char*>(offset), 4);
         in.close();
         const uint32_t security = (uint32_t{offset[0]} << 24) | (uint32_t{offset[1]} << 16) |
                                   (uint32_t{offset[2]} << 8) | offset[3];
         set_word(f, security + 4, 0x1FFFF000);
       },
       "no heap holds the image range 82000000-A1FFEFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path game = *folder_ / "damaged";
    fs::remove_all(game);
    fs::create_directories(game);
    for (const char* name : {"default.xex", "default.xexp"}) {
      fs::copy_file(BuiltGameFolder() / name, game / name);
    }
    c.damage(game);
    ProgramOptions options;
    options.args = {game.string()};
    ProgramRun run(options);
    EXPECT_EQ(run.Wait(kRunLimit), 1) << run.Output();
    const std::string out = run.Output();
    EXPECT_NE(out.find(c.reason), std::string::npos) << out;
    EXPECT_EQ(out.find("Applying title update"), std::string::npos) << out;
    EXPECT_EQ(out.find("Execution complete"), std::string::npos) << out;
  }
}

TEST_F(ProgramTest, MissingOrCorruptExecutableFailsTheStartUp) {
  struct Case {
    const char* game;
    const char* reason;
  };
  for (const Case& c :
       {Case{"empty", "Unable to read the executable image game:\\default.xex"},
        Case{"corrupt", "Unable to load the executable image game:\\default.xex"}}) {
    ProgramOptions options;
    options.args = {Game(c.game)};
    ProgramRun run(options);
    EXPECT_EQ(run.Wait(kRunLimit), 1) << c.game << "\n" << run.Output();
    const std::string out = run.Output();
    EXPECT_NE(out.find(c.reason), std::string::npos) << c.game << "\n" << out;
    EXPECT_NE(out.find("Failed to load XEX: "), std::string::npos) << c.game << "\n" << out;
    EXPECT_EQ(out.find("Execution complete"), std::string::npos) << c.game;
  }
}

// A close request (SIGTERM, which reaches the window's close path) some time after the title
// started: the exit code and the seconds from the signal to the end.
struct CloseResult {
  std::optional<int> exit_code;
  double seconds_to_exit = 0;
  std::string output;
};
CloseResult CloseWhileTheTitleRuns(ProgramOptions options, const std::string& game,
                                   milliseconds close_after = milliseconds(700)) {
  options.args = {game};
  ProgramRun run(options);
  CloseResult result;
  if (!run.WaitForOutput("Loaded game:", seconds(30))) {
    result.output = run.Output();
    return result;
  }
  std::this_thread::sleep_for(close_after);
  run.Signal(SIGTERM);
  const auto closed = std::chrono::steady_clock::now();
  result.exit_code = run.Wait(seconds(30));
  result.seconds_to_exit = SecondsSince(closed);
  result.output = run.Output();
  return result;
}

constexpr const char* kWatchdogLine = "after the window closed; exiting now";

TEST_F(ProgramTest, CloseWhileTheTitleRunsExitsWithZero) {
  const CloseResult r = CloseWhileTheTitleRuns({}, Game("long"));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Window closing, shutting down..."), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[freeze-logger] disarmed at window close"), std::string::npos)
      << r.output;
#if !defined(QOV_SANITIZER_THREAD) && !defined(QOV_SANITIZER_ADDRESS)
  // Well before the title's own end (it would have run 20 s): the close ends it, or the watchdog
  // (close_exit_timeout_seconds, 3) does. The margin is for a loaded machine.
  EXPECT_LT(r.seconds_to_exit, 15.0) << r.output;
#endif
}

// Without a window (no usable video driver) a quit request still takes the application's close
// path: the title is ended and the process exits, instead of waiting for the title.
TEST_F(ProgramTest, CloseWithoutAWindowStillEndsTheRun) {
  ProgramOptions options;
  options.env["SDL_VIDEODRIVER"] = "bogus";
  const CloseResult r = CloseWhileTheTitleRuns(options, Game("long"));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Window closing, shutting down..."), std::string::npos) << r.output;
#if !defined(QOV_SANITIZER_THREAD) && !defined(QOV_SANITIZER_ADDRESS)
  EXPECT_LT(r.seconds_to_exit, 15.0) << r.output;  // well before the title's 20 s
#endif
}

// A close 1 s into a 4-second title, with time to spare (20 s: a sanitizer build on a loaded
// machine can take several seconds over its teardown) or no watchdog at all (0): the title ends,
// the teardown finishes in order and the watchdog never speaks.
TEST_F(ProgramTest, OrderlyCloseEndsWithoutTheWatchdog) {
  for (const char* timeout : {"20", "0"}) {
    ProgramOptions options;
    options.env["QOV_CLOSE_EXIT_TIMEOUT_SECONDS"] = timeout;
    const CloseResult r = CloseWhileTheTitleRuns(options, Game("short"), milliseconds(1000));
    EXPECT_EQ(r.exit_code, 0) << timeout << "\n" << r.output;
    EXPECT_NE(r.output.find("Window closing, shutting down..."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Execution complete"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(kWatchdogLine), std::string::npos) << timeout << "\n" << r.output;
  }
}

// The same close with a teardown that hangs (the test switch): now, and only now, the watchdog
// ends the process, 8 s after the close, still with exit code 0.
TEST_F(ProgramTest, WatchdogEndsAHangingTeardown) {
  ProgramOptions options;
  options.env["QOV_TEST_TEARDOWN_HANG"] = "1";
  options.env["QOV_CLOSE_EXIT_TIMEOUT_SECONDS"] = "8";
  // The hanging teardown never joins the launch waiter, which has ended by the time the watchdog
  // ends the process: a ThreadSanitizer build would report that thread at the exit.
  options.env["TSAN_OPTIONS"] = "report_thread_leaks=0";
  const CloseResult r = CloseWhileTheTitleRuns(options, Game("short"), milliseconds(1000));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Window closing, shutting down..."), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Execution complete"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("QOV_TEST_TEARDOWN_HANG=1: the teardown hangs"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("[warning] [core] [t"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Shutdown still running 8 s after the window closed; exiting now"),
            std::string::npos)
      << r.output;
#if !defined(QOV_SANITIZER_THREAD) && !defined(QOV_SANITIZER_ADDRESS)
  // Not before the watchdog's 8 s, and well before the 30 s this check waits for a hung process.
  EXPECT_GT(r.seconds_to_exit, 7.5) << r.output;
  EXPECT_LT(r.seconds_to_exit, 20.0) << r.output;
#endif
}

}  // namespace
}  // namespace qov::testing
