// The locale exports: the user's locale, the two-letter codes of countries, locales and
// languages, and the mappings between the console's five regional numbering schemes (console
// countries, online countries, locales, languages and online languages).
//
// The user's country is the low byte of the setting `user_country`, read at every call; the rest
// is constant data. Every code argument is a byte: only the low 8 bits of its register count.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/cvar.h"
#include "kernel/export_unit.h"
#include "kernel/xam/xam_common.h"
#include "kernel/xam/xam_locale.h"
#include "system/guest_range.h"
#include "system/guest_text.h"

// Answers the guest's locale queries from constant tables, most of the mappings being computed at
// compile time from the lists of two-letter codes, so the lists must stay in index order. Mapping
// exports go through Lookup, where 0 stands for "no counterpart"; text exports turn codes into
// rows with CodeOf and hand them to WriteCodeText, which makes every check before it writes. The
// setting below is the one input that is not an argument: its default 103 is "US" among the
// countries and leads to locale 36. Nothing here keeps state between calls.
QOV_DEFINE_UINT32(user_country, 103, "User's country ID", "Kernel");

namespace qov::kernel::xam {

namespace {

using Code = std::u16string_view;

// The locale of the game region the console reports (0xFFFF: all regions), "US".
constexpr uint8_t kFallbackLocale = 36;

// Online countries; "" marks a row without a code.
constexpr std::array<Code, 237> kOnlineCountries = {
    u"ZZ", u"AE", u"AL", u"AM", u"AR", u"AT", u"AU", u"AZ", u"BE", u"BG", u"BH", u"BN", u"BO",
    u"BR", u"BY", u"BZ", u"CA", u"",   u"CH", u"CL", u"CN", u"CO", u"CR", u"CZ", u"DE", u"DK",
    u"DO", u"DZ", u"EC", u"EE", u"EG", u"ES", u"FI", u"FO", u"FR", u"GB", u"GE", u"GR", u"GT",
    u"HK", u"HN", u"HR", u"HU", u"ID", u"IE", u"IL", u"IN", u"IQ", u"IR", u"IS", u"IT", u"JM",
    u"JO", u"JP", u"KE", u"KG", u"KR", u"KW", u"KZ", u"LB", u"LI", u"LT", u"LU", u"LV", u"LY",
    u"MA", u"MC", u"MK", u"MN", u"MO", u"MV", u"MX", u"MY", u"NI", u"NL", u"NO", u"NZ", u"OM",
    u"PA", u"PE", u"PH", u"PK", u"PL", u"PR", u"PT", u"PY", u"QA", u"RO", u"RU", u"SA", u"SE",
    u"SG", u"SI", u"SK", u"",   u"SV", u"SY", u"TH", u"TN", u"TR", u"TT", u"TW", u"UA", u"US",
    u"UY", u"UZ", u"VE", u"VN", u"YE", u"ZA", u"ZW", u"AF", u"",   u"AD", u"AO", u"AI", u"",
    u"AG", u"AW", u"BS", u"BD", u"BB", u"BJ", u"BM", u"BT", u"BA", u"BW", u"BF", u"BI", u"KH",
    u"CM", u"CV", u"KY", u"CF", u"TD", u"CX", u"CC", u"KM", u"CG", u"CD", u"CK", u"CI", u"CY",
    u"DJ", u"DM", u"",   u"GQ", u"ER", u"ET", u"FK", u"FJ", u"GF", u"PF", u"GA", u"GM", u"GH",
    u"GI", u"GL", u"GD", u"GP", u"",   u"GG", u"GN", u"GW", u"GY", u"HT", u"JE", u"KI", u"LA",
    u"LS", u"LR", u"MG", u"MW", u"ML", u"MT", u"MH", u"MQ", u"MR", u"MU", u"YT", u"FM", u"MD",
    u"ME", u"MS", u"MZ", u"MM", u"NA", u"NR", u"NP", u"AN", u"NC", u"NE", u"NG", u"NU", u"NF",
    u"",   u"PW", u"PS", u"PG", u"PN", u"RE", u"RW", u"WS", u"SM", u"ST", u"SN", u"RS", u"SC",
    u"SL", u"SB", u"SO", u"LK", u"SH", u"KN", u"LC", u"PM", u"VC", u"SR", u"SZ", u"TJ", u"TZ",
    u"TL", u"TG", u"TK", u"TO", u"TM", u"TC", u"TV", u"UG", u"VU", u"VA", u"",   u"VG", u"WF",
    u"EH", u"ZM", u"ZZ",
};

// Console countries: the first 111 online countries, then "ZZ".
constexpr std::array<Code, 112> kCountries = [] {
  std::array<Code, 112> table{};
  // Rows 0 to 110 share their numbers in both schemes, blank rows 17 and 94 included. From 111 on
  // they part: country 111 is "ZZ", while online country 111 is "AF".
  for (size_t i = 0; i < 111; ++i)
    table[i] = kOnlineCountries[i];
  table[111] = u"ZZ";
  return table;
}();

// A locale's index is its number in the guest's calls, so rows cannot be reordered. "ZZ" stands
// twice, at 0 and 38, and a search by code would find only the first.
constexpr std::array<Code, 44> kLocales = {
    u"ZZ", u"AU", u"AT", u"BE", u"BR", u"CA", u"CL", u"CN", u"CO", u"CZ", u"DK",
    u"FI", u"FR", u"DE", u"GR", u"HK", u"HU", u"IN", u"IE", u"IT", u"JP", u"KR",
    u"MX", u"NL", u"NZ", u"NO", u"PL", u"PT", u"SG", u"SK", u"ZA", u"ES", u"SE",
    u"CH", u"TW", u"GB", u"US", u"RU", u"ZZ", u"TR", u"AR", u"SA", u"IL", u"AE",
};

// Row 10 has no code, and "zh" stands at both 8 and 17, so a language cannot be recovered from its
// text alone.
constexpr std::array<Code, 18> kLanguages = {u"zz", u"en", u"ja", u"de", u"fr", u"es",
                                             u"it", u"ko", u"zh", u"pt", u"",   u"pl",
                                             u"ru", u"sv", u"tr", u"nb", u"nl", u"zh"};

constexpr std::array<Code, 61> kOnlineLanguages = {
    u"zz", u"en", u"ja", u"de", u"fr", u"es", u"it", u"ko", u"zh", u"pt", u"zh", u"pl", u"ru",
    u"da", u"fi", u"nb", u"nl", u"sv", u"cs", u"el", u"hu", u"sk", u"id", u"ms", u"ar", u"bg",
    u"et", u"hr", u"he", u"is", u"kk", u"lt", u"lv", u"ro", u"sl", u"th", u"tr", u"uk", u"vi",
    u"ps", u"sq", u"hy", u"bn", u"be", u"km", u"am", u"fo", u"ka", u"kl", u"sw", u"ky", u"lb",
    u"mk", u"mt", u"mn", u"ne", u"ur", u"rw", u"wo", u"si", u"tk"};

// Indexed by locale, giving an online country: locale 20 ("JP") holds 53, the "JP" row of
// kOnlineCountries.
constexpr std::array<uint8_t, 44> kLocaleToOnlineCountry = {
    2,  6,  5,  8,  13, 16, 19, 20, 21,  23, 25, 32, 34,  24, 37,  39, 42,  46, 44, 50, 53, 56,
    71, 74, 76, 75, 82, 84, 91, 93, 109, 31, 90, 18, 101, 35, 103, 88, 236, 99, 4,  89, 45, 1};

// Each locale but the two "ZZ" rows names the online country of its own code.
constexpr bool LocalesMatchOnlineCountries() {
  // Row 0 stays out of the comparison because its entry, 2, is "AL" and not "ZZ"; the return below
  // pins both "ZZ" rows by number instead.
  for (size_t i = 1; i < kLocales.size(); ++i) {
    if (i != 38 && kOnlineCountries[kLocaleToOnlineCountry[i]] != kLocales[i])
      return false;
  }
  return kLocaleToOnlineCountry[0] == 2 && kLocaleToOnlineCountry[38] == 236;
}
// An edit that shifts a row in any of the three tables stops the build here instead of giving the
// guest a wrong country.
static_assert(LocalesMatchOnlineCountries());

// The locale of the same code, 0 where none has it; the two "ZZ" countries are fixed.
constexpr std::array<uint8_t, 112> kCountryToLocale = [] {
  std::array<uint8_t, 112> table{};
  // Countries 0 and 111 are left out because both are "ZZ": the search would give each of them
  // locale 0, while 111 has to become 38.
  for (size_t country = 1; country < 111; ++country) {
    if (kCountries[country].empty())
      continue;
    for (size_t locale = 0; locale < kLocales.size(); ++locale) {
      // For country 53 ("JP") the search stops at locale 20. Country 2 ("AL") matches no row and
      // keeps the 0 from the table's initialization.
      if (kLocales[locale] == kCountries[country]) {
        table[country] = static_cast<uint8_t>(locale);
        break;
      }
    }
  }
  table[0] = 0;
  table[111] = 38;
  return table;
}();
// Spot checks for "US", "GB" and "JP". The first also ties the default country to the same locale
// as kFallbackLocale.
static_assert(kCountryToLocale[103] == 36 && kCountryToLocale[35] == 35 &&
              kCountryToLocale[53] == 20);

constexpr std::array<uint8_t, 237> kOnlineCountryToLocale = [] {
  std::array<uint8_t, 237> table{};
  // The copy must stop before row 111: there the country table holds 38 for "ZZ", but online
  // country 111 is "AF". Online countries 111 to 235 therefore answer 0, and only the last row,
  // 236, takes the 38.
  for (size_t i = 0; i < 111; ++i)
    table[i] = kCountryToLocale[i];
  table[236] = 38;
  return table;
}();

constexpr std::array<uint8_t, 237> kOnlineCountryToCountry = [] {
  std::array<uint8_t, 237> table{};
  // Both schemes number these rows alike, so a row with a code maps to itself and the blank rows
  // 17 and 94 map to 0. "AF" and the others up to 235 have no console country and stay 0.
  for (size_t i = 0; i < 111; ++i)
    table[i] = kOnlineCountries[i].empty() ? 0 : static_cast<uint8_t>(i);
  table[236] = 111;
  return table;
}();

constexpr std::array<uint8_t, 61> kOnlineLanguageToLanguage = [] {
  std::array<uint8_t, 61> table{};
  // English (1) is the answer for every online language without a console counterpart, such as 18
  // ("cs"). Codes past the table never get here; Lookup answers 0 for them.
  for (auto& language : table)
    language = 1;
  for (uint8_t i = 0; i < 10; ++i)
    table[i] = i;
  // Online rows 8 and 10 are both "zh" and go to languages 8 and 17. Matching by code would merge
  // them into 8, so these pairs are written out by number.
  table[10] = 17;
  table[11] = 11;
  table[12] = 12;
  table[13] = 1;
  table[14] = 1;
  table[15] = 15;
  table[16] = 16;
  // From here the numbers differ between the schemes: "sv" is 17 online but 13 on the console, and
  // "tr" is 36 online but 14.
  table[17] = 13;
  table[36] = 14;
  return table;
}();

template <size_t N>
constexpr uint8_t Lookup(const std::array<uint8_t, N>& table, uint8_t code) {
  // The bound matters because a guest byte can reach 255 while the largest table has 237 rows. An
  // answer of 0 may thus mean an unknown code or a row that really holds 0.
  return code < N ? table[code] : 0;
}

// The row's code, empty for a code outside the table.
template <size_t N>
constexpr Code CodeOf(const std::array<Code, N>& table, uint8_t code) {
  // A code out of range looks just like a blank row, so WriteCodeText answers "not found" for
  // both.
  return code < N ? table[code] : Code();
}

uint8_t UserCountry() {
  // The cast drops the higher bits: a setting of 359 (256 + 103) acts as 103.
  return static_cast<uint8_t>(cvars::user_country);
}

// The text exports' common end: the checks in their order, then the text and a zero unit.
uint32_t WriteCodeText(int32_t size, ppc_wstr_t buffer, std::initializer_list<Code> parts) {
  // Tested first because the cast to uint64_t below would turn a negative size into a huge one
  // that passes the length check.
  if (size < 0)
    return kHresultInvalidArg;
  std::u16string text;
  for (Code part : parts) {
    // One missing code fails the whole text: language 10 with a valid locale answers "not found",
    // not a lone locale. This comes before the size and buffer checks, so it is the answer even
    // for a null buffer.
    if (part.empty())
      return kHresultNotFound;
    // Earlier parts are known to be non-empty, so text is empty only before the first one and the
    // hyphen falls strictly between parts.
    if (!text.empty())
      text += u'-';
    text += part;
  }
  // size counts 16-bit units including the closing zero: "en-US" has 5 units and needs a size of
  // 6, and size 0 always fails here.
  if (static_cast<uint64_t>(size) < text.size() + 1)
    return kHresultInsufficientBuffer;
  // The whole buffer the guest declared must be writable, not just the part the text fills: size 6
  // checks 12 bytes. Widening before the multiplication keeps the byte count from overflowing.
  if (!buffer || !runtime::IsGuestRangeWritable(buffer.guest_address(), uint64_t(size) * 2))
    return kHresultInvalidArg;
  runtime::WriteGuestWideText(buffer.host_address(), text);
  return 0;
}

}  // namespace

// The values are matched by position, so their order has to follow the members of
// LocaleTableSizes.
const LocaleTableSizes kLocaleTableSizes = {kCountries.size(), kOnlineCountries.size(),
                                            kLocales.size(), kLanguages.size(),
                                            kOnlineLanguages.size()};

// Counts the countries that have a locale other than 0. Country 111 counts too, through its fixed
// 38, which with the 42 matches by code makes 43.
size_t CountriesWithLocale() {
  size_t count = 0;
  for (uint8_t locale : kCountryToLocale)
    count += locale != 0;
  return count;
}

uint32_t XamGetLocale_entry() {
  const uint8_t country = UserCountry();
  // The fallback covers only numbers past the table, 112 to 255. A listed country without a
  // locale, such as 2 ("AL"), answers 0.
  return country < kCountryToLocale.size() ? kCountryToLocale[country] : kFallbackLocale;
}
QOV_EXPORT(XamGetLocale);

uint32_t XamGetOnlineCountryFromLocale_entry(ppc_u8_t locale) {
  // Locale 0 answers 2 and locale 38 answers 236; 44 and above answer 0.
  return Lookup(kLocaleToOnlineCountry, locale);
}
QOV_EXPORT(XamGetOnlineCountryFromLocale);

uint32_t XamGetOnlineCountryString_entry(ppc_u8_t country, ppc_s32_t size, ppc_wstr_t buffer) {
  return WriteCodeText(size, buffer, {CodeOf(kOnlineCountries, country)});
}
QOV_EXPORT(XamGetOnlineCountryString);

uint32_t XamGetCountryString_entry(ppc_u8_t country, ppc_s32_t size, ppc_wstr_t buffer) {
  return WriteCodeText(size, buffer, {CodeOf(kCountries, country)});
}
QOV_EXPORT(XamGetCountryString);

uint32_t XamGetLanguageString_entry(ppc_u8_t language, ppc_s32_t size, ppc_wstr_t buffer) {
  return WriteCodeText(size, buffer, {CodeOf(kLanguages, language)});
}
QOV_EXPORT(XamGetLanguageString);

uint32_t XamGetLanguageLocaleString_entry(ppc_u8_t language, ppc_u8_t locale, ppc_s32_t size,
                                          ppc_wstr_t buffer) {
  return WriteCodeText(size, buffer, {CodeOf(kLanguages, language), CodeOf(kLocales, locale)});
}
QOV_EXPORT(XamGetLanguageLocaleString);

uint32_t XamGetOnlineLanguageAndCountryString_entry(ppc_u8_t language, ppc_u8_t country,
                                                    ppc_s32_t size, ppc_wstr_t buffer) {
  return WriteCodeText(size, buffer,
                       {CodeOf(kOnlineLanguages, language), CodeOf(kOnlineCountries, country)});
}
QOV_EXPORT(XamGetOnlineLanguageAndCountryString);

uint32_t XamGetLocaleString_entry(ppc_u8_t locale, ppc_s32_t size, ppc_wstr_t buffer) {
  return WriteCodeText(size, buffer, {CodeOf(kLocales, locale)});
}
QOV_EXPORT(XamGetLocaleString);

uint32_t XamGetLocaleFromOnlineCountry_entry(ppc_u8_t country) {
  return Lookup(kOnlineCountryToLocale, country);
}
QOV_EXPORT(XamGetLocaleFromOnlineCountry);

uint32_t XamGetLanguageFromOnlineLanguage_entry(ppc_u8_t language) {
  return Lookup(kOnlineLanguageToLanguage, language);
}
QOV_EXPORT(XamGetLanguageFromOnlineLanguage);

uint32_t XamGetOnlineLanguageString_entry(ppc_u8_t language, ppc_s32_t size, ppc_wstr_t buffer) {
  return WriteCodeText(size, buffer, {CodeOf(kOnlineLanguages, language)});
}
QOV_EXPORT(XamGetOnlineLanguageString);

uint32_t XamGetCountryFromOnlineCountry_entry(ppc_u8_t country) {
  return Lookup(kOnlineCountryToCountry, country);
}
QOV_EXPORT(XamGetCountryFromOnlineCountry);

uint32_t XamGetLocaleEx_entry(ppc_u8_t max_country, ppc_u8_t max_locale) {
  const uint8_t country = UserCountry();
  // The caller's limits are inclusive. This test comes before the table bound, so country 200
  // answers 36 when max_country is 150 but 0 when it is 255, where XamGetLocale would answer 36.
  if (country > max_country)
    return kFallbackLocale;
  if (country >= kCountryToLocale.size())
    return 0;
  const uint8_t locale = kCountryToLocale[country];
  // A locale above the caller's limit is replaced, not clamped: country 99 ("TR") has locale 39,
  // and with max_locale 37 the answer is 36.
  return locale > max_locale ? kFallbackLocale : locale;
}
QOV_EXPORT(XamGetLocaleEx);

QOV_STUB(XamFormatCurrency);
QOV_STUB(XamFormatMessage);
QOV_STUB(XamFormatSystemDateString);
QOV_STUB(XamGetCountry);
QOV_STUB(XamGetCurrencyFormat);
QOV_STUB(XamGetLanguage);
QOV_STUB(XamGetLanguageLocaleFallbackString);
QOV_STUB(XamGetLanguageTypeface);
QOV_STUB(XamGetLanguageTypefacePatch);
QOV_STUB(XamGetLocaleDateFormat);
QOV_STUB(XamGetLocaleTimeFormat);
QOV_STUB(XamGetOnlineCountryFeatures);
QOV_STUB(XamGetOnlineLanguageAndCountry);
QOV_STUB(XamGetStoreFront);
QOV_STUB(XamUniSortCmpString);
QOV_STUB(XamValidateCountry);

// Each export and stub defined above has one entry here, so a name added or removed has to change
// in both places.
QOV_EXPORT_UNIT(xam_locale, "xam.xex", QOV_IMPORT(XamGetLocale),
                QOV_IMPORT(XamGetOnlineCountryFromLocale), QOV_IMPORT(XamGetOnlineCountryString),
                QOV_IMPORT(XamGetCountryString), QOV_IMPORT(XamGetLanguageString),
                QOV_IMPORT(XamGetLanguageLocaleString),
                QOV_IMPORT(XamGetOnlineLanguageAndCountryString), QOV_IMPORT(XamGetLocaleString),
                QOV_IMPORT(XamGetLocaleFromOnlineCountry),
                QOV_IMPORT(XamGetLanguageFromOnlineLanguage),
                QOV_IMPORT(XamGetOnlineLanguageString), QOV_IMPORT(XamGetCountryFromOnlineCountry),
                QOV_IMPORT(XamGetLocaleEx), QOV_IMPORT(XamFormatCurrency),
                QOV_IMPORT(XamFormatMessage), QOV_IMPORT(XamFormatSystemDateString),
                QOV_IMPORT(XamGetCountry), QOV_IMPORT(XamGetCurrencyFormat),
                QOV_IMPORT(XamGetLanguage), QOV_IMPORT(XamGetLanguageLocaleFallbackString),
                QOV_IMPORT(XamGetLanguageTypeface), QOV_IMPORT(XamGetLanguageTypefacePatch),
                QOV_IMPORT(XamGetLocaleDateFormat), QOV_IMPORT(XamGetLocaleTimeFormat),
                QOV_IMPORT(XamGetOnlineCountryFeatures), QOV_IMPORT(XamGetOnlineLanguageAndCountry),
                QOV_IMPORT(XamGetStoreFront), QOV_IMPORT(XamUniSortCmpString),
                QOV_IMPORT(XamValidateCountry));

}  // namespace qov::kernel::xam
