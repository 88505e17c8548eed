// The sample title's file checks on the guest test harness: its data files in the game folder,
// the routine run as guest code, its reports checked line by line.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sample_title.h"
#include "system_modules_fixture.h"

namespace qov::test {
namespace {

class SampleFilesTest : public SystemModulesTest {
 protected:
  std::vector<std::string> Reports() {
    std::vector<std::string> lines;
    for (const auto& record : log().Records()) {
      if (record.message.starts_with("OutputDebugStringA: "))
        lines.push_back(record.message.substr(20));
    }
    return lines;
  }
};

// The routine's checksum over the first 32 bytes of its data file (c = c * 31 + byte), computed
// here from the file itself rather than taken from the generated header.
uint32_t ExpectedChecksum() {
  std::ifstream in(std::filesystem::path(QOV_SAMPLE_GAME_FILES) / "data" / "sample.bin",
                   std::ios::binary);
  char bytes[32] = {};
  in.read(bytes, sizeof(bytes));
  EXPECT_EQ(in.gcount(), 32);
  uint32_t checksum = 0;
  for (char byte : bytes)
    checksum = checksum * 31 + static_cast<uint8_t>(byte);
  return checksum;
}

TEST_F(SampleFilesTest, ReadsSeeksAndListsItsDataFiles) {
  // Before the first look-up of the game folder, which is listed once.
  std::filesystem::copy(QOV_SAMPLE_GAME_FILES, game_folder(),
                        std::filesystem::copy_options::recursive);
  log().Clear();
  const size_t handles = kernel_state()->object_table()->handle_count();
  EXPECT_EQ(ExecuteGuest(sample::kFileChecks), 0u);
  EXPECT_EQ(Reports(),
            (std::vector<std::string>{fmt::format("sample: file {:08X}", ExpectedChecksum()),
                                      "sample: found extra.bin", "sample: found sample.bin"}));
  EXPECT_EQ(kernel_state()->object_table()->handle_count(), handles);
}

TEST_F(SampleFilesTest, ReportsAMissingDataFolder) {
  log().Clear();
  EXPECT_EQ(ExecuteGuest(sample::kFileChecks), 32u | 256u);
  EXPECT_TRUE(Reports().empty());
}

}  // namespace
}  // namespace qov::test
