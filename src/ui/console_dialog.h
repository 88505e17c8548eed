#pragma once

// The overlay console: a panel over the bottom of the window that shows the captured log lines,
// filtered by minimum level and by logger and coloured by level, above a command line that
// queries and sets settings by name ("help" lists them all). Hidden at first; the hotkey
// `bind_console` shows and hides it. Its own replies carry the logger name "console" and live
// only in the panel.
//
// UI thread only. The capture sink is filled by every logging thread: the console reads it
// through TotalCount and Snapshot (which take the sink's own lock) and never holds that lock
// while it draws.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_capture.h"
#include "ui/imgui_dialog.h"

struct ImGuiInputTextCallbackData;

namespace qov::ui {

class ConsoleDialog final : public ImGuiDialog {
 public:
  using Line = LogCaptureSink::Entry;
  static constexpr size_t kInputSize = 512;
  static constexpr size_t kHistoryLimit = 32;
  // The logger name of the console's own lines.
  static constexpr const char* kConsoleLogger = "console";

  // `sink` may be empty: the view then shows only the console's own lines.
  ConsoleDialog(ImGuiDrawer* drawer, std::shared_ptr<LogCaptureSink> sink);
  ~ConsoleDialog() override;

  bool visible() const { return visible_; }
  // The hotkey's action: shows or hides the panel; showing it focuses the command line and
  // scrolls the view to its end.
  void Toggle();

  // Runs one command line as typed: "?" or "help" lists every setting, a bare name queries it,
  // "name value" sets it. The reply goes to the console's own lines.
  void ExecuteCommand(std::string_view text);

  // Brings the display lines up to date with the capture and the console's own lines; copies
  // only when either changed. OnDraw does this every frame while the panel is shown.
  void Refresh();

  // Lines below this spdlog level (0 trace .. 5 critical) are hidden.
  int minimum_level() const { return minimum_level_; }
  void set_minimum_level(int level) { minimum_level_ = level; }
  // Per logger name met so far, whether its lines are shown (the checkboxes).
  const std::map<std::string, bool, std::less<>>& shown_loggers() const { return shown_loggers_; }
  void SetLoggerShown(std::string_view logger, bool shown);

  const std::vector<Line>& display_lines() const { return display_lines_; }
  const std::vector<Line>& console_lines() const { return console_lines_; }
  // The indices into display_lines that passed the filters at the last frame, in order.
  const std::vector<uint32_t>& filtered_lines() const { return filtered_; }
  // Executed commands, oldest first.
  const std::deque<std::string>& history() const { return history_; }
  // The command line's text.
  std::string_view input() const { return input_; }

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  static int HistoryCallback(ImGuiInputTextCallbackData* data);
  int OnHistory(ImGuiInputTextCallbackData* data);
  void AddLine(int level, std::string text);
  bool PassesFilter(const Line& line) const;

  bool visible_ = false;
  bool focus_input_ = false;
  bool scroll_to_bottom_ = true;
  uint64_t last_seen_total_ = 0;
  std::shared_ptr<LogCaptureSink> sink_;
  std::vector<Line> display_lines_;
  std::vector<Line> console_lines_;
  // How many console lines the display lines hold.
  size_t console_lines_shown_ = 0;
  bool rebuilt_once_ = false;
  int minimum_level_ = 0;
  std::set<std::string, std::less<>> seen_loggers_;
  std::map<std::string, bool, std::less<>> shown_loggers_;
  char input_[kInputSize] = {};
  std::deque<std::string> history_;
  int history_position_ = -1;
  std::vector<uint32_t> filtered_;
};

}  // namespace qov::ui
