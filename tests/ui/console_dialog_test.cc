// The overlay console in headless frames: typed commands and their replies, the history and its
// browsing with the arrow keys, and the view's filters over real spdlog records that go through
// the capture sink.

#include "ui/console_dialog.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "overlay_fixture.h"
#include "ui/hotkeys.h"
#include "ui/virtual_key.h"

// Drives the console three ways: keys sent through the fixture's window, direct ExecuteCommand
// calls, and spdlog records written to a sink that the loggers and the console share. Replies are
// read back from console_lines and commands from history, while the merged view is display_lines
// plus filtered_lines, read after a frame has run. Settings such as bind_console belong to the
// whole process, so tests that change them finish by putting the usual value back.
QOV_DEFINE_BOOL(zz_console_alpha, false, "First test setting", "Test/Console");
// Defined ahead of beta, while the help test expects alpha, beta, gamma: a listing in definition
// order would fail there.
QOV_DEFINE_INT32(zz_console_gamma, 7, "Third test setting", "Test/Console");
// The bounds give the refusal case its numbers: 11 is turned down, 9 is taken.
QOV_CVAR_RANGE(zz_console_gamma, 0, 10);
QOV_DEFINE_STRING(zz_console_beta, "b", "Second test setting", "Test/Console");

namespace qov::ui {
namespace {

using Level = spdlog::level::level_enum;

// Holds one sink and one logger per test. The consoles are locals of the test bodies, so they are
// gone before the drawer and the sink they were given.
class ConsoleDialogTest : public test::OverlayTest {
 protected:
  ConsoleDialogTest() : logger_("krnl_test", sink_) {}

  // filtered_lines holds indexes into display_lines, so the texts come out in view order. Run a
  // frame after logging or changing a filter, before reading them.
  std::vector<std::string> FilteredTexts(const ConsoleDialog& console) {
    std::vector<std::string> texts;
    for (uint32_t index : console.filtered_lines()) {
      texts.push_back(console.display_lines()[index].text);
    }
    return texts;
  }
  // Matches a fragment, not the whole line: "kernel" finds both "kernel one" and "kernel two", so
  // a single negative check rules out both.
  static bool HasText(const std::vector<std::string>& texts, std::string_view fragment) {
    for (const std::string& text : texts) {
      if (text.find(fragment) != std::string::npos)
        return true;
    }
    return false;
  }
  // Shows the panel and lets the command line take the keyboard focus.
  void Show(ConsoleDialog& console) {
    // A toggle, so this is for a console that is still hidden.
    console.Toggle();
    Frame(3);
  }

  // Must stay declared before logger_: members are initialised in declaration order, and the
  // logger is built from this sink.
  std::shared_ptr<LogCaptureSink> sink_ = std::make_shared<LogCaptureSink>();
  spdlog::logger logger_;
};

TEST_F(ConsoleDialogTest, HotkeyShowsThePanelOverTheBottomOfTheDisplay) {
  ConsoleDialog console(&drawer_, sink_);
  // A frame with the panel hidden comes first, so the null lookup below shows that a hidden
  // console does not even create its ImGui window.
  Frame();
  EXPECT_FALSE(console.visible());
  EXPECT_EQ(ImGui::FindWindowByName("Console##qov"), nullptr);

  // The same event serves twice: the first dispatch opens the panel, the second closes it.
  KeyEvent backtick(&window_, vk::kOem3, 1, false, false, false, false, false);
  ASSERT_TRUE(DispatchKeyBind(backtick));
  Frame();
  ImGuiWindow* panel = ImGui::FindWindowByName("Console##qov");
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->Active);
  EXPECT_FLOAT_EQ(panel->Pos.x, 0.0f);
  // With a 720 pixel display the panel is 324 high and starts at 396, so its lower edge meets the
  // display's.
  EXPECT_FLOAT_EQ(panel->Pos.y, 720.0f - 0.45f * 720.0f);
  EXPECT_FLOAT_EQ(panel->Size.x, 1280.0f);
  EXPECT_FLOAT_EQ(panel->Size.y, 0.45f * 720.0f);

  ASSERT_TRUE(DispatchKeyBind(backtick));
  Frame();
  EXPECT_FALSE(console.visible());
  // ImGui keeps a window it has once seen, so after hiding the lookup still succeeds and only
  // Active tells that it was not drawn.
  EXPECT_FALSE(ImGui::FindWindowByName("Console##qov")->Active);
}

TEST_F(ConsoleDialogTest, ATypedAssignmentSetsTheSettingAndRepliesInThePanel) {
  ConsoleDialog console(&drawer_, sink_);
  Show(console);
  // The spaces test two rules: the outer ones are dropped from both command and history, while the
  // run between name and value is skipped for the value but kept in the history entry.
  Type("  bind_console   F5  ");
  EXPECT_EQ(console.input(), "  bind_console   F5  ");
  Press(vk::kReturn);

  EXPECT_EQ(cvar::GetFlagByName("bind_console"), "F5");
  ASSERT_EQ(console.console_lines().size(), 1u);
  EXPECT_EQ(console.console_lines()[0].text, "[console] bind_console = F5");
  EXPECT_EQ(console.console_lines()[0].level, Level::info);
  EXPECT_EQ(console.console_lines()[0].logger, "console");
  ASSERT_EQ(console.history().size(), 1u);
  EXPECT_EQ(console.history()[0], "bind_console   F5");
  EXPECT_EQ(console.input(), "");
  EXPECT_TRUE(HasText(FilteredTexts(console), "[console] bind_console = F5"));

  // The command line keeps the focus, also after an Enter on the empty line: the next command
  // goes in at once.
  Press(vk::kReturn);
  // Also puts the binding back to the key that the hotkey test presses.
  Type("bind_console Backtick");
  Press(vk::kReturn);
  EXPECT_EQ(cvar::GetFlagByName("bind_console"), "Backtick");
}

// Enter pressed and released between two overlay frames, as quick typing gives on a slow
// device: the old drawer lost the press (4 of 5 commands did not run), since ImGui reads the
// keys once per frame.
TEST_F(ConsoleDialogTest, AnEnterShorterThanAFrameRunsEachCommand) {
  ConsoleDialog console(&drawer_, sink_);
  Show(console);
  // Each value differs from the one before, so a lost Enter leaves the previous key in place and
  // fails in its own round; distinct commands also make five history entries.
  for (const char* key : {"F5", "F6", "F7", "F8", "F9"}) {
    Type(std::string("bind_console ") + key);
    // Down and up are sent with no frame between them, which is the case under test.
    window_.SendKey(test::FakeWindow::KeyAction::kDown, vk::kReturn);
    window_.SendKey(test::FakeWindow::KeyAction::kUp, vk::kReturn);
    Frame(2);
    EXPECT_EQ(cvar::GetFlagByName("bind_console"), key);
  }
  EXPECT_EQ(console.history().size(), 5u);
  ASSERT_TRUE(cvar::SetFlagByName("bind_console", "Backtick"));
}

TEST_F(ConsoleDialogTest, HelpQueriesAndRefusals) {
  // Runs without a sink and without showing the panel: ExecuteCommand adds its reply at once, with
  // no frame needed.
  ConsoleDialog console(&drawer_, nullptr);
  console.ExecuteCommand("help");
  const std::vector<std::string> names = cvar::ListFlagNames();
  // Kept as a reference, because the later size and back() checks read the lines that further
  // commands add.
  const auto& lines = console.console_lines();
  // Help prints one line for each registered setting, including those defined elsewhere, so the
  // count comes from the registry.
  ASSERT_EQ(lines.size(), names.size());
  std::vector<std::string> ours;
  for (const auto& line : lines) {
    // rfind with position 0 is a prefix test: it can match only at the start of the line.
    EXPECT_EQ(line.text.rfind("  ", 0), 0u) << line.text;
    if (line.text.rfind("  zz_console_", 0) == 0)
      ours.push_back(line.text);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"  zz_console_alpha = false  (First test setting)",
                                            "  zz_console_beta = b  (Second test setting)",
                                            "  zz_console_gamma = 7  (Third test setting)"}));
  console.ExecuteCommand("?");
  EXPECT_EQ(lines.size(), 2 * names.size());

  struct Case {
    const char* command;
    const char* reply;
    Level level;
  };
  // The rows run in order on the same settings. The refused 11 changes nothing, 9 then replaces 7,
  // and the last query sees the "two words" stored by the row before it. Everything after the name
  // is the value, inner spaces included.
  const Case kCases[] = {
      {"zz_console_gamma", "[console] zz_console_gamma = 7", Level::info},
      {"zz_console_beta", "[console] zz_console_beta = b", Level::info},
      {"no_such_setting", "[console] unknown cvar: no_such_setting", Level::warn},
      {"no_such_setting 1", "[console] unknown cvar: no_such_setting", Level::warn},
      // Refused by the setting's range: the registry logs why, the console names the setting.
      {"zz_console_gamma 11", "[console] unknown cvar: zz_console_gamma", Level::warn},
      {"zz_console_gamma    9", "[console] zz_console_gamma = 9", Level::info},
      {"zz_console_beta two words", "[console] zz_console_beta = two words", Level::info},
      {"zz_console_beta", "[console] zz_console_beta = two words", Level::info},
  };
  for (const Case& c : kCases) {
    console.ExecuteCommand(c.command);
    EXPECT_EQ(lines.back().text, c.reply) << c.command;
    EXPECT_EQ(lines.back().level, c.level) << c.command;
  }
  EXPECT_EQ(cvars::zz_console_gamma, 9);
  // Written straight to the variables so that other tests in this process find the defaults again.
  cvars::zz_console_gamma = 7;
  cvars::zz_console_beta = "b";

  // Blank commands do nothing at all.
  const size_t before = lines.size();
  console.ExecuteCommand("   ");
  console.ExecuteCommand("");
  EXPECT_EQ(lines.size(), before);

  // Without a sink the view holds the console's own lines alone.
  console.Toggle();
  Frame();
  EXPECT_EQ(console.display_lines().size(), lines.size());
}

TEST_F(ConsoleDialogTest, HistoryKeepsThirtyTwoDistinctCommands) {
  ConsoleDialog console(&drawer_, nullptr);
  // A command is compared, after trimming, with the newest entry only. The first three calls leave
  // one entry, "second" makes two, and the repeated "first" makes three.
  console.ExecuteCommand("first");
  console.ExecuteCommand("first");
  console.ExecuteCommand("  first ");
  EXPECT_EQ(console.history().size(), 1u);
  console.ExecuteCommand("second");
  console.ExecuteCommand("first");  // not the newest: stored again
  EXPECT_EQ(console.history().size(), 3u);
  // Three entries plus 32 new ones is 35, so the three oldest must go for c0 to be at the front.
  for (int i = 0; i < 32; ++i) {
    console.ExecuteCommand("c" + std::to_string(i));
  }
  ASSERT_EQ(console.history().size(), 32u);
  EXPECT_EQ(console.history().front(), "c0");
  EXPECT_EQ(console.history().back(), "c31");
  console.ExecuteCommand("c32");
  EXPECT_EQ(console.history().front(), "c1");
  EXPECT_EQ(console.history().back(), "c32");
}

TEST_F(ConsoleDialogTest, ArrowKeysBrowseTheHistory) {
  ConsoleDialog console(&drawer_, nullptr);
  Show(console);
  // No history: the arrows leave what is typed alone.
  Type("draft");
  Press(vk::kUp);
  EXPECT_EQ(console.input(), "draft");
  Press(vk::kDown);
  EXPECT_EQ(console.input(), "draft");
  // Five backspaces for the five letters of "draft"; the steps below start from an empty line.
  Press(vk::kBack);
  Press(vk::kBack);
  Press(vk::kBack);
  Press(vk::kBack);
  Press(vk::kBack);
  ASSERT_EQ(console.input(), "");

  // Run directly, so the history fills while the command line stays empty and focused.
  console.ExecuteCommand("older");
  console.ExecuteCommand("newer");
  const struct {
    uint16_t key;
    const char* input;
  } kSteps[] = {{vk::kUp, "newer"}, {vk::kUp, "older"}, {vk::kUp, "older"}, {vk::kDown, "newer"},
                {vk::kDown, ""},    {vk::kDown, ""},    {vk::kUp, "newer"}, {vk::kDown, ""}};
  // Each step continues from the position the last one left. The third Up stays on the oldest
  // entry, Down past the newest gives an empty line, and the next Up starts at the newest again.
  for (const auto& step : kSteps) {
    Press(step.key);
    EXPECT_EQ(console.input(), step.input);
  }
}

TEST_F(ConsoleDialogTest, LevelFilterHidesLowerLinesTheConsoleRepliesIncluded) {
  ConsoleDialog console(&drawer_, sink_);
  logger_.info("plain info line");
  logger_.warn("a warning line");
  logger_.error("an error line");
  // Assigns the default value, which produces a reply without changing the setting for other
  // tests.
  console.ExecuteCommand("zz_console_alpha false");  // an info reply
  console.ExecuteCommand("no_such_setting");         // a warn reply
  console.Toggle();
  Frame();
  std::vector<std::string> shown = FilteredTexts(console);
  EXPECT_EQ(shown.size(), 5u);

  // Applies to lines already shown as well: of the five, one captured info line and one info reply
  // drop out, leaving three.
  console.set_minimum_level(spdlog::level::warn);
  Frame();
  shown = FilteredTexts(console);
  EXPECT_FALSE(HasText(shown, "plain info line"));
  EXPECT_FALSE(HasText(shown, "[console] zz_console_alpha = false"));
  EXPECT_TRUE(HasText(shown, "a warning line"));
  EXPECT_TRUE(HasText(shown, "an error line"));
  EXPECT_TRUE(HasText(shown, "[console] unknown cvar: no_such_setting"));
  // The captured lines come first, the console's own after them.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown.back(), "[console] unknown cvar: no_such_setting");
}

TEST_F(ConsoleDialogTest, ALoggerSwitchedOffStaysOffAsNewLinesArrive) {
  ConsoleDialog console(&drawer_, sink_);
  // Both extra loggers write to the fixture's sink, so their lines mix with those of krnl_test in
  // one list.
  spdlog::logger other("gpu_test", sink_);
  spdlog::logger nameless("", sink_);
  logger_.info("kernel one");
  other.info("gpu one");
  nameless.info("nameless one");
  console.Toggle();
  Frame();
  // Lines without a logger name never show and add no checkbox.
  EXPECT_EQ(console.shown_loggers().size(), 2u);
  EXPECT_EQ(FilteredTexts(console).size(), 2u);

  // Hides the earlier "kernel one" too, not just the lines that follow.
  console.SetLoggerShown("krnl_test", false);
  logger_.info("kernel two");
  other.info("gpu two");
  spdlog::logger late("apu_test", sink_);
  late.info("apu one");
  Frame();
  EXPECT_FALSE(console.shown_loggers().at("krnl_test"));
  EXPECT_TRUE(console.shown_loggers().at("apu_test"));  // a new logger starts shown
  const std::vector<std::string> shown = FilteredTexts(console);
  EXPECT_FALSE(HasText(shown, "kernel"));
  EXPECT_TRUE(HasText(shown, "gpu one"));
  EXPECT_TRUE(HasText(shown, "gpu two"));
  EXPECT_TRUE(HasText(shown, "apu one"));
  // Hidden lines are still held: two each from krnl_test and gpu_test, one from apu_test and the
  // nameless one make six, of which three pass the filter.
  EXPECT_EQ(console.display_lines().size(), 6u);
}

TEST_F(ConsoleDialogTest, AFullRingShowsTheNewestLinesOldestFirst) {
  ConsoleDialog console(&drawer_, sink_);
  for (int i = 0; i < 2050; ++i) {
    logger_.info("line {}", i);
  }
  console.ExecuteCommand("no_such_setting");
  console.Toggle();
  Frame();
  const auto& lines = console.display_lines();
  ASSERT_EQ(lines.size(), 2049u);
  EXPECT_NE(lines.front().text.find("line 2"), std::string::npos);
  EXPECT_NE(lines[2047].text.find("line 2049"), std::string::npos);
  EXPECT_EQ(lines.back().text, "[console] unknown cvar: no_such_setting");

  // The view follows new lines while it is at its bottom.
  ImGuiWindow* log = nullptr;
  // ImGui builds a child window's name from its parent's name, its own and an id, so the log area
  // is found by a fragment.
  for (ImGuiWindow* window : GImGui->Windows) {
    if (std::string_view(window->Name).find("/##log_") != std::string_view::npos) {
      log = window;
    }
  }
  ASSERT_NE(log, nullptr);
  // ImGui takes the scroll range from the content measured in the previous frame, so one more
  // frame is needed before reading it.
  Frame();
  // Without a real scroll range the next check would hold as 0 equals 0.
  EXPECT_GT(log->ScrollMax.y, 0.0f);
  EXPECT_FLOAT_EQ(log->Scroll.y, log->ScrollMax.y);
  // Scrolled away from the bottom, it stays where it is.
  ImGui::SetScrollY(log, 100.0f);
  // SetScrollY only records a target; this frame applies it before the new line arrives.
  Frame();
  logger_.info("one more");
  Frame(2);
  EXPECT_FLOAT_EQ(log->Scroll.y, 100.0f);
}

}  // namespace
}  // namespace qov::ui
