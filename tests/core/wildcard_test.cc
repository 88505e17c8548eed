/*
 * Checks WildcardPattern from two sides: which names Match accepts after SetPattern, and which
 * rules SetPattern leaves in rules(). SetPattern has to come before Match, and one object can take
 * a new pattern at any time. The expected results fix case folding, anchoring at both ends and the
 * byte-wise meaning of the question mark.
 */
#include "core/wildcard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qov::string {
namespace {

struct MatchCase {
  const char* pattern;
  std::vector<std::string> matches;
  std::vector<std::string> rejects;
};

// A trailing question mark sets a minimum length and leaves the end open: "file?" accepts
// "file10", while "abc" rejects "abcd". Eight question marks likewise accept the nine bytes of
// "abcdefghi" but reject seven zeros.
TEST(WildcardPattern, MatchTable) {
  const MatchCase cases[] = {
      {"", {"", "anything"}, {}},
      {"*", {"", "x", "a.b"}, {}},
      {"**", {"", "x"}, {}},
      {"abc", {"ABC", "abc"}, {"abcd", "xabc", ""}},
      {"a*", {"Apple", "a"}, {"banana", ""}},
      {"*a", {"banana", "a"}, {"ab"}},
      {"*.*", {"readme.txt", "a.b.c", "."}, {"README"}},
      {"*.XEX", {"default.xex", "DEFAULT.XEX"}, {"default.xexp"}},
      {"*.bin", {"save.bin.bin"}, {"save.bin.txt"}},
      {"?", {"a", "abc"}, {""}},
      {"????????", {"0000000A", "abcdefghi"}, {"0000000"}},
      {"a?c", {"abc", "abbc", "AXC"}, {"ac"}},
      {"a?b*", {"axyb", "axb"}, {"ab"}},
      {"file?", {"file1", "file10"}, {"file"}},
      {"\xC3\xA9*", {"\xC3\xA9t\xC3\xA9"}, {"\xC3\x89t\xC3\xA9"}},  // only A-Z fold
  };
  WildcardPattern pattern;
  for (const MatchCase& c : cases) {
    pattern.SetPattern(c.pattern);
    for (const std::string& name : c.matches) {
      EXPECT_TRUE(pattern.Match(name)) << "'" << c.pattern << "' should match '" << name << "'";
    }
    for (const std::string& name : c.rejects) {
      EXPECT_FALSE(pattern.Match(name)) << "'" << c.pattern << "' should reject '" << name << "'";
    }
  }
}

TEST(WildcardPattern, QuestionMarkCountsBytes) {
  WildcardPattern pattern;
  const std::string e_acute = "\xC3\xA9";  // one character, two bytes
  pattern.SetPattern("?");
  EXPECT_TRUE(pattern.Match(e_acute));
  pattern.SetPattern("??");
  EXPECT_TRUE(pattern.Match(e_acute));
  pattern.SetPattern("???");
  EXPECT_FALSE(pattern.Match(e_acute));
}

// Literal text is stored in lower case, and a star yields no rule but removes the anchor beside
// it. In "a*b?c", "b" follows a star and has no flags, while "c" ends the pattern and gets
// AnchorEnd.
TEST(WildcardPattern, ParsedRules) {
  using Rule = WildcardPattern::Rule;
  struct Case {
    const char* pattern;
    std::vector<Rule> rules;
  };
  const Case cases[] = {
      {"a*b?c",
       {{"a", WildcardPattern::AnchorStart},
        {"b", 0},
        {"?", WildcardPattern::Skip},
        {"c", WildcardPattern::AnchorEnd}}},
      {"ABC", {{"abc", WildcardPattern::AnchorStart | WildcardPattern::AnchorEnd}}},
      {"***", {}},
      {"??X", {{"??", WildcardPattern::Skip}, {"x", WildcardPattern::AnchorEnd}}},
  };
  WildcardPattern pattern;
  for (const Case& c : cases) {
    pattern.SetPattern(c.pattern);
    // The loop below indexes rules() up to the expected count, so a size mismatch must end the
    // test here.
    ASSERT_EQ(pattern.rules().size(), c.rules.size()) << c.pattern;
    for (size_t i = 0; i < c.rules.size(); ++i) {
      EXPECT_EQ(pattern.rules()[i].text, c.rules[i].text) << c.pattern << " rule " << i;
      EXPECT_EQ(pattern.rules()[i].flags, c.rules[i].flags) << c.pattern << " rule " << i;
    }
  }
}

TEST(WildcardPattern, SetPatternReplacesTheRules) {
  WildcardPattern pattern;
  pattern.SetPattern("*.bin");
  pattern.SetPattern("abc");
  // A rule left over from "*.bin" would raise this count above one.
  ASSERT_EQ(pattern.rules().size(), 1u);
  EXPECT_TRUE(pattern.Match("abc"));
  EXPECT_FALSE(pattern.Match("x.bin"));
}

}  // namespace
}  // namespace qov::string
