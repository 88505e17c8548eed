#pragma once

// What a user attaches to a bug report: the bug-report profile (the build, the machine, the
// settings that matter and the state of the game files, a block of log lines at start-up) and,
// when the program dies of a fault, a crash report with a backtrace at the end of the log.
//
// The crash report bypasses the logging library: a flusher thread flushes and silences the
// category loggers while the crashing thread waits (at most 3 s), and the crashing thread then
// appends the report with plain writes to the crash-notes file (`log_file`, else "tolvane.log"
// next to the program), so it is the last text of the log.

#include <cstdint>
#include <filesystem>
#include <string>

namespace brenmoor {

// Opens the crash-notes file, starts the flusher thread and installs the crash filter for SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGTRAP and SIGABRT. Faults in guest memory stay the guest-memory
// dispatcher's: the filter sees only the faults it declines (and signals sent to the process).
// Once per process, on the UI thread; later calls do nothing.
void InstallPlatformCrashHandler(const std::filesystem::path& game_folder, int32_t status);
// Logs the bug-report profile's nine lines at info level on the "core" logger.
void LogHeader(const std::filesystem::path& game_folder, int32_t status);
// With BRENMOOR_TEST_CRASH exactly "1": logs a warning and starts a detached thread
// "tolvane-test-crash" that stores to address 1 eight seconds later.
void StartTestCrashIfRequested(const std::filesystem::path& game_folder, int32_t status);

// The crash-notes file's path for the current `log_file` setting.
std::filesystem::path CrashNotesPath();

// The build's stamps, fixed when the program is built.
struct BuildStamps {
  const char* version;
  const char* revision;  // 12 hexadecimal digits, or "unknown" outside a git checkout
  bool dirty;
  const char* date_utc;  // ISO 8601, ending in "Z"
};
const BuildStamps& GetBuildStamps();

// The profile's machine texts: "Linux 6.1.0-..." (the kernel's name and release), the processor's
// model name ("unknown" when /proc/cpuinfo has none), "<n> cores, <m> MiB RAM".
std::string HostOsText();
std::string HostCpuText();
std::string HostCoresRamText();
// "AC", "battery", "battery <n>%" or "unknown", from the power supplies under `root`.
std::string PowerText(const std::filesystem::path& root = "/sys/class/power_supply");

}  // namespace brenmoor
