#pragma once

// The SDL driver: up to four game controllers through SDL2's game-controller API, with
// hot-plugging, vibration and keystrokes synthesised from the pads' state.
//
// SDL runs on the UI thread only: once the main window exists the driver starts SDL's events and
// game-controller subsystems there and loads the mapping file (`hid_mappings_file`). Afterwards
// the guest calls ask the UI thread to pump SDL's events (at most one pump pending however many
// threads poll), and an event watch copies the joystick and controller events into the driver's
// own queue. The guest calls, on any guest thread, apply the queued events to a cached state per
// slot under the state lock and answer from that cache; an answer reflects the events pumped
// before the call.
//
// Locks: the queue lock guards the event queue and is only held for a copy or a swap, never
// while the state lock is taken; the state lock guards the slots and the keystroke records and
// is held from applying the events to writing the answer. The event watch takes only the queue
// lock, so a pump on the UI thread never waits for a guest call.

#include <SDL2/SDL.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "input/input_driver.h"
#include "input/input_records.h"
#include "ui/window.h"

namespace qov::input::sdl {

class SDLInputDriver final : public InputDriver, public ui::WindowListener {
 public:
  static constexpr uint32_t kSlotCount = 4;
  // SDL's own queue is flushed of joystick and controller events after this many were copied.
  static constexpr int32_t kFlushEveryEvents = 65;
  // Key repeat: the first after more than 400 ms, then every 100 ms.
  static constexpr uint32_t kRepeatDelayMs = 400;
  static constexpr uint32_t kRepeatIntervalMs = 100;
  // Stick-direction thresholds of the keystrokes.
  static constexpr int16_t kStickPositiveThreshold = 19968;   // above: right / up
  static constexpr int16_t kStickNegativeThreshold = -19969;  // below: left / down
  // A trigger at this value or above counts as a pressed key.
  static constexpr uint8_t kTriggerKeyThreshold = 32;

  explicit SDLInputDriver(ui::Window* window = nullptr, size_t window_z_order = 0);
  // Removes the event watch when OnClosing did not; SDL's subsystems are left as they are.
  ~SDLInputDriver() override;

  // Logs the SDL version; always 0.
  X_STATUS Setup() override;
  X_RESULT GetCapabilities(uint32_t user_index, uint32_t flags, X_INPUT_CAPABILITIES* out) override;
  X_RESULT GetState(uint32_t user_index, X_INPUT_STATE* out) override;
  X_RESULT SetState(uint32_t user_index, X_INPUT_VIBRATION* vibration) override;
  // User index 255 asks every slot, 0 to 3.
  X_RESULT GetKeystroke(uint32_t user_index, uint32_t flags, X_INPUT_KEYSTROKE* out) override;
  // Starts SDL's events and game-controller subsystems on the UI thread and returns when they
  // are up. Ignored for a null window or when the driver already has one.
  void OnWindowAvailable(ui::Window* window) override;

  // Closes the pads and quits the subsystems (UI thread), under the state lock, so guest calls
  // never see a half-closed slot; later calls find no pad.
  void OnClosing(ui::UIEvent& e) override;

  // Logs "SDL: Using version {}.{}.{}".
  static void TestSDLVersion();

 private:
  struct Slot {
    SDL_GameController* controller = nullptr;
    X_INPUT_CAPABILITIES capabilities{};
    X_INPUT_STATE state{};
    bool changed = false;
    bool last_active = false;
  };
  struct KeystrokeRecord {
    uint64_t pressed_keys = 0;
    int32_t repeat_state = 0;  // 0 idle, 1 a key went down, 2 that key repeats
    uint8_t repeat_key = 0;
    uint32_t time_stamp = 0;
  };

  void InitializeOnUiThread();
  static int EventWatch(void* userdata, SDL_Event* event);
  void QueueEvent(const SDL_Event& event);
  void QueueControllerUpdate();
  // Applies the queued events; answers with the state lock held.
  std::unique_lock<std::mutex> ProcessQueuedEvents();
  void OnControllerDeviceAddedLocked(const SDL_Event& event);
  void OnControllerDeviceRemovedLocked(const SDL_Event& event);
  void OnControllerDeviceButtonChangedLocked(const SDL_Event& event);
  void OnControllerDeviceAxisMotionLocked(const SDL_Event& event);
  std::optional<size_t> FindControllerSlot(SDL_JoystickID instance_id) const;
  Slot* GetControllerSlot(uint32_t user_index);
  void UpdateCapabilities(Slot& slot);
  uint64_t KeyMaskLocked(const Slot& slot, bool active) const;

  // UI thread only.
  ui::Window* window_ = nullptr;
  bool events_started_ = false;
  bool gamepads_started_ = false;
  // Set while the event watch is registered (UI thread writes; the destructor reads).
  bool watch_registered_ = false;
  // The attached window's app context, for the pumps the guest calls queue; null before the
  // window and after its closing.
  std::atomic<ui::WindowedAppContext*> app_context_{nullptr};
  std::atomic<int32_t> queued_event_count_{0};
  // Shared with the queued pump, which outlives nothing of the driver but this flag.
  std::shared_ptr<std::atomic<bool>> update_pending_ = std::make_shared<std::atomic<bool>>(false);

  std::mutex state_mutex_;
  std::array<Slot, kSlotCount> slots_{};
  std::array<KeystrokeRecord, kSlotCount> keystrokes_{};

  std::mutex queue_mutex_;
  std::vector<SDL_Event> event_queue_;
};

}  // namespace qov::input::sdl
