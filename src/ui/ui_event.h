#pragma once

// The records the window hands its listeners. Each input event carries a handled flag: the first
// input listener that sets it ends the delivery.

#include <cstdint>
#include <string>

namespace qov::ui {

class Window;

class UIEvent {
 public:
  explicit UIEvent(Window* target) : target_(target) {}
  virtual ~UIEvent() = default;
  Window* target() const { return target_; }

 private:
  Window* target_;
};

class UISetupEvent : public UIEvent {
 public:
  UISetupEvent(Window* target, bool is_initial_setup)
      : UIEvent(target), is_initial_setup_(is_initial_setup) {}
  // True only for the events that Window::Open sends.
  bool is_initial_setup() const { return is_initial_setup_; }

 private:
  bool is_initial_setup_;
};

class MonitorUpdateEvent : public UISetupEvent {
 public:
  MonitorUpdateEvent(Window* target, bool old_monitor_potentially_disconnected,
                     bool is_initial_setup = false)
      : UISetupEvent(target, is_initial_setup),
        old_monitor_potentially_disconnected_(old_monitor_potentially_disconnected) {}
  bool old_monitor_potentially_disconnected() const {
    return old_monitor_potentially_disconnected_;
  }

 private:
  bool old_monitor_potentially_disconnected_;
};

class KeyEvent : public UIEvent {
 public:
  KeyEvent(Window* target, uint16_t virtual_key, uint32_t repeat_count, bool prev_state,
           bool shift, bool ctrl, bool alt, bool super)
      : UIEvent(target),
        virtual_key_(virtual_key),
        repeat_count_(repeat_count),
        prev_state_(prev_state),
        shift_(shift),
        ctrl_(ctrl),
        alt_(alt),
        super_(super) {}

  bool is_handled() const { return handled_; }
  void set_handled(bool handled) { handled_ = handled; }
  // Windows virtual-key code; for a character event the UTF-16 code unit.
  uint16_t virtual_key() const { return virtual_key_; }
  uint32_t repeat_count() const { return repeat_count_; }
  // The key was already down (an auto-repeat, or any key-up).
  bool prev_state() const { return prev_state_; }
  bool is_shift_pressed() const { return shift_; }
  bool is_ctrl_pressed() const { return ctrl_; }
  bool is_alt_pressed() const { return alt_; }
  bool is_super_pressed() const { return super_; }

 private:
  bool handled_ = false;
  uint16_t virtual_key_;
  uint32_t repeat_count_;
  bool prev_state_;
  bool shift_;
  bool ctrl_;
  bool alt_;
  bool super_;
};

class MouseEvent : public UIEvent {
 public:
  enum class Button : uint32_t {
    kNone = 0,
    kLeft = 1,
    kRight = 2,
    kMiddle = 3,
    kX1 = 4,
    kX2 = 5,
  };
  // Wheel units per notch.
  static constexpr int32_t kScrollPerDetent = 120;

  MouseEvent(Window* target, Button button, int32_t x, int32_t y, int32_t scroll_x = 0,
             int32_t scroll_y = 0, int32_t dx = 0, int32_t dy = 0)
      : UIEvent(target),
        button_(button),
        x_(x),
        y_(y),
        scroll_x_(scroll_x),
        scroll_y_(scroll_y),
        dx_(dx),
        dy_(dy) {}

  bool is_handled() const { return handled_; }
  void set_handled(bool handled) { handled_ = handled; }
  Button button() const { return button_; }
  // Client-area position in physical pixels.
  int32_t x() const { return x_; }
  int32_t y() const { return y_; }
  // Wheel movement in units of 120 per notch; positive y is away from the user.
  int32_t scroll_x() const { return scroll_x_; }
  int32_t scroll_y() const { return scroll_y_; }
  // Movement since the previous motion event (the only motion reported in relative mode).
  int32_t dx() const { return dx_; }
  int32_t dy() const { return dy_; }

 private:
  bool handled_ = false;
  Button button_;
  int32_t x_;
  int32_t y_;
  int32_t scroll_x_;
  int32_t scroll_y_;
  int32_t dx_;
  int32_t dy_;
};

// Nothing in the system produces touch events; the record exists for the overlay's input path.
class TouchEvent : public UIEvent {
 public:
  enum class Action : int32_t { kDown = 0, kUp = 1, kCancel = 2, kMove = 3 };

  TouchEvent(Window* target, int32_t pointer_id, Action action, float x, float y)
      : UIEvent(target), pointer_id_(pointer_id), action_(action), x_(x), y_(y) {}

  bool is_handled() const { return handled_; }
  void set_handled(bool handled) { handled_ = handled; }
  int32_t pointer_id() const { return pointer_id_; }
  Action action() const { return action_; }
  float x() const { return x_; }
  float y() const { return y_; }

 private:
  bool handled_ = false;
  int32_t pointer_id_;
  Action action_;
  float x_;
  float y_;
};

class FileDropEvent : public UIEvent {
 public:
  FileDropEvent(Window* target, std::u16string path) : UIEvent(target), path_(std::move(path)) {}
  const std::u16string& path() const { return path_; }

 private:
  std::u16string path_;
};

}  // namespace qov::ui
