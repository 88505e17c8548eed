#pragma once

// The input system: answers the guest's four controller calls (capabilities, state, vibration,
// keystroke) by asking its drivers in order, and combines their answers into one guest record.
//
// The runtime creates it through the set-up record's input factory (InputSystem::Create), sets
// it up at once, shuts it down and destroys it when the runtime goes. The application hands it
// the main window (OnWindowAvailable) and the game-input-active predicate (SetActiveCallback) on
// the UI thread before the game runs. The input exports call the four guest calls on any guest
// thread, concurrently: the driver list is fixed between creation and Shutdown, so the calls take
// no lock (each driver guards its own state).
//
// Results: 0 success; 1167 when no driver answered 0 and every driver answered 1167 (or there
// are no drivers); 4306 when no driver answered 0 but some driver answered something else.

#include <cstdint>
#include <memory>
#include <vector>

#include "input/input_driver.h"
#include "input/input_records.h"
#include "system/runtime.h"
#include "system/xtypes.h"

namespace qov::ui {
class Window;
}

namespace qov::input {

class InputSystem final : public system::IInputSystem {
 public:
  // The factory the application hands to the runtime. Tool mode (a runtime without a GPU) keeps
  // the host drivers out; the no-op driver always comes last, so user 0 reads as a connected,
  // idle pad whatever else is there.
  static std::unique_ptr<InputSystem> Create(bool tool_mode);

  // An input system over `drivers`, asked in this order (tests build their own lists; an empty
  // list answers 1167 to everything).
  explicit InputSystem(std::vector<std::unique_ptr<InputDriver>> drivers = {});
  // Destroys the drivers in list order.
  ~InputSystem() override;

  InputSystem* AsInputSystem() override { return this; }
  // Does nothing: the drivers were set up by the factory. Answers 0.
  X_STATUS Setup() override;
  // Destroys every driver in list order and leaves the list empty. No guest call may run
  // meanwhile (the runtime calls it during its own destruction).
  void Shutdown() override;

  // Records the window and passes it to every driver in list order (UI thread).
  void OnWindowAvailable(ui::Window* window);
  // Gives every driver in list order its own copy of the predicate (UI thread, before the game
  // runs).
  void SetActiveCallback(InputDriver::ActiveCallback callback);

  // The first driver that answers 0 has written the 20-byte record; later drivers are not asked.
  X_RESULT GetCapabilities(uint32_t user_index, uint32_t flags, X_INPUT_CAPABILITIES* out);
  // Asks every driver, each into a zeroed record of its own, and merges the successful answers:
  // the first is taken whole; for each later one the packet number becomes the larger, buttons
  // are ORed, each trigger becomes the larger, and each stick axis takes the value of larger
  // magnitude (a tie keeps the earlier value). With a success the merged 16 bytes go to `out`
  // (when not null). On any other answer `out` is untouched.
  X_RESULT GetState(uint32_t user_index, X_INPUT_STATE* out);
  // The first driver that answers 0 took the vibration; the record is only read.
  X_RESULT SetState(uint32_t user_index, X_INPUT_VIBRATION* vibration);
  // The first driver that answers 0 has written one key event.
  X_RESULT GetKeystroke(uint32_t user_index, uint32_t flags, X_INPUT_KEYSTROKE* out);

  ui::Window* window() const { return window_; }
  const std::vector<std::unique_ptr<InputDriver>>& drivers() const { return drivers_; }

 private:
  // Destroys the drivers in list order.
  void DestroyDrivers();

  ui::Window* window_ = nullptr;
  std::vector<std::unique_ptr<InputDriver>> drivers_;
};

}  // namespace qov::input
