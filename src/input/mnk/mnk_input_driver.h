#pragma once

// The mouse-and-keyboard driver: one emulated gamepad in the controller slot `mnk_user_index`,
// built from the main window's key, character, mouse and focus events, and a queue of keystroke
// records (the twelve navigation keys, typed characters and clipboard text pasted with Ctrl+V).
// It answers only while `mnk_mode` is on and only for its slot (1167 otherwise, so the other
// drivers answer alone). Which key drives which control is read from the 25 binding settings on
// every poll, so a rebinding takes effect at once; with `mnk_mouse` the mouse drives the right
// stick and the cursor is captured and recentred at every poll.
//
// Threads: window events arrive on the UI thread, guest calls on guest threads. One lock guards
// the key table, the paste latch, the motion sums, the last mouse position, the keystroke queue
// and the packet number. The has-focus flag and the settings the polls read are read atomically
// (the gates read the flag before taking the lock). The window itself (capture, cursor, the warp
// that recentres it) is only touched on the UI thread: a poll hands its capture decision to the
// UI thread and never waits for it, so no poll holds the lock across a wait for the UI thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "input/input_driver.h"
#include "input/input_records.h"
#include "ui/window.h"

namespace qov::input::mnk {

class MnkInputDriver final : public InputDriver,
                             public ui::WindowInputListener,
                             public ui::WindowListener {
 public:
  // The keystroke queue's bound: a record added to a full queue drops the oldest.
  static constexpr size_t kKeystrokeQueueSize = 256;
  // The clipboard text pasted at once is cut to this many UTF-16 units.
  static constexpr size_t kMaxPasteUnits = 128;

  explicit MnkInputDriver(ui::Window* window = nullptr, size_t window_z_order = 0);
  // Still attached: removes itself from the window's listeners (UI thread). The cursor and the
  // capture are left as they are.
  ~MnkInputDriver() override;

  // Logs "MnK input driver initialized" and answers 0.
  X_STATUS Setup() override;
  X_RESULT GetCapabilities(uint32_t user_index, uint32_t flags, X_INPUT_CAPABILITIES* out) override;
  // Null `out` is allowed: the poll still consumes the motion and advances the packet number.
  X_RESULT GetState(uint32_t user_index, X_INPUT_STATE* out) override;
  X_RESULT SetState(uint32_t user_index, X_INPUT_VIBRATION* vibration) override;
  X_RESULT GetKeystroke(uint32_t user_index, uint32_t flags, X_INPUT_KEYSTROKE* out) override;
  // Registers as input listener (at the driver's z-order) and window listener. UI thread.
  void OnWindowAvailable(ui::Window* window) override;

  // Window input (UI thread). No event is marked handled.
  void OnKeyDown(ui::KeyEvent& e) override;
  void OnKeyUp(ui::KeyEvent& e) override;
  void OnKeyChar(ui::KeyEvent& e) override;
  void OnMouseDown(ui::MouseEvent& e) override;
  void OnMouseMove(ui::MouseEvent& e) override;
  void OnMouseUp(ui::MouseEvent& e) override;

  // Window life cycle (UI thread).
  void OnClosing(ui::UIEvent& e) override;
  void OnGotFocus(ui::UISetupEvent& e) override;
  void OnLostFocus(ui::UISetupEvent& e) override;

  // Resolves a binding's text to a virtual-key code: 0 (never pressed) for a name the key-name
  // table lacks, an empty text, or a code above 255.
  static uint16_t ResolveBinding(std::string_view key_name);
  // Right stick axis from its key part and the mouse motion of one poll: the motion times the
  // sensitivity times 200, clamped to +-65,535 (NaN gives 0) before it is truncated, added to the
  // key part and clamped to the signed 16-bit range. Sensitivities from the command line or the
  // environment pass no range check and may be infinite or NaN.
  static int16_t RightStickAxis(int32_t key_part, double motion, double sensitivity);

  // The state shared with functions queued on the UI thread; they keep it alive, so a driver
  // destroyed with such a function still pending leaves nothing dangling. UI thread only, but
  // the two atomics.
  struct UiSide {
    ui::Window* window = nullptr;
    bool captured = false;
    std::atomic<bool> wanted{false};          // the last poll's capture decision
    std::atomic<bool> update_pending{false};  // a capture update is queued on the UI thread
    std::atomic<bool> captured_seen{false};   // `captured` as the polls see it
  };

 private:
  // Guest-call gate: `mnk_mode` is on and the index is the driver's slot.
  static bool ServesUser(uint32_t user_index);
  // The capture decision of one poll, applied on the UI thread.
  void UpdateCapture();
  // Runs on the UI thread: captures, releases and recentres as the last poll decided.
  void ApplyCaptureOnUiThread();
  // Releases capture and shows the cursor when captured (UI thread).
  void ReleaseCaptureOnUiThread();
  void QueueKeystrokeLocked(uint16_t virtual_key, uint16_t unicode, uint16_t flags);
  bool CtrlHeldLocked(const ui::KeyEvent& e) const;
  void PasteClipboard();

  std::shared_ptr<UiSide> ui_ = std::make_shared<UiSide>();
  // The app context of the attached window, for the capture updates a poll queues.
  std::atomic<ui::WindowedAppContext*> app_context_{nullptr};

  std::mutex mutex_;
  std::array<uint8_t, 256> keys_{};
  bool paste_latch_ = false;
  int32_t motion_x_ = 0;
  int32_t motion_y_ = 0;
  int32_t last_mouse_x_ = 0;
  int32_t last_mouse_y_ = 0;
  // The recentring warp's own motion event (a move to exactly the last position) is still to
  // come: it is no motion of the user's.
  bool warp_echo_pending_ = false;
  int32_t recentre_x_ = 0;
  int32_t recentre_y_ = 0;
  std::atomic<bool> has_focus_{true};
  // Read only by the polling threads.
  std::atomic<bool> previous_mouse_mode_{false};
  // A ring of at most kKeystrokeQueueSize records, oldest at `queue_head_`.
  std::array<X_INPUT_KEYSTROKE, kKeystrokeQueueSize> queue_{};
  size_t queue_head_ = 0;
  size_t queue_count_ = 0;
  uint32_t packet_number_ = 0;
};

}  // namespace qov::input::mnk
