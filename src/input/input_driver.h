#pragma once

// The input driver interface: what one kind of host device (a gamepad library, the mouse and
// keyboard, the idle pad of the no-op driver) implements so that the input system can ask it for
// the guest's four controller calls.
//
// Writing a driver:
//   - derive from InputDriver and implement Setup and the four guest calls (they have no
//     default); override OnWindowAvailable when the driver needs the window (to listen to its
//     input events at `window_z_order()`, for example);
//   - the guest calls come from any guest thread, concurrently, with host pointers into guest
//     memory (or into the input system's own scratch records): write the records big-endian, in
//     the layouts of input_records.h, and guard the driver's own state yourself (the input system
//     takes no lock);
//   - serve the user indices the device has (0 to 3 at most) and answer 1167 (not connected) for
//     any other index; an index arrives unchecked, any 32-bit value;
//   - answer 0 only after writing the whole out record; on any other answer leave it untouched;
//     4306 (empty) means "connected, but nothing to give" (no keystroke waiting);
//   - a driver that reads host devices reports a neutral pad while IsActive() is false (the
//     overlay has the input).
// The input system's factory (InputSystem::Create) constructs a driver without a window and with
// z-order 0, calls its Setup and keeps it only when that answers 0.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "input/input_records.h"
#include "system/xtypes.h"

namespace qov::ui {
class Window;
}

namespace qov::input {

class InputDriver {
 public:
  // Answers whether the game has the input now (false while the overlay takes it).
  using ActiveCallback = std::function<bool()>;

  virtual ~InputDriver() = default;
  InputDriver(const InputDriver&) = delete;
  InputDriver& operator=(const InputDriver&) = delete;

  // Prepares the driver; 0 means usable. Called once, before any guest call.
  virtual X_STATUS Setup() = 0;
  // Writes the 20-byte capabilities of the user's device. `flags` is the guest's flags word,
  // unchanged.
  virtual X_RESULT GetCapabilities(uint32_t user_index, uint32_t flags,
                                   X_INPUT_CAPABILITIES* out) = 0;
  // Writes the user's 16-byte state; `out` is never null (the input system hands each driver a
  // zeroed record of its own).
  virtual X_RESULT GetState(uint32_t user_index, X_INPUT_STATE* out) = 0;
  // Applies the motor speeds; the record is only read.
  virtual X_RESULT SetState(uint32_t user_index, X_INPUT_VIBRATION* vibration) = 0;
  // Writes the next waiting key event of the user (4306 when none waits). `flags` is the guest's
  // flags word, unchanged.
  virtual X_RESULT GetKeystroke(uint32_t user_index, uint32_t flags, X_INPUT_KEYSTROKE* out) = 0;
  // The main window exists (called on the UI thread, before the game's first thread runs). The
  // default does nothing.
  virtual void OnWindowAvailable(ui::Window* window) {}

  // Replaces the active predicate. Called on the UI thread before the game runs: it is not
  // synchronised with the guest calls.
  void SetActiveCallback(ActiveCallback callback) { active_callback_ = std::move(callback); }
  // True without a predicate, else the predicate's answer.
  bool IsActive() const { return !active_callback_ || active_callback_(); }

  ui::Window* window() const { return window_; }
  size_t window_z_order() const { return window_z_order_; }

 protected:
  InputDriver(ui::Window* window, size_t window_z_order)
      : window_(window), window_z_order_(window_z_order) {}

 private:
  ui::Window* window_;
  size_t window_z_order_;
  ActiveCallback active_callback_;
};

}  // namespace qov::input
