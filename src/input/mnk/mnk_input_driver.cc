/*
 * Turns window events into a polled gamepad: the handlers write held keys into a 256-entry table
 * and mouse travel into two sums, and GetState combines both with the bindings into one pad state,
 * consuming the travel. Typed and pasted text takes a second path, through a bounded ring that
 * GetKeystroke empties from its oldest end. Handlers and polls meet under mutex_, while focus and
 * the plain settings are atomics tested before it. Cursor capture goes the other way: a poll
 * records its wish in the shared UiSide and queues a function that applies it on the UI thread,
 * which needs the window supplied by OnWindowAvailable.
 */
#include "input/mnk/mnk_input_driver.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "core/cvar.h"
#include "core/logging.h"
#include "ui/clipboard.h"
#include "ui/hotkeys.h"
#include "ui/windowed_app_context.h"

// The driver's switches.
QOV_DEFINE_BOOL(mnk_mode, false, "Enable keyboard/mouse controller emulation", "Input");
QOV_DEFINE_BOOL(mnk_mouse, false, "Mouse drives the right stick (captures the cursor)", "Input");
QOV_DEFINE_INT32(mnk_user_index, 0, "Controller slot (0-3) for MnK", "Input");
QOV_CVAR_RANGE(mnk_user_index, 0, 3);
QOV_DEFINE_DOUBLE(mnk_sensitivity, 1.0, "Mouse sensitivity for right stick", "Input");
QOV_CVAR_RANGE(mnk_sensitivity, 0.01, 10.0);

// One key name per control of the emulated pad.
#define QOV_KEYBINDS_CONTROLLER "Input/Keybinds/Controller"
QOV_DEFINE_STRING(keybind_a, "Space", "A button", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_b, "Shift", "B button", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_x, "R", "X button", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_y, "E", "Y button", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_left_trigger, "Z", "Left trigger", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_right_trigger, "Control", "Right trigger", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_left_shoulder, "Q", "Left shoulder", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_right_shoulder, "F", "Right shoulder", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_lstick_up, "W", "Left stick up", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_lstick_down, "S", "Left stick down", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_lstick_left, "A", "Left stick left", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_lstick_right, "D", "Left stick right", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_lstick_press, "C", "Left stick press", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_rstick_up, "I", "Right stick up", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_rstick_down, "K", "Right stick down", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_rstick_left, "J", "Right stick left", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_rstick_right, "L", "Right stick right", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_rstick_press, "M", "Right stick press", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_dpad_up, "Up", "D-pad up", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_dpad_down, "Down", "D-pad down", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_dpad_left, "Left", "D-pad left", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_dpad_right, "Right", "D-pad right", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_back, "Tab", "Back button", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_start, "Escape", "Start button", QOV_KEYBINDS_CONTROLLER);
QOV_DEFINE_STRING(keybind_guide, "", "Guide button", QOV_KEYBINDS_CONTROLLER);
#undef QOV_KEYBINDS_CONTROLLER

namespace qov::input::mnk {

namespace {

constexpr uint16_t kVkLButton = 0x01;
constexpr uint16_t kVkRButton = 0x02;
constexpr uint16_t kVkMButton = 0x04;
constexpr uint16_t kVkSpace = 0x20;
constexpr uint16_t kVkV = 0x56;
constexpr uint16_t kVkControl = 0x11;
constexpr uint16_t kVkLControl = 0xA2;
constexpr uint16_t kVkRControl = 0xA3;
constexpr uint16_t kVkPacket = 0xE7;

// The settings are written by the registry on the UI thread while polls read them.
template <typename T>
T Read(T& value) {
  // Relaxed order is enough because each setting is used on its own and no other data is published
  // through it. atomic_ref needs a trivially copyable type, so the text bindings go through get()
  // instead.
  return std::atomic_ref<T>(value).load(std::memory_order_relaxed);
}

// Keys that queue a keystroke record when they go down and up.
bool IsNavigationKey(uint16_t code) {
  switch (code) {
    case 0x03:  // cancel
    case 0x08:  // backspace
    case 0x09:  // tab
    case 0x0D:  // return
    case 0x10:  // shift
    case 0x14:  // caps lock
    case 0x1B:  // escape
    case 0x20:  // space
    case 0x25:  // left
    case 0x26:  // up
    case 0x27:  // right
    case 0x28:  // down
      return true;
    default:
      return false;
  }
}

// Code units that never become a character record: surrogates and control characters.
bool IsFilteredUnit(char16_t unit) {
  // A character beyond the basic plane is dropped whole, as both its halves are surrogates:
  // U+1F600 arrives as D83D DE00 and neither unit passes. Newline (0x0A) goes too, while 0xE9 is
  // kept.
  return (unit >= 0xD800 && unit <= 0xDFFF) || unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
}

struct ButtonBinding {
  cvar::StringValue* binding;
  uint16_t bit;
};
// GetState resolves this table into an array of codes with the same indices. Order has no effect
// on the result, since the bits are ORed, and one key may drive several buttons.
const ButtonBinding kButtonBindings[] = {
    {&cvars::keybind_dpad_up, kButtonDpadUp},
    {&cvars::keybind_dpad_down, kButtonDpadDown},
    {&cvars::keybind_dpad_left, kButtonDpadLeft},
    {&cvars::keybind_dpad_right, kButtonDpadRight},
    {&cvars::keybind_start, kButtonStart},
    {&cvars::keybind_back, kButtonBack},
    {&cvars::keybind_lstick_press, kButtonLeftThumb},
    {&cvars::keybind_rstick_press, kButtonRightThumb},
    {&cvars::keybind_left_shoulder, kButtonLeftShoulder},
    {&cvars::keybind_right_shoulder, kButtonRightShoulder},
    {&cvars::keybind_guide, kButtonGuide},
    {&cvars::keybind_a, kButtonA},
    {&cvars::keybind_b, kButtonB},
    {&cvars::keybind_x, kButtonX},
    {&cvars::keybind_y, kButtonY},
};

constexpr int32_t kStickFull = 32767;
// Mouse pixels to stick units at sensitivity 1.
constexpr double kMouseGain = 200.0;
// The mouse part's bound before its conversion to an integer: wide enough to push the stick from
// one end to the other, and an exact integer in any double.
constexpr double kMouseLimit = 65535.0;

}  // namespace

MnkInputDriver::MnkInputDriver(ui::Window* window, size_t window_z_order)
    : InputDriver(window, window_z_order) {}

// Clearing ui_->window also disarms a capture update still queued on the UI thread: that function
// tests the pointer before it touches the driver. After OnClosing the pointer is already null and
// nothing is done.
MnkInputDriver::~MnkInputDriver() {
  if (ui::Window* window = ui_->window) {
    window->RemoveInputListener(this);
    window->RemoveListener(this);
    ui_->window = nullptr;
  }
}

X_STATUS MnkInputDriver::Setup() {
  QOV_LOG_INFO(kLogCore, "MnK input driver initialized");
  return X_STATUS_SUCCESS;
}

bool MnkInputDriver::ServesUser(uint32_t user_index) {
  return Read(cvars::mnk_mode) && static_cast<int32_t>(user_index) == Read(cvars::mnk_user_index);
}

uint16_t MnkInputDriver::ResolveBinding(std::string_view key_name) {
  const uint16_t code = ui::KeyNameToVirtualKey(key_name);
  // Codes index the 256 entries of keys_ without a further check, so a larger one becomes 0, which
  // GetState treats as unbound.
  return code <= 0xFF ? code : 0;
}

int16_t MnkInputDriver::RightStickAxis(int32_t key_part, double motion, double sensitivity) {
  double mouse = motion * sensitivity * kMouseGain;
  // An infinite sensitivity times zero motion gives NaN, which clamp would let through, and
  // converting NaN to an integer is undefined.
  if (std::isnan(mouse))
    mouse = 0.0;
  // The bound must come before the integer conversion, which is undefined for values out of range.
  // With the key part at -32767, a motion of 1000 at sensitivity 1 gives 200000, cut to 65535; the
  // sum 32768 is then cut to 32767.
  mouse = std::clamp(mouse, -kMouseLimit, kMouseLimit);
  const int32_t sum = key_part + static_cast<int32_t>(mouse);
  return static_cast<int16_t>(std::clamp(sum, -32768, 32767));
}

X_RESULT MnkInputDriver::GetCapabilities(uint32_t user_index, uint32_t flags,
                                         X_INPUT_CAPABILITIES* out) {
  if (!ServesUser(user_index))
    return X_ERROR_DEVICE_NOT_CONNECTED;
  if (!out)
    return X_ERROR_SUCCESS;
  *out = FullGamepadCapabilities();
  return X_ERROR_SUCCESS;
}

X_RESULT MnkInputDriver::SetState(uint32_t user_index, X_INPUT_VIBRATION* vibration) {
  return ServesUser(user_index) ? X_ERROR_SUCCESS : X_ERROR_DEVICE_NOT_CONNECTED;
}

X_RESULT MnkInputDriver::GetState(uint32_t user_index, X_INPUT_STATE* out) {
  if (!ServesUser(user_index))
    return X_ERROR_DEVICE_NOT_CONNECTED;
  // Runs even when the poll below answers with an idle pad, because losing focus or activity must
  // also lead to a release of the cursor.
  UpdateCapture();

  // An inactive poll reports a neutral pad under the current packet number; it neither advances
  // the number nor consumes motion.
  if (!IsActive() || !has_focus_.load()) {
    std::lock_guard lock(mutex_);
    if (out) {
      *out = X_INPUT_STATE{};
      out->packet_number = packet_number_;
    }
    return X_ERROR_SUCCESS;
  }

  // The binding texts are copied outside the lock (each under its own value's lock).
  std::array<uint16_t, std::size(kButtonBindings)> button_codes;
  for (size_t i = 0; i < std::size(kButtonBindings); ++i)
    button_codes[i] = ResolveBinding(kButtonBindings[i].binding->get());
  const uint16_t left_trigger = ResolveBinding(cvars::keybind_left_trigger.get());
  const uint16_t right_trigger = ResolveBinding(cvars::keybind_right_trigger.get());
  const uint16_t lstick[4] = {
      ResolveBinding(cvars::keybind_lstick_left.get()),
      ResolveBinding(cvars::keybind_lstick_right.get()),
      ResolveBinding(cvars::keybind_lstick_up.get()),
      ResolveBinding(cvars::keybind_lstick_down.get()),
  };
  const uint16_t rstick[4] = {
      ResolveBinding(cvars::keybind_rstick_left.get()),
      ResolveBinding(cvars::keybind_rstick_right.get()),
      ResolveBinding(cvars::keybind_rstick_up.get()),
      ResolveBinding(cvars::keybind_rstick_down.get()),
  };
  const double sensitivity = Read(cvars::mnk_sensitivity);

  std::lock_guard lock(mutex_);
  auto pressed = [&](uint16_t code) { return code != 0 && keys_[code] != 0; };
  // Each axis is the sum of its two directions: both held give 0.
  auto axis = [&](uint16_t negative, uint16_t positive) {
    return (pressed(negative) ? -kStickFull : 0) + (pressed(positive) ? kStickFull : 0);
  };
  uint16_t buttons = 0;
  for (size_t i = 0; i < std::size(kButtonBindings); ++i) {
    if (pressed(button_codes[i]))
      buttons |= kButtonBindings[i].bit;
  }
  const int32_t lx = axis(lstick[0], lstick[1]);
  const int32_t ly = axis(lstick[3], lstick[2]);
  // Mouse motion down the screen moves the stick down.
  const int16_t rx = RightStickAxis(axis(rstick[0], rstick[1]), motion_x_, sensitivity);
  // The conversion to double comes before the minus sign because the negative of the smallest
  // 32-bit integer does not fit in 32 bits.
  const int16_t ry =
      RightStickAxis(axis(rstick[3], rstick[2]), -static_cast<double>(motion_y_), sensitivity);
  // Consumed by this poll: the stick shows the travel since the last one and returns to its key
  // part when the mouse rests. A travel of 10 pixels at sensitivity 1 gives 2000 for a single
  // poll.
  motion_x_ = 0;
  motion_y_ = 0;
  ++packet_number_;
  if (out) {
    out->packet_number = packet_number_;
    out->gamepad.buttons = buttons;
    out->gamepad.left_trigger = pressed(left_trigger) ? 0xFF : 0;
    out->gamepad.right_trigger = pressed(right_trigger) ? 0xFF : 0;
    out->gamepad.thumb_lx = static_cast<int16_t>(lx);
    out->gamepad.thumb_ly = static_cast<int16_t>(ly);
    out->gamepad.thumb_rx = rx;
    out->gamepad.thumb_ry = ry;
  }
  return X_ERROR_SUCCESS;
}

X_RESULT MnkInputDriver::GetKeystroke(uint32_t user_index, uint32_t flags, X_INPUT_KEYSTROKE* out) {
  if (!ServesUser(user_index))
    return X_ERROR_DEVICE_NOT_CONNECTED;
  std::lock_guard lock(mutex_);
  if (queue_count_ == 0)
    return X_ERROR_EMPTY;
  const X_INPUT_KEYSTROKE record = queue_[queue_head_];
  queue_head_ = (queue_head_ + 1) % kKeystrokeQueueSize;
  --queue_count_;
  if (out)
    *out = record;
  return X_ERROR_SUCCESS;
}

void MnkInputDriver::OnWindowAvailable(ui::Window* window) {
  if (!window)
    return;
  ui_->window = window;
  app_context_.store(&window->app_context());
  window->AddInputListener(this, window_z_order());
  window->AddListener(this);
}

void MnkInputDriver::UpdateCapture() {
  ui::WindowedAppContext* context = app_context_.load();
  if (!context)
    return;
  const bool mouse_mode = Read(cvars::mnk_mouse);
  // The exchange runs only while mouse mode is off, so this block runs once per switch from on to
  // off. Button releases are ignored from then on by OnMouseUp, so a button held during the switch
  // would otherwise stay pressed.
  if (!mouse_mode && previous_mouse_mode_.exchange(mouse_mode)) {
    std::lock_guard lock(mutex_);
    motion_x_ = 0;
    motion_y_ = 0;
    keys_[kVkLButton] = keys_[kVkRButton] = keys_[kVkMButton] = 0;
  }
  previous_mouse_mode_.store(mouse_mode);
  const bool wanted = Read(cvars::mnk_mode) && mouse_mode && has_focus_.load() && IsActive();
  // Published before the pending test, so an update that is already queued but has not read it yet
  // applies this newer decision.
  ui_->wanted.store(wanted);
  // Nothing to capture, release or recentre.
  if (!wanted && !ui_->captured_seen.load())
    return;
  // The window is changed on the UI thread; one update pending serves every poll until it runs.
  if (ui_->update_pending.exchange(true))
    return;
  std::shared_ptr<UiSide> ui = ui_;
  const bool queued = context->CallInUIThread([this, ui] {
    // Cleared before the decision is read: a poll that decides anew from here on can queue another
    // update and is not swallowed by this one.
    ui->update_pending.store(false);
    // A driver that detached (window closing) or went leaves the window alone.
    if (ui->window)
      ApplyCaptureOnUiThread();
  });
  // The function will not run, so the mark must go, or every later update would be skipped.
  if (!queued)
    ui_->update_pending.store(false);
}

void MnkInputDriver::ApplyCaptureOnUiThread() {
  ui::Window* window = ui_->window;
  const bool wanted = ui_->wanted.load();
  if (wanted && !ui_->captured) {
    ui_->captured = true;
    ui_->captured_seen.store(true);
    window->SetCursorVisibility(ui::Window::CursorVisibility::kHidden);
    window->CaptureMouse();
    std::lock_guard lock(mutex_);
    // Travel from before the capture is dropped, so the stick does not jump on the first captured
    // poll.
    motion_x_ = 0;
    motion_y_ = 0;
  } else if (!wanted && ui_->captured) {
    ReleaseCaptureOnUiThread();
  }
  if (!ui_->captured)
    return;
  // Every poll measures the motion from the client area's centre, and the cursor goes back there.
  const int32_t x = static_cast<int32_t>(window->logical_width() / 2);
  const int32_t y = static_cast<int32_t>(window->logical_height() / 2);
  auto* sdl_window = static_cast<SDL_Window*>(window->GetNativeHandle());
  {
    std::lock_guard lock(mutex_);
    // Moving the reference point first makes the next event count from the centre: in a 1280 by
    // 720 client area that is (640, 360), and a move to (650, 360) adds 10 to motion_x_.
    last_mouse_x_ = recentre_x_ = x;
    last_mouse_y_ = recentre_y_ = y;
    // Set before the warp is issued, since its event may arrive at any time afterwards; with no
    // native window there is no warp and no echo to expect.
    warp_echo_pending_ = sdl_window != nullptr;
  }
  // The X server reports the warp as a motion event of its own, which may come after a motion of
  // the user's that it already undid; OnMouseMove takes it as the new reference point only.
  if (sdl_window)
    SDL_WarpMouseInWindow(sdl_window, x, y);
}

void MnkInputDriver::ReleaseCaptureOnUiThread() {
  if (!ui_->captured || !ui_->window)
    return;
  ui_->captured = false;
  ui_->captured_seen.store(false);
  ui_->window->SetCursorVisibility(ui::Window::CursorVisibility::kVisible);
  ui_->window->ReleaseMouse();
}

void MnkInputDriver::QueueKeystrokeLocked(uint16_t virtual_key, uint16_t unicode, uint16_t flags) {
  // A full ring first gives up its oldest record. With the head at 5 and 256 records, the head
  // moves to 6, the count to 255, and the new record lands at (6 + 255) % 256 = 5, the place just
  // freed.
  if (queue_count_ == kKeystrokeQueueSize) {
    queue_head_ = (queue_head_ + 1) % kKeystrokeQueueSize;
    --queue_count_;
  }
  X_INPUT_KEYSTROKE& record = queue_[(queue_head_ + queue_count_) % kKeystrokeQueueSize];
  record.virtual_key = virtual_key;
  record.unicode = unicode;
  record.flags = flags;
  record.user_index = static_cast<uint8_t>(Read(cvars::mnk_user_index) & 0xFF);
  record.hid_code = 0;
  ++queue_count_;
}

bool MnkInputDriver::CtrlHeldLocked(const ui::KeyEvent& e) const {
  return e.is_ctrl_pressed() || keys_[kVkControl] || keys_[kVkLControl] || keys_[kVkRControl];
}

void MnkInputDriver::OnKeyDown(ui::KeyEvent& e) {
  if (!Read(cvars::mnk_mode) || !has_focus_.load())
    return;
  const uint16_t code = e.virtual_key();
  // A unique_lock, because the paste branch must let go before PasteClipboard, which locks the
  // same non-recursive mutex.
  std::unique_lock lock(mutex_);
  if (code == kVkV && CtrlHeldLocked(e)) {
    // Holding Ctrl+V (auto-repeat) pastes once: the latch holds until V goes up.
    const bool latched = paste_latch_;
    paste_latch_ = true;
    // The V of a paste does not count as a held key, so a control bound to V stays released.
    keys_[kVkV] = 0;
    lock.unlock();
    if (!latched)
      PasteClipboard();
    return;
  }
  if (code == kVkV) {
    paste_latch_ = false;
    keys_[kVkV] = 1;
    return;
  }
  if (code <= 0xFF)
    keys_[code] = 1;
  if (IsNavigationKey(code))
    QueueKeystrokeLocked(code, 0, kKeystrokeKeyDown);
}

void MnkInputDriver::PasteClipboard() {
  // The clipboard is read on the UI thread (where key events arrive), outside the lock.
  std::u16string text;
  if (!ui::ReadClipboardText(text, kMaxPasteUnits))
    return;
  std::lock_guard lock(mutex_);
  // Mode and focus are tested again because the clipboard read ran unlocked and either may have
  // changed.
  if (!Read(cvars::mnk_mode) || !has_focus_.load())
    return;
  const size_t units = std::min(text.size(), kMaxPasteUnits);
  for (size_t i = 0; i < units; ++i) {
    const char16_t unit = text[i];
    // The text "A b" plus a newline queues three records: a packet for A, the space key, a packet
    // for b. Pasted units get key-down records only.
    if (IsFilteredUnit(unit))
      continue;
    if (unit == u' ')
      QueueKeystrokeLocked(kVkSpace, 0, kKeystrokeKeyDown);
    else
      QueueKeystrokeLocked(kVkPacket, static_cast<uint16_t>(unit), kKeystrokeKeyDown);
  }
}

// Focus is not tested: a release is taken whenever it comes, so that no key stays pressed.
void MnkInputDriver::OnKeyUp(ui::KeyEvent& e) {
  const uint16_t code = e.virtual_key();
  const bool mode = Read(cvars::mnk_mode);
  std::lock_guard lock(mutex_);
  if (code == kVkV) {
    paste_latch_ = false;
    if (mode)
      keys_[kVkV] = 0;
    return;
  }
  if (!mode)
    return;
  if (code <= 0xFF)
    keys_[code] = 0;
  if (IsNavigationKey(code))
    QueueKeystrokeLocked(code, 0, kKeystrokeKeyUp);
}

void MnkInputDriver::OnKeyChar(ui::KeyEvent& e) {
  if (!Read(cvars::mnk_mode))
    return;
  const char16_t unit = static_cast<char16_t>(e.virtual_key());
  if (IsFilteredUnit(unit))
    return;
  std::lock_guard lock(mutex_);
  if (!has_focus_.load())
    return;
  // The paste was already handled at key-down; this character would add a stray v to the pasted
  // text.
  if ((unit == u'V' || unit == u'v') && CtrlHeldLocked(e))
    return;
  // A space's record comes from its key-down.
  if (unit == u' ')
    return;
  const uint32_t count = std::clamp<uint32_t>(e.repeat_count(), 1, kKeystrokeQueueSize);
  for (uint32_t i = 0; i < count; ++i) {
    // Only the first record of a fresh press lacks the repeat flag: a count of 3 gives one plain
    // and two repeated, and if the key was already down all three are repeated.
    const bool repeat = i > 0 || e.prev_state();
    QueueKeystrokeLocked(kVkPacket, static_cast<uint16_t>(unit),
                         repeat ? kKeystrokeKeyDown | kKeystrokeRepeat : kKeystrokeKeyDown);
  }
}

namespace {
// The key-table entry of a mouse button; 0 for the extra buttons (ignored).
uint16_t MouseButtonCode(ui::MouseEvent::Button button) {
  switch (button) {
    case ui::MouseEvent::Button::kLeft:
      return kVkLButton;
    case ui::MouseEvent::Button::kRight:
      return kVkRButton;
    case ui::MouseEvent::Button::kMiddle:
      return kVkMButton;
    default:
      return 0;
  }
}
}  // namespace

void MnkInputDriver::OnMouseDown(ui::MouseEvent& e) {
  if (!Read(cvars::mnk_mode) || !Read(cvars::mnk_mouse) || !has_focus_.load())
    return;
  if (const uint16_t code = MouseButtonCode(e.button())) {
    std::lock_guard lock(mutex_);
    keys_[code] = 1;
  }
}

void MnkInputDriver::OnMouseUp(ui::MouseEvent& e) {
  if (!Read(cvars::mnk_mode) || !Read(cvars::mnk_mouse))
    return;
  if (const uint16_t code = MouseButtonCode(e.button())) {
    std::lock_guard lock(mutex_);
    keys_[code] = 0;
  }
}

void MnkInputDriver::OnMouseMove(ui::MouseEvent& e) {
  if (!Read(cvars::mnk_mode) || !Read(cvars::mnk_mouse) || !has_focus_.load())
    return;
  std::lock_guard lock(mutex_);
  // Only an event at exactly the recentred position is taken as the echo, and only one per warp;
  // it moves the reference point and adds no travel.
  if (warp_echo_pending_ && e.x() == recentre_x_ && e.y() == recentre_y_) {
    warp_echo_pending_ = false;
    last_mouse_x_ = e.x();
    last_mouse_y_ = e.y();
    return;
  }
  // 32-bit wrapping arithmetic per axis.
  motion_x_ =
      static_cast<int32_t>(static_cast<uint32_t>(motion_x_) +
                           (static_cast<uint32_t>(e.x()) - static_cast<uint32_t>(last_mouse_x_)));
  // Differences pass through unsigned arithmetic since signed overflow is undefined: from 640 to
  // 630 the subtraction wraps and converts back to -10.
  motion_y_ =
      static_cast<int32_t>(static_cast<uint32_t>(motion_y_) +
                           (static_cast<uint32_t>(e.y()) - static_cast<uint32_t>(last_mouse_y_)));
  last_mouse_x_ = e.x();
  last_mouse_y_ = e.y();
}

void MnkInputDriver::OnGotFocus(ui::UISetupEvent& e) {
  std::lock_guard lock(mutex_);
  has_focus_.store(true);
}

void MnkInputDriver::OnLostFocus(ui::UISetupEvent& e) {
  {
    std::lock_guard lock(mutex_);
    has_focus_.store(false);
    motion_x_ = 0;
    motion_y_ = 0;
    // The key-ups of keys still held go to another window, so all are released here; otherwise
    // they would stay pressed after focus returns.
    keys_.fill(0);
    paste_latch_ = false;
    warp_echo_pending_ = false;
  }
  ReleaseCaptureOnUiThread();
}

void MnkInputDriver::OnClosing(ui::UIEvent& e) {
  ui::Window* window = ui_->window;
  if (!window)
    return;
  // The capture goes first, while the window pointer is still set; clearing it last turns any
  // queued update and the destructor's detaching into no-ops.
  ReleaseCaptureOnUiThread();
  window->RemoveInputListener(this);
  window->RemoveListener(this);
  ui_->window = nullptr;
}

}  // namespace qov::input::mnk
