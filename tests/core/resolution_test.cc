/*
 * Feeds one table of texts to ParseResolution and checks the result flag together with the two
 * output references: accepted texts must set both, refused texts must leave both as they were.
 */
#include "core/resolution.h"

#include <gtest/gtest.h>

namespace qov {
namespace {

TEST(ParseResolutionTest, PresetsPairsAndRefusals) {
  struct Case {
    const char* text;
    bool ok;
    int32_t width;
    int32_t height;
  };
  const Case cases[] = {
      {"1080p", true, 1920, 1080},
      {"4K", true, 3840, 2160},
      {"2160p", true, 3840, 2160},
      {"480p", true, 640, 480},
      {"-720p", true, 1280, 720},
      {"1920 x 1080", true, 1920, 1080},
      {"1920X1080", true, 1920, 1080},
      {"1_920x1_080", true, 1920, 1080},
      {"1920\tx\n1080\v", true, 1920, 1080},  // every isspace character, not only ' '
      {"16 00 X 9_00", true, 1600, 900},
      {"2147483647x1", true, 2147483647, 1},
      {"x720", false, 0, 0},
      {"1280x", false, 0, 0},
      {"0x720", false, 0, 0},
      {"1280x0", false, 0, 0},
      {"1280x720x2", false, 0, 0},
      {"2560\xC3\x97"
       "1440",
       false, 0, 0},                    // a multiplication sign is no 'x'
      {"3000000000x720", false, 0, 0},  // beyond the signed 32-bit range
      {"2147483648x1", false, 0, 0},
      {"99999999999x1", false, 0, 0},
      {"+1280x720", false, 0, 0},
      {"1080i", false, 0, 0},
      {"x", false, 0, 0},
      {" \t_-", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    // Adds the row's text to any failure message, since all rows share the checks below.
    SCOPED_TRACE(c.text);
    // Both start at 7, a value no row expects, so a refused text shows whether it wrote an output.
    // "1280x0" must leave 7 and 7, not 1280 and 7.
    int32_t width = 7;
    int32_t height = 7;
    EXPECT_EQ(ParseResolution(c.text, width, height), c.ok);
    EXPECT_EQ(width, c.ok ? c.width : 7);
    EXPECT_EQ(height, c.ok ? c.height : 7);
  }
}

}  // namespace
}  // namespace qov
