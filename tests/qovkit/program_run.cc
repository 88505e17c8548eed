#include "program_run.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#if defined(QOV_SANITIZER_ADDRESS)
// The window tests' leak suppressions, linked into this test program too.
extern "C" const char* __lsan_default_suppressions();
#endif
#if defined(QOV_SANITIZER_THREAD)
// The window tests' race suppressions, linked into this test program too.
extern "C" const char* __tsan_default_suppressions();
#endif

namespace qov::testing {

namespace {

// In the forked child, before it starts the run: a root process keeps its capabilities across
// exec, so the one that overrides file modes leaves the bounding set (nothing the run starts can
// have it back) and the current sets.
void DropFileModeOverride() {
  prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0)
    return;
  static_assert(CAP_DAC_OVERRIDE < 32, "the capability's bit is in the first word");
  constexpr uint32_t kBit = 1u << CAP_DAC_OVERRIDE;
  data[0].effective &= ~kBit;
  data[0].permitted &= ~kBit;
  data[0].inheritable &= ~kBit;
  syscall(SYS_capset, &header, data);
}

std::string WithRunFolder(std::string text, const std::filesystem::path& folder) {
  const std::string marker = "{run}";
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    text.replace(at, marker.size(), folder.string());
    at += folder.string().size();
  }
  return text;
}

}  // namespace

::testing::AssertionResult OutputHasInOrder(const std::string& output,
                                            std::initializer_list<std::string_view> fragments) {
  size_t at = 0;
  for (std::string_view fragment : fragments) {
    const size_t found = output.find(fragment, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing or out of order: " << fragment << "\n"
                                           << output;
    }
    at = found;
  }
  return ::testing::AssertionSuccess();
}

std::filesystem::path BuiltProgram() {
  return QOV_TOLVANE_PATH;
}
std::filesystem::path BuiltCrtHeapProgram() {
#if defined(QOV_TOLVANE_CRT_HEAP_PATH)
  return QOV_TOLVANE_CRT_HEAP_PATH;
#else
  return {};
#endif
}
std::filesystem::path BuiltGameFolder() {
  return BuiltProgram().parent_path() / "assets";
}

ProgramRun::ProgramRun(const ProgramOptions& options) : run_folder_("qov-app-run") {
  const std::filesystem::path& folder = run_folder_.path();
  const std::filesystem::path bin = folder / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(folder / "home");
  // A copy, not a link: the program finds its folder through /proc/self/exe, which resolves
  // links back to the build folder.
  std::filesystem::copy_file(options.program.empty() ? BuiltProgram() : options.program,
                             bin / "tolvane");
  if (options.game_files.empty()) {
    std::filesystem::create_directory_symlink(BuiltGameFolder(), bin / "assets");
  } else {
    const std::filesystem::path game = bin / "assets";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(BuiltGameFolder())) {
      const std::filesystem::path target =
          game / std::filesystem::relative(entry.path(), BuiltGameFolder());
      if (entry.is_directory()) {
        std::filesystem::create_directories(target);
      } else {
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::create_symlink(std::filesystem::absolute(entry.path()), target);
      }
    }
    for (const auto& [relative, text] : options.game_files) {
      const std::filesystem::path target = game / relative;
      std::filesystem::create_directories(target.parent_path());
      std::filesystem::remove(target);
      test::WriteWholeFile(target, text);
    }
  }
  if (options.settings_file_is_folder) {
    std::filesystem::create_directories(bin / "tolvane.toml");
  } else if (options.settings_file) {
    test::WriteWholeFile(bin / "tolvane.toml", WithRunFolder(*options.settings_file, folder));
  }
  output_path_ = folder / "output.txt";
  pid_path_ = folder / "program.pid";

  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (size_t eq = text.find('='); eq != std::string_view::npos) {
      env[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
    }
  }
  // Settings from the caller's environment would change the runs.
  for (auto it = env.begin(); it != env.end();) {
    it = it->first.starts_with("QOV_") ? env.erase(it) : std::next(it);
  }
  env["QOV_NO_MESSAGE_BOX"] = "1";
  // System dialogs answer at once with their defaults: nobody is there to press a button.
  env["QOV_HEADLESS"] = "true";
  env["QOV_RESOLUTION_SCALE"] = "1";
  env["SDL_AUDIODRIVER"] = "dummy";
  env["VK_ICD_FILENAMES"] = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  env["HOME"] = (folder / "home").string();
  env["XDG_CONFIG_HOME"] = (folder / "home" / ".config").string();
  if (env.find("XDG_RUNTIME_DIR") == env.end()) {
    env["XDG_RUNTIME_DIR"] = folder.string();
  }
#if defined(QOV_SANITIZER_ADDRESS)
  // The sanitizer build of the program gets the suppressions of this test program: leaks of the
  // system libraries both load are not ours.
  test::WriteWholeFile(folder / "lsan.supp", __lsan_default_suppressions());
  env["LSAN_OPTIONS"] = "suppressions=" + (folder / "lsan.supp").string() + ":print_suppressions=0";
  // The program draws through the CPU Vulkan driver, which the Vulkan loader unloads when the
  // instance goes: its allocations then have no module left to be named by at the exit-time leak
  // check, so no suppression can match them. The program's runs check memory errors; leaks are
  // checked by the test programs, which keep the driver loaded to the end.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
#if defined(QOV_SANITIZER_THREAD)
  // Likewise the races that the CPU Vulkan driver and the validation layer report inside their
  // own uninstrumented threads once the program draws. A test's own options come after these.
  test::WriteWholeFile(folder / "tsan.supp", __tsan_default_suppressions());
  env["TSAN_OPTIONS"] = "suppressions=" + (folder / "tsan.supp").string() + ":print_suppressions=0";
#endif
  for (const auto& [name, value] : options.env) {
    std::string text = WithRunFolder(value, folder);
    if (name == "TSAN_OPTIONS" && env.count(name))
      env[name] += ":" + text;
    else
      env[name] = std::move(text);
  }

  for (const std::string& name : options.unset_env) {
    env.erase(name);
  }

  // The program writes its own process id first, so that signals reach it and not the script that
  // runs its X server.
  std::vector<std::string> argv;
  // An X server of the run's own unless asked otherwise, even when the caller has a display: the
  // program's window would otherwise take the focus from the window tests that run beside it.
  if (!options.on_caller_display) {
    env.erase("DISPLAY");
    argv = {QOV_PRIVATE_DISPLAY};
  }
  env.erase("WAYLAND_DISPLAY");
  argv.insert(argv.end(), {"/bin/sh", "-c", "echo $$ > \"$0\"; exec \"$@\"", pid_path_.string(),
                           (bin / "tolvane").string()});
  for (const std::string& arg : options.args) {
    argv.push_back(WithRunFolder(arg, folder));
  }

  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) {
    env_text.push_back(name + "=" + value);
  }
  std::vector<char*> argv_ptrs;
  for (auto& a : argv)
    argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (auto& e : env_text)
    env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  const int out_fd = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  child_ = fork();
  if (child_ == 0) {
    setpgid(0, 0);
    dup2(out_fd, STDOUT_FILENO);
    dup2(out_fd, STDERR_FILENO);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    chdir(folder.c_str());
    if (options.file_size_limit) {
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.honour_file_modes)
      DropFileModeOverride();
    execvpe(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
    _exit(127);
  }
  if (child_ > 0) {
    setpgid(child_, child_);
  }
  close(out_fd);
}

ProgramRun::~ProgramRun() {
  if (child_ > 0 && !finished_) {
    kill(-child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
}

std::string ProgramRun::Output() const {
  return ReadWholeFile(output_path_);
}

bool ProgramRun::WaitForOutput(std::string_view fragment, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Output().find(fragment) != std::string::npos) {
      return true;
    }
    if (finished_ || std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    int status = 0;
    if (waitpid(child_, &status, WNOHANG) == child_) {
      finished_ = true;
      if (WIFEXITED(status))
        exit_code_ = WEXITSTATUS(status);
      continue;  // one more look at the output
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

pid_t ProgramRun::ProgramPid() const {
  const std::string text = ReadWholeFile(pid_path_);
  return static_cast<pid_t>(std::atoi(text.c_str()));
}

bool ProgramRun::Signal(int signal_number) {
  const pid_t pid = ProgramPid();
  return pid > 0 && kill(pid, signal_number) == 0;
}

std::optional<int> ProgramRun::Wait(std::chrono::milliseconds timeout) {
  if (finished_) {
    return exit_code_;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (waitpid(child_, &status, WNOHANG) == child_) {
      finished_ = true;
      if (WIFEXITED(status))
        exit_code_ = WEXITSTATUS(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      timed_out_ = true;
      kill(-child_, SIGKILL);
      waitpid(child_, nullptr, 0);
      finished_ = true;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qov::testing
