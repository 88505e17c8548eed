// A stand-in XInput library for the XInput driver's tests: it answers from a control record the
// test reaches through dlsym("fake_xinput_control") and counts each call. Built three times:
// complete, without the guide-reporting read, and without XInputSetState.

#include <cstdint>

#include "fake_xinput_control.h"

using qov::input::xinput::XINPUT_CAPABILITIES;
using qov::input::xinput::XINPUT_KEYSTROKE;
using qov::input::xinput::XINPUT_STATE;
using qov::input::xinput::XINPUT_VIBRATION;

extern "C" {

// The functions below read their answers from this one object and leave their counts in it;
// exporting it by name lets dlsym find it. Having static storage it starts as zeros, so no user is
// connected until the test sets a mask bit.
__attribute__((visibility("default"))) FakeXInputControl fake_xinput_control;

static bool Connected(uint32_t user) {
  // The range check comes first because shifting a 32-bit value by 32 or more is undefined. With a
  // mask of 0x2, user 1 gives (0x2 >> 1) & 1 = 1 and user 0 gives 0.
  return user < 32 && (fake_xinput_control.connected_mask >> user) & 1;
}

__attribute__((visibility("default"))) uint32_t XInputGetCapabilities(uint32_t user, uint32_t flags,
                                                                      XINPUT_CAPABILITIES* out) {
  // Counted before the connection check, so a refused call still shows.
  ++fake_xinput_control.capabilities_calls;
  fake_xinput_control.last_capabilities_flags = flags;
  if (!Connected(user))
    return 1167;
  *out = fake_xinput_control.capabilities;
  return 0;
}

__attribute__((visibility("default"))) uint32_t XInputGetState(uint32_t user, XINPUT_STATE* out) {
  ++fake_xinput_control.state_calls;
  if (!Connected(user))
    return 1167;
  *out = fake_xinput_control.state;
  return 0;
}

#ifndef FAKE_XINPUT_NO_GUIDE
__attribute__((visibility("default"))) uint32_t XInputGetStateEx(uint32_t user, XINPUT_STATE* out) {
  ++fake_xinput_control.state_with_guide_calls;
  if (!Connected(user))
    return 1167;
  *out = fake_xinput_control.state_with_guide;
  return 0;
}
#endif

#ifndef FAKE_XINPUT_NO_SET_STATE
__attribute__((visibility("default"))) uint32_t XInputSetState(uint32_t user,
                                                               XINPUT_VIBRATION* vibration) {
  ++fake_xinput_control.set_state_calls;
  if (!Connected(user))
    return 1167;
  // Stored for a connected user only; a refused call leaves the last vibration as it was.
  fake_xinput_control.last_vibration = *vibration;
  return 0;
}
#endif

__attribute__((visibility("default"))) uint32_t XInputGetKeystroke(uint32_t user, uint32_t reserved,
                                                                   XINPUT_KEYSTROKE* out) {
  ++fake_xinput_control.keystroke_calls;
  fake_xinput_control.last_keystroke_user = user;
  // User 0xFF skips the mask, so it gets the programmed result even with no pad connected.
  if (user != 0xFF && !Connected(user))
    return 1167;
  // Any result but 0 leaves the caller's record untouched.
  if (fake_xinput_control.keystroke_result == 0)
    *out = fake_xinput_control.keystroke;
  return fake_xinput_control.keystroke_result;
}

}  // extern "C"
