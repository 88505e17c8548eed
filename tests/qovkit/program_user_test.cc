// The sample title's user checks across two runs of the program on one user data folder: both
// report the signed-in user, read their settings, list the seven achievements of the title's data
// block in two batches and hear the sign-in dialog's two notifications; the counter the first run
// stores in a title setting is one higher in the second.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "program_run.h"

namespace qov::testing {
namespace {

std::vector<std::string> UserLines(const std::string& counter) {
  std::vector<std::string> lines = {
      "OutputDebugStringA: sample: signin  00000001\n",
      "OutputDebugStringA: sample: xuid    00000000\n",
      "OutputDebugStringA: sample: xuidhi  B13EBABE\n",
      "OutputDebugStringA: sample: xuidlo  BABEBABE\n",
      "OutputDebugStringA: sample: name    55736572\n",
      "OutputDebugStringA: sample: profrd  00000000\n",
      "OutputDebugStringA: sample: set0003 00000003\n",
      "OutputDebugStringA: sample: set0006 000000FA\n",
      "OutputDebugStringA: sample: ctrread 00000000\n",
      "OutputDebugStringA: sample: ctrwr   00000000\n",
      "OutputDebugStringA: sample: counter " + counter + "\n",
      "OutputDebugStringA: sample: achenum 00000000\n",
      "OutputDebugStringA: sample: achsize 000009C4\n",
      "OutputDebugStringA: sample: achbat  00000005\n",
  };
  for (int n = 1; n <= 5; ++n)
    lines.push_back("OutputDebugStringA: sample: ach Achievement " + std::to_string(n) + "\n");
  lines.push_back("OutputDebugStringA: sample: achbat  00000002\n");
  for (int n = 6; n <= 7; ++n)
    lines.push_back("OutputDebugStringA: sample: ach Achievement " + std::to_string(n) + "\n");
  lines.push_back("OutputDebugStringA: sample: achend  00000012\n");
  lines.push_back("OutputDebugStringA: sample: signui  00000000\n");
  lines.push_back("OutputDebugStringA: sample: signote 000A0001\n");
  lines.push_back("OutputDebugStringA: sample: signote 00090000\n");
  lines.push_back("OutputDebugStringA: sample: userchk 00000000\n");
  lines.push_back("OutputDebugStringA: sample: checks 00000000\n");
  return lines;
}

// Every line of `lines` in `output`, each after the one before it.
::testing::AssertionResult HasLinesInOrder(const std::string& output,
                                           const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = output.find(line, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing or out of order: " << line << output;
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

TEST(ProgramUserTest, TheCounterInATitleSettingGrowsFromRunToRun) {
  test::TempFolder user_data("qov-user-profile");
  ProgramOptions options;
  options.env["QOV_USER_DATA_ROOT"] = user_data.path().string();
  {
    ProgramRun first(options);
    EXPECT_EQ(first.Wait(std::chrono::seconds(90)), 0) << first.Output();
    EXPECT_TRUE(HasLinesInOrder(first.Output(), UserLines("00000001")));
  }
  // The setting's file: the counter's four bytes, big-endian as the title wrote them.
  EXPECT_EQ(user_data.Read("content/6E1F0C37/profile/User/63E83FFF"), std::string("\0\0\0\1", 4));

  ProgramRun second(options);
  EXPECT_EQ(second.Wait(std::chrono::seconds(90)), 0) << second.Output();
  EXPECT_TRUE(HasLinesInOrder(second.Output(), UserLines("00000002")));
}

// On a user data folder the program may not write, the title's save answers an error (5, access
// denied) and the log says which file and why; the run goes on to its end.
TEST(ProgramUserTest, OnAReadOnlyUserDataFolderTheSaveAnswersAnError) {
  test::TempFolder user_data("qov-user-read-only");
  ASSERT_EQ(::chmod(user_data.path().c_str(), 0555), 0);
  ProgramOptions options;
  options.env["QOV_USER_DATA_ROOT"] = user_data.path().string();
  options.honour_file_modes = true;
  ProgramRun run(options);
  EXPECT_TRUE(run.Wait(std::chrono::seconds(90)).has_value()) << run.Output();
  EXPECT_TRUE(OutputHasInOrder(
      run.Output(), {"OutputDebugStringA: sample: ctrread 00000000\n",
                     "UserProfile::SaveSetting: cannot write " + user_data.path().string(),
                     "Permission denied", "OutputDebugStringA: sample: ctrwr   00000005\n",
                     "OutputDebugStringA: sample: counter 00000001\n"}));
  EXPECT_FALSE(std::filesystem::exists(user_data.path() / "content"));
}

// A file-size limit (ulimit -f) does not end the program with SIGXFSZ: a write past it fails
// as any failed write does, and is reported. Here the first is the guest memory's backing, as
// large as the guest's address space, so the run ends at once, by itself, saying why.
TEST(ProgramUserTest, AFileSizeLimitDoesNotEndTheProgram) {
  test::TempFolder user_data("qov-user-size-limit");
  ProgramOptions options;
  options.env["QOV_USER_DATA_ROOT"] = user_data.path().string();
  options.file_size_limit = 32 * 1024;
  ProgramRun run(options);
  const std::optional<int> code = run.Wait(std::chrono::seconds(90));
  ASSERT_TRUE(code.has_value()) << run.Output();
  EXPECT_NE(*code, 128 + SIGXFSZ) << run.Output();
  EXPECT_TRUE(OutputHasInOrder(run.Output(), {"could not be made: File too large"}));
}

}  // namespace
}  // namespace qov::testing
