#pragma once

// The control record of the stand-in XInput library (fake_xinput.cc): the test reaches it with
// dlsym("fake_xinput_control"), sets the answers and reads the calls.

#include <cstdint>

#include "input/xinput_records.h"

extern "C" struct FakeXInputControl {
  uint32_t connected_mask;  // bit n: user n has a pad
  uint32_t capabilities_calls;
  uint32_t state_calls;
  uint32_t state_with_guide_calls;
  uint32_t set_state_calls;
  uint32_t keystroke_calls;
  uint32_t last_capabilities_flags;
  uint32_t last_keystroke_user;
  uint32_t keystroke_result;  // answered by XInputGetKeystroke for a connected user or 255
  qov::input::xinput::XINPUT_CAPABILITIES capabilities;
  qov::input::xinput::XINPUT_STATE state;
  qov::input::xinput::XINPUT_STATE state_with_guide;
  qov::input::xinput::XINPUT_VIBRATION last_vibration;
  qov::input::xinput::XINPUT_KEYSTROKE keystroke;
};
