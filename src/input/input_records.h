#pragma once

// The guest's controller records, as the input exports hand them to the input system and its
// drivers. They lie in guest memory (or, for the state merge, in the input system's own scratch
// records) and are big-endian; their sizes and offsets are part of the guest interface.

#include <cstddef>
#include <cstdint>

#include "system/ppc_value.h"
#include "system/xtypes.h"

namespace qov::input {

// Button bits of X_INPUT_GAMEPAD::buttons. 0x0800 names no button.
inline constexpr uint16_t kButtonDpadUp = 0x0001;
inline constexpr uint16_t kButtonDpadDown = 0x0002;
inline constexpr uint16_t kButtonDpadLeft = 0x0004;
inline constexpr uint16_t kButtonDpadRight = 0x0008;
inline constexpr uint16_t kButtonStart = 0x0010;
inline constexpr uint16_t kButtonBack = 0x0020;
inline constexpr uint16_t kButtonLeftThumb = 0x0040;
inline constexpr uint16_t kButtonRightThumb = 0x0080;
inline constexpr uint16_t kButtonLeftShoulder = 0x0100;
inline constexpr uint16_t kButtonRightShoulder = 0x0200;
inline constexpr uint16_t kButtonGuide = 0x0400;
inline constexpr uint16_t kButtonA = 0x1000;
inline constexpr uint16_t kButtonB = 0x2000;
inline constexpr uint16_t kButtonX = 0x4000;
inline constexpr uint16_t kButtonY = 0x8000;

// X_INPUT_CAPABILITIES::type and ::sub_type of a gamepad; bits of ::flags.
inline constexpr uint8_t kDeviceTypeGamepad = 1;
inline constexpr uint8_t kDeviceSubTypeGamepad = 1;
inline constexpr uint16_t kCapabilityWireless = 0x0002;
inline constexpr uint16_t kCapabilityNoNavigation = 0x0010;

// Bits of X_INPUT_KEYSTROKE::flags (a repeat comes as kKeyDown | kKeyRepeat).
inline constexpr uint16_t kKeystrokeKeyDown = 0x0001;
inline constexpr uint16_t kKeystrokeKeyUp = 0x0002;
inline constexpr uint16_t kKeystrokeRepeat = 0x0004;

// Virtual-key codes of the pad's keystrokes.
inline constexpr uint16_t kPadKeyA = 0x5800;
inline constexpr uint16_t kPadKeyB = 0x5801;
inline constexpr uint16_t kPadKeyX = 0x5802;
inline constexpr uint16_t kPadKeyY = 0x5803;
inline constexpr uint16_t kPadKeyRightShoulder = 0x5804;
inline constexpr uint16_t kPadKeyLeftShoulder = 0x5805;
inline constexpr uint16_t kPadKeyLeftTrigger = 0x5806;
inline constexpr uint16_t kPadKeyRightTrigger = 0x5807;
inline constexpr uint16_t kPadKeyDpadUp = 0x5810;
inline constexpr uint16_t kPadKeyDpadDown = 0x5811;
inline constexpr uint16_t kPadKeyDpadLeft = 0x5812;
inline constexpr uint16_t kPadKeyDpadRight = 0x5813;
inline constexpr uint16_t kPadKeyStart = 0x5814;
inline constexpr uint16_t kPadKeyBack = 0x5815;
inline constexpr uint16_t kPadKeyLeftThumbPress = 0x5816;
inline constexpr uint16_t kPadKeyRightThumbPress = 0x5817;
// Stick directions: up, down, right, left, up-left, up-right, down-right, down-left from these.
inline constexpr uint16_t kPadKeyLeftThumbFirst = 0x5820;
inline constexpr uint16_t kPadKeyRightThumbFirst = 0x5830;

// The controls of one gamepad (12 bytes). Sticks: right and up are positive.
struct X_INPUT_GAMEPAD {
  be<uint16_t> buttons;   // +0
  uint8_t left_trigger;   // +2: 0 to 255
  uint8_t right_trigger;  // +3
  be<int16_t> thumb_lx;   // +4
  be<int16_t> thumb_ly;   // +6
  be<int16_t> thumb_rx;   // +8
  be<int16_t> thumb_ry;   // +10
};
static_assert(sizeof(X_INPUT_GAMEPAD) == 12);

// The answer of a state query (16 bytes). A driver raises the packet number when the pad's state
// changed since its last read.
struct X_INPUT_STATE {
  be<uint32_t> packet_number;  // +0
  X_INPUT_GAMEPAD gamepad;     // +4
};
static_assert(sizeof(X_INPUT_STATE) == 16);
static_assert(offsetof(X_INPUT_STATE, gamepad) == 4);

// Motor speeds (4 bytes): 0 off, 65535 full.
struct X_INPUT_VIBRATION {
  be<uint16_t> left_motor_speed;   // +0: the low-frequency motor
  be<uint16_t> right_motor_speed;  // +2: the high-frequency motor
};
static_assert(sizeof(X_INPUT_VIBRATION) == 4);

// What a device has (20 bytes): a set bit for each button present, a non-zero value in each
// trigger, stick and motor field present.
struct X_INPUT_CAPABILITIES {
  uint8_t type;                 // +0: kDeviceTypeGamepad
  uint8_t sub_type;             // +1: kDeviceSubTypeGamepad
  be<uint16_t> flags;           // +2: kCapability* bits
  X_INPUT_GAMEPAD gamepad;      // +4
  X_INPUT_VIBRATION vibration;  // +16
};
static_assert(sizeof(X_INPUT_CAPABILITIES) == 20);
static_assert(offsetof(X_INPUT_CAPABILITIES, gamepad) == 4);
static_assert(offsetof(X_INPUT_CAPABILITIES, vibration) == 16);

// The capabilities of a pad that has every control: a gamepad without flags, every button bit,
// full triggers, sticks and motors (the pads of the no-op and mouse-and-keyboard drivers).
inline X_INPUT_CAPABILITIES FullGamepadCapabilities() {
  X_INPUT_CAPABILITIES caps{};
  caps.type = kDeviceTypeGamepad;
  caps.sub_type = kDeviceSubTypeGamepad;
  caps.flags = 0;
  caps.gamepad.buttons = 0xFFFF;
  caps.gamepad.left_trigger = 0xFF;
  caps.gamepad.right_trigger = 0xFF;
  caps.gamepad.thumb_lx = 0x7FFF;
  caps.gamepad.thumb_ly = 0x7FFF;
  caps.gamepad.thumb_rx = 0x7FFF;
  caps.gamepad.thumb_ry = 0x7FFF;
  caps.vibration.left_motor_speed = 0xFFFF;
  caps.vibration.right_motor_speed = 0xFFFF;
  return caps;
}

// One key event (8 bytes).
struct X_INPUT_KEYSTROKE {
  be<uint16_t> virtual_key;  // +0: a pad key code above, or a keyboard's virtual key
  be<uint16_t> unicode;      // +2: the character, 0 for none (pad keys)
  be<uint16_t> flags;        // +4: kKeystroke* bits
  uint8_t user_index;        // +6: the controller the key came from
  uint8_t hid_code;          // +7: 0 for none (pad keys)
};
static_assert(sizeof(X_INPUT_KEYSTROKE) == 8);
static_assert(offsetof(X_INPUT_KEYSTROKE, user_index) == 6);

}  // namespace qov::input
