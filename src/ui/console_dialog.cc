/*
 * Keeps one view of log lines and console replies and draws it as a filtered panel with a command
 * line. Each shown frame, Refresh merges the capture sink's snapshot with the console's replies,
 * the filters pick indices from that merged list, and a clipper draws the visible rows. Enter
 * hands the typed text to ExecuteCommand, which answers through AddLine, so a reply enters the
 * view at the next Refresh. The logger map is shared by Refresh, which adds names, and the
 * checkboxes, which flip them.
 */
#include "ui/console_dialog.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <utility>

#include "core/cvar.h"
#include "ui/hotkeys.h"

namespace qov::ui {

namespace {

// The position is the spdlog level number, because the combo writes the chosen index straight into
// minimum_level_; keep the order, trace = 0 to critical = 5.
constexpr const char* kLevelNames[] = {"trace", "debug", "info", "warn", "error", "critical"};
// The panel covers this share of the display's height, at its bottom.
constexpr float kPanelShare = 0.45f;

// Info (2) has no case of its own and takes the white default, as does any number outside 0 to 5.
ImVec4 LevelColour(int level) {
  switch (level) {
    case 0:
      return ImVec4(0.5f, 0.5f, 0.5f, 1.0f);
    case 1:
      return ImVec4(0.4f, 0.9f, 0.9f, 1.0f);
    case 3:
      return ImVec4(1.0f, 1.0f, 0.0f, 1.0f);
    case 4:
      return ImVec4(1.0f, 0.4f, 0.4f, 1.0f);
    case 5:
      return ImVec4(1.0f, 0.0f, 0.0f, 1.0f);
    default:
      return ImVec4(1.0f, 1.0f, 1.0f, 1.0f);
  }
}

// Only the space character counts: a tab typed into a value is the user's.
std::string_view TrimSpaces(std::string_view text) {
  // The result is a view into the argument, so it is valid only as long as the caller's text. For
  // "  help " begin is 2 and end is 5, which gives the 4 characters of "help".
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) {
    return {};
  }
  size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

}  // namespace

// The hotkey's callback captures this, so the registration must not outlive the dialog; the
// destructor removes it under the same name.
ConsoleDialog::ConsoleDialog(ImGuiDrawer* drawer, std::shared_ptr<LogCaptureSink> sink)
    : ImGuiDialog(drawer), sink_(std::move(sink)) {
  RegisterBind("bind_console", "Backtick", "Toggle console overlay", [this] { Toggle(); });
}

ConsoleDialog::~ConsoleDialog() {
  UnregisterBind("bind_console");
}

void ConsoleDialog::Toggle() {
  visible_ = !visible_;
  if (visible_) {
    // Both are one-shot requests that OnDraw clears once it has acted on them.
    focus_input_ = true;
    scroll_to_bottom_ = true;
  }
}

// A name not met yet goes into both containers. Recording it as seen keeps a later Refresh from
// treating it as new, so a logger switched off before its first line stays off.
void ConsoleDialog::SetLoggerShown(std::string_view logger, bool shown) {
  auto it = shown_loggers_.find(logger);
  if (it != shown_loggers_.end()) {
    it->second = shown;
  } else {
    seen_loggers_.emplace(logger);
    shown_loggers_.emplace(std::string(logger), shown);
  }
}

// Lines are only ever appended here. Refresh depends on that, since it uses the count already
// shown as an index into this vector.
void ConsoleDialog::AddLine(int level, std::string text) {
  console_lines_.push_back(
      {static_cast<spdlog::level::level_enum>(level), kConsoleLogger, std::move(text)});
}

void ConsoleDialog::Refresh() {
  // A changed total forces a full copy, as the ring may have dropped old lines as well as gained
  // new ones. Without a sink this is always false and only the append path below runs.
  const bool capture_changed = sink_ && sink_->TotalCount() != last_seen_total_;
  if (capture_changed) {
    // A fresh copy of the ring, then every line of the console's own.
    last_seen_total_ = sink_->Snapshot(display_lines_);
    // The snapshot replaced the whole view, so all console lines go back in, after the captured
    // ones and not interleaved by time.
    display_lines_.insert(display_lines_.end(), console_lines_.begin(), console_lines_.end());
  } else if (console_lines_shown_ != console_lines_.size()) {
    // Only the console spoke: its lines are the tail of the view.
    display_lines_.insert(display_lines_.end(), console_lines_.begin() + console_lines_shown_,
                          console_lines_.end());
  } else {
    return;
  }
  // Both paths above leave every console line in the view. With 5 lines shown and 7 held, the
  // append path copies indices 5 and 6, and this then records 7.
  console_lines_shown_ = console_lines_.size();
  // New loggers start shown; one the user switched off keeps its entry and stays off. Lines come
  // in runs of one logger, so a run costs one lookup.
  const std::string* previous = nullptr;
  for (const Line& line : display_lines_) {
    if (previous && *previous == line.logger) {
      continue;
    }
    previous = &line.logger;
    // Neither unnamed lines nor the console's own get a checkbox. PassesFilter lets the console
    // through by name, while an unnamed line finds no entry there and is hidden unless
    // SetLoggerShown was given an empty name.
    if (line.logger.empty() || line.logger == kConsoleLogger) {
      continue;
    }
    if (seen_loggers_.insert(line.logger).second) {
      shown_loggers_.emplace(line.logger, true);
    }
  }
}

// The level test comes first, so it applies to console replies too: at minimum level 4 the info
// and warn replies disappear from the panel.
bool ConsoleDialog::PassesFilter(const Line& line) const {
  if (int(line.level) < minimum_level_) {
    return false;
  }
  if (line.logger == kConsoleLogger) {
    return true;
  }
  auto it = shown_loggers_.find(line.logger);
  return it != shown_loggers_.end() && it->second;
}

void ConsoleDialog::OnDraw(ImGuiIO& io) {
  if (!visible_) {
    return;
  }
  Refresh();

  const float width = io.DisplaySize.x;
  const float height = io.DisplaySize.y;
  // Position and size are set every frame, so the panel follows a resized display. At a height of
  // 1000 it starts at y = 550 and is 450 tall.
  ImGui::SetNextWindowPos(ImVec2(0.0f, height - kPanelShare * height), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(width, kPanelShare * height), ImGuiCond_Always);
  ImGui::SetNextWindowBgAlpha(0.8f);
  if (ImGui::Begin("Console##qov", &visible_,
                   ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse)) {
    ImGui::TextUnformatted("Level:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(80.0f);
    ImGui::Combo("##lvl", &minimum_level_, kLevelNames, int(std::size(kLevelNames)));
    ImGui::SameLine();
    ImGui::TextUnformatted("Categories:");
    // The checkboxes share the row beneath.
    for (auto it = shown_loggers_.begin(); it != shown_loggers_.end();) {
      ImGui::Checkbox(it->first.c_str(), &it->second);
      if (++it != shown_loggers_.end()) {
        ImGui::SameLine();
      }
    }

    // Height kept free below the log for the separator and the command line; the negative child
    // height means "all but this much".
    const float footer = ImGui::GetFrameHeightWithSpacing() + 4.0f;
    ImGui::BeginChild("##log", ImVec2(0.0f, -footer), false, ImGuiWindowFlags_HorizontalScrollbar);
    // Read before this frame's lines are laid out, so new lines cannot make a view that was at its
    // end look scrolled up. A user who has scrolled back keeps their place; the 2 pixels absorb
    // rounding.
    const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 2.0f;
    filtered_.clear();
    for (size_t i = 0; i < display_lines_.size(); ++i) {
      if (PassesFilter(display_lines_[i])) {
        filtered_.push_back(uint32_t(i));
      }
    }
    // Only the lines inside the view are drawn; the clipper spaces out the rest, so 2,048 held
    // lines cost what the twenty visible ones do.
    ImGuiListClipper clipper;
    clipper.Begin(int(filtered_.size()));
    while (clipper.Step()) {
      for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
        // The stored indices hold for this frame because display_lines_ changes only in Refresh,
        // which has already run. A command entered below touches just console_lines_.
        const Line& line = display_lines_[filtered_[row]];
        ImGui::PushStyleColor(ImGuiCol_Text, LevelColour(int(line.level)));
        // Drawn unformatted with an explicit end, so a percent sign in a log message is plain
        // text.
        ImGui::TextUnformatted(line.text.data(), line.text.data() + line.text.size());
        ImGui::PopStyleColor();
      }
    }
    clipper.End();
    if (at_bottom || scroll_to_bottom_) {
      ImGui::SetScrollHereY(1.0f);
      scroll_to_bottom_ = false;
    }
    ImGui::EndChild();
    ImGui::Separator();
    ImGui::SetNextItemWidth(-FLT_MIN);

    // The focus request applies to the next widget, so it has to come right before the input
    // field.
    if (focus_input_) {
      ImGui::SetKeyboardFocusHere();
      focus_input_ = false;
    }
    if (ImGui::InputText("##cmd", input_, sizeof(input_),
                         ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackHistory,
                         &ConsoleDialog::HistoryCallback, this)) {
      if (input_[0] != '\0') {
        std::string command(input_);
        ExecuteCommand(command);
        input_[0] = '\0';
      }
      // Enter ends the field's editing; the line takes the keyboard back at once, also after an
      // Enter on an empty line (a held Enter repeats), so typing goes on without a click.
      ImGui::SetKeyboardFocusHere(-1);
    }
  }
  // ImGui requires End for each Begin, even when Begin returned false, so it stands outside the
  // condition.
  ImGui::End();
}

// ImGui takes a plain function pointer; the dialog travels as the user data passed to InputText.
int ConsoleDialog::HistoryCallback(ImGuiInputTextCallbackData* data) {
  return static_cast<ConsoleDialog*>(data->UserData)->OnHistory(data);
}

// Position -1 means no history entry is selected. With 3 entries, Up goes 2, 1, 0 and stays at 0;
// Down from 2 returns to -1 and leaves the field empty.
int ConsoleDialog::OnHistory(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag != ImGuiInputTextFlags_CallbackHistory) {
    return 0;
  }
  const int previous = history_position_;
  const int newest = int(history_.size()) - 1;
  if (data->EventKey == ImGuiKey_UpArrow) {
    if (history_position_ == -1) {
      history_position_ = newest;  // stays -1 with no history
    } else if (history_position_ > 0) {
      --history_position_;
    }
  } else if (data->EventKey == ImGuiKey_DownArrow) {
    if (history_position_ != -1 && ++history_position_ > newest) {
      history_position_ = -1;
    }
  }
  // The text is replaced only when the position moved, so Up at the oldest entry or Down at -1
  // leaves what is typed alone.
  if (previous != history_position_) {
    data->DeleteChars(0, data->BufTextLen);
    if (history_position_ >= 0) {
      data->InsertChars(0, history_[history_position_].c_str());
    }
  }
  return 0;
}

void ConsoleDialog::ExecuteCommand(std::string_view text) {
  const std::string_view command = TrimSpaces(text);
  if (command.empty()) {
    return;
  }
  // Only an immediate repeat is skipped; the same command may appear again after a different one.
  // At 32 entries the oldest makes room.
  if (history_.empty() || history_.back() != command) {
    if (history_.size() >= kHistoryLimit) {
      history_.pop_front();
    }
    history_.emplace_back(command);
  }
  // The next Up starts from the newest command again.
  history_position_ = -1;

  if (command == "?" || command == "help") {
    std::vector<std::string> names = cvar::ListFlagNames();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const cvar::FlagInfo* flag = cvar::FindFlag(name);
      std::string value = flag && flag->getter ? flag->getter() : std::string();
      AddLine(spdlog::level::info, "  " + name + " = " + value + "  (" +
                                       (flag ? flag->description : std::string()) + ")");
    }
    return;
  }
  const size_t space = command.find(' ');
  if (space == std::string_view::npos) {
    const std::string name(command);
    std::string value = cvar::GetFlagByName(name);
    // An empty value alone does not prove the name unknown, so the lookup tells a setting that
    // holds an empty string from one that does not exist.
    if (!value.empty() || cvar::FindFlag(name)) {
      AddLine(spdlog::level::info, "[console] " + name + " = " + value);
    } else {
      AddLine(spdlog::level::warn, "[console] unknown cvar: " + name);
    }
    return;
  }
  const std::string name(command.substr(0, space));
  std::string_view value = command.substr(space + 1);
  // Extra spaces between name and value are dropped: "name   5" leaves "  5" after the first
  // space, then "5". The min bounds the removal should the search find nothing and return npos.
  value.remove_prefix(std::min(value.size(), value.find_first_not_of(' ')));
  if (cvar::SetFlagByName(name, value)) {
    AddLine(spdlog::level::info, "[console] " + name + " = " + std::string(value));
  } else {
    AddLine(spdlog::level::warn, "[console] unknown cvar: " + name);
  }
  scroll_to_bottom_ = true;
}

}  // namespace qov::ui
