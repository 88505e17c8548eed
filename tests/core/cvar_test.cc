/*
 * Defines a set of flags at namespace scope and drives them by name through the process-wide
 * registry, checking which texts each type takes, how values read back, which refusals log a line
 * and when change callbacks run. Tests in one run share these flags, so a value or callback set in
 * one test is still there in the next, and several tests end by putting defaults back. The last
 * tests call ParseDouble directly, then repeat flag and settings-file checks under a decimal-comma
 * locale, since number text must use a dot whatever the thread's locale.
 */
#include "core/cvar.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <locale.h>
#include <unistd.h>

#include <cmath>

#include "common/environment_guard.h"
#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "core/logging.h"

#if defined(QOV_SANITIZER_ADDRESS)
#include <sanitizer/lsan_interface.h>
#endif

QOV_DEFINE_BOOL(test_reg_bool, false, "test bool", "Test");
QOV_DEFINE_INT32(test_reg_int, 7, "test int", "Test");
QOV_DEFINE_UINT32(test_reg_uint, 3, "test uint", "Test");
QOV_DEFINE_DOUBLE(test_reg_double, 60.0, "test double", "Test");
QOV_DEFINE_STRING(test_reg_string, "info", "test string", "Test");
QOV_DEFINE_UINT32(test_reg_ranged, 10, "test ranged", "Test");
QOV_CVAR_RANGE(test_reg_ranged, 0, 600);
QOV_DEFINE_DOUBLE(test_reg_ranged_double, 1.0, "test ranged double", "Test");
QOV_CVAR_RANGE(test_reg_ranged_double, 0.5, 2.5);
QOV_DEFINE_STRING(test_reg_allowed, "info", "test allowed", "Test");
QOV_CVAR_ALLOWED(test_reg_allowed, "info", "debug");
QOV_DEFINE_INT32(test_reg_restart, 0, "test lifecycle", "Test/Sub");
QOV_CVAR_LIFECYCLE(test_reg_restart, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_INT32(test_reg_callbacks, 0, "test callbacks", "Test");

namespace qov::cvar {
namespace {

using qov::test::LogCapture;

TEST(CvarRegistry, TextFormsOfEachType) {
  // read_back is the value expected after the attempt, refused or not; after a refusal it is what
  // the last accepted row for that flag left behind.
  struct Case {
    const char* name;
    const char* text;
    bool accepted;
    const char* read_back;
  };
  // Rows run in order on live flags, so moving one changes what later refused rows must read back.
  // Bool refuses none of these: yes and 1 give true, while TRUE, on and the empty text give false.
  // Integers take a leading number and drop the rest (12abc gives 12, 1.5 gives 1) but refuse a
  // leading plus or space, and overflow. Doubles need the whole text to be a number, though a
  // leading space is allowed.
  const Case cases[] = {
      {"test_reg_bool", "yes", true, "true"},
      {"test_reg_bool", "TRUE", true, "false"},
      {"test_reg_bool", "1", true, "true"},
      {"test_reg_bool", "on", true, "false"},
      {"test_reg_bool", "", true, "false"},
      {"test_reg_int", "12abc", true, "12"},
      {"test_reg_int", "1.5", true, "1"},
      {"test_reg_int", "-2147483648", true, "-2147483648"},
      {"test_reg_int", "2147483648", false, "-2147483648"},
      {"test_reg_int", "+5", false, "-2147483648"},
      {"test_reg_int", " 5", false, "-2147483648"},
      {"test_reg_int", "abc", false, "-2147483648"},
      {"test_reg_uint", "4294967295", true, "4294967295"},
      {"test_reg_uint", "4294967296", false, "4294967295"},
      {"test_reg_uint", "-1", false, "4294967295"},
      {"test_reg_uint", "8x", true, "8"},
      {"test_reg_double", "60", true, "60.000000"},
      {"test_reg_double", "0x10", true, "16.000000"},
      {"test_reg_double", " 59.94", true, "59.940000"},
      {"test_reg_double", "60a", false, "59.940000"},
      {"test_reg_double", "59.94 ", false, "59.940000"},
      {"test_reg_double", "59,94", false, "59.940000"},
      {"test_reg_double", "", false, "59.940000"},
      {"test_reg_string", "any \"text\"", true, "any \"text\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " <- '" + c.text + "'");
    EXPECT_EQ(SetFlagByName(c.name, c.text), c.accepted);
    EXPECT_EQ(GetFlagByName(c.name), c.read_back);
  }
  // The flag held 59.94 until here. IsModified goes by the current value, not by whether the flag
  // was ever set, so returning to the default clears it.
  EXPECT_TRUE(SetFlagByName("test_reg_double", "60"));
  EXPECT_FALSE(IsModified("test_reg_double"));
  EXPECT_TRUE(SetFlagByName("test_reg_string", "info"));
  EXPECT_FALSE(IsModified("test_reg_string"));
  EXPECT_TRUE(SetFlagByName("test_reg_string", "info "));
  EXPECT_TRUE(IsModified("test_reg_string"));
  EXPECT_TRUE(SetFlagByName("test_reg_string", "info"));
}

TEST(CvarRegistry, DescriptorFieldsAndLookup) {
  const FlagInfo* info = FindFlag("test_reg_double");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->type, FlagType::kDouble);
  // The default is kept as text in the same six-decimal form that GetFlagByName returns.
  EXPECT_EQ(info->default_value, "60.000000");
  EXPECT_EQ(info->category, "Test");
  EXPECT_EQ(info->lifecycle, FlagLifecycle::kLive);
  EXPECT_EQ(FindFlag("test_reg_restart")->lifecycle, FlagLifecycle::kRequiresRestart);
  EXPECT_EQ(FindFlag("test_reg_ranged")->constraints.max, 600.0);
  EXPECT_EQ(FindFlag("test_reg_allowed")->constraints.allowed_values.size(), 2u);

  EXPECT_EQ(FindFlag("no_such_flag"), nullptr);
  EXPECT_EQ(GetFlagByName("no_such_flag"), "");
  EXPECT_FALSE(IsModified("no_such_flag"));

  std::vector<std::string> names = ListFlagNames();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "log_level"), names.end());

  // A second registration under a taken name is discarded silently.
  LogCapture log;
  size_t before = GetRegistry().size();
  FlagInfo dup = *FindFlag("test_reg_int");
  dup.description = "replacement";
  Register(std::move(dup));
  EXPECT_EQ(GetRegistry().size(), before);
  EXPECT_EQ(FindFlag("test_reg_int")->description, "test int");
  EXPECT_TRUE(log.Empty());
}

TEST(CvarRegistry, RangeAllowedValuesAndValidatorMessages) {
  LogCapture log;
  EXPECT_FALSE(SetFlagByName("no_such_flag", "1"));
  EXPECT_TRUE(log.Empty());

  EXPECT_TRUE(SetFlagByName("test_reg_ranged", "600"));
  EXPECT_TRUE(SetFlagByName("test_reg_ranged", "0"));
  EXPECT_FALSE(SetFlagByName("test_reg_ranged", "601"));
  EXPECT_TRUE(log.Has("[warning] [core] Flag 'test_reg_ranged': value 601 exceeds max (600)"));
  // The flag is unsigned, yet the message shows -1: the range check sees the signed number, before
  // it could wrap to 4294967295 and be reported as above the max.
  EXPECT_FALSE(SetFlagByName("test_reg_ranged", "-1"));
  EXPECT_TRUE(log.Has("Flag 'test_reg_ranged': value -1 below min (0)"));
  EXPECT_EQ(GetFlagByName("test_reg_ranged"), "0");
  // The range check follows the integer rule of reading only the leading number, so 600abc counts
  // as 600, which is just within the limit.
  EXPECT_TRUE(SetFlagByName("test_reg_ranged", "600abc"));
  EXPECT_EQ(GetFlagByName("test_reg_ranged"), "600");
  // Texts that are no number at all are refused without a message.
  size_t lines = log.Lines().size();
  EXPECT_FALSE(SetFlagByName("test_reg_ranged", "abc"));
  // Too large for the number parse itself, so it is refused before the range check could log that
  // it exceeds the max, unlike 601.
  EXPECT_FALSE(SetFlagByName("test_reg_ranged", "99999999999999999999"));
  EXPECT_EQ(log.Lines().size(), lines);

  EXPECT_FALSE(SetFlagByName("test_reg_ranged_double", "0.25"));
  EXPECT_TRUE(log.Has("Flag 'test_reg_ranged_double': value 0.25 below min (0.5)"));
  EXPECT_TRUE(SetFlagByName("test_reg_ranged_double", "2.5"));
  EXPECT_FALSE(SetFlagByName("test_reg_ranged_double", "2.5x"));

  EXPECT_FALSE(SetFlagByName("test_reg_allowed", "INFO"));
  EXPECT_TRUE(log.Has("Flag 'test_reg_allowed': 'INFO' not in allowed values"));
  EXPECT_TRUE(SetFlagByName("test_reg_allowed", "debug"));

  // FindFlag hands out the live registry entry, so a validator written to it takes effect at the
  // next set. It returns true to accept the text.
  FindFlag("test_reg_string")->constraints.validator = [](std::string_view t) {
    return t != "bad";
  };
  EXPECT_FALSE(SetFlagByName("test_reg_string", "bad"));
  EXPECT_TRUE(log.Has("Flag 'test_reg_string': custom validation failed for 'bad'"));
  EXPECT_EQ(GetFlagByName("test_reg_string"), "info");
  // The entry outlives this test, so a validator left here would go on judging later sets of the
  // flag.
  FindFlag("test_reg_string")->constraints.validator = nullptr;
}

TEST(CvarRegistry, ChangeCallbacksRunInOrderWithTheGivenText) {
  std::vector<std::string> calls;
  RegisterChangeCallback("test_reg_int", [&](std::string_view n, std::string_view v) {
    calls.push_back("a:" + std::string(n) + "=" + std::string(v));
  });
  RegisterChangeCallback("test_reg_int", [&](std::string_view, std::string_view v) {
    calls.push_back("b:" + std::string(v));
  });
  // Callbacks get the text as given, 5xyz, while the flag itself stores 5, as the direct read
  // below shows.
  ASSERT_TRUE(SetFlagByName("test_reg_int", "5xyz"));
  ASSERT_TRUE(SetFlagByName("test_reg_int", "5xyz"));  // Same value: callbacks still run.
  ASSERT_FALSE(SetFlagByName("test_reg_int", "nope"));  // Refused: no callbacks.
  EXPECT_EQ(calls, (std::vector<std::string>{"a:test_reg_int=5xyz", "b:5xyz",
                                             "a:test_reg_int=5xyz", "b:5xyz"}));
  EXPECT_EQ(cvars::test_reg_int, 5);
  // Callbacks stay registered for good; detach these by making them harmless.
  calls.clear();
  SetFlagByName("test_reg_int", "7");
}

// A callback whose captures live inside its function object (two pointers fit the small buffer)
// registers four more callbacks for its own name, which grows the list it runs from, and then
// reads its captures: the running callback must not have moved. (Static storage: callbacks stay
// registered for good.)
TEST(CvarRegistry, CallbackRegisteringCallbacksForItsOwnNameKeepsRunning) {
  static std::vector<std::string> calls;
  static bool registered = false;
  RegisterChangeCallback("test_reg_callbacks", [calls = &calls, registered = &registered](
                                                   std::string_view, std::string_view value) {
    if (!*registered) {
      *registered = true;
      for (int i = 0; i < 4; ++i) {
        // These copy the pointer and i instead of referring to the running callback's captures, so
        // they do not depend on where that callback is stored.
        RegisterChangeCallback("test_reg_callbacks",
                               [calls, i](std::string_view, std::string_view) {
                                 calls->push_back("added " + std::to_string(i));
                               });
      }
    }
    calls->push_back("first " + std::string(value));
  });
  ASSERT_TRUE(SetFlagByName("test_reg_callbacks", "1"));
  // The added callbacks run in the same walk, after the one that added them.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"first 1", "added 0", "added 1", "added 2", "added 3"}));
}

TEST(CvarRegistry, StringValuesCanBeReadWhileTheyChange) {
  // The console changes string settings on the UI thread while other threads read them.
  const std::string a(100, 'a');
  // The two lengths differ and both exceed a string's usual inline buffer, so a torn read would
  // show up as mixed contents or a wrong size.
  const std::string b(200, 'b');
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      std::string v = cvars::test_reg_string.get();
      // The text info is allowed because the reader may start before the first set. A failed
      // ASSERT here leaves only the reader's lambda, but still fails the test.
      ASSERT_TRUE(v == a || v == b || v == "info") << v.size();
    }
  });
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(SetFlagByName("test_reg_string", i % 2 ? a : b));
  // Must come before the join, or the reader would never leave its loop.
  done = true;
  reader.join();
  SetFlagByName("test_reg_string", "info");
}

TEST(CvarParseDouble, WholeTextInTheCLocale) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  // A false result can still write to out, which then receives the number at the start of the
  // text: 59,94 stops at the comma and gives 59, and abc gives 0. Only the return value tells
  // whether the text was valid.
  const Case cases[] = {
      {" 59.94", true, 59.94}, {"59.94 ", false, 59.94}, {"59,94", false, 59.0},
      {"+1.5", true, 1.5},     {"0x1p4", true, 16.0},    {"1e3", true, 1000.0},
      {"-0.5", true, -0.5},    {"abc", false, 0.0},      {".", false, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double out = -99.0;
    EXPECT_EQ(ParseDouble(c.text, out), c.ok);
    EXPECT_EQ(out, c.value);
  }
  double out = -99.0;
  // Empty text is the one failure here that leaves out untouched.
  EXPECT_FALSE(ParseDouble("", out));
  EXPECT_EQ(out, -99.0);
  EXPECT_TRUE(ParseDouble("inf", out) && std::isinf(out));
  EXPECT_TRUE(ParseDouble("nan", out) && std::isnan(out));
  EXPECT_EQ(ParseDouble(std::string_view("2.5junk", 3)), 2.5);  // A view, not a C string.
}

// Finds or builds a locale whose decimal separator is a comma. de_DE.UTF-8 when installed;
// otherwise compiles it into a private folder with localedef (the "locales" data is there on
// Debian) and points LOCPATH at it.
locale_t DecimalCommaLocale() {
  // The caller owns the returned handle and must release it with freelocale. Null means no such
  // locale could be had, and the test is then skipped.
  if (locale_t loc = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr)) return loc;
  if (!std::filesystem::exists("/usr/share/i18n/locales/de_DE")) return nullptr;
  test::TempFolder dir("qov-locale");
  std::string cmd =
      "localedef -i de_DE -f UTF-8 " + dir.path().string() + "/de_DE.UTF-8 >/dev/null 2>&1";
  locale_t loc = nullptr;
  if (std::system(cmd.c_str()) == 0) {
    test::EnvironmentGuard environment;
    environment.Set("LOCPATH", dir.path().string());
#if defined(QOV_SANITIZER_ADDRESS)
    __lsan::ScopedDisabler lsan_off;  // glibc keeps its parsed copy of LOCPATH for good.
#endif
    loc = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);  // Loads the data now.
  }
  return loc;
}

TEST(CvarParseDouble, DecimalCommaLocaleDoesNotChangeTheTextForms) {
  locale_t comma = DecimalCommaLocale();
  if (!comma) GTEST_SKIP() << "no locale with a decimal comma can be made on this machine";
  locale_t previous = uselocale(comma);
  char check[32];
  std::snprintf(check, sizeof(check), "%f", 0.5);
  EXPECT_STREQ(check, "0,500000");  // The locale is really in effect for this thread.

  EXPECT_TRUE(SetFlagByName("test_reg_double", "0.5"));
  EXPECT_EQ(cvars::test_reg_double, 0.5);
  EXPECT_EQ(GetFlagByName("test_reg_double"), "0.500000");
  EXPECT_FALSE(SetFlagByName("test_reg_double", "0,5"));
  EXPECT_TRUE(SetFlagByName("test_reg_ranged_double", "2.25"));
  // This tests how the range check reads the text: if the dot ended the number, 2.75 would count
  // as 2 and slip under the max of 2.5.
  EXPECT_FALSE(SetFlagByName("test_reg_ranged_double", "2.75"));
  EXPECT_EQ(FormatDoubleText(1234567.125), "1234567.125000");

  // The settings file's floats too.
  test::TempFolder dir("qov-comma");
  // A TOML float given to a string flag is stored as its six-decimal text, so 1.5 becomes
  // 1.500000, with a dot here as well.
  LoadConfig(dir.Write("comma.toml", "test_reg_double = 0.25\ntest_reg_string = 1.5\n"));
  EXPECT_EQ(cvars::test_reg_double, 0.25);
  EXPECT_EQ(cvars::test_reg_string.get(), "1.500000");
  SetFlagByName("test_reg_string", "info");

  // The order matters: a locale must not be freed while a thread is still using it.
  uselocale(previous);
  freelocale(comma);
  SetFlagByName("test_reg_double", "60");
}

}  // namespace
}  // namespace qov::cvar
