#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// A launcher copied into a folder of its own (it finds the script through its own path), and a
// folder for the fake PowerShell host.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_ / "Some Folder");
    fs::create_directories(folder_ / "path");
    fs::copy_file(QOV_LAUNCHER_PATH, launcher_);
  }

  // A fake pwsh that writes its arguments (one a line) and its current folder, then exits 3.
  void WriteFakePowerShell() {
    const fs::path fake = folder_.Write("path/pwsh",
                                        "#!/bin/sh\n"
                                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                            (folder_ / "argv.txt").string() +
                                            "\"\n"
                                            "pwd > \"" +
                                            (folder_ / "cwd.txt").string() +
                                            "\"\n"
                                            "exit 3\n");
    fs::permissions(fake, fs::perms::owner_all);
  }

  // Runs the launcher with `args` and PATH set to the fake host's folder alone; its exit code
  // (-1 when it did not exit), standard error in `err`.
  int Run(const std::vector<std::string>& args, std::string* err) {
    const fs::path err_path = folder_ / "stderr.txt";
    const pid_t child = fork();
    if (child == 0) {
      const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, STDERR_FILENO);
      std::vector<std::string> texts = {launcher_.string()};
      texts.insert(texts.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& t : texts)
        argv.push_back(t.data());
      argv.push_back(nullptr);
      const std::string path = "PATH=" + (folder_ / "path").string();
      char no_box[] = "QOV_NO_MESSAGE_BOX=1";
      char* env[] = {const_cast<char*>(path.c_str()), no_box, nullptr};
      execve(argv[0], argv.data(), env);
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    *err = qov::test::ReadWholeFile(err_path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  qov::test::TempFolder folder_{"qov-launcher"};
  fs::path launcher_ = folder_ / "Some Folder" / "launcher";
  fs::path script_ = folder_ / "Some Folder" / "launcher.ps1";
};

TEST_F(LauncherTest, RunsTheScriptBesideItAndEndsWithItsExitCode) {
  WriteFakePowerShell();
  folder_.Write(script_.lexically_relative(folder_.path()), "exit 3\n");
  std::string err;
  EXPECT_EQ(Run({"--ignored", "a b; rm -rf /"}, &err), 3) << err;
  EXPECT_EQ(folder_.Read("argv.txt"),
            "-NoProfile\n-ExecutionPolicy\nBypass\n-WindowStyle\nHidden\n"
            "-File\n" +
                script_.string() + "\n");
  EXPECT_EQ(folder_.Read("cwd.txt"), (folder_ / "Some Folder").string() + "\n");
  EXPECT_EQ(err, "");
}

TEST_F(LauncherTest, MissingScriptAndMissingHostEachEndWithOne) {
  WriteFakePowerShell();
  std::string err;
  EXPECT_EQ(Run({}, &err), 1);
  EXPECT_EQ(err, "Tolvane Zaradu: launcher.ps1 is missing next to this launcher.\n");
  EXPECT_FALSE(fs::exists(folder_ / "argv.txt"));

  folder_.Write(script_.lexically_relative(folder_.path()), "");
  fs::remove(folder_ / "path" / "pwsh");
  EXPECT_EQ(Run({}, &err), 1);
  EXPECT_EQ(err, "Tolvane Zaradu: Couldn't start Windows PowerShell.\n");
}

// PowerShell ended by a signal has no exit code: the launcher ends with 1.
TEST_F(LauncherTest, HostEndedBySignalGivesOne) {
  const fs::path fake = folder_.Write("path/pwsh", "#!/bin/sh\nkill -KILL $$\n");
  fs::permissions(fake, fs::perms::owner_all);
  folder_.Write(script_.lexically_relative(folder_.path()), "");
  std::string err;
  EXPECT_EQ(Run({}, &err), 1);
  EXPECT_EQ(err, "");
}

}  // namespace
