#pragma once

// The overlay settings editor: every registered setting, browsed through a tree of the
// settings' categories or filtered by a search over names and descriptions, each with an editor
// for its type; key settings (categories "Input/Keybinds" and below) get a key-capture row with
// Rebind and Reset and a warning for keys bound twice. "Save to config" writes the modified
// settings to the application's settings file. Hidden at first; the hotkey `bind_settings`
// shows and hides it, and so does the window's close button.
//
// UI thread only. It reads the registry without a lock of its own, and every change goes through
// qov::cvar::SetFlagByName, which checks and logs; a refused value simply leaves the setting as
// it was. The tree and the filter are rebuilt every frame, so settings registered later appear
// at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/cvar.h"
#include "ui/imgui_dialog.h"

namespace qov::ui {

class SettingsDialog final : public ImGuiDialog {
 public:
  static constexpr size_t kSearchSize = 128;
  // The category whose rows only take input while the mouse-and-keyboard mode is on.
  static constexpr std::string_view kControllerCategory = "Input/Keybinds/Controller";
  // The category of the hotkey bindings (the settings of RegisterBind).
  static constexpr std::string_view kHotkeyCategory = "Input/Keybinds/System";

  // `settings_file` is where "Save to config" writes; it need not exist.
  SettingsDialog(ImGuiDrawer* drawer, std::filesystem::path settings_file);
  ~SettingsDialog() override;

  bool visible() const { return visible_; }
  void Toggle() { visible_ = !visible_; }
  const std::filesystem::path& settings_file() const { return settings_file_; }

  // The category shown; empty shows every setting.
  const std::string& selected_category() const { return selected_category_; }
  void SelectCategory(std::string category) { selected_category_ = std::move(category); }
  std::string_view search() const { return search_; }
  // Longer texts are cut to what the search field holds.
  void SetSearch(std::string_view text);
  // The key setting waiting for a key; empty when none.
  const std::string& rebinding_target() const { return rebinding_target_; }
  // Why the last capture kept its row's key (a key a hotkey holds, or a hotkey's key held
  // elsewhere); empty when it did not.
  const std::string& rebind_note() const { return rebind_note_; }

  // Where an item was drawn at the last frame, in display coordinates.
  struct ItemRect {
    float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    float centre_x() const { return (min_x + max_x) * 0.5f; }
    float centre_y() const { return (min_y + max_y) * 0.5f; }
  };
  // One row of the last frame's list.
  struct ListedRow {
    size_t registry_index = 0;  // into qov::cvar::GetRegistry()
    bool disabled = false;
    // For key settings: how many other key settings hold the same key (0 for other rows).
    int other_bindings = 0;
    // The editor; for a key setting the "Rebind" button (or the capture's button).
    ItemRect editor;
    // For key settings: the "Reset" button (empty while the row waits for a key).
    ItemRect reset;
  };
  const std::vector<ListedRow>& listed_rows() const { return listed_; }
  const ItemRect& save_button() const { return save_button_; }

  // A setting of "Input/Keybinds" or a category below it.
  static bool IsKeySetting(const cvar::FlagInfo& flag);
  // Whether `mnk_mode` is on; off while no setting of that name is registered.
  static bool MouseAndKeyboardMode();
  // The virtual keys a capture tests, in the order of Dear ImGui's named keys (Escape, which
  // cancels, left out; the Enter keys share one code, and so do the left and right modifiers).
  static const std::vector<uint16_t>& CaptureKeyOrder();

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  struct CatNode;
  void DrawCategoryChildren(const CatNode& node, int depth);
  bool Listed(const cvar::FlagInfo& flag, const std::string& lowered_search) const;
  void DrawOrdinaryRow(const cvar::FlagInfo& flag, const std::string& value, ListedRow& row);
  void DrawKeyRow(const cvar::FlagInfo& flag, const std::string& value, ListedRow& row);
  void DrawWindow(ImGuiIO& io);
  void CaptureKey(const cvar::FlagInfo& flag);
  // Gives the key setting a key name, unless that makes a hotkey share its key: then the
  // binding stays and the row shows why.
  void Bind(const cvar::FlagInfo& flag, const std::string& key_name);
  // The first other key setting holding `key_name` where `flag` or it is a hotkey; null when
  // none.
  static const cvar::FlagInfo* HotkeyConflict(const cvar::FlagInfo& flag,
                                              std::string_view key_name);

  bool visible_ = false;
  std::filesystem::path settings_file_;
  char search_[kSearchSize] = {};
  std::string selected_category_;
  std::string rebinding_target_;
  // Whether this frame drew the row waiting for a key.
  bool capture_drawn_ = false;
  // Why the last capture left its row's key as it was, shown beside that row.
  std::string rebind_note_;
  std::string rebind_note_row_;
  std::vector<ListedRow> listed_;
  ItemRect save_button_;
};

}  // namespace qov::ui
