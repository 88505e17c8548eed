/*
 * Collects SDL controller events on the thread that raises them and applies them only when the
 * guest asks: the event watch copies each device event into a queue, and GetCapabilities,
 * GetState, SetState and GetKeystroke swap that queue out and replay it into the slots before
 * answering. Such a call may also queue an event pump on the UI thread without waiting, so what
 * the pump finds may reach only a later call. The queue and the slots have a lock each, and the
 * slots' lock stays held until the guest call returns. OnWindowAvailable starts SDL and OnClosing
 * undoes it, guided by flags that record what was started.
 */
#include "input/sdl/sdl_input_driver.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "core/clock.h"
#include "core/cvar.h"
#include "core/logging.h"
#include "ui/windowed_app_context.h"

QOV_DEFINE_STRING(hid_mappings_file, "gamecontrollerdb.txt",
                  "Path to SDL gamecontroller mappings file", "Input");
QOV_DECLARE_BOOL(guide_button);

namespace qov::input::sdl {

namespace {

constexpr uint32_t kAnyUser = 0xFF;
// SDL's joystick and game-controller event types.
constexpr uint32_t kFirstDeviceEvent = 0x600;
constexpr uint32_t kLastDeviceEvent = 0x6FF;
constexpr size_t kEventQueueReserve = 64;

bool GuideButtonOn() {
  return std::atomic_ref<bool>(cvars::guide_button).load(std::memory_order_relaxed);
}

// The guest button bit of each SDL game-controller button.
constexpr uint16_t kButtonBits[SDL_CONTROLLER_BUTTON_MAX] = {
    kButtonA,              // A (south)
    kButtonB,              // B (east)
    kButtonX,              // X (west)
    kButtonY,              // Y (north)
    kButtonBack,           // back
    kButtonGuide,          // guide
    kButtonStart,          // start
    kButtonLeftThumb,      // left stick
    kButtonRightThumb,     // right stick
    kButtonLeftShoulder,   // left shoulder
    kButtonRightShoulder,  // right shoulder
    kButtonDpadUp,         // d-pad up
    kButtonDpadDown,       // d-pad down
    kButtonDpadLeft,       // d-pad left
    kButtonDpadRight,      // d-pad right
    kButtonGuide,          // misc 1
    kButtonY,              // paddle 1 (upper right)
    kButtonB,              // paddle 2 (upper left)
    kButtonX,              // paddle 3 (lower right)
    kButtonA,              // paddle 4 (lower left)
    kButtonGuide,          // touchpad
};
// An SDL with more buttons would leave the added entries at 0, and those buttons would silently do
// nothing; the assertion stops the build instead.
static_assert(SDL_CONTROLLER_BUTTON_MAX == 21);

// Key bits of the keystrokes: 0-15 the button bits, 16 and 17 the triggers, 18-25 the left stick's
// directions, 26-33 the right stick's (up, down, right, left, up-left, up-right, down-right,
// down-left).
constexpr int kKeyBitCount = 34;
constexpr int kLeftTriggerBit = 16;
constexpr int kRightTriggerBit = 17;
constexpr int kLeftStickFirstBit = 18;
constexpr int kRightStickFirstBit = 26;

// The virtual key of each key bit; 0 for a bit that produces no keystroke (guide, 0x0800).
constexpr uint16_t VirtualKeyOfBit(int bit) {
  // The index is the bit's position in the button word: A, 0x1000, is entry 12. The two zeros are
  // bits 10 and 11, and GetKeystroke passes over them.
  constexpr uint16_t kButtons[16] = {
      kPadKeyDpadUp,
      kPadKeyDpadDown,
      kPadKeyDpadLeft,
      kPadKeyDpadRight,
      kPadKeyStart,
      kPadKeyBack,
      kPadKeyLeftThumbPress,
      kPadKeyRightThumbPress,
      kPadKeyLeftShoulder,
      kPadKeyRightShoulder,
      0,
      0,
      kPadKeyA,
      kPadKeyB,
      kPadKeyX,
      kPadKeyY,
  };
  if (bit < 16)
    return kButtons[bit];
  if (bit == kLeftTriggerBit)
    return kPadKeyLeftTrigger;
  if (bit == kRightTriggerBit)
    return kPadKeyRightTrigger;
  // The codes of a stick's eight directions are consecutive in the order StickDirection counts
  // them: bit 23 is offset 5 and gives the left stick's up-right key. The argument must be 0 to
  // 33.
  if (bit < kRightStickFirstBit)
    return static_cast<uint16_t>(kPadKeyLeftThumbFirst + (bit - kLeftStickFirstBit));
  return static_cast<uint16_t>(kPadKeyRightThumbFirst + (bit - kRightStickFirstBit));
}

// The direction bit offset (0 up, 1 down, 2 right, 3 left, 4 up-left, 5 up-right, 6 down-right,
// 7 down-left) of a stick, or -1 while it is in none.
int StickDirection(int16_t x, int16_t y) {
  const bool right = x > SDLInputDriver::kStickPositiveThreshold;
  const bool left = x < SDLInputDriver::kStickNegativeThreshold;
  const bool up = y > SDLInputDriver::kStickPositiveThreshold;
  const bool down = y < SDLInputDriver::kStickNegativeThreshold;
  // Diagonals are tested first, or a stick pushed up and right would be reported as plain up. The
  // comparisons are strict, so a value equal to a threshold is still neutral; at most one
  // direction comes out.
  if ((left || right) && (up || down)) {
    if (up)
      return left ? 4 : 5;
    return right ? 6 : 7;
  }
  if (up)
    return 0;
  if (down)
    return 1;
  if (right)
    return 2;
  if (left)
    return 3;
  return -1;
}

// The neutral pad an inactive read shows, with the packet number kept.
void ClearPad(X_INPUT_STATE& state) {
  state.gamepad = X_INPUT_GAMEPAD{};
}

}  // namespace

SDLInputDriver::SDLInputDriver(ui::Window* window, size_t window_z_order)
    : InputDriver(window, window_z_order) {}

SDLInputDriver::~SDLInputDriver() {
  // No event may reach a destroyed driver.
  if (watch_registered_)
    SDL_DelEventWatch(&SDLInputDriver::EventWatch, this);
}

void SDLInputDriver::TestSDLVersion() {
  SDL_version version;
  // The macro fills in the version of the headers compiled against, not of the library loaded at
  // run time.
  SDL_VERSION(&version);
  QOV_LOG_INFO(kLogCore, "SDL: Using version {}.{}.{}", version.major, version.minor,
               version.patch);
}

X_STATUS SDLInputDriver::Setup() {
  TestSDLVersion();
  return X_STATUS_SUCCESS;
}

void SDLInputDriver::OnWindowAvailable(ui::Window* window) {
  if (!window || window_)
    return;
  window_ = window;
  window->AddListener(this);
  window->app_context().CallInUIThreadSynchronous([this] { InitializeOnUiThread(); });
  // Stored only after the start-up has finished: until then QueueControllerUpdate finds null and
  // asks for no pump.
  app_context_.store(&window->app_context());
}

void SDLInputDriver::InitializeOnUiThread() {
  if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) {
    QOV_LOG_ERROR(kLogCore, "SDL: Failed to init events subsystem: {}", SDL_GetError());
    return;
  }
  // Each flag is set right after its step succeeds. A failure further down returns early and
  // leaves the earlier steps in place, and OnClosing undoes just those whose flag is set.
  events_started_ = true;
  {
    std::lock_guard lock(queue_mutex_);
    event_queue_.reserve(kEventQueueReserve);
  }
  // Registered before the controllers start, so the pads already connected arrive as added
  // events.
  SDL_AddEventWatch(&SDLInputDriver::EventWatch, this);
  watch_registered_ = true;
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
    QOV_LOG_ERROR(kLogCore, "SDL: Failed to init gamecontroller subsystem: {}", SDL_GetError());
    return;
  }
  gamepads_started_ = true;
  const std::string mappings = cvars::hid_mappings_file.get();
  if (!mappings.empty()) {
    std::error_code error;
    const bool exists = std::filesystem::exists(mappings, error);
    if (!exists && !error) {
      QOV_LOG_WARN(kLogCore, "SDL GameControllerDB: file '{}' does not exist.", mappings);
    } else if (exists) {
      const int added = SDL_GameControllerAddMappingsFromFile(mappings.c_str());
      if (added < 0) {
        QOV_LOG_ERROR(kLogCore, "SDL GameControllerDB: error loading file '{}': {}.", mappings,
                      added);
      } else {
        QOV_LOG_INFO(kLogCore, "SDL GameControllerDB: loaded {} mappings.", added);
      }
    }
    // Any other failure of the existence test (a folder without access) skips the file.
  }
  QOV_LOG_INFO(kLogCore, "SDL input driver initialized successfully");
}

int SDLInputDriver::EventWatch(void* userdata, SDL_Event* event) {
  // SDL calls this on the thread that adds the event, so it only copies the event under the
  // queue's lock and leaves the slots alone. The return value of a watch is ignored.
  if (userdata && event && event->type >= kFirstDeviceEvent && event->type <= kLastDeviceEvent)
    static_cast<SDLInputDriver*>(userdata)->QueueEvent(*event);
  return 0;
}

void SDLInputDriver::QueueEvent(const SDL_Event& event) {
  // Nothing reads SDL's own queue for these events: keep it from filling up.
  if (queued_event_count_.fetch_add(1) + 1 >= kFlushEveryEvents) {
    SDL_FlushEvents(kFirstDeviceEvent, kLastDeviceEvent);
    queued_event_count_.store(0);
  }
  std::lock_guard lock(queue_mutex_);
  event_queue_.push_back(event);
}

void SDLInputDriver::QueueControllerUpdate() {
  ui::WindowedAppContext* context = app_context_.load();
  if (!context)
    return;
  bool expected = false;
  if (!update_pending_->compare_exchange_strong(expected, true))
    return;
  // The function holds its own share of the flag and no pointer to the driver, so it can run after
  // the driver is gone.
  std::shared_ptr<std::atomic<bool>> pending = update_pending_;
  const bool queued = context->CallInUIThread([pending] {
    SDL_PumpEvents();
    pending->exchange(false);
  });
  // A refused function never clears the flag itself; left set, it would block every later pump.
  if (!queued)
    update_pending_->store(false);
}

// Applies the waiting events in the order they were queued and returns with state_mutex_ locked,
// so the caller reads its slot before another thread can change it. The caller must keep the
// returned lock as long as it uses the slot.
std::unique_lock<std::mutex> SDLInputDriver::ProcessQueuedEvents() {
  std::vector<SDL_Event> events;
  {
    // The queue's lock is held for the swap only: SDL calls made while events are applied may
    // raise new ones, and EventWatch must then be able to take it.
    std::lock_guard lock(queue_mutex_);
    events.swap(event_queue_);
  }
  std::unique_lock state_lock(state_mutex_);
  for (const SDL_Event& event : events) {
    switch (event.type) {
      case SDL_CONTROLLERAXISMOTION:
        OnControllerDeviceAxisMotionLocked(event);
        break;
      case SDL_CONTROLLERBUTTONDOWN:
      case SDL_CONTROLLERBUTTONUP:
        OnControllerDeviceButtonChangedLocked(event);
        break;
      case SDL_CONTROLLERDEVICEADDED:
        OnControllerDeviceAddedLocked(event);
        break;
      case SDL_CONTROLLERDEVICEREMOVED:
        OnControllerDeviceRemovedLocked(event);
        break;
      default:
        break;
    }
  }
  return state_lock;
}

// Events name a pad by its instance id, which belongs to one connection and is not the slot
// number, so the open pads are asked for theirs. Pads turned away for lack of a slot are not
// found, and their events are ignored.
std::optional<size_t> SDLInputDriver::FindControllerSlot(SDL_JoystickID instance_id) const {
  for (size_t i = 0; i < kSlotCount; ++i) {
    SDL_GameController* controller = slots_[i].controller;
    if (controller &&
        SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(controller)) == instance_id)
      return i;
  }
  return std::nullopt;
}

SDLInputDriver::Slot* SDLInputDriver::GetControllerSlot(uint32_t user_index) {
  if (user_index >= kSlotCount || !slots_[user_index].controller)
    return nullptr;
  return &slots_[user_index];
}

void SDLInputDriver::OnControllerDeviceAddedLocked(const SDL_Event& event) {
  // SDL2 names the added device by its device index.
  SDL_GameController* controller = SDL_GameControllerOpen(event.cdevice.which);
  if (!controller)
    return;
  const char* name = SDL_GameControllerName(controller);
  QOV_LOG_INFO(kLogCore,
               "SDL OnControllerDeviceAdded: \"{}\", JoystickType({}), GameControllerType({}), "
               "VendorID(0x{:04X}), ProductID(0x{:04X})",
               name ? name : "",
               static_cast<int>(SDL_JoystickGetType(SDL_GameControllerGetJoystick(controller))),
               static_cast<int>(SDL_GameControllerGetType(controller)),
               SDL_GameControllerGetVendor(controller), SDL_GameControllerGetProduct(controller));
  size_t index = 0;
  while (index < kSlotCount && slots_[index].controller)
    ++index;
  if (index == kSlotCount) {
    SDL_GameControllerClose(controller);
    QOV_LOG_WARN(kLogCore, "SDL OnControllerDeviceAdded: Ignored. No free slots.");
    return;
  }
  SDL_GameControllerSetPlayerIndex(controller, static_cast<int>(index));
  Slot& slot = slots_[index];
  slot = Slot{};
  slot.controller = controller;
  slot.changed = true;
  UpdateCapabilities(slot);
  QOV_LOG_INFO(kLogCore, "SDL OnControllerDeviceAdded: Added at index {}.", index);
}

void SDLInputDriver::OnControllerDeviceRemovedLocked(const SDL_Event& event) {
  // The removed event names the joystick instance id.
  const std::optional<size_t> index = FindControllerSlot(event.cdevice.which);
  if (!index) {
    QOV_LOG_WARN(kLogCore, "SDL OnControllerDeviceRemoved: Ignored. Unused device.");
    return;
  }
  SDL_GameControllerClose(slots_[*index].controller);
  slots_[*index] = Slot{};
  // Keys held and a repeat in progress end with the pad, without key-up records; a pad added to
  // this slot later starts with none pressed.
  keystrokes_[*index] = KeystrokeRecord{};
  QOV_LOG_INFO(kLogCore, "SDL OnControllerDeviceRemoved: Removed at player index {}.", *index);
}

void SDLInputDriver::OnControllerDeviceButtonChangedLocked(const SDL_Event& event) {
  const std::optional<size_t> index = FindControllerSlot(event.cbutton.which);
  if (!index)
    return;
  const uint8_t button = event.cbutton.button;
  if (button >= SDL_CONTROLLER_BUTTON_MAX) {
    QOV_LOG_INFO(kLogCore, "SDL HID: Unknown button was pressed: {}.", button);
    return;
  }
  Slot& slot = slots_[*index];
  const uint16_t bit = kButtonBits[button];
  uint16_t buttons = slot.state.gamepad.buttons;
  if (event.cbutton.state == SDL_PRESSED) {
    // Only presses depend on the switch: a release always clears the bit, so turning the switch
    // off while guide is held does not leave it stuck.
    if (bit == kButtonGuide && !GuideButtonOn())
      return;
    buttons |= bit;
  } else {
    buttons &= static_cast<uint16_t>(~bit);
  }
  slot.state.gamepad.buttons = buttons;
  slot.changed = true;
}

void SDLInputDriver::OnControllerDeviceAxisMotionLocked(const SDL_Event& event) {
  const std::optional<size_t> index = FindControllerSlot(event.caxis.which);
  if (!index)
    return;
  Slot& slot = slots_[*index];
  const int16_t value = event.caxis.value;
  // SDL's down is positive, the guest's up: the bitwise NOT maps 32767 to -32768, -32768 to
  // 32767 and 0 to -1. Triggers run 0 to 32767 in SDL and 0 to 255 in the guest.
  const uint8_t trigger = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 7);
  switch (event.caxis.axis) {
    case SDL_CONTROLLER_AXIS_LEFTX:
      slot.state.gamepad.thumb_lx = value;
      break;
    case SDL_CONTROLLER_AXIS_LEFTY:
      // A plain minus would turn -32768 into 32768, which does not fit; the NOT turns 1000 into
      // -1001, an offset of one that keeps the whole range.
      slot.state.gamepad.thumb_ly = static_cast<int16_t>(~value);
      break;
    case SDL_CONTROLLER_AXIS_RIGHTX:
      slot.state.gamepad.thumb_rx = value;
      break;
    case SDL_CONTROLLER_AXIS_RIGHTY:
      slot.state.gamepad.thumb_ry = static_cast<int16_t>(~value);
      break;
    case SDL_CONTROLLER_AXIS_TRIGGERLEFT:
      slot.state.gamepad.left_trigger = trigger;
      break;
    case SDL_CONTROLLER_AXIS_TRIGGERRIGHT:
      slot.state.gamepad.right_trigger = trigger;
      break;
    default:
      break;
  }
  slot.changed = true;
}

void SDLInputDriver::UpdateCapabilities(Slot& slot) {
  X_INPUT_CAPABILITIES& caps = slot.capabilities;
  caps.type = kDeviceTypeGamepad;
  caps.sub_type = kDeviceSubTypeGamepad;
  uint16_t flags = 0;
  // SDL2 has no connection state: a pad that reports a battery level runs without a cable.
  const SDL_JoystickPowerLevel power =
      SDL_JoystickCurrentPowerLevel(SDL_GameControllerGetJoystick(slot.controller));
  // The enum runs from unknown (-1) through the battery levels to wired, so the range test leaves
  // out both ends.
  if (power >= SDL_JOYSTICK_POWER_EMPTY && power <= SDL_JOYSTICK_POWER_FULL)
    flags |= kCapabilityWireless;
  for (SDL_GameControllerButton button :
       {SDL_CONTROLLER_BUTTON_START, SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_DPAD_UP,
        SDL_CONTROLLER_BUTTON_DPAD_DOWN, SDL_CONTROLLER_BUTTON_DPAD_LEFT,
        SDL_CONTROLLER_BUTTON_DPAD_RIGHT}) {
    if (!SDL_GameControllerHasButton(slot.controller, button)) {
      flags |= kCapabilityNoNavigation;
      break;
    }
  }
  caps.flags = flags;
  // The two masks differ by 0x0400, the guide bit; 0x0800 is in neither.
  caps.gamepad.buttons = GuideButtonOn() ? 0xF7FF : 0xF3FF;
  caps.gamepad.left_trigger = 0xFF;
  caps.gamepad.right_trigger = 0xFF;
  caps.gamepad.thumb_lx = static_cast<int16_t>(0xFFFF);
  caps.gamepad.thumb_ly = static_cast<int16_t>(0xFFFF);
  caps.gamepad.thumb_rx = static_cast<int16_t>(0xFFFF);
  caps.gamepad.thumb_ry = static_cast<int16_t>(0xFFFF);
  caps.vibration.left_motor_speed = 0xFFFF;
  caps.vibration.right_motor_speed = 0xFFFF;
}

X_RESULT SDLInputDriver::GetCapabilities(uint32_t user_index, uint32_t flags,
                                         X_INPUT_CAPABILITIES* out) {
  if (user_index >= kSlotCount || !out)
    return X_ERROR_BAD_ARGUMENTS;
  QueueControllerUpdate();
  std::unique_lock lock = ProcessQueuedEvents();
  Slot* slot = GetControllerSlot(user_index);
  if (!slot)
    return X_ERROR_DEVICE_NOT_CONNECTED;
  // Filled in again on every query because the guide switch and the reported battery state can
  // change while the pad is connected.
  UpdateCapabilities(*slot);
  *out = slot->capabilities;
  return X_ERROR_SUCCESS;
}

X_RESULT SDLInputDriver::GetState(uint32_t user_index, X_INPUT_STATE* out) {
  if (user_index >= kSlotCount)
    return X_ERROR_BAD_ARGUMENTS;
  const bool active = IsActive();
  if (active)
    QueueControllerUpdate();
  std::unique_lock lock = ProcessQueuedEvents();
  Slot* slot = GetControllerSlot(user_index);
  if (!slot)
    return X_ERROR_DEVICE_NOT_CONNECTED;
  // Any number of events between two active reads makes one step. Going inactive makes one step,
  // further changes stay marked without any, and coming back makes one that covers them all.
  if (active != slot->last_active || (active && slot->changed)) {
    // A change read while active, or the overlay took or gave back the input: one packet step.
    slot->state.packet_number = slot->state.packet_number + 1;
    slot->last_active = active;
    slot->changed = false;
  }
  if (out) {
    *out = slot->state;
    // Only the copy is cleared: the slot keeps following the pad, so a button held throughout
    // shows again once the input is active.
    if (!active)
      ClearPad(*out);
  }
  return X_ERROR_SUCCESS;
}

X_RESULT SDLInputDriver::SetState(uint32_t user_index, X_INPUT_VIBRATION* vibration) {
  if (user_index >= kSlotCount)
    return X_ERROR_BAD_ARGUMENTS;
  QueueControllerUpdate();
  std::unique_lock lock = ProcessQueuedEvents();
  Slot* slot = GetControllerSlot(user_index);
  if (!slot)
    return X_ERROR_DEVICE_NOT_CONNECTED;
  // SDL takes the low-frequency motor first, which gets the left motor's speed. It fails for a pad
  // without rumble, and that reaches the guest as a failed function.
  const int result = SDL_GameControllerRumble(slot->controller, vibration->left_motor_speed,
                                              vibration->right_motor_speed, 0);
  return result == 0 ? X_ERROR_SUCCESS : X_ERROR_FUNCTION_FAILED;
}

uint64_t SDLInputDriver::KeyMaskLocked(const Slot& slot, bool active) const {
  if (!active)
    return 0;
  const X_INPUT_GAMEPAD& pad = slot.state.gamepad;
  // With A held and the left trigger at its threshold the mask is 0x1000 | 0x10000 = 0x11000. An
  // inactive driver yields 0, which GetKeystroke sees as the release of all keys still recorded.
  uint64_t mask = pad.buttons;
  if (pad.left_trigger >= kTriggerKeyThreshold)
    mask |= uint64_t{1} << kLeftTriggerBit;
  if (pad.right_trigger >= kTriggerKeyThreshold)
    mask |= uint64_t{1} << kRightTriggerBit;
  if (const int dir = StickDirection(pad.thumb_lx, pad.thumb_ly); dir >= 0)
    mask |= uint64_t{1} << (kLeftStickFirstBit + dir);
  if (const int dir = StickDirection(pad.thumb_rx, pad.thumb_ry); dir >= 0)
    mask |= uint64_t{1} << (kRightStickFirstBit + dir);
  return mask;
}

X_RESULT SDLInputDriver::GetKeystroke(uint32_t user_index, uint32_t flags, X_INPUT_KEYSTROKE* out) {
  if ((user_index != kAnyUser && user_index >= kSlotCount) || !out)
    return X_ERROR_BAD_ARGUMENTS;
  const bool active = IsActive();
  if (active)
    QueueControllerUpdate();
  std::unique_lock lock = ProcessQueuedEvents();

  auto write = [&](uint16_t virtual_key, uint16_t key_flags, size_t slot_index) {
    out->virtual_key = virtual_key;
    out->unicode = 0;
    out->flags = key_flags;
    out->user_index = static_cast<uint8_t>(slot_index);
    out->hid_code = 0;
  };

  const size_t first = user_index == kAnyUser ? 0 : user_index;
  const size_t last = user_index == kAnyUser ? kSlotCount - 1 : user_index;
  // Slots are searched in order and the first record found ends the call, so with any-user a lower
  // slot goes first. An empty slot is an error only when it was asked for by number.
  for (size_t i = first; i <= last; ++i) {
    const Slot* slot = GetControllerSlot(static_cast<uint32_t>(i));
    if (!slot) {
      if (user_index != kAnyUser)
        return X_ERROR_DEVICE_NOT_CONNECTED;
      continue;
    }
    KeystrokeRecord& record = keystrokes_[i];
    const uint64_t mask = KeyMaskLocked(*slot, active);
    const uint64_t now = static_cast<uint32_t>(Clock::QueryGuestUptimeMillis());

    // A due repeat comes before any change.
    if (record.repeat_state == 1 && now > uint64_t{record.time_stamp} + kRepeatDelayMs)
      record.repeat_state = 2;
    // State 1 waits out the initial delay and state 2 repeats, measured from the last press or
    // repeat; 0 means no repeat. Both waits must be strictly exceeded.
    if (record.repeat_state == 2 && now > uint64_t{record.time_stamp} + kRepeatIntervalMs) {
      write(VirtualKeyOfBit(record.repeat_key), kKeystrokeKeyDown | kKeystrokeRepeat, i);
      record.time_stamp = static_cast<uint32_t>(now);
      return X_ERROR_SUCCESS;
    }
    if (mask == record.pressed_keys)
      continue;
    // If A (0x1000) is recorded and only B (0x2000) is down now, differ is 0x3000: this call
    // reports A up, the next one B down.
    const uint64_t differ = mask ^ record.pressed_keys;
    // Releases first, then presses; one keystroke per call.
    for (int pass = 0; pass < 2; ++pass) {
      const bool press = pass == 1;
      for (int bit = 0; bit < kKeyBitCount; ++bit) {
        const uint64_t bit_mask = uint64_t{1} << bit;
        const uint16_t virtual_key = VirtualKeyOfBit(bit);
        // A bit without a key is passed over and never enters pressed_keys, so it may go on
        // differing without producing a record.
        if (!(differ & bit_mask) || !virtual_key || ((mask & bit_mask) != 0) != press)
          continue;
        if (press) {
          // Only the reported bit is updated; the other differences remain for the following
          // calls. The newest press also takes over the auto-repeat from any earlier key.
          record.pressed_keys |= bit_mask;
          record.repeat_state = 1;
          record.repeat_key = static_cast<uint8_t>(bit);
          record.time_stamp = static_cast<uint32_t>(now);
          write(virtual_key, kKeystrokeKeyDown, i);
        } else {
          record.pressed_keys &= ~bit_mask;
          record.repeat_state = 0;
          write(virtual_key, kKeystrokeKeyUp, i);
        }
        return X_ERROR_SUCCESS;
      }
    }
    // Only bits without a key differ.
  }
  return X_ERROR_EMPTY;
}

void SDLInputDriver::OnClosing(ui::UIEvent& e) {
  if (!window_)
    return;
  window_->RemoveListener(this);
  app_context_.store(nullptr);
  // The queued pump runs before the pads close.
  if (update_pending_->load()) {
    ui::WindowedAppContext& context = window_->app_context();
    context.CallInUIThreadSynchronous(
        [&context] { context.ExecutePendingFunctionsFromUIThread(false); });
  }
  {
    std::lock_guard lock(state_mutex_);
    // Pads are closed before their subsystem quits, and the watch goes before the subsystems so
    // that their shutdown adds no events to the queue. Slots are emptied under the lock, so a
    // later call finds no pad and answers "not connected".
    for (Slot& slot : slots_) {
      if (slot.controller)
        SDL_GameControllerClose(slot.controller);
      slot = Slot{};
    }
    if (watch_registered_) {
      SDL_DelEventWatch(&SDLInputDriver::EventWatch, this);
      watch_registered_ = false;
    }
    if (gamepads_started_) {
      SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
      gamepads_started_ = false;
    }
    if (events_started_) {
      SDL_QuitSubSystem(SDL_INIT_EVENTS);
      events_started_ = false;
    }
  }
  {
    // Events copied before the watch went name pads that are closed now.
    std::lock_guard lock(queue_mutex_);
    event_queue_.clear();
  }
  window_ = nullptr;
}

}  // namespace qov::input::sdl
