/*
 * Checks the string helpers by fixed tables and by comparison with a second implementation. UTF-8
 * and UTF-16 conversion is held against iconv, and path canonicalization against a slower form
 * kept here. The tables also fix how broken text is treated: conversions, exact comparison and the
 * path functions tested with it raise a utf8 exception, whereas validity, lowering, hashing and
 * case-insensitive equality return a result. Case folding covers ASCII letters only.
 */
#include "core/string_util.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qov::string {
namespace {

using namespace std::string_view_literals;

TEST(Utf16ToUtf8, SurrogatePairAndErrorsCarryTheOffendingUnit) {
  EXPECT_EQ(Utf16ToUtf8(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf16ToUtf8(u""), "");
  struct Case {
    std::u16string input;
    uint16_t unit;
  };
  // The reported unit is the one where decoding failed. For 0xD800 followed by 0x0041 that is
  // 0x0041, not the high surrogate before it.
  const Case cases[] = {
      {{0xDC00}, 0xDC00},          // low surrogate without a high one
      {{0x0041, 0xD800}, 0xD800},  // high surrogate at the end
      {{0xD800, 0x0041}, 0x0041},  // high surrogate followed by something else
  };
  for (const Case& c : cases) {
    try {
      Utf16ToUtf8(c.input);
      // Reached only if nothing was thrown. Without it a missing exception would let the row pass
      // unnoticed.
      ADD_FAILURE() << "no exception for unit " << std::hex << c.unit;
    } catch (const utf8::invalid_utf16& e) {
      EXPECT_EQ(e.utf16_word(), c.unit);
      EXPECT_STREQ(e.what(), "Invalid UTF-16");
    }
  }
}

TEST(Utf8ToUtf16, FourByteSequenceAndEachErrorKind) {
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give 0xD83D and its lower ten,
  // 0x200, give 0xDE00.
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), u"\xD83D\xDE00");
  EXPECT_EQ(Utf8ToUtf16("a\xC3\xA9"), u"a\u00E9");

  auto expect_invalid_utf8 = [](std::string_view input, uint8_t byte) {
    try {
      Utf8ToUtf16(input);
      ADD_FAILURE() << "no exception";
    } catch (const utf8::invalid_utf8& e) {
      EXPECT_EQ(e.utf8_octet(), byte);
      EXPECT_STREQ(e.what(), "Invalid UTF-8");
    }
  };
  // The exception names the lead byte of the broken sequence, not the 0x28 that broke it.
  expect_invalid_utf8("\xC3\x28", 0xC3);  // missing continuation byte
  expect_invalid_utf8("\xC0\xAF", 0xC0);  // overlong form
  expect_invalid_utf8("\x80", 0x80);      // continuation byte as lead

  try {
    // The bytes have a correct three-byte shape and decode to 0xD800, so the error concerns the
    // code point and not a byte.
    Utf8ToUtf16("\xED\xA0\x80");  // an encoded surrogate
    ADD_FAILURE() << "no exception";
  } catch (const utf8::invalid_code_point& e) {
    EXPECT_EQ(e.code_point(), 0xD800u);
    EXPECT_STREQ(e.what(), "Invalid code point");
  }
  try {
    Utf8ToUtf16("x\xE2\x82");  // cut off by the end
    ADD_FAILURE() << "no exception";
  } catch (const utf8::not_enough_room& e) {
    EXPECT_STREQ(e.what(), "Not enough space");
  }
  try {
    // Decodes to 0x100000 + 0x10000 = 0x110000, one past the last code point.
    Utf8ToUtf16("ab\xF4\x90\x80\x80");  // above U+10FFFF
    ADD_FAILURE() << "no exception";
  } catch (const utf8::invalid_code_point& e) {
    EXPECT_EQ(e.code_point(), 0x110000u);
  }
}

// Differential check against glibc's iconv over random code points of every length class.
TEST(Utf8ToUtf16, AgreesWithIconvOnRandomText) {
  // Naming the byte order keeps iconv from putting a byte order mark in front, which would shift
  // every unit in the comparison.
  iconv_t to_utf16 = iconv_open("UTF-16LE", "UTF-8");
  ASSERT_NE(to_utf16, reinterpret_cast<iconv_t>(-1));
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(1234);
  // The gap from 0xD800 to 0xDFFF leaves out surrogates, which are not valid code points in UTF-8.
  // Choosing a range first gives short sequences as much weight as long ones.
  const uint32_t ranges[][2] = {{1, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF},
                                {0x10000, 0x10FFFF}};
  for (int round = 0; round < 200; ++round) {
    std::string text;
    for (int i = 0; i < 16; ++i) {
      const auto& range = ranges[rng() % 5];
      uint32_t cp = range[0] + rng() % (range[1] - range[0] + 1);
      utf8::append(cp, std::back_inserter(text));
    }
    // UTF-16 needs at most two bytes for each UTF-8 byte, so the output cannot run out of room.
    std::vector<char> out(text.size() * 4 + 4);
    char* in_ptr = text.data();
    size_t in_left = text.size();
    char* out_ptr = out.data();
    size_t out_left = out.size();
    ASSERT_NE(iconv(to_utf16, &in_ptr, &in_left, &out_ptr, &out_left), static_cast<size_t>(-1));
    // iconv lowers out_left by the bytes it wrote, and two of those bytes make one unit.
    std::u16string expected((out.size() - out_left) / 2, u'\0');
    std::memcpy(expected.data(), out.data(), expected.size() * 2);

    std::u16string utf16 = Utf8ToUtf16(text);
    ASSERT_EQ(utf16, expected) << "round " << round;
    ASSERT_EQ(Utf16ToUtf8(utf16), text);
    ASSERT_TRUE(Utf8IsValid(text));
  }
  iconv_close(to_utf16);
}

TEST(Utf8, ValidityAndLowering) {
  EXPECT_TRUE(Utf8IsValid(""));
  // The literal is split because B and C are hex digits and would otherwise be read as part of the
  // escape.
  EXPECT_TRUE(Utf8IsValid("\xC3\x80" "BC"));
  EXPECT_FALSE(Utf8IsValid("\xC3\x28"));
  EXPECT_FALSE(Utf8IsValid("\xE2\x82"));
  EXPECT_FALSE(Utf8IsValid("\xED\xA0\x80"));
  EXPECT_EQ(Utf8ToLower("\xC3\x80" "BC_z"), "\xC3\x80" "bc_z");  // 'ÀBC_z' -> 'Àbc_z'
  // Lowering passes the invalid byte 0xFF through. '@' and '[' are the neighbours of 'A' and 'Z'
  // and must stay as they are.
  EXPECT_EQ(Utf8ToLower("\xFF" "AZ[@"), "\xFF" "az[@");
}

TEST(Utf8HashCaseInsensitive, KnownValues) {
  struct Case {
    std::string_view text;
    uint64_t hash;
  };
  // Fixed values catch a change of the hash itself, which comparing two spellings with each other
  // would miss.
  const Case cases[] = {
      {"abc", 0x4444A5A82EB653F5ull},
      {"ABC", 0x4444A5A82EB653F5ull},
      {"", 0xCBF29CE484222325ull},
      {"\xFF", 0x6961186491CC667Aull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8HashCaseInsensitive(c.text), c.hash) << c.text;
  }
  // Equal names hash alike on both paths; a non-ASCII letter is not folded.
  EXPECT_EQ(Utf8HashCaseInsensitive("Game:\\Default.XEX"),
            Utf8HashCaseInsensitive("game:\\default.xex"));
  EXPECT_EQ(Utf8HashCaseInsensitive("\xFF" "AbC"), Utf8HashCaseInsensitive("\xFF" "aBc"));
  EXPECT_NE(Utf8HashCaseInsensitive("\xC3\x89"), Utf8HashCaseInsensitive("\xC3\xA9"));
}

TEST(Utf8Compare, EqualityTables) {
  struct Case {
    std::string_view a, b;
    bool equal, equal_ci;
  };
  // The sv suffix keeps the bytes after an embedded NUL, where a plain literal would end. The two
  // comparisons differ there: the case-insensitive one takes in the whole view, so "abc\0x" and
  // "abc" are unequal.
  const Case cases[] = {
      {"Game:", "GAME:", false, true},
      {"", "", true, true},
      {"a", "", false, false},
      {"abc\0x"sv, "abc", true, false},              // Utf8Equal stops at NUL
      {"abc", "abd", false, false},
      {"", "\0"sv, false, false},
      {"\xC3\x89", "\xC3\xA9", false, false},  // 'É' and 'é' differ
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8Equal(c.a, c.b), c.equal) << c.a << " | " << c.b;
    EXPECT_EQ(Utf8EqualsCaseInsensitive(c.a, c.b), c.equal_ci) << c.a << " | " << c.b;
  }
  // Text that is not valid UTF-8: the case-insensitive test takes the byte path, the exact
  // test raises.
  EXPECT_TRUE(Utf8EqualsCaseInsensitive("\xFF" "ABC", "\xFF" "abc"));
  EXPECT_FALSE(Utf8EqualsCaseInsensitive("\xFF" "ABC", "\xFE" "abc"));
  // Both sides are identical, yet the call must raise, so equal bytes may not be used as a
  // shortcut past decoding.
  EXPECT_THROW(Utf8Equal("a\xC3\x28", "a\xC3\x28"), utf8::invalid_utf8);
}

TEST(Utf8Compare, PrefixAndSuffix) {
  EXPECT_TRUE(Utf8StartsWith("game:\\x", "game:"));
  EXPECT_TRUE(Utf8StartsWith("", ""));
  EXPECT_FALSE(Utf8StartsWith("", "a"));
  EXPECT_FALSE(Utf8StartsWith("ab", "abc"));
  EXPECT_FALSE(Utf8StartsWith("GAME:\\x", "game:"));
  EXPECT_TRUE(Utf8StartsWithCaseInsensitive("GAME:\\x", "game:"));
  EXPECT_FALSE(Utf8StartsWithCaseInsensitive("\xC3\x89x", "\xC3\xA9"));
  EXPECT_FALSE(Utf8EndsWith("file.XEX", ".xex"));
  EXPECT_TRUE(Utf8EndsWith("file.xex", ".xex"));
  EXPECT_TRUE(Utf8EndsWith("a", ""));
  EXPECT_FALSE(Utf8EndsWith("", "a"));
  EXPECT_FALSE(Utf8EndsWith("ex", ".xex"));
  EXPECT_TRUE(Utf8EndsWith("caf\xC3\xA9", "\xC3\xA9"));

  // A malformed sequence in either argument raises instead of giving false. The exception type
  // still tells a bad byte from a sequence cut off by the end.
  EXPECT_THROW(Utf8StartsWith("abc", "a\xC3\x28"), utf8::invalid_utf8);
  EXPECT_THROW(Utf8StartsWith("a\xC3\x28", "ab"), utf8::invalid_utf8);
  EXPECT_THROW(Utf8EndsWith("abc", "\xE2\x82"), utf8::not_enough_room);
  EXPECT_THROW(Utf8EndsWith("\x80\x80", "ab"), utf8::invalid_utf8);
}

TEST(Text, Trim) {
  // The second argument is a set of characters to remove from both ends. The space inside "x y"
  // stays.
  EXPECT_EQ(Trim("  x y \r\n", " \t\r\n"), "x y");
  EXPECT_EQ(Trim("   ", " "), "");
  EXPECT_EQ(Trim("", " "), "");
  EXPECT_EQ(Trim("\tx", " "), "\tx");
}

TEST(Paths, SplitAndJoin) {
  // Both slashes separate, and empty parts from leading, doubled or trailing separators are
  // dropped.
  std::vector<std::string_view> parts = SplitPath("\\\\a//b\\");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "a");
  EXPECT_EQ(parts[1], "b");
  EXPECT_TRUE(SplitPath("\\/\\").empty());
  EXPECT_THROW(SplitPath("a\\\xC3\x28"), utf8::invalid_utf8);

  struct Case {
    std::string_view left, right, joined;
  };
  // A separator is added only if both sides have text and the left does not already end in one. A
  // separator that starts the right side is kept, so "a" and "\\b" give two in a row.
  const Case cases[] = {
      {"game:", "x", "game:\\x"}, {"a\\", "b", "a\\b"}, {"", "b", "b"},
      {"a", "", "a"},             {"a", "\\b", "a\\\\b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8JoinPaths(c.left, c.right, '\\'), c.joined) << c.left << " + " << c.right;
  }
  EXPECT_THROW(Utf8JoinPaths("\x80", "b", '\\'), utf8::invalid_utf8);
  EXPECT_EQ(Utf8JoinPathList({}, '\\'), "");
  EXPECT_EQ(Utf8JoinPathList({"game:", "a\\", "b"}, '\\'), "game:\\a\\b");
}

TEST(Paths, NameBaseNameAndBasePath) {
  struct Case {
    std::string_view path, expected;
  };
  // The three functions share one signature, so a function pointer lets one loop run each table.
  auto check = [](std::string (*function)(std::string_view, uint32_t),
                  std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      EXPECT_EQ(function(c.path, '\\'), c.expected) << c.path;
    }
  };
  check(Utf8FindNameFromPath,
        {{"game:\\dir\\file.bin\\", "file.bin"}, {"\\\\\\", ""}, {"abc", "abc"}, {"", ""}});
  // Only the last extension goes, so "b.c.d" becomes "b.c". A dot at the very start does not begin
  // an extension, which keeps ".hidden" whole.
  check(Utf8FindBaseNameFromPath, {{"a\\b.c.d", "b.c"},
                                   {".hidden", ".hidden"},
                                   {"x.", "x"},
                                   {".", "."},
                                   {"dir\\", "dir"},
                                   {"", ""}});
  // The separators before the last name are dropped as well, except behind a device: "a\\\\\\b"
  // gives "a", but "game:\\file" keeps "game:\\".
  check(Utf8FindBasePathFromPath, {{"game:\\dir\\file", "game:\\dir"},
                                   {"game:\\file", "game:\\"},
                                   {"game:\\\\\\x", "game:\\\\\\"},
                                   {"\\file", ""},
                                   {"file", ""},
                                   {"a\\\\\\b", "a"},
                                   {"game:\\dir\\file\\\\", "game:\\dir"},
                                   {"\\\\", ""},
                                   {"", ""}});
}

TEST(Paths, Canonicalize) {
  struct Case {
    std::string_view path, expected;
  };
  // In the first row the first ".." cancels "a", and the second finds only "game:", which cannot
  // be removed, so "game:\\b\\c" remains. A leading separator survives only if it is the requested
  // one: "/a" loses its slash.
  const Case cases[] = {
      {"game:\\a\\..\\..\\b\\.\\c\\", "game:\\b\\c"},
      {"\\a/b//c\\", "\\a\\b\\c"},
      {"/a", "a"},
      {"..\\..\\a", "a"},
      {"\\", "\\"},
      {"", ""},
      {"game:\\..\\..\\x", "game:\\x"},
      {"a\\b\\..\\..\\..\\c", "c"},
      {"d:\\dir\\sub\\..\\f.bin", "d:\\dir\\f.bin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8CanonicalizePath(c.path, '\\'), c.expected) << c.path;
  }
  EXPECT_THROW(Utf8CanonicalizePath("\xC3\x28", '\\'), utf8::invalid_utf8);
}

// The canonicalisation as it first was: an erase in the part list for every "." and "..". It is
// quadratic but plainly right, so the one-pass form is checked against it.
std::string CanonicalizeByErasing(std::string_view path, uint32_t separator) {
  if (path.empty()) {
    return {};
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Running to i == path.size() closes the last part, which has no separator after it.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (i > start)
        parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  // The index does not move after an erase, because the next part has then slid into its place.
  for (size_t i = 0; i < parts.size();) {
    if (parts[i] == ".") {
      parts.erase(parts.begin() + static_cast<ptrdiff_t>(i));
    } else if (parts[i] == "..") {
      // A ".." at the front or after a part ending in ':' has nothing to cancel and is dropped
      // alone. Testing i == 0 first protects the access to parts[i - 1].
      if (i == 0 || parts[i - 1].ends_with(':')) {
        parts.erase(parts.begin() + static_cast<ptrdiff_t>(i));
      } else {
        // Removes the parent and the ".." together. For "game:", "a", "..", "b" with i at 2, parts
        // 1 and 2 go, and the step back to 1 lands on "b".
        parts.erase(parts.begin() + static_cast<ptrdiff_t>(i - 1),
                    parts.begin() + static_cast<ptrdiff_t>(i + 1));
        --i;
      }
    } else {
      ++i;
    }
  }
  std::string joined = Utf8JoinPathList(parts, separator);
  // The split loses a leading separator, so it is put back here. The early return for an empty
  // path makes path[0] valid.
  return path[0] == static_cast<char>(separator)
             ? std::string(1, static_cast<char>(separator)) + joined
             : joined;
}

TEST(Paths, CanonicalizeMatchesThePartByPartFormOnRandomPaths) {
  // Pieces are joined with nothing between them, so runs such as "..." or "a.." also occur and
  // must count as ordinary names.
  const std::string_view pieces[] = {"\\", "/",     ".",  "..",    "a",
                                     "bc", "game:", "d:", "x.bin", "\xC3\xA9t\xC3\xA9"};
  std::mt19937 random(17);
  for (int n = 0; n < 20000; ++n) {
    std::string path;
    // Gives 0 to 11 pieces, so the empty path is tested too.
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i)
      path += pieces[random() % std::size(pieces)];
    ASSERT_EQ(Utf8CanonicalizePath(path, '\\'), CanonicalizeByErasing(path, '\\')) << path;
  }
}

TEST(CString, CaseInsensitiveCompare) {
  EXPECT_LT(CompareCaseInsensitive("ABC", "abd"), 0);
  // '_' lies between the upper and lower case letters, so this holds only if letters are folded to
  // lower case before comparing.
  EXPECT_LT(CompareCaseInsensitive("_", "A"), 0);
  EXPECT_EQ(CompareCaseInsensitive("Hello", "hELLO"), 0);
  EXPECT_GT(CompareCaseInsensitive("ab", "a"), 0);
  EXPECT_GT(CompareCaseInsensitive("\xC3", "a"), 0);  // bytes compare as unsigned values
  EXPECT_EQ(CompareCaseInsensitiveN("abcX", "ABCy", 3), 0);
  EXPECT_NE(CompareCaseInsensitiveN("abcX", "ABCy", 4), 0);
  EXPECT_EQ(CompareCaseInsensitiveN("x", "y", 0), 0);
  EXPECT_EQ(CompareCaseInsensitiveN("ab", "AB", 10), 0);  // stops at the terminator
}

TEST(CString, CopyTruncatingNeverPassesTheCapacity) {
  char dest[8];
  std::memset(dest, 'Z', sizeof(dest));
  // A count of 0 means copy up to the terminator. Capacity 4 leaves room for three characters and
  // the NUL, and the 'Z' behind them shows that nothing went further.
  CopyTruncating(dest, 4, "abcdef", 0);
  EXPECT_STREQ(dest, "abc");
  EXPECT_EQ(dest[4], 'Z');

  std::memset(dest, 'Z', sizeof(dest));
  CopyTruncating(dest, 0, "abcdef", 0);
  // With capacity 0 not even a terminator may be written.
  EXPECT_EQ(dest[0], 'Z');

  // A count larger than the capacity is clamped to capacity - 1.
  std::memset(dest, 'Z', sizeof(dest));
  CopyTruncating(dest, 4, "abcdef", 100);
  EXPECT_STREQ(dest, "abc");
  EXPECT_EQ(dest[4], 'Z');

  // A count reads no further than count bytes of the source.
  const char unterminated[3] = {'x', 'y', 'z'};
  std::memset(dest, 'Z', sizeof(dest));
  CopyTruncating(dest, 8, unterminated, 2);
  EXPECT_STREQ(dest, "xy");

  std::string source(96, 'n');
  char field[96];
  // The source has exactly as many characters as the field has bytes, so the last one must give
  // way to the NUL.
  CopyTruncating(field, sizeof(field), source.c_str(), 0);
  EXPECT_EQ(std::string(field), std::string(95, 'n'));
}

}  // namespace
}  // namespace qov::string
