// The locale exports (xam_locale): the user's locale from `user_country`, the text exports'
// answers and checks, the code-to-code mappings at their boundaries, the tables' shape and the
// unit's stubs.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/cvar.h"
#include "kernel/xam/xam_locale.h"
#include "system/guest_range.h"
#include "system/memory.h"
#include "system_modules_fixture.h"

namespace qov::test {
namespace {

// Puts `user_country` back after the test.
class XamLocaleTest : public SystemModulesTest {
 protected:
  // The base class is set up first, then the setting is saved as text, the form its setter takes
  // back in TearDown.
  void SetUp() override {
    SystemModulesTest::SetUp();
    saved_ = cvar::GetFlagByName("user_country");
  }
  void TearDown() override {
    // Restored before the base class is torn down. EXPECT rather than ASSERT lets the base
    // teardown run even when the setter refuses the text.
    EXPECT_TRUE(cvar::FindFlag("user_country")->setter(saved_));
    SystemModulesTest::TearDown();
  }
  // A failed ASSERT returns from this helper only, so the calling test carries on and still
  // reports its own mismatches.
  void SetCountry(const char* text) {
    ASSERT_TRUE(cvar::FindFlag("user_country")->setter(text)) << text;
  }
  // Filling with 0xAB lets a test tell bytes an export wrote from bytes it left alone. EXPECT is
  // used because ASSERT needs a function that returns void.
  uint32_t Scratch(uint32_t size) {
    const uint32_t address = memory()->SystemHeapAlloc(size, 32, 1);
    EXPECT_NE(address, 0u);
    std::memset(Host(address), 0xAB, size);
    return address;
  }

 private:
  std::string saved_;
};

TEST_F(XamLocaleTest, UserLocaleFromTheCountrySetting) {
  // 359 is 0x167, whose low byte 0x67 is 103, so it gives the same locale 36 as "103". 111 is the
  // last country answered on its own account (38), while 200 falls back to 36.
  struct Case {
    const char* country;
    uint64_t locale;
  };
  // Only the low 8 bits count; countries above 111 take the fallback "US".
  for (const Case& c : {Case{"103", 36}, Case{"359", 36}, Case{"53", 20}, Case{"2", 0},
                        Case{"200", 36}, Case{"111", 38}, Case{"0", 0}}) {
    SetCountry(c.country);
    EXPECT_EQ(CallExport("__imp__XamGetLocale"), c.locale) << c.country;
  }

  struct Limited {
    const char* country;
    // Both limits are inclusive and count by their low 8 bits: 0x135 is 53 and 0x114 is 20, so
    // country 53 with locale 20 just passes. A country or locale over its limit gives 36, even
    // when 36 is itself above max_locale, as with a limit of 10. Country 200 under a limit of 255
    // is let through but has no locale, so the answer is 0.
    uint32_t max_country, max_locale;
    uint64_t locale;
  };
  for (const Limited& c :
       {Limited{"103", 255, 43, 36}, Limited{"35", 255, 43, 35}, Limited{"103", 50, 43, 36},
        Limited{"53", 255, 10, 36}, Limited{"53", 255, 20, 20}, Limited{"200", 255, 43, 0},
        Limited{"200", 150, 43, 36}, Limited{"53", 0x135, 0x114, 20}}) {
    SetCountry(c.country);
    EXPECT_EQ(CallExport("__imp__XamGetLocaleEx", {c.max_country, c.max_locale}), c.locale)
        << c.country << " " << c.max_country << " " << c.max_locale;
  }
}

TEST_F(XamLocaleTest, TextExportsAnswerAndWriteInTheirOrder) {
  struct Case {
    const char* export_name;
    // One code or two; the count decides which argument list the loop below passes.
    std::vector<uint64_t> codes;
    // Counted in 16-bit units with the terminator included: "en-US" needs 6, and 5 is answered
    // with 0x8007007A.
    uint32_t size;
    uint64_t answer;
    std::u16string text;  // written when the answer is 0
  };
  // Most rows sit on either side of a limit, such as country 111 against 112 or online country 236
  // against 237. Codes inside the range can also be without text, like country 94. Language 0x101
  // reads as 1, since its low byte decides.
  const Case cases[] = {
      {"XamGetLocaleString", {36}, 8, 0, u"US"},
      {"XamGetLanguageLocaleString", {1, 36}, 6, 0, u"en-US"},
      {"XamGetLanguageLocaleString", {1, 36}, 5, 0x8007007A, u""},
      {"XamGetLanguageLocaleString", {10, 36}, 6, 0x80070490, u""},
      {"XamGetLanguageString", {10}, 8, 0x80070490, u""},
      {"XamGetLanguageString", {0x101}, 8, 0, u"en"},
      {"XamGetLanguageString", {18}, 8, 0x80070490, u""},
      {"XamGetCountryString", {17}, 8, 0x80070490, u""},
      {"XamGetCountryString", {94}, 8, 0x80070490, u""},
      {"XamGetCountryString", {111}, 8, 0, u"ZZ"},
      {"XamGetCountryString", {112}, 8, 0x80070490, u""},
      {"XamGetOnlineCountryString", {236}, 8, 0, u"ZZ"},
      {"XamGetOnlineCountryString", {237}, 8, 0x80070490, u""},
      {"XamGetOnlineCountryString", {112}, 8, 0x80070490, u""},
      {"XamGetOnlineCountryString", {103}, 3, 0, u"US"},
      {"XamGetOnlineLanguageString", {60}, 8, 0, u"tk"},
      {"XamGetOnlineLanguageString", {61}, 8, 0x80070490, u""},
      {"XamGetOnlineLanguageAndCountryString", {13, 25}, 8, 0, u"da-DK"},
      {"XamGetOnlineLanguageAndCountryString", {13, 17}, 8, 0x80070490, u""},
      // A negative size is refused before the code is looked at.
      {"XamGetLocaleString", {200}, 0x80000000, 0x80070057, u""},
      {"XamGetLanguageLocaleString", {10, 200}, 0xFFFFFFFF, 0x80070057, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.export_name) + " " + std::to_string(c.codes[0]));
    // A fresh block for each case, so nothing written by an earlier one can satisfy the checks
    // below.
    const uint32_t buffer = Scratch(32);
    const std::string name = std::string("__imp__") + c.export_name;
    const uint64_t answer = c.codes.size() == 1
                                ? CallExport(name, {c.codes[0], c.size, buffer})
                                : CallExport(name, {c.codes[0], c.codes[1], c.size, buffer});
    EXPECT_EQ(answer, c.answer);
    if (c.answer == 0) {
      EXPECT_EQ(ReadUtf16(buffer), c.text);
      // For "US" the terminator is at offset 4, so offset 6 must still hold the fill: an export
      // doesn't pad the buffer up to the given size.
      EXPECT_EQ(LoadBE16(buffer + 2 * (c.text.size() + 1)), 0xABABu);  // the rest left as it was
    } else {
      // A refused call writes nothing, not even an empty string.
      EXPECT_EQ(LoadBE32(buffer), 0xABABABABu);
    }
  }

  // A null buffer, or one whose size runs past committed memory, when the text would fit.
  EXPECT_EQ(CallExport("__imp__XamGetLocaleString", {36, 3, 0}), 0x80070057u);
  // Size 2 is too short for "US" and its terminator, and that is reported ahead of the null
  // buffer.
  EXPECT_EQ(CallExport("__imp__XamGetLocaleString", {36, 2, 0}), 0x8007007Au);
  const uint32_t block = Scratch(0x1000);
  // The refusal below means something only if the memory after the block can't be written, so the
  // test stops here otherwise.
  ASSERT_FALSE(runtime::IsGuestRangeWritable(block + 0x1000, 2)) << "the next page is in use";
  // Six bytes remain before the end, exactly "US" and its terminator. Size 4 claims eight and is
  // refused although the text would fit, because the whole stated size is checked; size 3
  // succeeds.
  const uint32_t edge = block + 0x1000 - 6;
  EXPECT_EQ(CallExport("__imp__XamGetLocaleString", {36, 4, edge}), 0x80070057u);
  EXPECT_EQ(LoadBE32(edge), 0xABABABABu);
  EXPECT_EQ(CallExport("__imp__XamGetLocaleString", {36, 3, edge}), 0u);
}

TEST_F(XamLocaleTest, CodeToCodeMappingsAtTheirBoundaries) {
  struct Case {
    const char* export_name;
    uint64_t code;
    uint64_t answer;
  };
  // Codes without a counterpart answer 0, as do those past the last row, such as locale 44. From
  // XamGetLocaleFromOnlineCountry, 0 is also a real locale, the one that maps to online country 2.
  // 0x124 counts as 36, its low byte. Online country 236 corresponds to country 111 and locale 38.
  const Case cases[] = {
      {"XamGetOnlineCountryFromLocale", 0, 2},      {"XamGetOnlineCountryFromLocale", 36, 103},
      {"XamGetOnlineCountryFromLocale", 38, 236},   {"XamGetOnlineCountryFromLocale", 43, 1},
      {"XamGetOnlineCountryFromLocale", 44, 0},     {"XamGetOnlineCountryFromLocale", 0x124, 103},
      {"XamGetLocaleFromOnlineCountry", 103, 36},   {"XamGetLocaleFromOnlineCountry", 110, 0},
      {"XamGetLocaleFromOnlineCountry", 111, 0},    {"XamGetLocaleFromOnlineCountry", 236, 38},
      {"XamGetLocaleFromOnlineCountry", 237, 0},    {"XamGetLanguageFromOnlineLanguage", 9, 9},
      {"XamGetLanguageFromOnlineLanguage", 10, 17}, {"XamGetLanguageFromOnlineLanguage", 17, 13},
      {"XamGetLanguageFromOnlineLanguage", 36, 14}, {"XamGetLanguageFromOnlineLanguage", 40, 1},
      {"XamGetLanguageFromOnlineLanguage", 60, 1},  {"XamGetLanguageFromOnlineLanguage", 61, 0},
      {"XamGetCountryFromOnlineCountry", 94, 0},    {"XamGetCountryFromOnlineCountry", 110, 110},
      {"XamGetCountryFromOnlineCountry", 150, 0},   {"XamGetCountryFromOnlineCountry", 236, 111},
      {"XamGetCountryFromOnlineCountry", 237, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CallExport(std::string("__imp__") + c.export_name, {c.code}), c.answer)
        << c.export_name << " " << c.code;
  }
}

// Needs no fixture, as it reads the tables directly. Each row count is one more than the highest
// code the tests above see accepted, for example 61 online languages for codes up to 60, so a
// changed table means changing those boundary cases too.
TEST(XamLocaleTablesTest, RowCountsAndCountriesWithALocale) {
  const kernel::xam::LocaleTableSizes& sizes = kernel::xam::kLocaleTableSizes;
  EXPECT_EQ(sizes.countries, 112u);
  EXPECT_EQ(sizes.online_countries, 237u);
  EXPECT_EQ(sizes.locales, 44u);
  EXPECT_EQ(sizes.languages, 18u);
  EXPECT_EQ(sizes.online_languages, 61u);
  EXPECT_EQ(kernel::xam::CountriesWithLocale(), 43u);
}

TEST_F(XamLocaleTest, CountrySettingParsesLeadingDigitsAndChangesAtRunTime) {
  cvar::FlagInfo* flag = cvar::FindFlag("user_country");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->type, cvar::FlagType::kUint32);
  EXPECT_EQ(flag->default_value, "103");
  EXPECT_EQ(flag->category, std::string("Kernel"));
  EXPECT_EQ(flag->description, std::string("User's country ID"));

  // Parsing stops at the first character that isn't a digit, and the flag then reads back as the
  // parsed number, not the text given.
  ASSERT_TRUE(flag->setter("12abc"));
  EXPECT_EQ(cvar::GetFlagByName("user_country"), "12");
  // Refused are text without a leading digit, a sign, a leading space and 4294967296, one more
  // than 32 bits hold. The earlier value 12 must survive each refusal.
  for (const char* refused : {"abc", "", "4294967296", "-1", " 5"}) {
    EXPECT_FALSE(flag->setter(refused)) << refused;
    EXPECT_EQ(cvar::GetFlagByName("user_country"), "12") << refused;
  }
  ASSERT_TRUE(flag->setter("4294967295"));

  // The export follows each change at once, so the locale can't be worked out once and kept.
  ASSERT_TRUE(cvar::SetFlagByName("user_country", "53"));
  EXPECT_EQ(CallExport("__imp__XamGetLocale"), 20u);
  ASSERT_TRUE(cvar::SetFlagByName("user_country", "35"));
  EXPECT_EQ(CallExport("__imp__XamGetLocale"), 35u);
}

TEST_F(XamLocaleTest, Stubs) {
  // Names are given here with their `__imp__` prefix, which the case tables above leave to their
  // loops.
  ExpectStubs(
      {"__imp__XamFormatCurrency", "__imp__XamFormatMessage", "__imp__XamFormatSystemDateString",
       "__imp__XamGetCountry", "__imp__XamGetCurrencyFormat", "__imp__XamGetLanguage",
       "__imp__XamGetLanguageLocaleFallbackString", "__imp__XamGetLanguageTypeface",
       "__imp__XamGetLanguageTypefacePatch", "__imp__XamGetLocaleDateFormat",
       "__imp__XamGetLocaleTimeFormat", "__imp__XamGetOnlineCountryFeatures",
       "__imp__XamGetOnlineLanguageAndCountry", "__imp__XamGetStoreFront",
       "__imp__XamUniSortCmpString", "__imp__XamValidateCountry"},
      "src/kernel/xam/xam_locale.cc");
}

}  // namespace
}  // namespace qov::test
