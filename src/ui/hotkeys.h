#pragma once

// Named hotkeys. A component registers an action under a name with a default key; from then on a
// key-down on the main window whose virtual-key code is the key currently assigned to that name
// runs the action. Each binding is also a runtime string setting of category
// "Input/Keybinds/System" holding a key name, so it can be rebound wherever settings are set and
// is written by a settings save.
//
// Key names come from a fixed table of 112 names ("F1".."F24", "A".."Z", "0".."9", "Backtick",
// "Return", "Numpad0", "LMB", ...), matched exactly (case-sensitive). The mouse-button names
// never match a key event; they serve mouse rebinding and the input driver's key settings.
//
// Concurrency: the registry has one process-wide mutex, taken by RegisterBind, UnregisterBind and
// DispatchKeyBind, and held while an action runs. An action therefore must not call any of the
// three: doing so ends the process with a message naming the breach (rather than deadlocking).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/cvar.h"

namespace qov::ui {

class KeyEvent;

// One registered binding. Entries live from registration to process exit and never move: the
// binding's setting holds the address of its key name.
struct HotkeyBinding {
  std::string name;
  // The current value of the binding's setting (set from the settings thread, read by dispatch).
  cvar::StringValue key_name;
  // Empty once unregistered.
  std::function<void()> action;
  // The key name the entry was registered with.
  std::string default_key;
};

// Appends a binding and registers its setting (default text `default_key`, any text accepted).
// A registration under the name of an entry that was unregistered gives that entry the action
// again, with the key its setting holds. A second registration under a name whose entry is still
// registered appends a second entry, which keeps its default key (the settings registry keeps
// the first setting of a name); dispatch runs the first matching entry that still has an action.
void RegisterBind(std::string_view name, std::string_view default_key, std::string_view description,
                  std::function<void()> action);
// Empties the action of the first entry with that name; the entry and its setting stay, with the
// key it had. A name that no entry has is ignored.
void UnregisterBind(std::string_view name);
// Runs the action of the first entry (registration order) whose key is the event's virtual key,
// marks the event handled and returns true; false when no action ran (and always while a key
// capture is armed). Modifiers and auto-repeat
// are not looked at: Ctrl+F9 runs what F9 runs, and a held key repeats its action.
bool DispatchKeyBind(KeyEvent& event);

// While a key capture is armed (a settings row waiting for the key to bind), DispatchKeyBind runs
// nothing: the key pressed for the capture must not also run the action it is being bound to,
// nor the one it was bound to before. Readable and settable from any thread.
void SetKeyCaptureArmed(bool armed);
bool KeyCaptureArmed();

// Tests only: empties every entry's action and gives every entry its default key again, so that
// a test's actions (and what they capture) do not outlive it. The entries and their settings
// stay, as in the program; a later registration under a name re-arms its entry.
void ResetBindsForTesting();

// The virtual-key code of a key name; 0 for a name not in the table.
uint16_t KeyNameToVirtualKey(std::string_view name);
// The first name in the table for a virtual-key code ("Return" for 0x0D); empty when none.
std::string VirtualKeyToKeyName(uint16_t virtual_key);

// The key-name table in its fixed order.
struct KeyName {
  const char* name;
  uint16_t virtual_key;
};
const KeyName* GetKeyNameTable(size_t& count_out);

}  // namespace qov::ui
