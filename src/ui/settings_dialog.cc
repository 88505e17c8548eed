/*
 * Draws a settings editor with Dear ImGui from the setting registry, rebuilt from scratch each
 * frame. OnDraw runs DrawWindow, which builds the category tree, filters the registry and hands
 * each listed setting to a row drawer; edits leave the rows as text through cvar::SetFlagByName. A
 * key row also takes part in a capture that spans frames: Rebind stores the setting's name as the
 * target, later frames poll for input in CaptureKey, and Bind stores or refuses the result. OnDraw
 * then arms or releases the key capture from that target, so it has to run on hidden frames too.
 * The drawn rows and their positions are kept for callers to read.
 */
#include "ui/settings_dialog.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "ui/hotkeys.h"
#include "ui/virtual_key.h"

namespace qov::ui {

namespace {

constexpr std::string_view kKeybindsCategory = "Input/Keybinds";
// Distance from the start of the row, not from the end of its label, so the editors line up in one
// column.
constexpr float kEditorOffset = 240.0f;
constexpr float kEditorWidth = 160.0f;

struct LifecycleStyle {
  ImVec4 colour;
  const char* tooltip;
};

LifecycleStyle StyleOf(cvar::FlagLifecycle lifecycle) {
  switch (lifecycle) {
    case cvar::FlagLifecycle::kInitOnly:
      return {ImVec4(1.0f, 0.4f, 0.4f, 1.0f), "Read-only - set at initialization only"};
    case cvar::FlagLifecycle::kLive:
      return {ImVec4(0.4f, 1.0f, 0.4f, 1.0f), "Live - changes apply immediately"};
    case cvar::FlagLifecycle::kRequiresRestart:
      return {ImVec4(1.0f, 1.0f, 0.4f, 1.0f), "Requires restart to take effect"};
  }
  // Reached for a value that none of the cases names: white text and an empty tooltip.
  return {ImVec4(1.0f, 1.0f, 1.0f, 1.0f), ""};
}

// Lowers ASCII letters only, whatever the locale. Other bytes, such as those of UTF-8 sequences,
// pass unchanged, so non-ASCII letters match in the same case only.
std::string Lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = char(c - 'A' + 'a');
    }
  }
  return out;
}

// A limit of the registry (a double) as a 32-bit integer, saturated.
int32_t Int32Limit(const std::optional<double>& limit, int32_t otherwise) {
  // A setting without this limit gets the caller's fallback, which is the matching end of the int
  // range.
  if (!limit) {
    return otherwise;
  }
  // The clamp comes before the cast because converting a double outside the int range is
  // undefined. A limit of 4294967295 becomes 2147483647.
  return int32_t(std::clamp(*limit, double(INT32_MIN), double(INT32_MAX)));
}

// The order decides which key wins when several are pressed in one frame, as CaptureKey stops at
// the first hit. Codes listed twice do no harm there: the second entry is reached only if the
// first was not pressed.
std::vector<uint16_t> MakeCaptureKeyOrder() {
  std::vector<uint16_t> keys = {
      vk::kTab,
      vk::kLeft,
      vk::kRight,
      vk::kUp,
      vk::kDown,
      vk::kPrior,
      vk::kNext,
      vk::kHome,
      vk::kEnd,
      vk::kInsert,
      vk::kDelete,
      vk::kBack,
      vk::kSpace,
      vk::kReturn,
      // Left, then right Ctrl, Shift and Alt (the Super and Menu keys have no code).
      vk::kControl,
      vk::kShift,
      vk::kMenu,
      vk::kControl,
      vk::kShift,
      vk::kMenu,
  };
  // Digits, letters and function keys are runs of consecutive codes, so the last ones here are 9,
  // Z and F24.
  for (uint16_t key = vk::k0; key <= vk::k0 + 9; ++key)
    keys.push_back(key);
  for (uint16_t key = vk::kA; key <= vk::kA + 25; ++key)
    keys.push_back(key);
  for (uint16_t key = vk::kF1; key <= vk::kF1 + 23; ++key)
    keys.push_back(key);
  for (uint16_t key : {vk::kOem7, vk::kOemComma, vk::kOemMinus, vk::kOemPeriod, vk::kOem2,
                       vk::kOem1, vk::kOemPlus, vk::kOem4, vk::kOem5, vk::kOem6, vk::kOem3,
                       vk::kCapital, vk::kScroll, vk::kNumLock, vk::kSnapshot, vk::kPause}) {
    keys.push_back(key);
  }
  for (uint16_t key = vk::kNumpad0; key <= vk::kNumpad0 + 9; ++key)
    keys.push_back(key);
  for (uint16_t key :
       {vk::kDecimal, vk::kDivide, vk::kMultiply, vk::kSubtract, vk::kAdd, vk::kReturn}) {
    keys.push_back(key);
  }
  return keys;
}

// Describes the item submitted last, so it must be called right after the widget and before the
// next one.
SettingsDialog::ItemRect LastItemRect() {
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  return {min.x, min.y, max.x, max.y};
}

}  // namespace

// One segment of a category path. `full_path` is the whole path down to this node and is what a
// click selects; `has_settings` tells a real category from a mere step on the way to one. The
// transparent comparator lets children be looked up by string_view.
struct SettingsDialog::CatNode {
  std::string full_path;
  std::string name;
  std::map<std::string, CatNode, std::less<>> children;
  bool has_settings = false;
};

SettingsDialog::SettingsDialog(ImGuiDrawer* drawer, std::filesystem::path settings_file)
    : ImGuiDialog(drawer), settings_file_(std::move(settings_file)) {
  // The callback holds `this`, so the bind must not outlive the dialog; the destructor removes it.
  RegisterBind("bind_settings", "F4", "Toggle settings overlay", [this] { Toggle(); });
}

SettingsDialog::~SettingsDialog() {
  // A dialog destroyed while a row waits for a key would otherwise leave the hotkeys switched off,
  // as no later OnDraw would release them.
  SetKeyCaptureArmed(false);
  UnregisterBind("bind_settings");
}

void SettingsDialog::SetSearch(std::string_view text) {
  // One byte is kept for the terminator, so at most 127 bytes of the text are copied.
  const size_t length = std::min(text.size(), sizeof(search_) - 1);
  std::memcpy(search_, text.data(), length);
  search_[length] = '\0';
}

// The slash test keeps siblings with the same beginning out: "Input/Keybinds/System" matches,
// "Input/KeybindsOld" would not.
bool SettingsDialog::IsKeySetting(const cvar::FlagInfo& flag) {
  const std::string_view category = flag.category;
  return category == kKeybindsCategory ||
         (category.size() > kKeybindsCategory.size() && category.starts_with(kKeybindsCategory) &&
          category[kKeybindsCategory.size()] == '/');
}

// Looks the setting up on every call, so a change of the mode reaches the rows drawn after it.
bool SettingsDialog::MouseAndKeyboardMode() {
  const cvar::FlagInfo* flag = cvar::FindFlag("mnk_mode");
  return flag && flag->getter && cvar::ParseBoolText(flag->getter());
}

const std::vector<uint16_t>& SettingsDialog::CaptureKeyOrder() {
  static const std::vector<uint16_t> keys = MakeCaptureKeyOrder();
  return keys;
}

// A search replaces the category filter instead of narrowing it: while there is search text,
// matches from every category are listed. `lowered_search` must already be lowered, since only the
// setting's side is lowered here.
bool SettingsDialog::Listed(const cvar::FlagInfo& flag, const std::string& lowered_search) const {
  if (!lowered_search.empty()) {
    return Lowered(flag.name).find(lowered_search) != std::string::npos ||
           Lowered(flag.description).find(lowered_search) != std::string::npos;
  }
  if (selected_category_.empty()) {
    return true;
  }
  const std::string_view category = flag.category;
  return category == selected_category_ ||
         (category.size() > selected_category_.size() && category.starts_with(selected_category_) &&
          category[selected_category_.size()] == '/');
}

// Draws one level of the tree and calls itself for open branches. `depth` affects only the indent
// of leaves.
void SettingsDialog::DrawCategoryChildren(const CatNode& node, int depth) {
  for (const auto& [segment, child] : node.children) {
    const bool selected = child.full_path == selected_category_;
    if (!child.children.empty()) {
      ImGuiTreeNodeFlags flags = ImGuiTreeNodeFlags_OpenOnArrow | ImGuiTreeNodeFlags_DefaultOpen;
      if (child.has_settings && selected) {
        flags |= ImGuiTreeNodeFlags_Selected;
      }
      const bool open = ImGui::TreeNodeEx(child.name.c_str(), flags);
      // A node without settings of its own only opens and closes.
      if (ImGui::IsItemClicked(ImGuiMouseButton_Left) && !ImGui::IsItemToggledOpen() &&
          child.has_settings) {
        selected_category_ = child.full_path;
      }
      if (open) {
        DrawCategoryChildren(child, depth + 1);
        // TreeNodeEx pushes a level only when it returns true, so the pop belongs inside this
        // branch.
        ImGui::TreePop();
      }
    } else {
      if (depth > 0) {
        ImGui::Indent(8.0f);
      }
      if (ImGui::Selectable(child.name.c_str(), selected)) {
        selected_category_ = child.full_path;
      }
      if (depth > 0) {
        ImGui::Unindent(8.0f);
      }
    }
  }
}

void SettingsDialog::OnDraw(ImGuiIO& io) {
  // Cleared before drawing, so that it is true afterwards only if DrawKeyRow met the waiting row
  // in this frame.
  capture_drawn_ = false;
  DrawWindow(io);
  // A capture whose row is no longer shown (the editor hidden, the row filtered out or gated)
  // ends: it must not keep the hotkeys switched off. While one is shown, a key pressed for it
  // reaches no hotkey (a rebind to F4 must not close the editor first).
  if (!capture_drawn_) {
    rebinding_target_.clear();
  }
  // Derived anew from the target each frame, so every way a capture ends, whether by a key,
  // Escape, gating or hiding the window, releases the hotkeys here.
  SetKeyCaptureArmed(!rebinding_target_.empty());
}

void SettingsDialog::DrawWindow(ImGuiIO& io) {
  if (!visible_) {
    return;
  }
  const std::vector<cvar::FlagInfo>& registry = cvar::GetRegistry();

  CatNode root;
  // The set drops repeated categories. Its views point into the registry's strings and are used up
  // by the tree loop below, before a row's action can register more settings.
  std::set<std::string_view> categories;
  for (const cvar::FlagInfo& flag : registry) {
    categories.insert(flag.category);
  }
  for (std::string_view category : categories) {
    // Walks the path and creates the nodes it lacks. "Input/Keybinds/System" has segment ends at
    // 5, 14 and 21, giving the paths "Input", "Input/Keybinds" and the whole. An empty category
    // adds no node; its settings show under the root or through a search.
    CatNode* node = &root;
    size_t start = 0;
    while (start < category.size()) {
      size_t end = category.find('/', start);
      if (end == std::string_view::npos) {
        end = category.size();
      }
      const std::string_view segment = category.substr(start, end - start);
      auto it = node->children.find(segment);
      if (it == node->children.end()) {
        it = node->children.emplace(std::string(segment), CatNode{}).first;
        it->second.name = std::string(segment);
      }
      CatNode& child = it->second;
      child.full_path = std::string(category.substr(0, end));
      // Marks the last segment only. A node that is also a step towards deeper categories keeps
      // its mark.
      if (end == category.size()) {
        child.has_settings = true;
      }
      node = &child;
      start = end + 1;
    }
  }

  // Taken before the search field is drawn, so text typed in this frame filters the list from the
  // next one.
  const std::string lowered_search = Lowered(search_);

  ImGui::SetNextWindowSize(ImVec2(620.0f, 480.0f), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowBgAlpha(0.85f);
  if (!ImGui::Begin("Settings##qov", &visible_, ImGuiWindowFlags_NoCollapse)) {
    // Begin needs its End even when it returns false. Leaving here draws no rows, so OnDraw also
    // ends a waiting capture.
    ImGui::End();
    return;
  }
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputText("##search", search_, sizeof(search_));
  ImGui::Separator();

  // The negative height leaves 30 pixels below the child for the save row; the settings list uses
  // the same value to match.
  ImGui::BeginChild("##cats", ImVec2(160.0f, -30.0f), true);
  const std::string root_label = settings_file_.stem().string() + "##root";
  ImGuiTreeNodeFlags root_flags = ImGuiTreeNodeFlags_DefaultOpen;
  if (selected_category_.empty()) {
    root_flags |= ImGuiTreeNodeFlags_Selected;
  }
  const bool root_open = ImGui::TreeNodeEx(root_label.c_str(), root_flags);
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
    // An empty category means no category filter, so the root lists every setting.
    selected_category_.clear();
  }
  if (root_open) {
    DrawCategoryChildren(root, 1);
    ImGui::TreePop();
  }
  ImGui::EndChild();

  ImGui::SameLine();
  ImGui::BeginChild("##cvars", ImVec2(0.0f, -30.0f), false);
  // Cleared only when the list is about to be redrawn; a frame that returned earlier keeps the
  // rows of the last one drawn.
  listed_.clear();
  // The index loop stays valid when an action registers settings while the list is drawn.
  for (size_t index = 0; index < registry.size(); ++index) {
    const cvar::FlagInfo& flag = registry[index];
    if (!Listed(flag, lowered_search)) {
      continue;
    }
    // The rows reuse widget labels such as "##v", so the setting's name is what keeps their ImGui
    // ids apart.
    ImGui::PushID(flag.name.c_str());
    // Kept in a local: the row's action may register settings and move the registry's entries, so
    // `flag` is not read again once the row is drawn.
    const bool init_only = flag.lifecycle == cvar::FlagLifecycle::kInitOnly;
    if (init_only) {
      ImGui::BeginDisabled();
    }
    const std::string value = flag.getter ? flag.getter() : std::string();
    ListedRow row;
    row.registry_index = index;
    row.disabled = init_only;
    if (IsKeySetting(flag)) {
      DrawKeyRow(flag, value, row);
    } else {
      DrawOrdinaryRow(flag, value, row);
    }
    listed_.push_back(row);
    if (init_only) {
      ImGui::EndDisabled();
    }
    ImGui::PopID();
  }
  ImGui::EndChild();

  ImGui::Separator();
  if (ImGui::Button("Save to config")) {
    cvar::SaveConfig(settings_file_);
  }
  save_button_ = LastItemRect();
  ImGui::SameLine();
  ImGui::TextDisabled("(%s)", settings_file_.filename().string().c_str());
  ImGui::End();
  (void)io;
}

// Turns the setting's text into a widget of its type and writes back only when the widget reports
// a change. Setting `row.editor` must follow the widget directly.
void SettingsDialog::DrawOrdinaryRow(const cvar::FlagInfo& flag, const std::string& value,
                                     ListedRow& row) {
  const float row_start = ImGui::GetCursorPosX();
  const LifecycleStyle style = StyleOf(flag.lifecycle);
  ImGui::TextColored(style.colour, "%-20s", flag.name.c_str());
  if (ImGui::IsItemHovered()) {
    if (flag.description.empty()) {
      ImGui::SetTooltip("[%s]", style.tooltip);
    } else {
      ImGui::SetTooltip("%s\n[%s]", flag.description.c_str(), style.tooltip);
    }
  }
  ImGui::SameLine(row_start + kEditorOffset);
  ImGui::SetNextItemWidth(kEditorWidth);
  switch (flag.type) {
    case cvar::FlagType::kBool: {
      bool checked = value == "true";
      if (ImGui::Checkbox("##v", &checked)) {
        cvar::SetFlagByName(flag.name, checked ? "true" : "false");
      }
      row.editor = LastItemRect();
      break;
    }
    case cvar::FlagType::kInt32:
    case cvar::FlagType::kInt2:
    case cvar::FlagType::kUint32:
    case cvar::FlagType::kInt4: {
      // Text that does not parse shows as 0, and nothing is stored until the user edits the field.
      int number = cvar::ParseInt32Text(value).value_or(0);
      if (ImGui::InputInt("##v", &number, 1, 100)) {
        // Input is pulled into the setting's limits before it is stored: with limits 0 and 100,
        // typing 250 stores "100".
        number = std::clamp(number, Int32Limit(flag.constraints.min, INT32_MIN),
                            Int32Limit(flag.constraints.max, INT32_MAX));
        cvar::SetFlagByName(flag.name, std::to_string(number));
      }
      row.editor = LastItemRect();
      break;
    }
    case cvar::FlagType::kDouble: {
      double number = 0.0;
      cvar::ParseDouble(value, number);
      // Zero steps leave out the plus and minus buttons.
      if (ImGui::InputDouble("##v", &number, 0.0, 0.0, "%.4f")) {
        if (flag.constraints.min)
          number = std::max(number, *flag.constraints.min);
        if (flag.constraints.max)
          number = std::min(number, *flag.constraints.max);
        cvar::SetFlagByName(flag.name, cvar::FormatDoubleText(number));
      }
      row.editor = LastItemRect();
      break;
    }
    case cvar::FlagType::kString:
      if (!flag.constraints.allowed_values.empty()) {
        const std::vector<std::string>& allowed = flag.constraints.allowed_values;
        auto current = std::find(allowed.begin(), allowed.end(), value);
        // A value outside the allowed list previews as the first choice, but the setting itself
        // stays as it is until a choice is clicked.
        const std::string& preview = current != allowed.end() ? *current : allowed.front();
        const bool open = ImGui::BeginCombo("##v", preview.c_str());
        // Taken before the choices are drawn, because each of them becomes the last item in turn.
        row.editor = LastItemRect();
        if (open) {
          for (const std::string& choice : allowed) {
            const bool selected = choice == preview;
            if (ImGui::Selectable(choice.c_str(), selected)) {
              cvar::SetFlagByName(flag.name, choice);
            }
            if (selected) {
              ImGui::SetItemDefaultFocus();
            }
          }
          ImGui::EndCombo();
        }
      } else {
        // A string of any length (a long path included) edits and comes back whole.
        std::string text = value;
        // Returns true on Enter, so half-typed text is not stored. ImGui holds the edit while the
        // field is active, although `text` is refilled from the setting each frame.
        if (ImGui::InputText("##v", &text, ImGuiInputTextFlags_EnterReturnsTrue)) {
          cvar::SetFlagByName(flag.name, text);
        }
        row.editor = LastItemRect();
      }
      break;
    case cvar::FlagType::kCommand:
      // A command without an action still gets its button; pressing it does nothing.
      if (ImGui::Button((flag.name + "##v").c_str()) && flag.action) {
        flag.action();
      }
      row.editor = LastItemRect();
      break;
  }
}

// Shows either the bound key with Rebind and Reset, or the prompt of a running capture, depending
// on whether this setting is the target. Gating is settled first, so a row that has just lost its
// capture already draws its idle form.
void SettingsDialog::DrawKeyRow(const cvar::FlagInfo& flag, const std::string& value,
                                ListedRow& row) {
  const bool gated = flag.category == kControllerCategory && !MouseAndKeyboardMode();
  if (gated) {
    ImGui::BeginDisabled();
    row.disabled = true;
    // A row that goes disabled while it waits for a key stops waiting: a disabled row never
    // changes its binding.
    if (rebinding_target_ == flag.name) {
      rebinding_target_.clear();
    }
  }
  const float row_start = ImGui::GetCursorPosX();
  ImGui::Text("%-20s", flag.description.c_str());
  ImGui::SameLine(row_start + kEditorOffset);
  if (rebinding_target_ != flag.name) {
    ImGui::Text("%-10s", value.c_str());
    ImGui::SameLine();
    const bool rebind = ImGui::SmallButton("Rebind##v");
    row.editor = LastItemRect();
    if (rebind) {
      rebinding_target_ = flag.name;
      rebind_note_.clear();
      // The prompt appears from the next frame on, but the flag is needed now: without it OnDraw
      // would clear the new target at the end of this same frame.
      capture_drawn_ = true;
    }
    ImGui::SameLine();
    if (ImGui::SmallButton("Reset##v")) {
      cvar::SetFlagByName(flag.name, flag.default_value);
    }
    row.reset = LastItemRect();
  } else {
    // The button is just a prompt and its result is ignored; CaptureKey polls the input itself.
    // Rebind fires on mouse release, so the click that started the capture is not taken as LMB.
    ImGui::Button("Press any key...##v", ImVec2(140.0f, 0.0f));
    row.editor = LastItemRect();
    capture_drawn_ = true;
    CaptureKey(flag);
  }
  if (!rebind_note_.empty() && rebind_note_row_ == flag.name) {
    ImGui::SameLine();
    ImGui::TextColored(ImVec4(1.0f, 0.8f, 0.2f, 1.0f), "%s", rebind_note_.c_str());
  }

  // Counts the other key settings whose text equals this one's: three settings on "A" each show 2.
  // Unbound rows are left out, or all of them would warn about each other. `value` was read before
  // the row was drawn, so a rebind shows here a frame later.
  int others = 0;
  if (!value.empty()) {
    for (const cvar::FlagInfo& other : cvar::GetRegistry()) {
      if (other.name != flag.name && IsKeySetting(other) && other.getter &&
          other.getter() == value) {
        ++others;
      }
    }
    if (others > 0) {
      ImGui::SameLine();
      ImGui::TextColored(ImVec4(1.0f, 0.8f, 0.2f, 1.0f), "(!)");
      if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("Key '%s' is also bound to %d other action(s)", value.c_str(), others);
      }
    }
  }
  row.other_bindings = others;
  if (gated) {
    ImGui::EndDisabled();
  }
}

void SettingsDialog::CaptureKey(const cvar::FlagInfo& flag) {
  // Tested ahead of the other keys so that it cancels and leaves the binding alone.
  if (ImGui::IsKeyPressed(vk::kEscape, true)) {
    rebinding_target_.clear();
    return;
  }
  for (uint16_t key : CaptureKeyOrder()) {
    if (ImGui::IsKeyPressed(key, true)) {
      // A key without a name (the keypad's decimal point) ends the capture unchanged.
      if (std::string name = VirtualKeyToKeyName(key); !name.empty()) {
        Bind(flag, name);
      }
      // The capture ends even if Bind refuses the key; the note beside the row then tells why, and
      // another try needs Rebind again.
      rebinding_target_.clear();
      break;
    }
  }
  // Indexed by ImGui's button numbers: 0 is left, 1 right and 2 middle.
  static constexpr const char* kButtonNames[] = {"LMB", "RMB", "MMB"};
  for (int button = 0; button < 3; ++button) {
    if (ImGui::IsMouseClicked(button)) {
      Bind(flag, kButtonNames[button]);
      rebinding_target_.clear();
      break;
    }
  }
}

const cvar::FlagInfo* SettingsDialog::HotkeyConflict(const cvar::FlagInfo& flag,
                                                     std::string_view key_name) {
  // If the setting is a hotkey, it is compared with every other key setting; if not, with hotkeys
  // only. Two ordinary bindings on one key are therefore no conflict. The result points into the
  // registry.
  const bool hotkey = flag.category == kHotkeyCategory;
  for (const cvar::FlagInfo& other : cvar::GetRegistry()) {
    if (other.name != flag.name && IsKeySetting(other) &&
        (hotkey || other.category == kHotkeyCategory) && other.getter &&
        other.getter() == key_name) {
      return &other;
    }
  }
  return nullptr;
}

// Pressing the key the setting already holds skips the conflict check, so it never raises a note,
// even where that key is shared.
void SettingsDialog::Bind(const cvar::FlagInfo& flag, const std::string& key_name) {
  // A key that a hotkey holds, or a hotkey's key that another binding holds, is refused: a key
  // runs only the first hotkey bound to it (the other is lost), and a hotkey on a key the game
  // reads fires in play. Other bindings may share a key (one key pressing two pad buttons): their
  // rows show the warning.
  if (flag.getter && flag.getter() != key_name) {
    if (const cvar::FlagInfo* holder = HotkeyConflict(flag, key_name)) {
      rebind_note_row_ = flag.name;
      rebind_note_ = key_name + " is already bound to " +
                     (holder->description.empty() ? holder->name : holder->description);
      return;
    }
  }
  // An accepted key also removes the note of an earlier refusal, on whichever row it stood.
  rebind_note_.clear();
  cvar::SetFlagByName(flag.name, key_name);
}

}  // namespace qov::ui
