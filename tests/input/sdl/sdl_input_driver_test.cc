// The SDL driver over SDL2 virtual joysticks: real SDL events through the driver's event watch,
// pumped by a real SDL window's UI loop on the test thread, read through the input exports on
// guest threads. Covers hot-plugging and the slots, the axis and button tables, the guide button,
// rumble, synthesised keystrokes with their repeat on a test clock, the overlay's gate, and polls
// racing a closing window.

#include "input/sdl/sdl_input_driver.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/cvar.h"
#include "input/input_system.h"
#include "input/nop_input_driver.h"
#include "system/memory.h"
#include "system_modules_fixture.h"
#include "ui/display_lock.h"
#include "ui/sdl_app_context.h"
#include "ui/sdl_window.h"
#include "ui/window_test_helpers.h"

QOV_DECLARE_BOOL(guide_button);
QOV_DECLARE_STRING(hid_mappings_file);

namespace qov::test {
namespace {

using input::sdl::SDLInputDriver;

// A host clock of the test's own, at the real counter's frequency (the guest uptime may be measured
// against a base taken from the real counter).
std::atomic<uint64_t> g_ticks{0};
uint64_t TestTicks() {
  return g_ticks.load();
}
void AdvanceMs(uint64_t ms) {
  g_ticks += ms * (Clock::kHostTickFrequency / 1000);
}

// The joystick axis value that makes SDL report trigger value `t` (0 to 32767): the mapping
// spreads the trigger over the whole axis.
int16_t TriggerAxis(int t) {
  return static_cast<int16_t>(t >= 32767 ? 32767 : 2 * t - 32767);
}

// One virtual game controller: 6 axes, 21 buttons, a rumble callback that records the motor
// values and answers what the test chooses.
struct VirtualPad {
  int device_index = -1;
  SDL_Joystick* joystick = nullptr;
  std::atomic<uint32_t> rumbles{0};
  std::atomic<uint16_t> low{0}, high{0};
  std::atomic<int> rumble_answer{0};

  static int Rumble(void* userdata, Uint16 low, Uint16 high) {
    auto* pad = static_cast<VirtualPad*>(userdata);
    pad->low = low;
    pad->high = high;
    pad->rumbles.fetch_add(1);
    return pad->rumble_answer.load();
  }
};

class SdlInputDriverTest : public SystemModulesTest {
 protected:
  void PrepareSetup(RuntimeSetup& setup) override {
    SystemModulesTest::PrepareSetup(setup);
    setup.input_system_factory = [this](Runtime*) -> std::unique_ptr<system::IInputSystem> {
      std::vector<std::unique_ptr<input::InputDriver>> drivers;
      auto driver = std::make_unique<SDLInputDriver>();
      driver_ = driver.get();
      EXPECT_EQ(driver->Setup(), X_STATUS_SUCCESS);
      drivers.push_back(std::move(driver));
      auto system = std::make_unique<input::InputSystem>(std::move(drivers));
      input_system_ = system.get();
      return system;
    };
  }
  void SetUp() override {
    cvars::hid_mappings_file = "";
    SystemModulesTest::SetUp();
    ASSERT_NE(input_system_, nullptr);
    ASSERT_TRUE(context_.Initialize());
    ASSERT_TRUE(context_.has_video());
    window_ = std::make_unique<ui::SdlWindow>(context_, "input", 320, 240);
    ASSERT_TRUE(window_->Open());
    input_system_->OnWindowAvailable(window_.get());
    // The test's own hold on the joystick subsystem: its virtual pads outlive the driver's
    // game-controller subsystem, which the window's closing quits.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
    joystick_started_ = true;
    record_ = memory()->SystemHeapAlloc(0x100);
    ASSERT_NE(record_, 0u);
  }
  void TearDown() override {
    for (auto& pad : pads_)
      Detach(*pad);
    if (window_)
      window_->RequestClose();
    window_.reset();
    if (joystick_started_)
      SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    memory()->SystemHeapFree(record_);
    cvars::guide_button = false;
    SystemModulesTest::TearDown();
  }

  // Attaches a virtual game controller. SDL gives it its own game-controller mapping: buttons and
  // axes in SDL's order, each trigger on a whole joystick axis.
  VirtualPad& Attach() {
    auto pad = std::make_unique<VirtualPad>();
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = "virtual pad";
    desc.userdata = pad.get();
    desc.Rumble = &VirtualPad::Rumble;
    pad->device_index = SDL_JoystickAttachVirtualEx(&desc);
    EXPECT_GE(pad->device_index, 0) << SDL_GetError();
    pad->joystick = SDL_JoystickOpen(pad->device_index);
    EXPECT_NE(pad->joystick, nullptr) << SDL_GetError();
    // The triggers at rest (a virtual axis starts at its middle).
    SDL_JoystickSetVirtualAxis(pad->joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, TriggerAxis(0));
    SDL_JoystickSetVirtualAxis(pad->joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, TriggerAxis(0));
    pads_.push_back(std::move(pad));
    return *pads_.back();
  }
  void Detach(VirtualPad& pad) {
    if (!pad.joystick)
      return;
    const SDL_JoystickID id = SDL_JoystickInstanceID(pad.joystick);
    SDL_JoystickClose(pad.joystick);
    pad.joystick = nullptr;
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
      if (SDL_JoystickGetDeviceInstanceID(i) == id) {
        SDL_JoystickDetachVirtual(i);
        break;
      }
    }
  }
  // Lets the UI loop run the queued pumps and SDL gather the virtual pads' new values.
  void Pump() { ui::test::Pump(context_, 30); }

  // The export on a guest thread, as translated code calls it; r3.
  uint32_t Call(std::string_view name, std::initializer_list<uint64_t> args) {
    uint64_t r3 = 0xDEAD;
    EXPECT_TRUE(RunOnGuestThread([&](PPCContext&) { r3 = CallExport(name, args); }));
    return static_cast<uint32_t>(r3);
  }
  struct State {
    uint32_t result, packet;
    uint16_t buttons;
    uint8_t lt, rt;
    int16_t lx, ly, rx, ry;
  };
  State GetState(uint32_t user = 0) {
    std::memset(Host(record_), 0xAA, 16);
    State s{};
    s.result = Call("__imp__XamInputGetState", {user, 0, record_});
    s.packet = LoadBE32(record_);
    s.buttons = LoadBE16(record_ + 4);
    s.lt = Load8(record_ + 6);
    s.rt = Load8(record_ + 7);
    s.lx = static_cast<int16_t>(LoadBE16(record_ + 8));
    s.ly = static_cast<int16_t>(LoadBE16(record_ + 10));
    s.rx = static_cast<int16_t>(LoadBE16(record_ + 12));
    s.ry = static_cast<int16_t>(LoadBE16(record_ + 14));
    return s;
  }
  // Pumps, then reads: the read then sees what the pads did before it.
  State PumpAndRead(uint32_t user = 0) {
    Pump();
    return GetState(user);
  }
  struct Key {
    uint32_t result;
    uint16_t vk, flags;
    uint8_t user;
    bool operator==(const Key&) const = default;
  };
  Key GetKeystroke(uint32_t user) {
    std::memset(Host(record_ + 0x20), 0, 8);
    Key k{};
    k.result = Call("__imp__XamInputGetKeystroke", {user, 1, record_ + 0x20});
    k.vk = LoadBE16(record_ + 0x20);
    k.flags = LoadBE16(record_ + 0x24);
    k.user = Load8(record_ + 0x26);
    return k;
  }
  size_t CountLines(std::string_view text) {
    size_t n = 0;
    for (const LogRecord& r : log().Records())
      n += r.message.find(text) != std::string::npos;
    return n;
  }

  ui::test::DisplayLock display_lock_;
  ui::SdlWindowedAppContext context_;
  std::unique_ptr<ui::SdlWindow> window_;
  input::InputSystem* input_system_ = nullptr;
  SDLInputDriver* driver_ = nullptr;
  std::vector<std::unique_ptr<VirtualPad>> pads_;
  uint32_t record_ = 0;
  bool joystick_started_ = false;
};

TEST_F(SdlInputDriverTest, PadsTakeSlotsAndAFreedSlotIsReused) {
  EXPECT_EQ(GetState(0).result, X_ERROR_DEVICE_NOT_CONNECTED);
  // The export asks user 0 for the any-user index; the driver's 160 for index 4 and above
  // becomes the input system's 4306.
  EXPECT_EQ(GetKeystroke(0xFF).result, X_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(GetState(4).result, X_ERROR_EMPTY);

  VirtualPad& first = Attach();
  // The first read after the added event: packet 1, a neutral pad.
  State s = PumpAndRead(0);
  EXPECT_EQ(s.result, X_ERROR_SUCCESS);
  EXPECT_EQ(s.packet, 1u);
  EXPECT_EQ(s.buttons, 0);
  EXPECT_EQ(s.ly, 0);
  // Once the pad's opening settled, reads without a change keep the packet number.
  const uint32_t settled = PumpAndRead(0).packet;
  EXPECT_EQ(PumpAndRead(0).packet, settled);
  EXPECT_EQ(CountLines("SDL OnControllerDeviceAdded: Added at index 0."), 1u);
  EXPECT_EQ(CountLines("SDL OnControllerDeviceAdded: \"virtual pad\""), 1u);

  for (int i = 1; i < 5; ++i)
    Attach();
  Pump();
  for (uint32_t user = 1; user < 4; ++user)
    EXPECT_EQ(GetState(user).result, X_ERROR_SUCCESS) << user;
  EXPECT_EQ(CountLines("SDL OnControllerDeviceAdded: Ignored. No free slots."), 1u);

  // Slot 0 empties; the next pad takes it.
  Detach(first);
  EXPECT_EQ(PumpAndRead(0).result, X_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(CountLines("SDL OnControllerDeviceRemoved: Removed at player index 0."), 1u);
  Attach();
  EXPECT_EQ(PumpAndRead(0).result, X_ERROR_SUCCESS);
  EXPECT_EQ(CountLines("Added at index 0."), 2u);
  // The refused fifth pad's removal names no slot.
  Detach(*pads_[4]);
  Pump();
  GetState(0);
  EXPECT_EQ(CountLines("SDL OnControllerDeviceRemoved: Ignored. Unused device."), 1u);
}

TEST_F(SdlInputDriverTest, AxesButtonsAndGuide) {
  VirtualPad& pad = Attach();
  PumpAndRead();
  struct Case {
    int axis;
    int16_t value;
    int16_t State::*stick;
    uint8_t State::*trigger;
    int expected;
  };
  const Case cases[] = {
      {SDL_CONTROLLER_AXIS_LEFTY, -32768, &State::ly, nullptr, 32767},
      {SDL_CONTROLLER_AXIS_LEFTY, 32767, &State::ly, nullptr, -32768},
      {SDL_CONTROLLER_AXIS_LEFTY, 0, &State::ly, nullptr, -1},
      {SDL_CONTROLLER_AXIS_RIGHTY, 100, &State::ry, nullptr, -101},
      {SDL_CONTROLLER_AXIS_LEFTX, -32768, &State::lx, nullptr, -32768},
      {SDL_CONTROLLER_AXIS_RIGHTX, 1234, &State::rx, nullptr, 1234},
      {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767, nullptr, &State::lt, 255},
      {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 127, nullptr, &State::lt, 0},
      {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 128, nullptr, &State::rt, 1},
  };
  uint32_t packet = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.axis << " " << c.value);
    SDL_JoystickSetVirtualAxis(pad.joystick, c.axis, c.trigger ? TriggerAxis(c.value) : c.value);
    State s = PumpAndRead();
    EXPECT_EQ(s.packet, ++packet);
    EXPECT_EQ(c.stick ? s.*(c.stick) : s.*(c.trigger), c.expected);
  }

  // Buttons through the table: paddles and the touchpad share bits with the face buttons and
  // the guide.
  struct Press {
    int button;
    uint16_t bit;
  };
  for (const Press& p :
       {Press{SDL_CONTROLLER_BUTTON_A, 0x1000}, Press{SDL_CONTROLLER_BUTTON_BACK, 0x0020},
        Press{SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0x0008},
        Press{SDL_CONTROLLER_BUTTON_PADDLE1, 0x8000}}) {
    SCOPED_TRACE(p.button);
    SDL_JoystickSetVirtualButton(pad.joystick, p.button, SDL_PRESSED);
    EXPECT_EQ(PumpAndRead().buttons, p.bit);
    SDL_JoystickSetVirtualButton(pad.joystick, p.button, SDL_RELEASED);
    EXPECT_EQ(PumpAndRead().buttons, 0);
  }

  // Guide off: a press changes nothing, not even the packet number.
  input::X_INPUT_CAPABILITIES caps{};
  ASSERT_EQ(input_system_->GetCapabilities(0, 0, &caps), X_ERROR_SUCCESS);
  EXPECT_EQ(caps.gamepad.buttons, 0xF3FF);
  EXPECT_EQ(caps.flags, 0);
  const uint32_t before = PumpAndRead().packet;
  SDL_JoystickSetVirtualButton(pad.joystick, SDL_CONTROLLER_BUTTON_GUIDE, SDL_PRESSED);
  State s = PumpAndRead();
  EXPECT_EQ(s.packet, before);
  EXPECT_EQ(s.buttons, 0);
  // SDL holds back a guide release that comes within 250 ms of its press.
  ui::test::Pump(context_, 300);
  SDL_JoystickSetVirtualButton(pad.joystick, SDL_CONTROLLER_BUTTON_GUIDE, SDL_RELEASED);
  PumpAndRead();
  cvars::guide_button = true;
  SDL_JoystickSetVirtualButton(pad.joystick, SDL_CONTROLLER_BUTTON_GUIDE, SDL_PRESSED);
  EXPECT_EQ(PumpAndRead().buttons, 0x0400);
  ASSERT_EQ(input_system_->GetCapabilities(0, 0, &caps), X_ERROR_SUCCESS);
  EXPECT_EQ(caps.gamepad.buttons, 0xF7FF);
}

TEST_F(SdlInputDriverTest, RumbleReachesThePad) {
  VirtualPad& pad = Attach();
  PumpAndRead();
  StoreBE16(record_ + 0x40, 0x1234);
  StoreBE16(record_ + 0x42, 0xFEDC);
  EXPECT_EQ(Call("__imp__XamInputSetState", {0, 0, record_ + 0x40}), X_ERROR_SUCCESS);
  EXPECT_EQ(pad.rumbles.load(), 1u);
  EXPECT_EQ(pad.low.load(), 0x1234);
  EXPECT_EQ(pad.high.load(), 0xFEDC);
  // A refused rumble (SDL passes only changed motor values on to the pad).
  pad.rumble_answer = -1;
  StoreBE16(record_ + 0x42, 0x0001);
  input::X_INPUT_VIBRATION refused;
  refused.left_motor_speed = 0x1234;
  refused.right_motor_speed = 0x0001;
  EXPECT_EQ(driver_->SetState(0, &refused), X_ERROR_FUNCTION_FAILED);
  EXPECT_EQ(pad.rumbles.load(), 2u);
  // Through the input system a failure other than "not connected" reads as 4306.
  StoreBE16(record_ + 0x42, 0x0002);
  EXPECT_EQ(Call("__imp__XamInputSetState", {0, 0, record_ + 0x40}), X_ERROR_EMPTY);
  EXPECT_EQ(Call("__imp__XamInputSetState", {1, 0, record_ + 0x40}), X_ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(SdlInputDriverTest, KeystrokesRepeatAndStickDirections) {
  g_ticks = Clock::QueryHostTickCount();
  Clock::SetHostSourcesForTesting(&TestTicks, Clock::kHostTickFrequency, nullptr);
  struct ClockBack {
    ~ClockBack() { Clock::SetHostSourcesForTesting(nullptr, 0, nullptr); }
  } clock_back;
  VirtualPad& pad = Attach();
  PumpAndRead();
  auto key = [](uint16_t vk, uint16_t flags) { return Key{0, vk, flags, 0}; };
  const Key none{X_ERROR_EMPTY, 0, 0, 0};

  SDL_JoystickSetVirtualButton(pad.joystick, SDL_CONTROLLER_BUTTON_A, SDL_PRESSED);
  Pump();
  EXPECT_EQ(GetKeystroke(0), key(0x5800, 0x0001));
  EXPECT_EQ(GetKeystroke(0), none);
  AdvanceMs(400);
  EXPECT_EQ(GetKeystroke(0), none);  // not more than 400 ms yet
  AdvanceMs(1);
  EXPECT_EQ(GetKeystroke(0), key(0x5800, 0x0005));
  AdvanceMs(100);
  EXPECT_EQ(GetKeystroke(0), none);
  AdvanceMs(1);
  EXPECT_EQ(GetKeystroke(0), key(0x5800, 0x0005));
  SDL_JoystickSetVirtualButton(pad.joystick, SDL_CONTROLLER_BUTTON_A, SDL_RELEASED);
  Pump();
  EXPECT_EQ(GetKeystroke(0), key(0x5800, 0x0002));
  EXPECT_EQ(GetKeystroke(0xFF), none);

  // A and B in one poll: A, then B; the repeat belongs to B.
  SDL_JoystickSetVirtualButton(pad.joystick, SDL_CONTROLLER_BUTTON_A, SDL_PRESSED);
  SDL_JoystickSetVirtualButton(pad.joystick, SDL_CONTROLLER_BUTTON_B, SDL_PRESSED);
  Pump();
  EXPECT_EQ(GetKeystroke(0xFF), key(0x5800, 0x0001));
  EXPECT_EQ(GetKeystroke(0xFF), key(0x5801, 0x0001));
  AdvanceMs(401);
  EXPECT_EQ(GetKeystroke(0xFF), key(0x5801, 0x0005));
  SDL_JoystickSetVirtualButton(pad.joystick, SDL_CONTROLLER_BUTTON_A, SDL_RELEASED);
  SDL_JoystickSetVirtualButton(pad.joystick, SDL_CONTROLLER_BUTTON_B, SDL_RELEASED);
  Pump();
  EXPECT_EQ(GetKeystroke(0), key(0x5800, 0x0002));
  EXPECT_EQ(GetKeystroke(0), key(0x5801, 0x0002));
  EXPECT_EQ(GetKeystroke(0), none);

  // Stick thresholds: one key per position, released before the next goes down.
  struct Case {
    int16_t x, y_sdl;
    uint16_t vk;  // 0: no key
  };
  const Case cases[] = {
      {19968, 0, 0},       {19969, 0, 0x5822},  {-19969, 0, 0},
      {-19970, 0, 0x5823}, {0, -19970, 0x5820}, {30000, -30000, 0x5825},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y_sdl);
    SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_LEFTX, c.x);
    SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_LEFTY, c.y_sdl);
    Pump();
    if (c.vk) {
      EXPECT_EQ(GetKeystroke(0), key(c.vk, 0x0001));
    }
    EXPECT_EQ(GetKeystroke(0), none);
    SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_LEFTX, 0);
    SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_LEFTY, 0);
    Pump();
    if (c.vk) {
      EXPECT_EQ(GetKeystroke(0), key(c.vk, 0x0002));
    }
  }
  // A trigger at 32 after scaling is a key, 31 is not.
  SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, TriggerAxis(31 << 7));
  Pump();
  EXPECT_EQ(GetKeystroke(0), none);
  SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, TriggerAxis(32 << 7));
  Pump();
  EXPECT_EQ(GetKeystroke(0), key(0x5806, 0x0001));
}

// While the overlay takes the input: a neutral pad with the packet unchanged, held keys released
// one per call, and one packet step each way.
TEST_F(SdlInputDriverTest, OverlayTakesTheInput) {
  std::atomic<bool> active{true};
  input_system_->SetActiveCallback([&active] { return active.load(); });
  VirtualPad& pad = Attach();
  PumpAndRead();
  SDL_JoystickSetVirtualButton(pad.joystick, SDL_CONTROLLER_BUTTON_A, SDL_PRESSED);
  SDL_JoystickSetVirtualButton(pad.joystick, SDL_CONTROLLER_BUTTON_X, SDL_PRESSED);
  State s = PumpAndRead();
  ASSERT_EQ(s.buttons, 0x5000);
  GetKeystroke(0);
  GetKeystroke(0);
  const uint32_t packet = s.packet;

  active = false;
  s = PumpAndRead();
  EXPECT_EQ(s.packet, packet + 1);  // the overlay took the input
  EXPECT_EQ(s.buttons, 0);
  EXPECT_EQ(PumpAndRead().packet, packet + 1);
  EXPECT_EQ(GetKeystroke(0), (Key{0, 0x5800, 0x0002, 0}));
  EXPECT_EQ(GetKeystroke(0), (Key{0, 0x5802, 0x0002, 0}));
  EXPECT_EQ(GetKeystroke(0).result, X_ERROR_EMPTY);

  active = true;
  s = PumpAndRead();
  EXPECT_EQ(s.packet, packet + 2);
  EXPECT_EQ(s.buttons, 0x5000);
  EXPECT_EQ(PumpAndRead().packet, packet + 2);
}

// Guest threads keep polling while the window closes: after the closing no pad is found, and no
// event reaches the driver (its watch is gone).
TEST_F(SdlInputDriverTest, PollsRaceTheClosingWindow) {
  VirtualPad& pad = Attach();
  PumpAndRead();
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> polls{0};
  std::vector<system::object_ref<system::XThread>> threads;
  for (int i = 0; i < 3; ++i) {
    const uint32_t block = record_ + 0x80 + i * 0x20;
    threads.push_back(StartOnGuestThread([&, block](PPCContext&) {
      while (!stop.load()) {
        CallExport("__imp__XamInputGetState", {0, 0, block});
        CallExport("__imp__XamInputGetKeystroke", {0xFF, 1, block + 0x10});
        polls.fetch_add(1);
      }
    }));
  }
  for (int i = 0; i < 20; ++i) {
    SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_LEFTX, i * 1000);
    SDL_JoystickSetVirtualButton(pad.joystick, SDL_CONTROLLER_BUTTON_A, i % 2);
    Pump();
  }
  window_->RequestClose();
  Pump();
  const uint32_t after_close = polls.load();
  ASSERT_TRUE(Eventually([&] { return polls.load() > after_close + 10; }));
  stop = true;
  for (auto& thread : threads)
    EXPECT_TRUE(WaitForExit(thread.get()));
  EXPECT_EQ(GetState(0).result, X_ERROR_DEVICE_NOT_CONNECTED);
  window_.reset();
}

}  // namespace
}  // namespace qov::test
