/*
 * Checks StringBuffer's growth, its append forms and its terminator. The allocation counts the
 * terminating NUL, so text must stay at least one byte shorter than allocated().
 */
#include "core/string_buffer.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

namespace qov {
namespace {

TEST(StringBuffer, InitialCapacity) {
  // Smaller requests are raised to 16384, while a larger one is kept exactly, without rounding.
  EXPECT_EQ(StringBuffer(0).allocated(), 16384u);
  EXPECT_EQ(StringBuffer(16384).allocated(), 16384u);
  EXPECT_EQ(StringBuffer(16385).allocated(), 16385u);
  StringBuffer empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_STREQ(empty.c_str(), "");
}

TEST(StringBuffer, GrowthSteps) {
  StringBuffer buffer;
  // 16383 characters and the NUL just fill the first block, so the next character forces growth.
  buffer.Append(std::string(16383, 'a'));
  EXPECT_EQ(buffer.allocated(), 16384u);
  buffer.Append('b');
  EXPECT_EQ(buffer.allocated(), 32768u);
  EXPECT_EQ(buffer.size(), 16384u);
  EXPECT_EQ(buffer.c_str()[16384], '\0');
  EXPECT_EQ(buffer.to_string_view().back(), 'b');

  StringBuffer big;
  big.Append(std::string(40000, 'x'));
  // 40001 bytes with the NUL need three blocks of 16384, which is 49152.
  EXPECT_EQ(big.allocated(), 49152u);
  EXPECT_EQ(big.to_string(), std::string(40000, 'x'));

  big.Reset();
  EXPECT_EQ(big.size(), 0u);
  EXPECT_STREQ(big.c_str(), "");
  EXPECT_EQ(big.allocated(), 49152u);
}

TEST(StringBuffer, AppendsOfEachKind) {
  StringBuffer buffer;
  buffer.Append('x');
  buffer.Append("yz");
  // The view covers only "12", so the append must go by its length and not look for a NUL.
  buffer.Append(std::string_view("12345", 2));
  EXPECT_EQ(buffer.to_string(), "xyz12");
}

// The formatted append must give exactly what glibc's snprintf gives, also across growth.
TEST(StringBuffer, FormattingMatchesSnprintf) {
  StringBuffer buffer;
  std::string expected;
  char line[256];
  // Each line has at least 30 characters, so the loop passes 16384 bytes and crosses several
  // growth steps.
  for (int i = 0; i < 2000; ++i) {
    buffer.AppendFormat("%5d|%08X|%-6s|%.3f|%" PRIu64 "\n", i, 0x82000000u + i, "ab", i / 7.0,
                        uint64_t{1} << (i % 64));
    std::snprintf(line, sizeof(line), "%5d|%08X|%-6s|%.3f|%" PRIu64 "\n", i, 0x82000000u + i,
                  "ab", i / 7.0, uint64_t{1} << (i % 64));
    expected += line;
  }
  EXPECT_EQ(buffer.to_string(), expected);
  EXPECT_GT(buffer.allocated(), 16384u);
  EXPECT_EQ(buffer.c_str()[buffer.size()], '\0');
}

TEST(StringBuffer, EmptyFormatAddsNothing) {
  StringBuffer buffer;
  buffer.Append("keep");
  buffer.AppendFormat("%s", "");
  EXPECT_EQ(buffer.to_string(), "keep");
  EXPECT_EQ(buffer.size(), 4u);
}

}  // namespace
}  // namespace qov
