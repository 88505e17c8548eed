// The application shell's own pieces, in process: positional options, the invalid-option text,
// the trace replay's side and the key-binding stand-in.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/environment_guard.h"
#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "core/cvar.h"
#include "core/logging.h"
#include "program_run.h"
#include "qovkit/app_entry.h"
#include "qovkit/trace_replay.h"
#include "qovkit/windowed_app.h"
#include "ui/hotkeys.h"
#include "ui/sdl_app_context.h"
#include "ui/ui_event.h"
#include "ui/virtual_key.h"

namespace qov {
namespace {

using test::LogCapture;
using test::ReadWholeFile;

// One call of MapPositionalOptions: names[i] takes values[i], and `expected` is the resulting map.
struct PositionalCase {
  const char* label;
  std::vector<std::string> names;
  std::vector<std::string> values;
  std::map<std::string, std::string> expected;
};

TEST(PositionalOptionsTest, PairsNamesAndValuesUpToTheShorterList) {
  // A name without a value is absent from the map, while an empty value is kept as an empty
  // string: names a and b with the single value 1 give only a = 1. Text that looks like an option
  // is paired like other values at this level.
  const std::vector<PositionalCase> cases = {
      {"one name, no value", {"game_directory"}, {}, {}},
      {"one name, one value", {"game_directory"}, {"/g"}, {{"game_directory", "/g"}}},
      {"extra values dropped", {"game_directory"}, {"/g", "/h"}, {{"game_directory", "/g"}}},
      {"empty value kept", {"game_directory"}, {""}, {{"game_directory", ""}}},
      {"unknown option takes the place", {"game_directory"}, {"--bogus", "/g"},
       {{"game_directory", "--bogus"}}},
      {"names beyond the values", {"a", "b"}, {"1"}, {{"a", "1"}}},
      {"no names", {}, {"/g"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui::MapPositionalOptions(c.names, c.values), c.expected) << c.label;
  }
}

// The wrapper adds the full stop after the parser's message, so the message is passed without one.
TEST(EntryTest, InvalidOptionTextWrapsTheParserMessage) {
  EXPECT_EQ(InvalidLaunchOptionText("Invalid value 'abc' for --replay_trace_repeat"),
            "Brenmoor could not start: invalid launch option: Invalid value 'abc' for "
            "--replay_trace_repeat. Check your shortcut or launcher settings.");
}

// The entry in process: an invalid option shows the box (recorded through the context's hook) and
// ends with 1, a help request ends with 0; neither makes the application object.
TEST(EntryTest, InvalidOptionAndHelpEndBeforeTheApplicationExists) {
  std::vector<std::pair<std::string, std::string>> boxes;
  ui::SdlWindowedAppContext::SetMessageBoxHook(
      [&](std::string_view title, std::string_view text) { boxes.emplace_back(title, text); });
  test::EnvironmentGuard environment;
  environment.Set("QOV_NO_MESSAGE_BOX", "1");
  bool created = false;
  // The creator returns no application. It exists to set `created`, which must still be false
  // after both runs.
  const ui::WindowedApp::Creator creator = [&](ui::WindowedAppContext&) {
    created = true;
    return std::unique_ptr<ui::WindowedApp>();
  };
  const char* bad[] = {"tolvane", "--replay_trace_repeat", "abc"};
  EXPECT_EQ(RunApplication(3, bad, creator), 1);
  const char* help[] = {"tolvane", "-h"};
  EXPECT_EQ(RunApplication(2, help, creator), 0);
  // The hook is shared by the process and its lambda refers to the local `boxes`, so it is removed
  // before that vector goes out of scope.
  ui::SdlWindowedAppContext::SetMessageBoxHook(nullptr);
  EXPECT_FALSE(created);
  // One box for the two runs together: the bad value shows it, the help request adds none.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].first, "Brenmoor");
  EXPECT_EQ(boxes[0].second,
            InvalidLaunchOptionText("Invalid value 'abc' for --replay_trace_repeat"));
}

// An application that only records what the entry gave it; its start-up fails, so the entry
// ends without a loop.
class RecordingEntryApp final : public ui::WindowedApp {
 public:
  // `seen` stays the caller's and must outlive the application. The options are copied into it
  // because the test has no hold on the application object once the creator has returned it.
  RecordingEntryApp(ui::WindowedAppContext& context, std::map<std::string, std::string>* seen)
      : ui::WindowedApp(context, "tolvane", ""), seen_(seen) {
    AddPositionalOption("game_directory");
  }
  bool OnInitialize() override {
    *seen_ = positional_options();
    // A failed start also makes RunApplication return 1, so the exit code alone does not tell a
    // rejected command line from an accepted one. The test tells them apart by `created` and the
    // boxes.
    return false;
  }

 private:
  std::map<std::string, std::string>* seen_;
};

// The command line through the entry: what went wrong is named in the box and ends the process
// with 1 before any application exists; "--" ends the options; a value beyond the application's
// positional options is dropped with a warning.
TEST(EntryTest, CommandLineErrorsAndPositionalValues) {
  // `args` leaves out the program name, which the loop puts in front. `positionals` is compared
  // only when `box` is null, and `warning` is looked for only when it is not null.
  struct Case {
    const char* name;
    std::vector<const char*> args;
    const char* box;  // a fragment of the box text, or null: the application starts
    std::map<std::string, std::string> positionals;
    const char* warning;
  };
  // The misspelt options stand both before and after the folder, since neither place may turn them
  // into a positional value. With two folders the single name game_directory takes /games/one, and
  // /games/two is named in the warning.
  const Case cases[] = {
      {"flag value",
       {"--debug_ui=maybe"},
       "invalid launch option: Invalid value 'maybe' for --debug_ui",
       {},
       nullptr},
      {"flag value out of range",
       {"--fullscreen=99999999999999999999"},
       "Invalid value '99999999999999999999' for --fullscreen",
       {},
       nullptr},
      {"unknown option", {"--bogus"}, "--bogus", {}, nullptr},
      {"typo after the folder", {"/games/title", "--fullscren"}, "--fullscren", {}, nullptr},
      {"typo with its value",
       {"--window_widht", "1920", "/games/title"},
       "--window_widht",
       {},
       nullptr},
      {"double dash",
       {"--", "/games/title"},
       nullptr,
       {{"game_directory", "/games/title"}},
       nullptr},
      {"two folders",
       {"/games/one", "/games/two"},
       nullptr,
       {{"game_directory", "/games/one"}},
       "[warning] [core] Ignoring the extra command-line value '/games/two'"},
  };
  test::EnvironmentGuard environment;
  // Settings can also come from environment variables. They are cleared so that each case depends
  // on its arguments and not on the shell that started the test.
  environment.UnsetSettingVariables();
  environment.Set("QOV_NO_MESSAGE_BOX", "1");
  for (const Case& c : cases) {
    std::vector<std::string> boxes;
    ui::SdlWindowedAppContext::SetMessageBoxHook(
        [&](std::string_view, std::string_view text) { boxes.emplace_back(text); });
    std::map<std::string, std::string> seen;
    bool created = false;
    const ui::WindowedApp::Creator creator = [&](ui::WindowedAppContext& context) {
      created = true;
      return std::make_unique<RecordingEntryApp>(context, &seen);
    };
    std::vector<const char*> argv = {"tolvane"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    LogCapture log;
    // 1 is expected in every case: from the rejected option, or from RecordingEntryApp, whose
    // start-up fails on purpose.
    EXPECT_EQ(RunApplication(static_cast<int>(argv.size()), argv.data(), creator), 1) << c.name;
    // Removed in each round, before this round's `boxes` is destroyed, and ahead of the ASSERT
    // below that may leave the test early.
    ui::SdlWindowedAppContext::SetMessageBoxHook(nullptr);
    if (c.box) {
      EXPECT_FALSE(created) << c.name;
      // An ASSERT, because the next line indexes boxes[0].
      ASSERT_EQ(boxes.size(), 1u) << c.name;
      EXPECT_NE(boxes[0].find(c.box), std::string::npos) << c.name << ": " << boxes[0];
    } else {
      EXPECT_TRUE(boxes.empty()) << c.name;
      EXPECT_EQ(seen, c.positionals) << c.name;
    }
    if (c.warning) {
      EXPECT_TRUE(log.Has(c.warning)) << c.name << "\n" << ::testing::PrintToString(log.Lines());
    }
  }
  // Flags keep their values for the whole process. This one was given on a command line above, so
  // it is put back to false for the tests that follow.
  cvar::FindFlag("debug_ui")->setter("false");
}

// A function run on the UI thread that throws: the entry logs it as critical, flushes the log and
// ends the process with 1 (instead of an abort with the line still in a buffer).
TEST(EntryTest, ExceptionFromAUIThreadFunctionEndsTheProcessWithOne) {
  // In this style the child starts the test binary again and runs this test from its beginning,
  // instead of continuing from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body afresh, so the file's name comes from the parent's process id.
  const pid_t parent = ::testing::internal::InDeathTestChild() ? ::getppid() : ::getpid();
  // Both processes must arrive at the same path, as the child writes the log and the parent reads
  // it. With a parent of id 4200, getpid in the parent and getppid in the child both give
  // qov-entry-throw-4200.log.
  const std::string log_file = (std::filesystem::temp_directory_path() /
                                ("qov-entry-throw-" + std::to_string(parent) + ".log"))
                                   .string();
  // The block runs in the child only. The parent accepts exit code 1 alone, so returning from
  // RunApplication and reaching the _Exit(3) fails the test.
  EXPECT_EXIT(
      {
        LogConfig config;
        config.console = false;
        config.file_path = log_file.c_str();
        InitLogging(config);
        class ThrowingApp final : public ui::WindowedApp {
         public:
          explicit ThrowingApp(ui::WindowedAppContext& context)
              : ui::WindowedApp(context, "tolvane", "") {}
          bool OnInitialize() override {
            // Start-up itself succeeds here: OnInitialize returns true and leaves the throwing
            // function to run later. The exit code 1 therefore comes from the exception and not
            // from a failed start.
            app_context().CallInUIThreadDeferred([] { throw std::runtime_error("boom"); });
            return true;
          }
        };
        const char* argv[] = {"tolvane"};
        RunApplication(1, argv, [](ui::WindowedAppContext& context) {
          return std::make_unique<ThrowingApp>(context);
        });
        std::_Exit(3);  // not reached
      },
      ::testing::ExitedWithCode(1), "");
  // The child has ended by now, so what the parent reads is what reached the file before the exit;
  // a line left in a buffer would be missing.
  EXPECT_NE(ReadWholeFile(log_file).find("[critical] [core] [t"), std::string::npos)
      << ReadWholeFile(log_file);
  EXPECT_NE(ReadWholeFile(log_file).find("Unhandled exception on the UI thread: boom"),
            std::string::npos);
  // The checks above are EXPECTs, so the file is removed even when one of them fails.
  std::filesystem::remove(log_file);
}

// A trace player and presenter stand-in that records what the replay asks of it.
class FakeReplayBackend final : public TraceReplayBackend {
 public:
  // The frame count is written even when the open fails, so a test can set failure to open and a
  // trace without frames independently of each other.
  bool Open(const std::filesystem::path& trace_path, uint32_t* frame_count) override {
    opened = trace_path;
    *frame_count = frames;
    return open_ok;
  }
  void PlayFirstFrame() override { ++first_plays; }
  void ReplayCurrentFrame() override { ++replays; }
  // Hands out a copy, so the prepared image stays as it was. On failure `out` is left untouched.
  bool CaptureGuestOutput(ReplayImage& out) override {
    if (!capture_ok) return false;
    out = image;
    return true;
  }

  // The fields down to `image` are set by a test before the replay, and their defaults describe a
  // replay that works. `opened`, `first_plays` and `replays` are what the replay did.
  bool open_ok = true;
  uint32_t frames = 1;
  bool capture_ok = true;
  ReplayImage image;
  std::filesystem::path opened;
  int first_plays = 0;
  int replays = 0;
};

// GoogleTest builds a new fixture for each test, so the folder, the backend's counters and the
// image start afresh every time.
class TraceReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace_ = (folder_ / "frame.xtr").string();
    // 2x2 pixels with 4 bytes of row padding: red, green / blue, white.
    backend_.image.width = 2;
    backend_.image.height = 2;
    // Two pixels of 4 bytes plus 4 of padding make 12 bytes a row, 24 for the image. The padding
    // bytes are 9, a value no pixel has, so a writer that ignored the stride would show them in
    // the file.
    backend_.image.stride = 12;
    backend_.image.data = {255, 0, 0, 255, 0, 255, 0, 255, 9, 9, 9, 9,
                           0, 0, 255, 255, 255, 255, 255, 255, 9, 9, 9, 9};
  }
  test::TempFolder folder_{"qov-replay"};
  std::string trace_;
  FakeReplayBackend backend_;
};

TEST_F(TraceReplayTest, WritesThePresentedFrameNextToTheTrace) {
  LogCapture log;
  // An empty output path selects the trace's path with .ppm added. A repeat of 1 is the first play
  // alone, hence no replays and no timing line.
  EXPECT_TRUE(RunTraceReplay(&backend_, trace_, "", 1));
  EXPECT_EQ(backend_.opened, std::filesystem::path(trace_));
  EXPECT_EQ(backend_.first_plays, 1);
  EXPECT_EQ(backend_.replays, 0);
  // Three bytes a pixel: the fourth byte and the row padding are dropped, leaving 12 after the
  // header. The lengths are given because the pixel data contains zero bytes, at which a plain C
  // string would end.
  const std::string expected = std::string("P6\n2 2\n255\n") +
                               std::string("\xFF\x00\x00\x00\xFF\x00", 6) +
                               std::string("\x00\x00\xFF\xFF\xFF\xFF", 6);
  EXPECT_EQ(ReadWholeFile(trace_ + ".ppm"), expected);
  EXPECT_TRUE(log.Has("[info] [core] Replaying trace " + trace_ + " (1 frames)"));
  EXPECT_FALSE(log.Has("Replay repeat"));
  EXPECT_EQ(log.Lines().back(), "[info] [core] Replay wrote: " + trace_ + ".ppm");
}

TEST_F(TraceReplayTest, RepeatPlaysTheFrameAgainAndLogsTheTiming) {
  LogCapture log;
  const std::string out = (folder_ / "out.ppm").string();
  // The repeat count includes the first play: 5 means one PlayFirstFrame and 4 ReplayCurrentFrame
  // calls, and the timing line counts those 4.
  EXPECT_TRUE(RunTraceReplay(&backend_, trace_, out, 5));
  EXPECT_EQ(backend_.replays, 4);
  EXPECT_TRUE(log.Has("[info] [core] Replay repeat: 4 frames in "));
  EXPECT_TRUE(log.Has(" ms per frame"));
  EXPECT_TRUE(std::filesystem::exists(out));
  // A given output path replaces the default one; the picture is not written twice.
  EXPECT_FALSE(std::filesystem::exists(trace_ + ".ppm"));
}

TEST_F(TraceReplayTest, EveryFailureEndsWithTheFailedLine) {
  struct Case {
    const char* label;
    // Changes the case's own copy of the backend, and the output path where the case needs one.
    // The lambdas capture nothing, which lets them convert to this plain function pointer.
    void (*set_up)(FakeReplayBackend&, std::string& out);
    bool no_backend;
    const char* error_line;  // null: no error line of its own
  };
  // The failures follow the replay's course: no backend, opening, capturing, writing. In the case
  // of the small image, 12 bytes hold the first row and nothing of the second.
  const Case cases[] = {
      {"no graphics system", [](FakeReplayBackend&, std::string&) {}, true,
       "[error] [core] Replay: no graphics system / presenter"},
      {"unreadable trace", [](FakeReplayBackend& b, std::string&) { b.open_ok = false; }, false,
       "[error] [core] Replay: could not open trace "},
      {"no frame", [](FakeReplayBackend& b, std::string&) { b.frames = 0; }, false,
       "[error] [core] Replay: could not open trace "},
      {"capture fails", [](FakeReplayBackend& b, std::string&) { b.capture_ok = false; }, false,
       "[error] [core] Replay: CaptureGuestOutput failed"},
      {"output cannot be created",
       [](FakeReplayBackend&, std::string& out) { out = "/nonexistent-folder/x.ppm"; }, false,
       nullptr},
      {"image smaller than its rows",
       [](FakeReplayBackend& b, std::string&) { b.image.data.resize(12); }, false, nullptr},
      // A stride whose rows' total wraps around 64 bits must not pass the size check.
      {"rows beyond the address space",
       [](FakeReplayBackend& b, std::string&) {
         b.image.height = 3;
         // The third row starts at 2 x 2^63 = 2^64, which is 0 in 64 bits. Adding that row's 8
         // bytes of pixels gives 8, fewer than the 24 bytes present, so a plain comparison of the
         // total would accept the image.
         b.image.stride = size_t(1) << 63;
       },
       false, nullptr},
  };
  for (const Case& c : cases) {
    // A fresh copy of the fixture's backend, so that one case's broken setting does not reach the
    // next.
    FakeReplayBackend backend = backend_;
    std::string out;
    c.set_up(backend, out);
    LogCapture log;
    EXPECT_FALSE(RunTraceReplay(c.no_backend ? nullptr : &backend, trace_, out, 3)) << c.label;
    if (c.error_line) {
      EXPECT_TRUE(log.Has(c.error_line)) << c.label;
    }
    // The last line names the path the picture would have had, the default one when `out` is
    // empty, even if the replay failed before it came to writing.
    const std::string shown = out.empty() ? trace_ + ".ppm" : out;
    // An ASSERT, because back() on an empty list is undefined.
    ASSERT_FALSE(log.Lines().empty()) << c.label;
    EXPECT_EQ(log.Lines().back(), "[info] [core] Replay FAILED: " + shown) << c.label;
  }
}

// The application's key-down handler runs the bindings on the virtual key alone: a modifier held
// with the key does not stop it.
TEST(KeyBindingTest, DispatchRunsTheBoundKeyWithAnyModifiersUntilUnregistered) {
  int runs = 0;
  // The binding holds a reference to the local `runs`, so it must be unregistered before the test
  // returns.
  ui::RegisterBind("bind_test_capture", "F9", "Test binding", [&] { ++runs; });
  // The function keys have consecutive codes, so kF1 + 8 is F9, the key that the binding names as
  // text.
  ui::KeyEvent f9(nullptr, ui::vk::kF1 + 8, 1, false, false, false, false, false);
  EXPECT_TRUE(ui::DispatchKeyBind(f9));
  EXPECT_TRUE(f9.is_handled());
  ui::KeyEvent with_ctrl(nullptr, ui::vk::kF1 + 8, 1, false, false, true, false, false);
  EXPECT_TRUE(ui::DispatchKeyBind(with_ctrl));
  EXPECT_TRUE(with_ctrl.is_handled());
  EXPECT_EQ(runs, 2);

  // F1 has no binding: the dispatch answers false and leaves the event unhandled.
  ui::KeyEvent other(nullptr, ui::vk::kF1, 1, false, false, false, false, false);
  EXPECT_FALSE(ui::DispatchKeyBind(other));
  EXPECT_FALSE(other.is_handled());

  ui::UnregisterBind("bind_test_capture");
  // Removing a name that was never bound is allowed and must not disturb the test.
  ui::UnregisterBind("bind_never_registered");
  // A new event is needed, as f9 is already marked handled and could not show that this dispatch
  // leaves the mark alone.
  ui::KeyEvent again(nullptr, ui::vk::kF1 + 8, 1, false, false, false, false, false);
  EXPECT_FALSE(ui::DispatchKeyBind(again));
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(again.is_handled());
}

}  // namespace
}  // namespace qov
