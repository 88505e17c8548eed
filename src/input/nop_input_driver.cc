/*
 * Apart from Setup, each call picks between two fixed answers by testing the user index; nothing
 * is stored, so the calls may come in any order and from any thread.
 */
#include "input/nop_input_driver.h"

#include <cstring>

namespace qov::input::nop {

namespace {
constexpr uint32_t kServedUser = 0;
}  // namespace

X_STATUS NopInputDriver::Setup() {
  return X_STATUS_SUCCESS;
}

X_RESULT NopInputDriver::GetCapabilities(uint32_t user_index, uint32_t flags,
                                         X_INPUT_CAPABILITIES* out) {
  if (user_index != kServedUser)
    return X_ERROR_DEVICE_NOT_CONNECTED;
  // A null record still answers success, so the call can serve as a mere presence test.
  if (!out)
    return X_ERROR_SUCCESS;
  *out = FullGamepadCapabilities();
  return X_ERROR_SUCCESS;
}

X_RESULT NopInputDriver::GetState(uint32_t user_index, X_INPUT_STATE* out) {
  if (user_index != kServedUser)
    return X_ERROR_DEVICE_NOT_CONNECTED;
  if (out)
    std::memset(out, 0, sizeof(*out));
  return X_ERROR_SUCCESS;
}

X_RESULT NopInputDriver::SetState(uint32_t user_index, X_INPUT_VIBRATION* vibration) {
  // The record is not read, so null is accepted too.
  return user_index == kServedUser ? X_ERROR_SUCCESS : X_ERROR_DEVICE_NOT_CONNECTED;
}

X_RESULT NopInputDriver::GetKeystroke(uint32_t user_index, uint32_t flags, X_INPUT_KEYSTROKE* out) {
  return user_index == kServedUser ? X_ERROR_EMPTY : X_ERROR_DEVICE_NOT_CONNECTED;
}

}  // namespace qov::input::nop
