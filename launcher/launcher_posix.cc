// The launcher: runs the PowerShell script "launcher.ps1" that lies next to it, with no window,
// waits for it and ends with its exit code. It shares no code with the program and ignores its own
// command line: only the script beside it runs, its path passed as one argument, no shell between.
//
// Exit codes: the script's own; 1 when the launcher's path cannot be read, the script is missing,
// PowerShell cannot be started, or PowerShell ends through a signal (it has no exit code then).

#include <SDL.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kTitle = "Tolvane Zaradu";
// The PowerShell host on Linux.
constexpr const char* kPowerShell = "pwsh";

bool EnvironmentIs(const char* name, const char* value) {
  const char* text = std::getenv(name);
  return text != nullptr && std::strcmp(text, value) == 0;
}

bool EnvironmentSet(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr && text[0] != '\0';
}

// Standard error always; a warning box too when a display is there and boxes are not switched
// off, so an unattended run never waits for a click.
void ShowMessage(const char* text) {
  std::fprintf(stderr, "%s: %s\n", kTitle, text);
  std::fflush(stderr);
  if (EnvironmentIs("QOV_NO_MESSAGE_BOX", "1") ||
      (!EnvironmentSet("DISPLAY") && !EnvironmentSet("WAYLAND_DISPLAY"))) {
    return;
  }
  SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, kTitle, text, nullptr);
}

}  // namespace

int main() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || self.empty())
    return 1;
  const std::filesystem::path folder = self.parent_path();
  const std::filesystem::path script = folder / "launcher.ps1";
  // Any entry of that name passes, as on the system the launcher was made for; PowerShell tells
  // the rest.
  struct stat st;
  if (lstat(script.c_str(), &st) != 0) {
    ShowMessage("launcher.ps1 is missing next to this launcher.");
    return 1;
  }

  std::vector<std::string> args = {kPowerShell, "-NoProfile",   "-ExecutionPolicy",
                                   "Bypass",    "-WindowStyle", "Hidden",
                                   "-File",     script.string()};
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t child = 0;
  const int result = posix_spawnp(&child, kPowerShell, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    ShowMessage("Couldn't start Windows PowerShell.");
    return 1;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR)
      return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
