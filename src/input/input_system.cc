#include "input/input_system.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "core/cvar.h"
#include "input/mnk/mnk_input_driver.h"
#include "input/nop_input_driver.h"
#include "input/sdl/sdl_input_driver.h"
#include "input/xinput_input_driver.h"

QOV_DEFINE_STRING(input_backend, "sdl", "Input backend: sdl, xinput", "Input");
QOV_CVAR_ALLOWED(input_backend, "sdl", "xinput");
QOV_DEFINE_BOOL(guide_button, false, "Enable guide button pass-through", "Input");

namespace qov::input {

namespace {

// The answer when no driver answered 0.
constexpr X_RESULT NoSuccess(bool any_other_than_not_connected) {
  return any_other_than_not_connected ? X_ERROR_EMPTY : X_ERROR_DEVICE_NOT_CONNECTED;
}

// Sets the driver up and appends it when that answers 0; a driver that fails is destroyed without
// a message.
void AppendWhenSetUp(std::vector<std::unique_ptr<InputDriver>>& drivers,
                     std::unique_ptr<InputDriver> driver) {
  if (driver->Setup() == X_STATUS_SUCCESS)
    drivers.push_back(std::move(driver));
}

// Asks the drivers in order until one answers 0.
template <typename Call>
X_RESULT FirstSuccess(const std::vector<std::unique_ptr<InputDriver>>& drivers, Call call) {
  bool any_other = false;
  for (const std::unique_ptr<InputDriver>& driver : drivers) {
    const X_RESULT result = call(*driver);
    if (result == X_ERROR_SUCCESS)
      return X_ERROR_SUCCESS;
    any_other |= result != X_ERROR_DEVICE_NOT_CONNECTED;
  }
  return NoSuccess(any_other);
}

// -32768 counts as 32768, the largest magnitude.
int32_t Magnitude(int16_t value) {
  return std::abs(static_cast<int32_t>(value));
}

void MergeAxis(be<int16_t>& merged, be<int16_t> next) {
  if (Magnitude(next) > Magnitude(merged))
    merged = next;
}

// Merges a later successful answer into the merged state (both big-endian).
void MergeState(X_INPUT_STATE& merged, const X_INPUT_STATE& next) {
  if (next.packet_number > merged.packet_number)
    merged.packet_number = next.packet_number;
  merged.gamepad.buttons = merged.gamepad.buttons | next.gamepad.buttons;
  if (next.gamepad.left_trigger > merged.gamepad.left_trigger)
    merged.gamepad.left_trigger = next.gamepad.left_trigger;
  if (next.gamepad.right_trigger > merged.gamepad.right_trigger)
    merged.gamepad.right_trigger = next.gamepad.right_trigger;
  MergeAxis(merged.gamepad.thumb_lx, next.gamepad.thumb_lx);
  MergeAxis(merged.gamepad.thumb_ly, next.gamepad.thumb_ly);
  MergeAxis(merged.gamepad.thumb_rx, next.gamepad.thumb_rx);
  MergeAxis(merged.gamepad.thumb_ry, next.gamepad.thumb_ry);
}

}  // namespace

std::unique_ptr<InputSystem> InputSystem::Create(bool tool_mode) {
  std::vector<std::unique_ptr<InputDriver>> drivers;
  if (!tool_mode) {
    // The controller backend chosen by `input_backend` (exact, case-sensitive texts; any other
    // text chooses none, silently), then the mouse and keyboard, each without a window and with
    // z-order 0.
    const std::string backend = cvars::input_backend.get();
    if (backend == "xinput") {
      AppendWhenSetUp(drivers, std::make_unique<xinput::XinputInputDriver>(nullptr, 0));
    } else if (backend == "sdl") {
      AppendWhenSetUp(drivers, std::make_unique<sdl::SDLInputDriver>(nullptr, 0));
    }
    AppendWhenSetUp(drivers, std::make_unique<mnk::MnkInputDriver>(nullptr, 0));
  }
  // Always last: it answers only what no other driver did.
  drivers.push_back(std::make_unique<nop::NopInputDriver>());
  return std::make_unique<InputSystem>(std::move(drivers));
}

InputSystem::InputSystem(std::vector<std::unique_ptr<InputDriver>> drivers)
    : drivers_(std::move(drivers)) {}

InputSystem::~InputSystem() {
  DestroyDrivers();
}

X_STATUS InputSystem::Setup() {
  return X_STATUS_SUCCESS;
}

void InputSystem::Shutdown() {
  DestroyDrivers();
}

void InputSystem::DestroyDrivers() {
  // A vector destroys its elements last to first: the list order is kept by hand.
  for (std::unique_ptr<InputDriver>& driver : drivers_)
    driver.reset();
  drivers_.clear();
}

void InputSystem::OnWindowAvailable(ui::Window* window) {
  window_ = window;
  for (const std::unique_ptr<InputDriver>& driver : drivers_)
    driver->OnWindowAvailable(window);
}

void InputSystem::SetActiveCallback(InputDriver::ActiveCallback callback) {
  for (const std::unique_ptr<InputDriver>& driver : drivers_)
    driver->SetActiveCallback(callback);
}

X_RESULT InputSystem::GetCapabilities(uint32_t user_index, uint32_t flags,
                                      X_INPUT_CAPABILITIES* out) {
  return FirstSuccess(drivers_, [&](InputDriver& driver) {
    return driver.GetCapabilities(user_index, flags, out);
  });
}

X_RESULT InputSystem::GetState(uint32_t user_index, X_INPUT_STATE* out) {
  bool any_success = false;
  bool any_other = false;
  X_INPUT_STATE merged;
  for (const std::unique_ptr<InputDriver>& driver : drivers_) {
    X_INPUT_STATE answer;
    std::memset(&answer, 0, sizeof(answer));
    const X_RESULT result = driver->GetState(user_index, &answer);
    if (result != X_ERROR_SUCCESS) {
      any_other |= result != X_ERROR_DEVICE_NOT_CONNECTED;
      continue;
    }
    if (!any_success) {
      merged = answer;
      any_success = true;
    } else {
      MergeState(merged, answer);
    }
  }
  if (!any_success)
    return NoSuccess(any_other);
  if (out)
    std::memcpy(out, &merged, sizeof(merged));
  return X_ERROR_SUCCESS;
}

X_RESULT InputSystem::SetState(uint32_t user_index, X_INPUT_VIBRATION* vibration) {
  return FirstSuccess(drivers_,
                      [&](InputDriver& driver) { return driver.SetState(user_index, vibration); });
}

X_RESULT InputSystem::GetKeystroke(uint32_t user_index, uint32_t flags, X_INPUT_KEYSTROKE* out) {
  return FirstSuccess(
      drivers_, [&](InputDriver& driver) { return driver.GetKeystroke(user_index, flags, out); });
}

}  // namespace qov::input
