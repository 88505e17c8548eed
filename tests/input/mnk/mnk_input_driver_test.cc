// The mouse-and-keyboard driver on a window without a platform: the slot rule, the default
// bindings, the mouse's share of the right stick with capture and recentring, the keystroke
// queue and its bound, clipboard paste, focus loss, the overlay's gate, and polls racing window
// events and rebindings.

#include "input/mnk/mnk_input_driver.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/cvar.h"
#include "ui/clipboard.h"
#include "ui/fake_app_context.h"
#include "ui/fake_window.h"

QOV_DECLARE_BOOL(mnk_mode);
QOV_DECLARE_BOOL(mnk_mouse);
QOV_DECLARE_INT32(mnk_user_index);
QOV_DECLARE_DOUBLE(mnk_sensitivity);
QOV_DECLARE_STRING(keybind_a);
QOV_DECLARE_STRING(keybind_x);
QOV_DECLARE_STRING(keybind_guide);

namespace qov::input::mnk {
namespace {

using KeyAction = ui::test::FakeWindow::KeyAction;
using MouseAction = ui::test::FakeWindow::MouseAction;
using Button = ui::MouseEvent::Button;

constexpr uint16_t kVkReturn = 0x0D;
constexpr uint16_t kVkShift = 0x10;
constexpr uint16_t kVkControl = 0x11;
constexpr uint16_t kVkEscape = 0x1B;
constexpr uint16_t kVkSpace = 0x20;

struct Key {
  uint16_t virtual_key, unicode, flags;
  uint8_t user_index;
  bool operator==(const Key&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Key& k) {
  return os << std::hex << "(" << k.virtual_key << ", " << k.unicode << ", " << k.flags << ", "
            << int(k.user_index) << ")";
}

class MnkDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cvars::mnk_mode = true;
    window_.Open();
    window_.SetFocus(true);
    driver_ = std::make_unique<MnkInputDriver>();
    ASSERT_EQ(driver_->Setup(), X_STATUS_SUCCESS);
    driver_->OnWindowAvailable(&window_);
  }
  void TearDown() override {
    driver_.reset();
    cvars::mnk_mode = false;
    cvars::mnk_mouse = false;
    cvars::mnk_user_index = 0;
    cvars::mnk_sensitivity = 1.0;
    cvars::keybind_a = "Space";
    cvars::keybind_x = "R";
    cvars::keybind_guide = "";
  }
  X_INPUT_STATE Poll(uint32_t user = 0) {
    X_INPUT_STATE state{};
    EXPECT_EQ(driver_->GetState(user, &state), X_ERROR_SUCCESS);
    return state;
  }
  void Down(uint16_t code) { window_.SendKey(KeyAction::kDown, code); }
  void Up(uint16_t code) { window_.SendKey(KeyAction::kUp, code); }
  std::vector<Key> Drain(uint32_t user = 0) {
    std::vector<Key> keys;
    X_INPUT_KEYSTROKE k{};
    while (driver_->GetKeystroke(user, 0, &k) == X_ERROR_SUCCESS)
      keys.push_back({k.virtual_key, k.unicode, k.flags, k.user_index});
    return keys;
  }

  ui::test::FakeAppContext context_;
  ui::test::FakeWindow window_{context_};
  std::unique_ptr<MnkInputDriver> driver_;
};

TEST_F(MnkDriverTest, AnswersOnlyForItsSlotWhileOn) {
  X_INPUT_CAPABILITIES caps{};
  X_INPUT_STATE state{};
  X_INPUT_VIBRATION vibration{};
  X_INPUT_KEYSTROKE key{};
  auto all_not_connected = [&](uint32_t user) {
    EXPECT_EQ(driver_->GetCapabilities(user, 0, &caps), X_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(driver_->GetState(user, &state), X_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(driver_->SetState(user, &vibration), X_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(driver_->GetKeystroke(user, 0, &key), X_ERROR_DEVICE_NOT_CONNECTED);
  };
  all_not_connected(1);  // `mnk_user_index` is 0

  cvars::mnk_mode = false;
  all_not_connected(0);
  // Keys pressed while off change nothing.
  Down(kVkSpace);
  Down(kVkReturn);
  cvars::mnk_mode = true;
  EXPECT_EQ(Poll().gamepad.buttons, 0);
  EXPECT_EQ(driver_->GetKeystroke(0, 0, &key), X_ERROR_EMPTY);

  EXPECT_EQ(driver_->GetCapabilities(0, 0, nullptr), X_ERROR_SUCCESS);
  EXPECT_EQ(driver_->GetCapabilities(0, 0, &caps), X_ERROR_SUCCESS);
  EXPECT_EQ(caps.type, 1);
  EXPECT_EQ(caps.gamepad.buttons, 0xFFFF);
  EXPECT_EQ(caps.gamepad.thumb_lx, 0x7FFF);
  EXPECT_EQ(caps.vibration.left_motor_speed, 0xFFFF);

  // Any slot the setting names, 7 included (the command line passes no range).
  cvars::mnk_user_index = 7;
  all_not_connected(0);
  EXPECT_EQ(driver_->GetState(7, &state), X_ERROR_SUCCESS);
}

TEST_F(MnkDriverTest, DefaultBindingsAndPacketNumbers) {
  X_INPUT_STATE idle = Poll();
  EXPECT_EQ(idle.packet_number, 1u);
  EXPECT_EQ(idle.gamepad.buttons, 0);
  EXPECT_EQ(Poll().packet_number, 2u);
  // A poll without a record still counts.
  EXPECT_EQ(driver_->GetState(0, nullptr), X_ERROR_SUCCESS);

  struct Case {
    std::vector<uint16_t> keys;
    uint16_t buttons;
    uint8_t right_trigger;
    int16_t lx, ly;
  };
  const Case cases[] = {
      {{kVkSpace}, 0x1000, 0, 0, 0},  {{'W'}, 0, 0, 0, 32767},
      {{'S'}, 0, 0, 0, -32767},       {{kVkControl}, 0, 255, 0, 0},
      {{kVkEscape}, 0x0010, 0, 0, 0}, {{'A', 'D'}, 0, 0, 0, 0},
      {{'A'}, 0, 0, -32767, 0},       {{kVkShift, 'R', 'E'}, 0xE000, 0, 0, 0},
  };
  uint32_t packet = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys[0]);
    for (uint16_t k : c.keys)
      Down(k);
    X_INPUT_STATE s = Poll();
    EXPECT_EQ(s.packet_number, ++packet);
    EXPECT_EQ(s.gamepad.buttons, c.buttons);
    EXPECT_EQ(s.gamepad.right_trigger, c.right_trigger);
    EXPECT_EQ(s.gamepad.thumb_lx, c.lx);
    EXPECT_EQ(s.gamepad.thumb_ly, c.ly);
    for (uint16_t k : c.keys)
      Up(k);
  }

  // Binding texts: exact names only; "NumpadEnter" shares the code of either Enter key.
  Down(kVkSpace);
  cvars::keybind_a = "space";
  EXPECT_EQ(Poll().gamepad.buttons, 0);
  Up(kVkSpace);
  cvars::keybind_a = "NumpadEnter";
  Down(kVkReturn);
  EXPECT_EQ(Poll().gamepad.buttons, 0x1000);
  // A guide key exists only once bound; one key may drive two controls.
  EXPECT_EQ(Poll().gamepad.buttons & 0x0400, 0);
  cvars::keybind_guide = "Return";
  EXPECT_EQ(Poll().gamepad.buttons, 0x1400);
}

TEST_F(MnkDriverTest, MouseDrivesTheRightStickWhileCaptured) {
  cvars::mnk_mouse = true;
  cvars::keybind_x = "LMB";
  // The first poll captures and recentres at half the logical size (1280x720).
  Poll();
  EXPECT_EQ(window_.mouse_capture_count(), 1u);
  EXPECT_EQ(window_.cursor_visibility(), ui::Window::CursorVisibility::kHidden);

  struct Case {
    int32_t dx, dy;
    double sensitivity;
    uint16_t held;
    int16_t rx, ry;
  };
  const Case cases[] = {
      {100, 0, 1.0, 0, 20000, 0}, {200, 0, 1.0, 0, 32767, 0},  {100, 0, 1.0, 'J', -12767, 0},
      {0, 10, 0.5, 0, 0, -1000},  {-1, -1, 1.0, 0, -200, 200}, {0, 0, 1.0, 'I', 0, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dx);
    cvars::mnk_sensitivity = c.sensitivity;
    if (c.held)
      Down(c.held);
    window_.SendMouse(MouseAction::kMove, Button::kNone, 640 + c.dx, 360 + c.dy);
    X_INPUT_STATE s = Poll();
    EXPECT_EQ(s.gamepad.thumb_rx, c.rx);
    EXPECT_EQ(s.gamepad.thumb_ry, c.ry);
    if (c.held)
      Up(c.held);
    // The motion was consumed.
    EXPECT_EQ(Poll().gamepad.thumb_rx, 0);
  }

  window_.SendMouse(MouseAction::kDown, Button::kLeft, 640, 360);
  EXPECT_EQ(Poll().gamepad.buttons, 0x4000);
  // Mouse mode off: capture released, cursor back, the held button and the motion forgotten.
  window_.SendMouse(MouseAction::kMove, Button::kNone, 700, 360);
  cvars::mnk_mouse = false;
  X_INPUT_STATE s = Poll();
  EXPECT_EQ(s.gamepad.buttons, 0);
  EXPECT_EQ(s.gamepad.thumb_rx, 0);
  EXPECT_EQ(window_.mouse_capture_count(), 0u);
  EXPECT_EQ(window_.cursor_visibility(), ui::Window::CursorVisibility::kVisible);
  // Without mouse mode the mouse changes nothing.
  window_.SendMouse(MouseAction::kMove, Button::kNone, 900, 360);
  window_.SendMouse(MouseAction::kDown, Button::kLeft, 900, 360);
  s = Poll();
  EXPECT_EQ(s.gamepad.thumb_rx, 0);
  EXPECT_EQ(s.gamepad.buttons, 0);
}

TEST_F(MnkDriverTest, KeystrokeQueue) {
  cvars::mnk_user_index = 2;
  Down(kVkReturn);
  Up(kVkReturn);
  Down('Q');  // not a navigation key
  window_.SendKeyEvent(KeyAction::kChar, 'a', false, 0);
  window_.SendKeyEvent(KeyAction::kChar, 'b', false, 2, true);
  window_.SendKeyEvent(KeyAction::kChar, ' ', false);
  window_.SendKeyEvent(KeyAction::kChar, 0x7F, false);
  window_.SendKeyEvent(KeyAction::kChar, 0xD800, false);
  EXPECT_EQ(Drain(2), (std::vector<Key>{{kVkReturn, 0, 0x0001, 2},
                                        {kVkReturn, 0, 0x0002, 2},
                                        {0xE7, 'a', 0x0001, 2},
                                        {0xE7, 'b', 0x0005, 2},
                                        {0xE7, 'b', 0x0005, 2}}));
  X_INPUT_KEYSTROKE k{};
  EXPECT_EQ(driver_->GetKeystroke(2, 0, &k), X_ERROR_EMPTY);

  // A repeat count of 1000 queues the queue's bound; one more record drops the oldest.
  window_.SendKeyEvent(KeyAction::kChar, 'x', false, 1000);
  window_.SendKeyEvent(KeyAction::kChar, 'y', false);
  std::vector<Key> keys = Drain(2);
  ASSERT_EQ(keys.size(), MnkInputDriver::kKeystrokeQueueSize);
  EXPECT_EQ(keys.front(), (Key{0xE7, 'x', 0x0005, 2}));
  EXPECT_EQ(keys.back(), (Key{0xE7, 'y', 0x0001, 2}));
}

// Losing focus releases every key at once; polls are neutral until it returns.
TEST_F(MnkDriverTest, FocusLossReleasesEverything) {
  cvars::mnk_mouse = true;
  Poll();
  ASSERT_EQ(window_.mouse_capture_count(), 1u);
  Down('W');
  Down(kVkSpace);
  const uint32_t packet = Poll().packet_number;
  window_.SetFocus(false);
  EXPECT_EQ(window_.mouse_capture_count(), 0u);
  EXPECT_EQ(window_.cursor_visibility(), ui::Window::CursorVisibility::kVisible);
  X_INPUT_STATE s = Poll();
  EXPECT_EQ(s.packet_number, packet);
  EXPECT_EQ(s.gamepad.buttons, 0);
  EXPECT_EQ(s.gamepad.thumb_ly, 0);
  // Keys pressed while unfocused are not recorded.
  Down('S');
  window_.SetFocus(true);
  s = Poll();
  EXPECT_EQ(s.packet_number, packet + 1);
  EXPECT_EQ(s.gamepad.buttons, 0);
  EXPECT_EQ(s.gamepad.thumb_ly, 0);
  EXPECT_EQ(window_.mouse_capture_count(), 1u);
}

TEST_F(MnkDriverTest, InactiveWhileTheOverlayHasTheInput) {
  bool active = true;
  driver_->SetActiveCallback([&active] { return active; });
  Down(kVkSpace);
  const uint32_t packet = Poll().packet_number;
  active = false;
  X_INPUT_STATE s = Poll();
  EXPECT_EQ(s.packet_number, packet);
  EXPECT_EQ(s.gamepad.buttons, 0);
  active = true;
  s = Poll();
  EXPECT_EQ(s.packet_number, packet + 1);
  EXPECT_EQ(s.gamepad.buttons, 0x1000);
}

// Window closing detaches the driver: later events go nowhere and the capture is given back.
TEST_F(MnkDriverTest, ClosingDetaches) {
  cvars::mnk_mouse = true;
  Poll();
  ASSERT_EQ(window_.mouse_capture_count(), 1u);
  window_.RequestClose();
  EXPECT_EQ(window_.mouse_capture_count(), 0u);
  Poll();
  EXPECT_EQ(window_.mouse_capture_count(), 0u);
}

// Ctrl+V pastes the clipboard once however long it is held (auto-repeat); V up re-arms it.
TEST_F(MnkDriverTest, ClipboardPasteOncePerPress) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  ASSERT_TRUE(ui::WriteClipboardText("a b"));
  const std::vector<Key> pasted = {
      {0xE7, 'a', 0x0001, 0}, {kVkSpace, 0, 0x0001, 0}, {0xE7, 'b', 0x0001, 0}};
  Down(kVkControl);
  window_.SendKeyEvent(KeyAction::kDown, 'V', true);
  window_.SendKeyEvent(KeyAction::kDown, 'V', true, 1, true);
  window_.SendKeyEvent(KeyAction::kChar, 'v', true);
  EXPECT_EQ(Drain(), pasted);
  window_.SendKeyEvent(KeyAction::kUp, 'V', true);
  window_.SendKeyEvent(KeyAction::kDown, 'V', true);
  EXPECT_EQ(Drain(), pasted);
  // V is no button while it pastes.
  cvars::keybind_a = "V";
  EXPECT_EQ(Poll().gamepad.buttons, 0);

  // Only the first 128 units of a long text.
  ASSERT_TRUE(ui::WriteClipboardText(std::string(1000, 'z')));
  window_.SendKeyEvent(KeyAction::kUp, 'V', true);
  window_.SendKeyEvent(KeyAction::kDown, 'V', true);
  EXPECT_EQ(Drain().size(), MnkInputDriver::kMaxPasteUnits);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// Polling guest threads against window events and rebindings on the UI thread (a test for the
// thread sanitizer: every shared value is locked or atomic).
TEST_F(MnkDriverTest, PollsRaceWindowEventsAndRebinding) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 3; ++i) {
    pollers.emplace_back([&] {
      while (!stop.load()) {
        X_INPUT_STATE s{};
        X_INPUT_KEYSTROKE k{};
        driver_->GetState(0, &s);
        driver_->GetKeystroke(0, 0, &k);
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    Down(i % 2 ? kVkSpace : kVkReturn);
    window_.SendKeyEvent(KeyAction::kChar, 'q', false, 3);
    cvars::keybind_a = i % 2 ? "Space" : "Return";
    window_.SetFocus(i % 7 != 0);
    Up(i % 2 ? kVkSpace : kVkReturn);
    context_.ExecutePendingFunctionsFromUIThread();
  }
  stop = true;
  for (std::thread& t : pollers)
    t.join();
}

}  // namespace
}  // namespace qov::input::mnk
