// The input system over drivers of the test's choosing: the first-success rule of capabilities,
// vibration and keystrokes, the state merge, the factory's lists, the no-op driver, and the order
// in which drivers are told about the window and destroyed.

#include "input/input_system.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "input/nop_input_driver.h"
#include "recording_input_driver.h"

namespace qov::input {
namespace {

using test::RecordingInputDriver;
using Op = RecordingInputDriver::Op;

struct Drivers {
  std::unique_ptr<InputSystem> system;
  std::vector<RecordingInputDriver*> fakes;
};

Drivers MakeSystem(const std::vector<RecordingInputDriver::Script>& scripts,
                   std::vector<std::string>* events = nullptr) {
  Drivers made;
  std::vector<std::unique_ptr<InputDriver>> list;
  for (size_t i = 0; i < scripts.size(); ++i) {
    auto fake =
        std::make_unique<RecordingInputDriver>(scripts[i], "driver " + std::to_string(i), events);
    made.fakes.push_back(fake.get());
    list.push_back(std::move(fake));
  }
  made.system = std::make_unique<InputSystem>(std::move(list));
  return made;
}

template <typename T>
std::vector<uint8_t> Bytes(const T& record) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  return std::vector<uint8_t>(bytes, bytes + sizeof(T));
}

X_INPUT_STATE State(uint32_t packet, uint16_t buttons, uint8_t left_trigger, uint8_t right_trigger,
                    std::array<int16_t, 4> sticks) {
  X_INPUT_STATE state{};
  state.packet_number = packet;
  state.gamepad.buttons = buttons;
  state.gamepad.left_trigger = left_trigger;
  state.gamepad.right_trigger = right_trigger;
  state.gamepad.thumb_lx = sticks[0];
  state.gamepad.thumb_ly = sticks[1];
  state.gamepad.thumb_rx = sticks[2];
  state.gamepad.thumb_ry = sticks[3];
  return state;
}

// Capabilities, vibration and keystrokes stop at the first driver that answers 0. Without one,
// any answer other than 1167 makes the result 4306.
TEST(InputSystemTest, FirstSuccessCalls) {
  struct Case {
    std::vector<X_RESULT> answers;
    X_RESULT expected;
    size_t asked;  // drivers asked, from the front
  };
  const Case cases[] = {
      {{}, X_ERROR_DEVICE_NOT_CONNECTED, 0},
      {{1167}, X_ERROR_DEVICE_NOT_CONNECTED, 1},
      {{1167, 1167, 1167}, X_ERROR_DEVICE_NOT_CONNECTED, 3},
      {{160, 1167, 1167}, X_ERROR_EMPTY, 3},
      {{1167, 1167, 4306}, X_ERROR_EMPTY, 3},
      {{1167, 1627}, X_ERROR_EMPTY, 2},
      {{1167, 0, 0}, X_ERROR_SUCCESS, 2},
      {{0, 160}, X_ERROR_SUCCESS, 1},
  };
  const Op ops[] = {Op::kGetCapabilities, Op::kSetState, Op::kGetKeystroke};
  for (const Case& c : cases) {
    for (Op op : ops) {
      SCOPED_TRACE(::testing::Message() << "case " << (&c - cases) << ", op " << int(op));
      std::vector<RecordingInputDriver::Script> scripts;
      for (X_RESULT answer : c.answers)
        scripts.push_back(RecordingInputDriver::Answering(answer));
      Drivers d = MakeSystem(scripts);
      X_INPUT_CAPABILITIES capabilities{};
      X_INPUT_VIBRATION vibration{};
      X_INPUT_KEYSTROKE keystroke{};
      // Arguments reach every driver unchanged: no index is mapped or checked here.
      constexpr uint32_t kUser = 0x100, kFlags = 0x40000003;
      X_RESULT result = 0;
      const void* record = nullptr;
      uint32_t flags_seen = 0;
      switch (op) {
        case Op::kGetCapabilities:
          result = d.system->GetCapabilities(kUser, kFlags, &capabilities);
          record = &capabilities;
          flags_seen = kFlags;
          break;
        case Op::kSetState:
          result = d.system->SetState(kUser, &vibration);
          record = &vibration;
          break;
        default:
          result = d.system->GetKeystroke(kUser, kFlags, &keystroke);
          record = &keystroke;
          flags_seen = kFlags;
          break;
      }
      EXPECT_EQ(result, c.expected);
      for (size_t i = 0; i < d.fakes.size(); ++i) {
        const auto calls = d.fakes[i]->calls();
        if (i < c.asked) {
          EXPECT_EQ(calls,
                    (std::vector<RecordingInputDriver::Call>{{op, kUser, flags_seen, record}}))
              << "driver " << i;
        } else {
          EXPECT_TRUE(calls.empty()) << "driver " << i << " asked after a success";
        }
      }
    }
  }
}

// Every driver is asked for the state, each into a record of its own; the successful answers
// merge field by field, ties keeping the earlier driver's value.
TEST(InputSystemTest, StateMerge) {
  struct Case {
    const char* what;
    std::vector<X_INPUT_STATE> states;  // all answering 0, in list order
    X_INPUT_STATE expected;
  };
  const Case cases[] = {
      {"larger packet, first",
       {State(0x100, 0, 0, 0, {}), State(0xFF, 0, 0, 0, {})},
       State(0x100, 0, 0, 0, {})},
      {"larger packet, second",
       {State(0xFF, 0, 0, 0, {}), State(0x100, 0, 0, 0, {})},
       State(0x100, 0, 0, 0, {})},
      // Compared as unsigned numbers, not as bytes in host order.
      {"packet as a number",
       {State(0x01000000, 0, 0, 0, {}), State(0x000000FF, 0, 0, 0, {})},
       State(0x01000000, 0, 0, 0, {})},
      {"packet unsigned",
       {State(0x7FFFFFFF, 0, 0, 0, {}), State(0x80000000, 0, 0, 0, {})},
       State(0x80000000, 0, 0, 0, {})},
      {"buttons OR, triggers larger",
       {State(0, 0x1001, 200, 3, {}), State(0, 0x0110, 7, 255, {}), State(0, 0x8000, 0, 0, {})},
       State(0, 0x9111, 200, 255, {})},
      {"tie keeps the earlier",
       {State(0, 0, 0, 0, {100, -100, 0, 0}), State(0, 0, 0, 0, {-100, 100, 0, 0})},
       State(0, 0, 0, 0, {100, -100, 0, 0})},
      {"larger magnitude wins",
       {State(0, 0, 0, 0, {100, 0, -5, 7}), State(0, 0, 0, 0, {-200, 1, 5, -8})},
       State(0, 0, 0, 0, {-200, 1, -5, -8})},
      {"-32768 is the largest",
       {State(0, 0, 0, 0, {-32768, 32767, 0, 0}), State(0, 0, 0, 0, {32767, -32768, 0, 0})},
       State(0, 0, 0, 0, {-32768, -32768, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RecordingInputDriver::Script> scripts;
    // A failing driver between the successful ones changes nothing.
    for (const X_INPUT_STATE& state : c.states) {
      RecordingInputDriver::Script script = RecordingInputDriver::Answering(0);
      script.state_record = state;
      scripts.push_back(script);
      scripts.push_back(RecordingInputDriver::Answering(X_ERROR_EMPTY));
    }
    Drivers d = MakeSystem(scripts);
    X_INPUT_STATE out;
    std::memset(&out, 0xAA, sizeof(out));
    EXPECT_EQ(d.system->GetState(7, &out), X_ERROR_SUCCESS);
    EXPECT_EQ(Bytes(out), Bytes(c.expected));
    for (RecordingInputDriver* fake : d.fakes) {
      const auto calls = fake->calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].user_index, 7u);
      // The guest's record is written once, at the end, never by a driver.
      EXPECT_NE(calls[0].record, &out);
    }
  }
}

TEST(InputSystemTest, StateWithoutSuccessOrWithoutRecord) {
  struct Case {
    std::vector<X_RESULT> answers;
    X_RESULT expected;
  };
  const Case cases[] = {
      {{}, X_ERROR_DEVICE_NOT_CONNECTED},
      {{1167, 1167}, X_ERROR_DEVICE_NOT_CONNECTED},
      {{1167, 160, 1167}, X_ERROR_EMPTY},
      {{4306}, X_ERROR_EMPTY},
  };
  for (const Case& c : cases) {
    std::vector<RecordingInputDriver::Script> scripts;
    for (X_RESULT answer : c.answers) {
      scripts.push_back(RecordingInputDriver::Answering(answer));
      scripts.back().state_record = State(1, 2, 3, 4, {5, 6, 7, 8});
    }
    Drivers d = MakeSystem(scripts);
    X_INPUT_STATE out;
    std::memset(&out, 0xAA, sizeof(out));
    const std::vector<uint8_t> before = Bytes(out);
    EXPECT_EQ(d.system->GetState(0, &out), c.expected);
    EXPECT_EQ(Bytes(out), before) << "a failed state query wrote the record";
    for (RecordingInputDriver* fake : d.fakes)
      EXPECT_EQ(fake->calls().size(), 1u);
  }
  // A null record: the answer is computed and nothing is written.
  RecordingInputDriver::Script success = RecordingInputDriver::Answering(0);
  success.state_record = State(9, 9, 9, 9, {9, 9, 9, 9});
  Drivers d = MakeSystem({success});
  EXPECT_EQ(d.system->GetState(0, nullptr), X_ERROR_SUCCESS);
  EXPECT_EQ(d.fakes[0]->calls().size(), 1u);
}

TEST(InputSystemTest, AnEmptyListAnswersNotConnectedEverywhere) {
  InputSystem system;
  X_INPUT_CAPABILITIES capabilities{};
  X_INPUT_STATE state{};
  X_INPUT_VIBRATION vibration{};
  X_INPUT_KEYSTROKE keystroke{};
  EXPECT_EQ(system.Setup(), X_STATUS_SUCCESS);
  EXPECT_EQ(system.GetCapabilities(0, 0, &capabilities), X_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(system.GetState(0, &state), X_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(system.SetState(0, &vibration), X_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(system.GetKeystroke(0, 0, &keystroke), X_ERROR_DEVICE_NOT_CONNECTED);
}

// Tool mode: the no-op driver alone. User 0 is a connected, idle pad; every other index is not
// connected.
TEST(InputSystemTest, ToolModeHoldsTheNoOpDriverAlone) {
  std::unique_ptr<InputSystem> system = InputSystem::Create(true);
  ASSERT_EQ(system->drivers().size(), 1u);
  EXPECT_NE(dynamic_cast<nop::NopInputDriver*>(system->drivers()[0].get()), nullptr);
  EXPECT_EQ(system->Setup(), X_STATUS_SUCCESS);

  X_INPUT_CAPABILITIES capabilities;
  std::memset(&capabilities, 0xAA, sizeof(capabilities));
  EXPECT_EQ(system->GetCapabilities(0, 0, &capabilities), X_ERROR_SUCCESS);
  EXPECT_EQ(Bytes(capabilities),
            (std::vector<uint8_t>{0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF,
                                  0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  X_INPUT_STATE state;
  std::memset(&state, 0xAA, sizeof(state));
  EXPECT_EQ(system->GetState(0, &state), X_ERROR_SUCCESS);
  EXPECT_EQ(Bytes(state), std::vector<uint8_t>(16, 0));
  X_INPUT_VIBRATION vibration{0xFFFF, 0xFFFF};
  EXPECT_EQ(system->SetState(0, &vibration), X_ERROR_SUCCESS);
  X_INPUT_KEYSTROKE keystroke;
  std::memset(&keystroke, 0xAA, sizeof(keystroke));
  EXPECT_EQ(system->GetKeystroke(0, 0, &keystroke), X_ERROR_EMPTY);
  EXPECT_EQ(Bytes(keystroke), std::vector<uint8_t>(8, 0xAA));

  for (uint32_t user : {1u, 3u, 0xFFu, 0x100u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(user);
    std::memset(&state, 0xAA, sizeof(state));
    EXPECT_EQ(system->GetCapabilities(user, 0, &capabilities), X_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(system->GetState(user, &state), X_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Bytes(state), std::vector<uint8_t>(16, 0xAA));
    EXPECT_EQ(system->SetState(user, &vibration), X_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(system->GetKeystroke(user, 0, &keystroke), X_ERROR_DEVICE_NOT_CONNECTED);
  }
  // The no-op driver accepts a null capabilities record for its user.
  nop::NopInputDriver nop;
  EXPECT_EQ(nop.GetCapabilities(0, 0, nullptr), X_ERROR_SUCCESS);
}

// The no-op driver's zeroed state never changes what another driver answered.
TEST(InputSystemTest, TheNoOpDriverDecidesOnlyWhenNoOtherDriverSucceeds) {
  RecordingInputDriver::Script pad = RecordingInputDriver::Answering(0);
  pad.state_record = State(3, 0x1000, 1, 2, {-1, 1, -2, 2});
  pad.keystroke_record.virtual_key = kPadKeyA;
  for (bool connected : {true, false}) {
    std::vector<std::unique_ptr<InputDriver>> list;
    list.push_back(std::make_unique<RecordingInputDriver>(
        connected ? pad : RecordingInputDriver::Answering(X_ERROR_DEVICE_NOT_CONNECTED)));
    list.push_back(std::make_unique<nop::NopInputDriver>());
    InputSystem system(std::move(list));
    X_INPUT_STATE state{};
    EXPECT_EQ(system.GetState(0, &state), X_ERROR_SUCCESS);
    EXPECT_EQ(Bytes(state), Bytes(connected ? pad.state_record : X_INPUT_STATE{}));
    X_INPUT_KEYSTROKE keystroke{};
    EXPECT_EQ(system.GetKeystroke(0, 0, &keystroke), connected ? X_ERROR_SUCCESS : X_ERROR_EMPTY);
  }
}

TEST(InputSystemTest, WindowAndPredicateReachEveryDriverInOrder) {
  std::vector<std::string> events;
  Drivers d = MakeSystem({{}, {}}, &events);
  auto* window = reinterpret_cast<ui::Window*>(0x1000);  // named only by pointer
  d.system->OnWindowAvailable(window);
  EXPECT_EQ(d.system->window(), window);
  EXPECT_EQ(events, (std::vector<std::string>{"driver 0 window", "driver 1 window"}));
  for (RecordingInputDriver* fake : d.fakes) {
    EXPECT_EQ(fake->window_seen(), window);
    EXPECT_TRUE(fake->IsActive());  // no predicate yet
  }
  // Each driver holds its own copy: the caller's predicate may go away.
  {
    auto game_has_input = std::make_shared<bool>(true);
    d.system->SetActiveCallback([game_has_input] { return *game_has_input; });
    *game_has_input = false;
  }
  for (RecordingInputDriver* fake : d.fakes)
    EXPECT_FALSE(fake->IsActive());
}

// Shutdown and destruction destroy the drivers first to last; after Shutdown the list is empty.
TEST(InputSystemTest, DriversGoInListOrder) {
  std::vector<std::string> events;
  {
    Drivers d = MakeSystem({{}, {}, {}}, &events);
    d.system->Shutdown();
    EXPECT_EQ(events, (std::vector<std::string>{"driver 0 destroyed", "driver 1 destroyed",
                                                "driver 2 destroyed"}));
    EXPECT_TRUE(d.system->drivers().empty());
    X_INPUT_STATE state{};
    EXPECT_EQ(d.system->GetState(0, &state), X_ERROR_DEVICE_NOT_CONNECTED);
  }
  events.clear();
  { Drivers d = MakeSystem({{}, {}}, &events); }
  EXPECT_EQ(events, (std::vector<std::string>{"driver 0 destroyed", "driver 1 destroyed"}));
}

}  // namespace
}  // namespace qov::input
