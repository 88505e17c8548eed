#pragma once

// The one launch helper for runs of the real program. Every run gets the unattended environment:
// a virtual X server of its own (scripts/private_display.sh: Xvfb with a 1920x1080x24 screen),
// SDL_AUDIODRIVER=dummy, lavapipe as the Vulkan driver, QOV_NO_MESSAGE_BOX=1,
// QOV_RESOLUTION_SCALE=1 (the game layer forces a scale of 3 otherwise, which the program lowers
// to 2 x 2 on lavapipe: a scaled-resolve buffer of 2 GiB, all of lavapipe's heap), its own HOME
// (so the default user data folder is the run's), a time limit, and standard output and error
// captured into one file for assertions. The program runs from a private copy of its folder (the
// binary copied, the game folder linked), so a run may write the settings file next to it.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/temp_folder.h"

namespace qov::testing {

// In every argument, environment value and the settings file text, "{run}" stands for the run's
// private folder.
struct ProgramOptions {
  std::vector<std::string> args;
  // Added to (or replacing in) the unattended environment.
  std::map<std::string, std::string> env;
  // Removed from the environment, after `env` is applied (the unattended environment's own
  // variables too, such as QOV_RESOLUTION_SCALE).
  std::vector<std::string> unset_env;
  // Written as "tolvane.toml" next to the copied program when set.
  std::optional<std::string> settings_file;
  // A folder named "tolvane.toml" in the settings file's place instead.
  bool settings_file_is_folder = false;
  // The program copied into the run (under the name "tolvane"): the build's program when empty.
  std::filesystem::path program;
  // Files of the game folder (paths below it, e.g. "data/run.txt") with the text they hold in
  // this run. With any, the run's game folder is a folder of its own whose other files link to
  // the build's.
  std::map<std::string, std::string> game_files;
  // Runs the program on the caller's X server ($DISPLAY) instead of one of its own, so that the
  // test can look at its window.
  bool on_caller_display = false;
  // The largest file the run may write (RLIMIT_FSIZE, in bytes; no limit of its own when unset).
  std::optional<uint64_t> file_size_limit;
  // Runs without the privilege that lets a root process write where a folder's mode says no
  // (CAP_DAC_OVERRIDE), so that a folder a test made read-only is read-only for the program
  // whoever runs the tests.
  bool honour_file_modes = false;
};

class ProgramRun {
 public:
  // Starts the program; the run's folder is a new temporary folder (kept until destruction).
  explicit ProgramRun(const ProgramOptions& options);
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // The run's private folder (the program's folder is folder()/"bin").
  const std::filesystem::path& folder() const { return run_folder_.path(); }
  // Waits until the captured output holds `fragment`; false at the time-out or when the program
  // ended without it.
  bool WaitForOutput(std::string_view fragment, std::chrono::milliseconds timeout);
  // Sends a signal to the program itself (not to the script that runs its X server).
  bool Signal(int signal_number);
  // The program's own process id, once it has started (0 before).
  pid_t ProgramPid() const;
  // Waits for the end; kills the whole run at the time-out. The exit code, or empty when the
  // program was killed or died from a signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool timed_out() const { return timed_out_; }
  // Everything the program wrote to standard output and error so far.
  std::string Output() const;

 private:
  test::TempFolder run_folder_;
  std::filesystem::path output_path_;
  std::filesystem::path pid_path_;
  pid_t child_ = -1;
  bool finished_ = false;
  bool timed_out_ = false;
  std::optional<int> exit_code_;
};

// Success when `output` holds every fragment, each after the one before it; otherwise the first
// fragment missing or out of order, and the output.
::testing::AssertionResult OutputHasInOrder(const std::string& output,
                                            std::initializer_list<std::string_view> fragments);

// The copied program's path, the build's program and its game folder.
std::filesystem::path BuiltProgram();
// The test-only build of the program whose sample title asks for the guest C-runtime heap; empty
// when the build has none (a real translation).
std::filesystem::path BuiltCrtHeapProgram();
std::filesystem::path BuiltGameFolder();

using test::ReadWholeFile;

}  // namespace qov::testing
