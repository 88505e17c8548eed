#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/environment_guard.h"
#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "core/cvar.h"
#include "core/logging.h"

// Settings that the application shell will own; registered here so the command line has real
// options to work with.
QOV_DEFINE_BOOL(debug_ui, true, "Show the debug overlay", "UI");
QOV_DEFINE_INT32(replay_trace_repeat, 1, "How often a trace replays", "GPU");
QOV_DEFINE_UINT32(close_exit_timeout_seconds, 10, "Seconds before a forced exit", "General");
QOV_CVAR_RANGE(close_exit_timeout_seconds, 0, 600);
QOV_DEFINE_DOUBLE(test_src_scale, 1.0, "test float", "Test");
QOV_DEFINE_STRING(test_src_text, "", "test text", "Test");
QOV_DEFINE_STRING(test_src_mode, "fast", "test mode", "Test");
QOV_CVAR_ALLOWED(test_src_mode, "fast", "slow");
QOV_DECLARE_STRING(log_level);

namespace qov::cvar {
namespace {

using qov::test::LogCapture;
namespace fs = std::filesystem;

void ResetAllToDefaults() {
  for (FlagInfo& flag : GetRegistry()) {
    if (flag.type != FlagType::kCommand)
      flag.setter(flag.default_value);
  }
}

// Each test starts from the defaults, with no setting variable in the environment (the caller's
// QOV_ variables would otherwise count as overrides), and gets a folder of its own.
class CvarSources : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.UnsetSettingVariables();
    ResetAllToDefaults();
    ClearKeptValues();
    ResetSourcesForTesting();
  }
  void TearDown() override {
    ResetAllToDefaults();
    ClearKeptValues();
    ResetSourcesForTesting();
  }
  fs::path Write(const std::string& name, const std::string& text) {
    return dir_.Write(name, text);
  }
  static std::string Read(const fs::path& p) { return test::ReadWholeFile(p); }

  test::EnvironmentGuard environment_;
  test::TempFolder dir_{"qov-cvar"};
};

InitResult RunInit(std::vector<const char*> args) {
  args.insert(args.begin(), "tolvane");
  return Init(static_cast<int>(args.size()), args.data());
}

TEST_F(CvarSources, CommandLineFlagsOptionsAndPositionals) {
  auto r = RunInit({"--debug_ui", "--no-debug_ui"});
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(cvars::debug_ui);
  r = RunInit({"--debug_ui"});
  EXPECT_TRUE(cvars::debug_ui);
  r = RunInit({"--no-debug_ui"});
  EXPECT_FALSE(cvars::debug_ui);

  // An option that no setting has is an error naming it, not a positional value.
  r = RunInit({"--unknown_option", "--replay_trace_repeat", "3", "/games/title"});
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("--unknown_option"), std::string::npos) << *r.error;
  EXPECT_TRUE(r.positional_args.empty());

  r = RunInit({"--replay_trace_repeat", "3", "/games/title", "--test_src_text", "a b",
               "--close_exit_timeout_seconds", "900"});
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_FALSE(r.exit_requested);
  EXPECT_EQ(r.positional_args, (std::vector<std::string>{"/games/title"}));
  EXPECT_EQ(cvars::replay_trace_repeat, 3);
  EXPECT_EQ(cvars::test_src_text.get(), "a b");
  EXPECT_EQ(cvars::close_exit_timeout_seconds, 900u);  // No range check on the command line.

  r = RunInit({"--replay_trace_repeat", "abc", "folder"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "Invalid value 'abc' for --replay_trace_repeat");
  EXPECT_TRUE(r.positional_args.empty());
  EXPECT_EQ(cvars::replay_trace_repeat, 3);

  r = RunInit({"--replay_trace_repeat"});
  EXPECT_TRUE(r.error);
}

// Every way a command line can go wrong ends as an error naming what was wrong, never as an
// exception out of Init; "--" ends the options, and every other argument keeps its place.
struct CommandLineCase {
  const char* name;
  std::vector<const char*> args;
  const char* error;  // a fragment of the error, or null when the parse succeeds
  std::vector<std::string> positionals;
};
void PrintTo(const CommandLineCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandLineCases : public CvarSources,
                         public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineCases, ErrorOrPositionals) {
  const CommandLineCase& c = GetParam();
  const InitResult r = RunInit(c.args);
  EXPECT_FALSE(r.exit_requested);
  if (c.error) {
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->find(c.error), std::string::npos) << *r.error;
    EXPECT_TRUE(r.positional_args.empty());
  } else {
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.positional_args, c.positionals);
  }
}

const CommandLineCase kCommandLineCases[] = {
    {"FlagValueNoBoolean", {"--debug_ui=maybe"}, "Invalid value 'maybe' for --debug_ui", {}},
    {"FlagValueOutOfRange",
     {"--debug_ui=99999999999999999999"},
     "Invalid value '99999999999999999999' for --debug_ui",
     {}},
    {"NegativeFlagValue", {"--no-debug_ui=sometimes"}, "Invalid value 'sometimes'", {}},
    {"UnknownOptionAlone", {"--bogus"}, "--bogus", {}},
    {"TypoAfterTheFolder", {"/games/title", "--test_src_txet"}, "--test_src_txet", {}},
    {"TypoWithItsValue", {"--test_src_txet", "1920", "/games/title"}, "--test_src_txet", {}},
    {"UnknownShortOption", {"-x"}, "-x", {}},
    {"MissingValue", {"--replay_trace_repeat"}, "--replay_trace_repeat", {}},
    {"RefusedValue", {"--replay_trace_repeat", "abc"}, "Invalid value 'abc' for", {}},
    {"DoubleDashEndsOptions", {"--", "/games/title"}, nullptr, {"/games/title"}},
    {"OptionTextAfterDoubleDash", {"--", "--bogus"}, nullptr, {"--bogus"}},
    {"TwoFolders", {"/a", "/b"}, nullptr, {"/a", "/b"}},
    {"EmptyArgumentKeepsItsPlace", {"", "/b"}, nullptr, {"", "/b"}},
    {"FlagValueAccepted", {"--debug_ui=no", "/a"}, nullptr, {"/a"}},
};
INSTANTIATE_TEST_SUITE_P(Table, CommandLineCases, ::testing::ValuesIn(kCommandLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CvarSources, HelpAsksForExitAndShowsTheUsage) {
  ::testing::internal::CaptureStdout();
  const char* args[] = {"tolvane", "-h", "folder"};
  auto r = Init(3, args, "[game_directory]\n  game_directory: the title's folder");
  std::string help = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.exit_requested);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.positional_args.empty());
  EXPECT_NE(help.find("Usage: tolvane [OPTIONS] [game_directory]\n  game_directory: the title's "
                      "folder\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("--debug_ui"), std::string::npos);
  EXPECT_NE(help.find("Seconds before a forced exit"), std::string::npos);
  // Each setting with its own default under its category; CLI11's "--no-debug_ui{false}" read
  // as a default of false, whatever the default was.
  EXPECT_EQ(help.find("{false}"), std::string::npos) << help;
  EXPECT_NE(help.find("UI:\n  --debug_ui, --no-debug_ui"), std::string::npos) << help;
  EXPECT_NE(help.find("Show the debug overlay [default: true]"), std::string::npos) << help;
  EXPECT_NE(help.find("test mode [default: \"fast\"]"), std::string::npos) << help;
  EXPECT_NE(help.find("Seconds before a forced exit [default: 10]"), std::string::npos) << help;
  EXPECT_EQ(help.find("positional_values"), std::string::npos) << help;
}

// A setting that CLI11 cannot turn into an option ("help" is its own) costs that option only.
// The registry is process-wide, so the setting is registered in a child process.
TEST_F(CvarSources, SettingNamedHelpIsLeftOutWithAWarning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Register(MakeFlag("help", "Test", "clashes with the help flag", &cvars::debug_ui));
        LogCapture log;
        const InitResult r = RunInit({"--debug_ui", "/games/title"});
        const bool ok = !r.error && cvars::debug_ui &&
                        r.positional_args == std::vector<std::string>{"/games/title"} &&
                        log.Has("[warning] [core] Setting 'help' has no command-line option");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CvarSources, EnvironmentGoesStraightToTheSetters) {
  LogCapture log;
  environment_.Set("QOV_CLOSE_EXIT_TIMEOUT_SECONDS", "soon");
  environment_.Set("QOV_DEBUG_UI", "no");
  environment_.Set("QOV_TEST_SRC_SCALE", "2.5");
  ApplyEnvironment();
  EXPECT_TRUE(
      log.Has("[warning] [core] Env: failed to parse QOV_CLOSE_EXIT_TIMEOUT_SECONDS = soon"));
  EXPECT_EQ(cvars::close_exit_timeout_seconds, 10u);
  EXPECT_FALSE(cvars::debug_ui);
  EXPECT_EQ(cvars::test_src_scale, 2.5);
  EXPECT_TRUE(log.Has("Applied 2 environment variable override(s)"));

  environment_.Set("QOV_CLOSE_EXIT_TIMEOUT_SECONDS", "900");
  environment_.Set("QOV_DEBUG_UI", "yes");
  ApplyEnvironment();
  EXPECT_EQ(cvars::close_exit_timeout_seconds, 900u);
  EXPECT_TRUE(cvars::debug_ui);
}

TEST_F(CvarSources, CommandLineThenEnvironmentThenFile) {
  RunInit({"--replay_trace_repeat", "2", "--test_src_text", "cli", "--test_src_mode", "slow"});
  environment_.Set("QOV_TEST_SRC_TEXT", "env");
  environment_.Set("QOV_REPLAY_TRACE_REPEAT", "4");
  ApplyEnvironment();
  EXPECT_EQ(cvars::test_src_text.get(), "env");
  EXPECT_EQ(cvars::replay_trace_repeat, 4);

  // The command line and the environment win over the file (the old order let the file
  // override what was given for this run); the file's other values apply.
  LogCapture log;
  LoadConfig(Write("a.toml",
                   "test_src_text = 'file'\ntest_src_mode = 'fast'\ntest_src_scale = 3.5\n"
                   "close_exit_timeout_seconds = 700\n"));
  EXPECT_EQ(cvars::test_src_text.get(), "env");
  EXPECT_EQ(cvars::test_src_mode.get(), "slow");
  EXPECT_EQ(cvars::replay_trace_repeat, 4);
  EXPECT_EQ(cvars::test_src_scale, 3.5);
  EXPECT_TRUE(
      log.Has("[info] [core] Config: test_src_text = file not applied: the environment "
              "set it for this run"));
  EXPECT_TRUE(
      log.Has("[info] [core] Config: test_src_mode = fast not applied: the command line "
              "set it for this run"));
  // A refused file value keeps the earlier one and is reported twice.
  EXPECT_EQ(cvars::close_exit_timeout_seconds, 10u);
  EXPECT_TRUE(log.Has("Flag 'close_exit_timeout_seconds': value 700 exceeds max (600)"));
  EXPECT_TRUE(log.Has("[warning] [core] Config: unknown cvar 'close_exit_timeout_seconds'"));
  EXPECT_TRUE(log.Has("[info] [core] Loaded config from "));
}

// A save keeps one-off values out of the file: the environment's and the command line's values
// for this run, and the file's values they overrode stay as the file had them. The old save
// wrote every value that differed from its default (headless from the scripts' environment,
// --debug_ui), and the next run without them still had them.
TEST_F(CvarSources, ASaveWritesOnlyWhatChangedInThisRunAndALaterCommandLineWins) {
  const fs::path file = Write("tolvane.toml", "test_src_mode = 'slow'\nreplay_trace_repeat = 6\n");
  environment_.Set("QOV_DEBUG_UI", "false");  // as QOV_HEADLESS=true comes from the scripts
  RunInit({"--replay_trace_repeat", "2", "--close_exit_timeout_seconds", "30"});
  ApplyEnvironment();
  ASSERT_TRUE(LoadConfig(file));
  EXPECT_EQ(cvars::replay_trace_repeat, 2);
  EXPECT_EQ(cvars::test_src_mode.get(), "slow");
  RecordRunBaseline();
  // The one change of this run, as the editor makes it.
  ASSERT_TRUE(SetFlagByName("test_src_text", "chosen"));
  ASSERT_TRUE(SaveConfig(file));
  EXPECT_EQ(Read(file),
            "# Auto-generated cvar configuration\n"
            "replay_trace_repeat = 6\n"
            "test_src_text = \"chosen\"\n"
            "test_src_mode = \"slow\"\n");

  // The next run: the file's values apply, and what this run's command line gives wins.
  ResetAllToDefaults();
  ResetSourcesForTesting();
  environment_.Unset("QOV_DEBUG_UI");
  RunInit({"--no-debug_ui", "--test_src_mode", "fast"});
  ApplyEnvironment();
  ASSERT_TRUE(LoadConfig(file));
  EXPECT_FALSE(cvars::debug_ui);
  EXPECT_EQ(cvars::test_src_mode.get(), "fast");
  EXPECT_EQ(cvars::test_src_text.get(), "chosen");
  EXPECT_EQ(cvars::replay_trace_repeat, 6);
  EXPECT_EQ(cvars::close_exit_timeout_seconds, 10u);
  // A value changed back to its default leaves the file; a setting registered after the
  // baseline counts from its registration.
  RecordRunBaseline();
  ASSERT_TRUE(SetFlagByName("test_src_text", ""));
  static bool late = false;
  if (!FindFlag("test_src_late")) {
    Register(MakeFlag("test_src_late", "Test", "Registered late", &late));
  }
  ASSERT_TRUE(SaveConfig(file));
  EXPECT_EQ(Read(file),
            "# Auto-generated cvar configuration\n"
            "replay_trace_repeat = 6\n"
            "test_src_mode = \"slow\"\n");
}

TEST_F(CvarSources, SettingsFileKinds) {
  LogCapture log;
  LoadConfig(Write("b.toml",
                   "close_exit_timeout_seconds = 700\n"
                   "test_src_scale = 60\n"
                   "test_src_text = 0.1\n"
                   "replay_trace_repeat = [1, 2]\n"
                   "debug_ui = false\n"
                   "not_a_setting = 1\n"
                   "[test_src]\nmode = 'slow'\n"));
  EXPECT_TRUE(log.Has("Flag 'close_exit_timeout_seconds': value 700 exceeds max (600)"));
  EXPECT_TRUE(log.Has("Config: unknown cvar 'close_exit_timeout_seconds'"));
  EXPECT_EQ(cvars::close_exit_timeout_seconds, 10u);
  EXPECT_EQ(cvars::test_src_scale, 60.0);
  EXPECT_EQ(cvars::test_src_text.get(), "0.100000");  // Floats reach setters in "%f" form.
  EXPECT_TRUE(log.Has("[warning] [core] Config: unsupported type for key 'replay_trace_repeat'"));
  EXPECT_EQ(cvars::replay_trace_repeat, 1);
  EXPECT_FALSE(cvars::debug_ui);
  EXPECT_TRUE(log.Has("Config: unknown cvar 'not_a_setting'"));
  EXPECT_EQ(cvars::test_src_mode.get(), "slow");  // Table key: test_src + '_' + mode.
}

TEST_F(CvarSources, TableKeysApplyBeforeTheLongerTopLevelKey) {
  LoadConfig(Write("c.toml", "log_level = 'warn'\n[log]\nlevel = 'error'\n"));
  EXPECT_EQ(cvars::log_level.get(), "warn");
  LoadConfig(Write("d.toml", "[log]\nlevel = 'error'\n"));
  EXPECT_EQ(cvars::log_level.get(), "error");
}

TEST_F(CvarSources, MissingBrokenAndUncheckableFiles) {
  LogCapture log;
  spdlog::logger* core = qov::GetLogger(qov::kLogCore);
  auto level = core->level();
  core->set_level(spdlog::level::debug);
  LoadConfig(dir_.path() / "absent.toml");
  core->set_level(level);
  EXPECT_TRUE(log.Has("[debug] [core] Config file not found: "));

  LoadConfig(Write("bad.toml", "test_src_text = 'x'\nthis is not toml\n"));
  EXPECT_TRUE(log.Has("[error] [core] Failed to parse config "));
  EXPECT_EQ(cvars::test_src_text.get(), "");  // Nothing applied.

  // A name too long for the file system makes the existence test itself fail.
  fs::path uncheckable = dir_.path() / std::string(300, 'x');
  EXPECT_FALSE(ConfigFileExists(uncheckable));
  EXPECT_TRUE(log.Has("cannot be checked"));
  EXPECT_NO_THROW(LoadConfig(uncheckable));
  EXPECT_FALSE(ConfigFileExists(dir_.path() / "absent.toml"));
  EXPECT_TRUE(ConfigFileExists(dir_.path() / "bad.toml"));
}

// Loads the file with Python's tomllib and returns "key=hex(utf8 value)" lines, sorted.
std::string ParseWithPython(const fs::path& file) {
  std::string cmd =
      "python3 -c \"import sys, tomllib\n"
      "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "for k in sorted(d): print(k + '=' + str(d[k]).encode().hex())\" '" +
      file.string() + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
      out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s)
    out += fmt::format("{:02x}", c);
  return out;
}

TEST_F(CvarSources, SavedFileIsValidTomlAndReloadsToTheSameValues) {
  const std::string text = "C:\\Games\\\"Title\"\t\x01\x1f\x7f\r\n end \xc3\xa9";
  ASSERT_TRUE(SetFlagByName("test_src_text", text));
  ASSERT_TRUE(SetFlagByName("replay_trace_repeat", "-3"));
  ASSERT_TRUE(SetFlagByName("debug_ui", "false"));
  ASSERT_TRUE(SetFlagByName("test_src_scale", "0.125"));
  fs::path file = dir_.path() / "tolvane.toml";
  ASSERT_TRUE(SaveConfig(file));

  std::string saved = Read(file);
  EXPECT_EQ(saved.rfind("# Auto-generated cvar configuration\n", 0), 0u);
  EXPECT_NE(saved.find("\nreplay_trace_repeat = -3\n"), std::string::npos);
  EXPECT_NE(saved.find("\ndebug_ui = false\n"), std::string::npos);
  EXPECT_NE(saved.find("\ntest_src_scale = 0.125000\n"), std::string::npos);
  EXPECT_EQ(saved.find("test_src_mode"), std::string::npos);  // Not modified: not saved.

  std::string parsed = ParseWithPython(file);
  EXPECT_NE(parsed.find("test_src_text=" + Hex(text) + "\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("replay_trace_repeat=" + Hex("-3") + "\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("debug_ui=" + Hex("False") + "\n"), std::string::npos) << parsed;

  ResetAllToDefaults();
  ASSERT_EQ(cvars::test_src_text.get(), "");
  LoadConfig(file);
  EXPECT_EQ(cvars::test_src_text.get(), text);
  EXPECT_EQ(cvars::replay_trace_repeat, -3);
  EXPECT_FALSE(cvars::debug_ui);
  EXPECT_EQ(cvars::test_src_scale, 0.125);
}

// A setting that registers after the file was read (a key binding) gets the file's value, and a
// save keeps the values of settings that never registered in this run.
TEST_F(CvarSources, FileValuesWaitForSettingsRegisteredLater) {
  const fs::path file = Write("late.toml",
                              "test_late_key = 'F5'\n"
                              "test_late_never = 'Home'\n"
                              "test_late_count = 7\n"
                              "[test_late]\nflag = true\n");
  LogCapture log;
  ASSERT_TRUE(LoadConfig(file));
  EXPECT_TRUE(log.Has("Config: unknown cvar 'test_late_key'"));

  static StringValue late_key("F1");
  static int32_t late_count = 1;
  Register(MakeFlag("test_late_key", "Test", "registered late", &late_key));
  Register(MakeFlag("test_late_count", "Test", "registered late", &late_count));
  EXPECT_EQ(late_key.get(), "F5");
  EXPECT_EQ(late_count, 7);
  EXPECT_EQ(GetFlagByName("test_late_key"), "F5");

  const fs::path saved = dir_.path() / "saved.toml";
  ASSERT_TRUE(SaveConfig(saved));
  const std::string text = Read(saved);
  EXPECT_NE(text.find("\ntest_late_key = \"F5\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ntest_late_count = 7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ntest_late_never = \"Home\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ntest_late_flag = true\n"), std::string::npos) << text;
  // What a real TOML reader makes of the kept lines.
  const std::string parsed = ParseWithPython(saved);
  EXPECT_NE(parsed.find("test_late_never=" + Hex("Home") + "\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("test_late_flag=" + Hex("True") + "\n"), std::string::npos) << parsed;

  // The next run: the file written by this one still brings the never-registered value.
  ClearKeptValues();
  ASSERT_TRUE(LoadConfig(saved));
  static StringValue never("End");
  Register(MakeFlag("test_late_never", "Test", "registered in a later run", &never));
  EXPECT_EQ(never.get(), "Home");
  EXPECT_TRUE(ListKeptValues().size() == 1u && ListKeptValues()[0].name == "test_late_flag");
}

// TOML holds UTF-8 only: a string setting whose text is not UTF-8 stays out of the file (named in
// a warning), and the rest of the file still reads back.
TEST_F(CvarSources, NonUtf8StringIsLeftOutAndTheRestReloads) {
  ASSERT_TRUE(SetFlagByName("replay_trace_repeat", "1920"));
  ASSERT_TRUE(SetFlagByName("test_src_text", "C:\\Spi\xe9le"));
  LogCapture log;
  const fs::path file = dir_.path() / "tolvane.toml";
  ASSERT_TRUE(SaveConfig(file));
  EXPECT_TRUE(log.Has("[warning] [core] SaveConfig: test_src_text is not valid UTF-8 text"));
  const std::string parsed = ParseWithPython(file);
  EXPECT_EQ(parsed, "replay_trace_repeat=" + Hex("1920") + "\n") << parsed;

  ResetAllToDefaults();
  EXPECT_TRUE(LoadConfig(file));
  EXPECT_EQ(cvars::replay_trace_repeat, 1920);
  EXPECT_EQ(cvars::test_src_text.get(), "");
}

// A settings file that cannot be read applies nothing and says why; only a file that was applied
// counts as loaded.
TEST_F(CvarSources, UnreadableFileAppliesNothing) {
  LogCapture log;
  fs::create_directories(dir_.path() / "folder.toml");
  EXPECT_FALSE(LoadConfig(dir_.path() / "folder.toml"));
  EXPECT_TRUE(log.Has("[error] [core] Failed to read config " +
                      (dir_.path() / "folder.toml").string() + ": Is a directory"))
      << ::testing::PrintToString(log.Lines());
  EXPECT_FALSE(log.Has("Loaded config"));

  EXPECT_FALSE(LoadConfig(Write("syntax.toml", "replay_trace_repeat = 4\n[[[\n")));
  EXPECT_EQ(cvars::replay_trace_repeat, 1);
  EXPECT_FALSE(LoadConfig(dir_.path() / "absent.toml"));
  EXPECT_TRUE(LoadConfig(Write("good.toml", "replay_trace_repeat = 4\nnot_a_setting = 1\n")));
  EXPECT_EQ(cvars::replay_trace_repeat, 4);
}

TEST_F(CvarSources, SaveWithNothingModifiedStillRewritesTheFile) {
  fs::path file = Write("tolvane.toml", "# Auto-generated cvar configuration\ndebug_ui = false\n");
  ASSERT_TRUE(SaveConfig(file));
  EXPECT_EQ(Read(file), "# Auto-generated cvar configuration\n");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);

  LogCapture log;
  EXPECT_FALSE(SaveConfig(dir_.path() / "missing-folder" / "tolvane.toml"));
  EXPECT_TRUE(log.Has("[error] [core] SaveConfig: failed to open "));
}

TEST_F(CvarSources, FailedReplaceKeepsThePreviousFile) {
  // The target is a non-empty folder: the new text is written but cannot replace it.
  fs::create_directories(dir_.path() / "tolvane.toml" / "inside");
  SetFlagByName("debug_ui", "false");
  LogCapture log;
  EXPECT_FALSE(SaveConfig(dir_.path() / "tolvane.toml"));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "tolvane.toml" / "inside"));
  EXPECT_TRUE(log.Has("SaveConfig: failed to replace "));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qov::cvar
