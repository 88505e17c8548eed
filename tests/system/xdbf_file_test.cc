// The title data-block parser over blocks of the writer's making, whole and damaged.

#include "system/xdbf_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "system/xtypes.h"
#include "tools/xdbf_writer/xdbf_writer.h"

namespace qov::kernel::util {
namespace {

void PutBe32(std::vector<uint8_t>& v, size_t at, uint32_t value) {
  StoreBE32(v.data() + at, value);
}

TEST(XdbfFile, ReadsTheWritersBlock) {
  const XdbfFile file = XdbfFile::Parse(tools::WriteXdbf(tools::SampleTitleXdbfOptions()));
  ASSERT_FALSE(file.empty());
  const auto achievements = file.GetAchievements();
  ASSERT_EQ(achievements.size(), 7u);
  EXPECT_EQ(achievements[1].id, 2);
  EXPECT_EQ(achievements[1].label_id, 21);
  EXPECT_EQ(achievements[1].description_id, 22);
  EXPECT_EQ(achievements[1].unachieved_id, 23);
  EXPECT_EQ(achievements[1].image_id, 102u);
  EXPECT_EQ(achievements[1].gamerscore, 20);
  EXPECT_EQ(achievements[6].flags, 8u);
  EXPECT_EQ(file.GetString(1, 21), "Achievement 2");
  EXPECT_EQ(file.GetString(3, 21), "Erfolg 2");
  EXPECT_EQ(file.GetString(3, 999), "");
  EXPECT_EQ(file.GetString(5, 21), "");
  // A language with the title's name is used, any other falls back to the default language.
  EXPECT_EQ(file.GetBestLanguage(3), 3u);
  EXPECT_EQ(file.GetBestLanguage(5), 1u);

  tools::XdbfWriteOptions bare;
  bare.write_achievement_table = false;
  const XdbfFile none = XdbfFile::Parse(tools::WriteXdbf(bare));
  ASSERT_FALSE(none.empty());
  EXPECT_TRUE(none.GetAchievements().empty());
  EXPECT_EQ(none.GetBestLanguage(7), 1u);  // no default language either
}

TEST(XdbfFile, DamagedBlocksReadAsNone) {
  const std::vector<uint8_t> good = tools::WriteXdbf(tools::SampleTitleXdbfOptions());
  const uint32_t capacity = LoadBE32(good.data() + 8);
  const size_t first_entry = XdbfFile::kHeaderSize;
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    const char* reason;
  };
  auto changed = [&](size_t at, uint32_t value) {
    auto block = good;
    PutBe32(block, at, value);
    return block;
  };
  const Case cases[] = {
      {"empty", {}, "shorter than its header"},
      {"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 23), "shorter"},
      {"bad magic", changed(0, 0x58444247), "bad magic"},
      // Capacities whose table sizes wrap in 32 bits.
      {"entry table past the end", changed(8, 0xFFFFFFFF), "run past the end"},
      {"free table past the end", changed(16, 0x20000000), "run past the end"},
      {"more entries than room", changed(12, capacity + 1), "more entries"},
      {"entry offset past the end", changed(first_entry + 10, 0xFFFFFFF0), "entry 0 runs past"},
      {"entry size past the end", changed(first_entry + 14, 0x7FFFFFFF), "entry 0 runs past"},
      {"block cut in its data", std::vector<uint8_t>(good.begin(), good.end() - 1), "runs past"},
  };
  for (const Case& c : cases) {
    std::string error;
    const XdbfFile file = XdbfFile::Parse(c.block, &error);
    EXPECT_TRUE(file.empty()) << c.name;
    EXPECT_TRUE(file.GetAchievements().empty()) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

// Records inside a well-formed block that claim more than their entry holds read as absent.
TEST(XdbfFile, DamagedRecordsReadAsAbsent) {
  tools::XdbfWriteOptions options = tools::SampleTitleXdbfOptions();
  const std::vector<uint8_t> good = tools::WriteXdbf(options);
  const size_t data_start = XdbfFile::kHeaderSize +
                            LoadBE32(good.data() + 8) * XdbfFile::kEntrySize +
                            LoadBE32(good.data() + 16) * XdbfFile::kFreeEntrySize;
  // The writer puts the achievement table first: its count is the u16 after the record header.
  auto block = good;
  block[data_start + XdbfFile::kRecordHeaderSize] = 0xFF;
  EXPECT_TRUE(XdbfFile::Parse(block).GetAchievements().empty());

  // A string whose length runs past its table: that string and those after it are absent.
  options.string_tables[1].push_back({0x9000, "last"});
  block = tools::WriteXdbf(options);
  const std::string needle = "last";
  const auto at = std::search(block.begin(), block.end(), needle.begin(), needle.end());
  ASSERT_NE(at, block.end());
  StoreBE16(&*(at - 2), 0xFFFF);
  const XdbfFile file = XdbfFile::Parse(block);
  EXPECT_EQ(file.GetString(1, 0x9000), "");
  EXPECT_EQ(file.GetString(1, 11), "Achievement 1");
}

}  // namespace
}  // namespace qov::kernel::util
