#include "ui/hotkeys.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/logging.h"
#include "ui/ui_event.h"

namespace qov::ui {

namespace {

constexpr KeyName kKeyNames[] = {
    {"F1", 0x70},          {"F2", 0x71},          {"F3", 0x72},         {"F4", 0x73},
    {"F5", 0x74},          {"F6", 0x75},          {"F7", 0x76},         {"F8", 0x77},
    {"F9", 0x78},          {"F10", 0x79},         {"F11", 0x7A},        {"F12", 0x7B},
    {"F13", 0x7C},         {"F14", 0x7D},         {"F15", 0x7E},        {"F16", 0x7F},
    {"F17", 0x80},         {"F18", 0x81},         {"F19", 0x82},        {"F20", 0x83},
    {"F21", 0x84},         {"F22", 0x85},         {"F23", 0x86},        {"F24", 0x87},
    {"A", 0x41},           {"B", 0x42},           {"C", 0x43},          {"D", 0x44},
    {"E", 0x45},           {"F", 0x46},           {"G", 0x47},          {"H", 0x48},
    {"I", 0x49},           {"J", 0x4A},           {"K", 0x4B},          {"L", 0x4C},
    {"M", 0x4D},           {"N", 0x4E},           {"O", 0x4F},          {"P", 0x50},
    {"Q", 0x51},           {"R", 0x52},           {"S", 0x53},          {"T", 0x54},
    {"U", 0x55},           {"V", 0x56},           {"W", 0x57},          {"X", 0x58},
    {"Y", 0x59},           {"Z", 0x5A},           {"0", 0x30},          {"1", 0x31},
    {"2", 0x32},           {"3", 0x33},           {"4", 0x34},          {"5", 0x35},
    {"6", 0x36},           {"7", 0x37},           {"8", 0x38},          {"9", 0x39},
    {"Backtick", 0xC0},    {"Minus", 0xBD},       {"Plus", 0xBB},       {"Comma", 0xBC},
    {"Period", 0xBE},      {"Semicolon", 0xBA},   {"Slash", 0xBF},      {"Backslash", 0xDC},
    {"LBracket", 0xDB},    {"RBracket", 0xDD},    {"Quote", 0xDE},      {"Escape", 0x1B},
    {"Return", 0x0D},      {"Space", 0x20},       {"Tab", 0x09},        {"Backspace", 0x08},
    {"Delete", 0x2E},      {"Insert", 0x2D},      {"Home", 0x24},       {"End", 0x23},
    {"PageUp", 0x21},      {"PageDown", 0x22},    {"Left", 0x25},       {"Right", 0x27},
    {"Up", 0x26},          {"Down", 0x28},        {"Shift", 0x10},      {"Control", 0x11},
    {"Alt", 0x12},         {"Numpad0", 0x60},     {"Numpad1", 0x61},    {"Numpad2", 0x62},
    {"Numpad3", 0x63},     {"Numpad4", 0x64},     {"Numpad5", 0x65},    {"Numpad6", 0x66},
    {"Numpad7", 0x67},     {"Numpad8", 0x68},     {"Numpad9", 0x69},    {"NumpadEnter", 0x0D},
    {"NumpadPlus", 0x6B},  {"NumpadMinus", 0x6D}, {"NumpadStar", 0x6A}, {"NumpadSlash", 0x6F},
    {"PrintScreen", 0x2C}, {"Pause", 0x13},       {"CapsLock", 0x14},   {"NumLock", 0x90},
    {"ScrollLock", 0x91},  {"LMB", 0x01},         {"RMB", 0x02},        {"MMB", 0x04},
};
static_assert(std::size(kKeyNames) == 112);

const std::unordered_map<std::string_view, uint16_t>& KeyNameMap() {
  static const auto* map = [] {
    auto* names = new std::unordered_map<std::string_view, uint16_t>();
    for (const KeyName& key : kKeyNames) {
      names->emplace(key.name, key.virtual_key);
    }
    return names;
  }();
  return *map;
}

// The codes of "LMB", "RMB" and "MMB": a binding set to one of them never fires on a key.
bool IsMouseButtonCode(uint16_t code) {
  return code == 0x01 || code == 0x02 || code == 0x04;
}

struct Registry {
  std::mutex mutex;
  // A deque: entries never move as it grows, so the settings' callbacks may keep their address.
  std::deque<HotkeyBinding> bindings;
  // The thread running an action (with the mutex held), so that a call back into the registry
  // from the action is caught instead of deadlocking.
  std::atomic<std::thread::id> dispatching_thread{};
};

std::atomic<bool>& CaptureArmed() {
  static std::atomic<bool> armed{false};
  return armed;
}

Registry& GetRegistry() {
  // Never destroyed: the settings registry keeps callbacks into its entries to process exit.
  static Registry* registry = new Registry();
  return *registry;
}

void CheckNotInsideAction(Registry& registry, const char* operation) {
  if (registry.dispatching_thread.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    return;
  }
  QOV_LOG_CRITICAL(kLogCore,
                   "Hotkeys: {} called from inside a hotkey action; actions run with the "
                   "binding registry locked and must not register, unregister or dispatch",
                   operation);
  FlushLogs();
  std::fprintf(stderr,
               "Hotkeys: %s called from inside a hotkey action; actions run with the binding "
               "registry locked and must not register, unregister or dispatch\n",
               operation);
  std::abort();
}

}  // namespace

const KeyName* GetKeyNameTable(size_t& count_out) {
  count_out = std::size(kKeyNames);
  return kKeyNames;
}

uint16_t KeyNameToVirtualKey(std::string_view name) {
  const auto& map = KeyNameMap();
  auto it = map.find(name);
  return it == map.end() ? 0 : it->second;
}

std::string VirtualKeyToKeyName(uint16_t virtual_key) {
  for (const KeyName& key : kKeyNames) {
    if (key.virtual_key == virtual_key) {
      return key.name;
    }
  }
  return {};
}

void RegisterBind(std::string_view name, std::string_view default_key, std::string_view description,
                  std::function<void()> action) {
  Registry& registry = GetRegistry();
  CheckNotInsideAction(registry, "RegisterBind");
  std::lock_guard lock(registry.mutex);
  // An entry of this name that was unregistered is armed again, with the key its setting holds:
  // an owner made anew after its predecessor went (a dialog recreated) must not leave a second
  // entry behind that no UnregisterBind reaches, and whose action would outlive its owner.
  for (HotkeyBinding& existing : registry.bindings) {
    if (existing.name == name && !existing.action) {
      existing.action = std::move(action);
      return;
    }
  }
  HotkeyBinding& binding = registry.bindings.emplace_back();
  binding.name.assign(name);
  binding.key_name = default_key;
  binding.default_key.assign(default_key);
  binding.action = std::move(action);

  cvar::FlagInfo info;
  info.name = std::string(name);
  info.type = cvar::FlagType::kString;
  info.category = "Input/Keybinds/System";
  info.description = std::string(description);
  info.lifecycle = cvar::FlagLifecycle::kLive;
  info.default_value = std::string(default_key);
  // Any text is taken: a name the table lacks simply never fires.
  cvar::StringValue* key_name = &binding.key_name;
  info.setter = [key_name](std::string_view text) {
    key_name->set(text);
    return true;
  };
  info.getter = [key_name] { return key_name->get(); };
  // Ignored when a setting of this name exists already; a kept settings-file value for it is
  // applied here.
  cvar::Register(std::move(info));
}

void UnregisterBind(std::string_view name) {
  Registry& registry = GetRegistry();
  CheckNotInsideAction(registry, "UnregisterBind");
  std::lock_guard lock(registry.mutex);
  for (HotkeyBinding& binding : registry.bindings) {
    if (binding.name == name) {
      binding.action = nullptr;
      return;
    }
  }
}

void SetKeyCaptureArmed(bool armed) {
  CaptureArmed().store(armed, std::memory_order_relaxed);
}

bool KeyCaptureArmed() {
  return CaptureArmed().load(std::memory_order_relaxed);
}

void ResetBindsForTesting() {
  SetKeyCaptureArmed(false);
  Registry& registry = GetRegistry();
  CheckNotInsideAction(registry, "ResetBindsForTesting");
  std::lock_guard lock(registry.mutex);
  for (HotkeyBinding& binding : registry.bindings) {
    binding.action = nullptr;
    binding.key_name.set(binding.default_key);
  }
}

bool DispatchKeyBind(KeyEvent& event) {
  Registry& registry = GetRegistry();
  CheckNotInsideAction(registry, "DispatchKeyBind");
  if (KeyCaptureArmed()) {
    return false;
  }
  std::lock_guard lock(registry.mutex);
  for (HotkeyBinding& binding : registry.bindings) {
    if (!binding.action) {
      continue;
    }
    const uint16_t key = KeyNameToVirtualKey(binding.key_name.get());
    if (key == 0 || IsMouseButtonCode(key) || key != event.virtual_key()) {
      continue;
    }
    struct DispatchingMark {
      std::atomic<std::thread::id>& thread;
      ~DispatchingMark() { thread.store(std::thread::id(), std::memory_order_relaxed); }
    } mark{registry.dispatching_thread};
    mark.thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    binding.action();
    event.set_handled(true);
    return true;
  }
  return false;
}

}  // namespace qov::ui
