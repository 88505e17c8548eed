#pragma once

// The no-op driver: the last driver of every input system the factory makes (the only one in
// tool mode). User 0 reads as a connected, idle pad: full capabilities, a zeroed state with
// packet number 0, vibration accepted, and no keystrokes (4306). Every other user index answers
// 1167. It keeps no state and ignores the window and the active predicate.
//
// Standing last, its zeroed state never changes a merged answer of another driver (a zero packet
// number, no buttons, zero triggers and sticks lose every merge): it decides the answer only when
// no other driver succeeded.

#include "input/input_driver.h"

namespace qov::input::nop {

class NopInputDriver final : public InputDriver {
 public:
  explicit NopInputDriver(ui::Window* window = nullptr, size_t window_z_order = 0)
      : InputDriver(window, window_z_order) {}

  X_STATUS Setup() override;
  X_RESULT GetCapabilities(uint32_t user_index, uint32_t flags, X_INPUT_CAPABILITIES* out) override;
  X_RESULT GetState(uint32_t user_index, X_INPUT_STATE* out) override;
  X_RESULT SetState(uint32_t user_index, X_INPUT_VIBRATION* vibration) override;
  X_RESULT GetKeystroke(uint32_t user_index, uint32_t flags, X_INPUT_KEYSTROKE* out) override;
};

}  // namespace qov::input::nop
