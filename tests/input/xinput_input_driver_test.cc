// The XInput driver over stand-in libraries built by the tests: loading and its failures, the
// shared not-connected back-off on a test clock, the byte order of every record, the guide read,
// and the factory's list when the library is missing.

#include "input/xinput_input_driver.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/cvar.h"
#include "input/input_system.h"
#include "input/mnk/mnk_input_driver.h"
#include "input/nop_input_driver.h"
#include "xinput_fixture/fake_xinput_control.h"

QOV_DECLARE_STRING(xinput_library);
QOV_DECLARE_STRING(input_backend);
QOV_DECLARE_BOOL(guide_button);

namespace qov::input::xinput {
namespace {

template <typename T>
std::vector<uint8_t> Bytes(const T& record) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  return std::vector<uint8_t>(bytes, bytes + sizeof(T));
}

std::atomic<uint64_t> g_now_ms{0};
uint64_t TestTicks() {
  return g_now_ms.load();
}

// The driver over one stand-in library, with its control record, on a host clock of the test's
// own (milliseconds).
class XinputDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now_ms = 50'000;
    Clock::SetHostSourcesForTesting(&TestTicks, 1000, nullptr);
    XinputInputDriver::ResetBackoffForTesting();
  }
  void TearDown() override {
    driver_.reset();
    if (handle_)
      dlclose(handle_);
    cvars::xinput_library = "";
    cvars::guide_button = false;
    Clock::SetHostSourcesForTesting(nullptr, 0, nullptr);
  }
  // Sets the driver up over `path`; the control record stays reachable while the driver lives.
  void Load(const char* path) {
    cvars::xinput_library = path;
    driver_ = std::make_unique<XinputInputDriver>();
    ASSERT_EQ(driver_->Setup(), X_STATUS_SUCCESS);
    handle_ = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle_, nullptr);
    control_ = static_cast<FakeXInputControl*>(dlsym(handle_, "fake_xinput_control"));
    ASSERT_NE(control_, nullptr);
    std::memset(control_, 0, sizeof(*control_));
  }
  void Advance(uint64_t ms) { g_now_ms += ms; }

  std::unique_ptr<XinputInputDriver> driver_;
  void* handle_ = nullptr;
  FakeXInputControl* control_ = nullptr;
};

TEST_F(XinputDriverTest, SetupFailures) {
  struct Case {
    std::string name;
    X_STATUS expected;
  };
  const Case cases[] = {
      {"", X_STATUS_DLL_NOT_FOUND},
      {"/nonexistent/libxinput.so", X_STATUS_DLL_NOT_FOUND},
      {QOV_FAKE_XINPUT_NO_SET_STATE, X_STATUS_ENTRYPOINT_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvars::xinput_library = c.name;
    XinputInputDriver driver;
    EXPECT_EQ(driver.Setup(), c.expected);
  }
  // The library without a function was closed again.
  EXPECT_EQ(dlopen(QOV_FAKE_XINPUT_NO_SET_STATE, RTLD_NOW | RTLD_NOLOAD), nullptr);
  // The guide read may be missing.
  cvars::xinput_library = QOV_FAKE_XINPUT_NO_GUIDE;
  XinputInputDriver driver;
  EXPECT_EQ(driver.Setup(), X_STATUS_SUCCESS);
}

// One stamp per user, shared by capabilities, state and vibration; the keystroke call's probe
// ignores it.
TEST_F(XinputDriverTest, NotConnectedBackoffIsSharedAndTheKeystrokeProbeIgnoresIt) {
  Load(QOV_FAKE_XINPUT_FULL);
  X_INPUT_STATE state{};
  X_INPUT_CAPABILITIES caps{};
  X_INPUT_VIBRATION vibration{1, 2};
  X_INPUT_KEYSTROKE keystroke{};
  EXPECT_EQ(driver_->GetState(1, &state), X_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(control_->state_calls, 1u);

  Advance(1099);
  EXPECT_EQ(driver_->GetState(1, &state), X_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(driver_->GetCapabilities(1, 0, &caps), X_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(driver_->SetState(1, &vibration), X_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(control_->state_calls, 1u);
  EXPECT_EQ(control_->capabilities_calls, 0u);
  EXPECT_EQ(control_->set_state_calls, 0u);
  // Another user has a stamp of its own.
  EXPECT_EQ(driver_->GetState(2, &state), X_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(control_->state_calls, 2u);
  // The keystroke call probes the pad itself, back-off or not.
  EXPECT_EQ(driver_->GetKeystroke(1, 0, &keystroke), X_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(control_->capabilities_calls, 1u);
  EXPECT_EQ(control_->keystroke_calls, 0u);

  // 1,100 ms after the stamp XInput is asked again; the pad is there now.
  Advance(1);
  control_->connected_mask = 0x2;
  EXPECT_EQ(driver_->SetState(1, &vibration), X_ERROR_SUCCESS);
  EXPECT_EQ(control_->set_state_calls, 1u);
  EXPECT_EQ(driver_->GetState(1, &state), X_ERROR_SUCCESS);
  EXPECT_EQ(control_->state_calls, 3u);

  // Index 4 and above: 160 without a call.
  EXPECT_EQ(driver_->GetState(4, &state), X_ERROR_BAD_ARGUMENTS);
  EXPECT_EQ(driver_->GetCapabilities(0xFFFFFFFF, 0, &caps), X_ERROR_BAD_ARGUMENTS);
  EXPECT_EQ(control_->state_calls, 3u);
}

TEST_F(XinputDriverTest, RecordsArriveByteSwapped) {
  Load(QOV_FAKE_XINPUT_FULL);
  control_->connected_mask = 0x1;
  control_->capabilities = {
      0x01, 0x02, 0x1234, {0xA1B2, 0x11, 0x22, 0x3344, -2, 0x5566, 0x7788}, {0x99AA, 0xBBCC}};
  control_->state = {0x01020304, {0x8001, 0x40, 0x80, -32768, 32767, 0x0102, -1}};
  control_->keystroke = {0x5800, 0x0041, 0x0005, 3, 0x2A};

  X_INPUT_CAPABILITIES caps;
  std::memset(&caps, 0xEE, sizeof(caps));
  EXPECT_EQ(driver_->GetCapabilities(0, 0x40000003, &caps), X_ERROR_SUCCESS);
  // Bit 0x2 of the guest's flags is not passed on.
  EXPECT_EQ(control_->last_capabilities_flags, 0x40000001u);
  EXPECT_EQ(Bytes(caps),
            (std::vector<uint8_t>{0x01, 0x02, 0x12, 0x34, 0xA1, 0xB2, 0x11, 0x22, 0x33, 0x44,
                                  0xFF, 0xFE, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC}));

  X_INPUT_STATE state;
  std::memset(&state, 0xEE, sizeof(state));
  EXPECT_EQ(driver_->GetState(0, &state), X_ERROR_SUCCESS);
  EXPECT_EQ(Bytes(state), (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x80, 0x01, 0x40, 0x80,
                                                0x80, 0x00, 0x7F, 0xFF, 0x01, 0x02, 0xFF, 0xFF}));

  X_INPUT_VIBRATION vibration;
  vibration.left_motor_speed = 0x1234;
  vibration.right_motor_speed = 0xFF00;
  EXPECT_EQ(driver_->SetState(0, &vibration), X_ERROR_SUCCESS);
  EXPECT_EQ(control_->last_vibration.wLeftMotorSpeed, 0x1234);
  EXPECT_EQ(control_->last_vibration.wRightMotorSpeed, 0xFF00);

  // The keystroke: probe, then the read; 255 skips the probe and carries XInput's user index.
  X_INPUT_KEYSTROKE keystroke;
  std::memset(&keystroke, 0xEE, sizeof(keystroke));
  EXPECT_EQ(driver_->GetKeystroke(0, 0x3, &keystroke), X_ERROR_SUCCESS);
  EXPECT_EQ(Bytes(keystroke),
            (std::vector<uint8_t>{0x58, 0x00, 0x00, 0x41, 0x00, 0x05, 0x03, 0x2A}));
  const uint32_t probes = control_->capabilities_calls;
  EXPECT_EQ(driver_->GetKeystroke(0xFF, 0, &keystroke), X_ERROR_SUCCESS);
  EXPECT_EQ(control_->capabilities_calls, probes);
  EXPECT_EQ(control_->last_keystroke_user, 0xFFu);
  // No keystroke waiting: XInput's 4306 passes unchanged and nothing is written.
  control_->keystroke_result = X_ERROR_EMPTY;
  std::memset(&keystroke, 0xEE, sizeof(keystroke));
  EXPECT_EQ(driver_->GetKeystroke(0, 0, &keystroke), X_ERROR_EMPTY);
  EXPECT_EQ(Bytes(keystroke), std::vector<uint8_t>(8, 0xEE));
}

// The guide-reporting read only with `guide_button`; without it in the library the plain read
// serves.
TEST_F(XinputDriverTest, TheGuideReadIsUsedOnlyWithGuideButton) {
  for (const char* path : {QOV_FAKE_XINPUT_FULL, QOV_FAKE_XINPUT_NO_GUIDE}) {
    SCOPED_TRACE(path);
    Load(path);
    control_->connected_mask = 0x1;
    control_->state.Gamepad.wButtons = 0x1000;
    control_->state_with_guide.Gamepad.wButtons = 0x1400;
    const bool has_guide_read = std::string(path) == QOV_FAKE_XINPUT_FULL;
    X_INPUT_STATE state{};
    cvars::guide_button = false;
    EXPECT_EQ(driver_->GetState(0, &state), X_ERROR_SUCCESS);
    EXPECT_EQ(state.gamepad.buttons, 0x1000);
    cvars::guide_button = true;
    EXPECT_EQ(driver_->GetState(0, &state), X_ERROR_SUCCESS);
    EXPECT_EQ(state.gamepad.buttons, has_guide_read ? 0x1400 : 0x1000);
    EXPECT_EQ(control_->state_with_guide_calls, has_guide_read ? 1u : 0u);
    EXPECT_EQ(control_->state_calls, has_guide_read ? 1u : 2u);
    driver_.reset();
    dlclose(handle_);
    handle_ = nullptr;
  }
}

// The factory: "xinput" without a library leaves the mouse and keyboard and the no-op driver;
// with one the XInput driver stands first.
TEST_F(XinputDriverTest, FactoryListWithAndWithoutTheLibrary) {
  cvars::input_backend = "xinput";
  std::unique_ptr<InputSystem> system = InputSystem::Create(false);
  ASSERT_EQ(system->drivers().size(), 2u);
  EXPECT_NE(dynamic_cast<mnk::MnkInputDriver*>(system->drivers()[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<nop::NopInputDriver*>(system->drivers()[1].get()), nullptr);

  cvars::xinput_library = QOV_FAKE_XINPUT_FULL;
  system = InputSystem::Create(false);
  ASSERT_EQ(system->drivers().size(), 3u);
  EXPECT_NE(dynamic_cast<XinputInputDriver*>(system->drivers()[0].get()), nullptr);
  system.reset();
  // The driver closed its library.
  EXPECT_EQ(dlopen(QOV_FAKE_XINPUT_FULL, RTLD_NOW | RTLD_NOLOAD), nullptr);
  cvars::input_backend = "sdl";
}

}  // namespace
}  // namespace qov::input::xinput
