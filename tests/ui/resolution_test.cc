/*
 * Runs ParseResolution over a table of accepted and refused texts, checking the result flag and
 * both outputs.
 */
#include "ui/resolution.h"

#include <gtest/gtest.h>

namespace qov {
namespace {

TEST(ParseResolutionTest, PresetsAndPairs) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t width;
    uint32_t height;
  };
  // Spaces, underscores and a capital X are tolerated; 99999999999 does not fit uint32_t and must
  // be refused, not wrapped.
  const Case cases[] = {
      {"1080p", true, 1920, 1080}, {"4K", true, 3840, 2160},   {"2160p", true, 3840, 2160},
      {"480p", true, 640, 480},    {"1600x900", true, 1600, 900}, {"16 00 X 9_00", true, 1600, 900},
      {"x900", false, 0, 0},       {"1600x", false, 0, 0},     {"0x900", false, 0, 0},
      {"1600*900", false, 0, 0},   {"", false, 0, 0},          {"99999999999x1", false, 0, 0},
      {"1080i", false, 0, 0},
  };
  for (const Case& c : cases) {
    // No row expects 7, so a refused text such as "1600x" must leave both outputs unwritten.
    uint32_t width = 7;
    uint32_t height = 7;
    EXPECT_EQ(ParseResolution(c.text, width, height), c.ok) << c.text;
    EXPECT_EQ(width, c.ok ? c.width : 7u) << c.text;
    EXPECT_EQ(height, c.ok ? c.height : 7u) << c.text;
  }
}

}  // namespace
}  // namespace qov
