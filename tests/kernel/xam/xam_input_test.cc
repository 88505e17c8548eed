// The input exports over a recording fake driver: which user index, flags and record reach the
// input system, what the guest sees in r3 and in its memory, the trace lines, the keystroke-poll
// diagnostic on a test clock, the stubs, and the exports without an input system.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/cvar.h"
#include "input/input_system.h"
#include "input/recording_input_driver.h"
#include "kernel/xam/xam_input.h"
#include "system/export_table.h"
#include "system/import_registry.h"
#include "system/memory.h"
#include "system_modules_fixture.h"

QOV_DECLARE_BOOL(debug_keystroke_poll_log);

namespace qov::test {
namespace {

using Op = RecordingInputDriver::Op;
using input::X_INPUT_KEYSTROKE;

constexpr uint64_t kAbsent = ~0ull;  // no such argument

// The unit's counters are process-wide: each test starts them from zero.
class XamInputTestBase : public SystemModulesTest {
 protected:
  void SetUp() override {
    kernel::xam::ResetInputExportStateForTesting();
    SystemModulesTest::SetUp();
    block_ = memory()->SystemHeapAlloc(0x100);
    ASSERT_NE(block_, 0u);
    std::memset(Host(block_), 0xAA, 0x100);
  }
  void TearDown() override {
    memory()->SystemHeapFree(block_);
    SystemModulesTest::TearDown();
  }
  std::vector<uint8_t> Bytes(uint32_t guest, size_t size) {
    return std::vector<uint8_t>(Host(guest), Host(guest) + size);
  }
  std::vector<LogRecord> KrnlLines(std::string_view fragment) {
    std::vector<LogRecord> lines;
    for (LogRecord& line : log().Records()) {
      if (line.logger == "krnl" && line.message.find(fragment) != std::string::npos)
        lines.push_back(std::move(line));
    }
    return lines;
  }

  // The checks of the exports where the runtime has no input system they can call.
  void ExpectExportsAnswerNotConnected();

  // A guest record and the guest's user-index word (0xAA bytes to start with).
  uint32_t record() const { return block_; }
  uint32_t user_word() const { return block_ + 0x80; }

 private:
  uint32_t block_ = 0;
};

// The runtime holds an input system over one recording driver that answers 0 to everything.
class XamInputTest : public XamInputTestBase {
 protected:
  void PrepareSetup(RuntimeSetup& setup) override {
    SystemModulesTest::PrepareSetup(setup);
    setup.input_system_factory = [this](Runtime*) -> std::unique_ptr<system::IInputSystem> {
      RecordingInputDriver::Script script = RecordingInputDriver::Answering(X_ERROR_SUCCESS);
      script.capabilities_record.type = 1;
      script.state_record.packet_number = 0x01020304;
      script.keystroke_record.virtual_key = input::kPadKeyA;
      script.keystroke_record.flags = input::kKeystrokeKeyDown;
      script.keystroke_record.user_index = 0;
      auto fake = std::make_unique<RecordingInputDriver>(script);
      fake_ = fake.get();
      std::vector<std::unique_ptr<input::InputDriver>> drivers;
      drivers.push_back(std::move(fake));
      return std::make_unique<input::InputSystem>(std::move(drivers));
    };
  }
  RecordingInputDriver& fake() { return *fake_; }

 private:
  RecordingInputDriver* fake_ = nullptr;
};

// The runtime holds no input system (an empty factory, or a set-up that failed).
class XamInputWithoutSystemTest : public XamInputTestBase {};

struct ExportCase {
  const char* import_name;
  uint64_t r3, r4, r5, r6;  // kAbsent: not given
  uint64_t expected_r3;
  std::optional<RecordingInputDriver::Call> expected_call;  // record: the guest record's host
                                                            // address, or null
};

TEST_F(XamInputTest, WhatReachesTheInputSystem) {
  const uint32_t rec = record();
  const uint32_t word = user_word();
  void* host_rec = Host(rec);
  const uint64_t upper = 0xFFFFFFFF00000000ull;  // upper halves are no part of an argument
  const ExportCase cases[] = {
      // The any-user index (low byte 0xFF) and flags bit 30 name user 0; others pass unchanged.
      {"__imp__XamInputGetCapabilities", 0xFF, 0, rec, kAbsent, 0,
       RecordingInputDriver::Call{Op::kGetCapabilities, 0, 0, host_rec}},
      {"__imp__XamInputGetCapabilities", upper | 0x1FF, 1, rec, kAbsent, 0,
       RecordingInputDriver::Call{Op::kGetCapabilities, 0, 1, host_rec}},
      {"__imp__XamInputGetCapabilities", 3, 0x40000000, rec, kAbsent, 0,
       RecordingInputDriver::Call{Op::kGetCapabilities, 0, 0x40000000, host_rec}},
      {"__imp__XamInputGetCapabilities", 0x100, 0, rec, kAbsent, 0,
       RecordingInputDriver::Call{Op::kGetCapabilities, 0x100, 0, host_rec}},
      {"__imp__XamInputGetCapabilitiesEx", 0x12345678, 0xFF, 0x101, rec, 0,
       RecordingInputDriver::Call{Op::kGetCapabilities, 0, 0x101, host_rec}},
      {"__imp__XamInputGetState", 0x2FF, 0x40000001, rec, kAbsent, 0,
       RecordingInputDriver::Call{Op::kGetState, 0, 0, nullptr}},
      {"__imp__XamInputGetState", 5, 0, rec, kAbsent, 0,
       RecordingInputDriver::Call{Op::kGetState, 5, 0, nullptr}},
      // A state query without a record still asks.
      {"__imp__XamInputGetState", 0xFF, 0, 0, kAbsent, 0,
       RecordingInputDriver::Call{Op::kGetState, 0, 0, nullptr}},
      {"__imp__XamInputGetKeystroke", 0x1FF, 0x40000002, rec, kAbsent, 0,
       RecordingInputDriver::Call{Op::kGetKeystroke, 0, 0x40000002, host_rec}},
      {"__imp__XamInputGetKeystroke", 2, 3, rec, kAbsent, 0,
       RecordingInputDriver::Call{Op::kGetKeystroke, 2, 3, host_rec}},
      {"__imp__XamInputGetKeystrokeEx", word, 0x40000000, rec, kAbsent, 0,
       RecordingInputDriver::Call{Op::kGetKeystroke, 0, 0x40000000, host_rec}},
      // Flags 2 name no gamepad: capabilities and state refuse, keystrokes pass.
      {"__imp__XamInputGetCapabilities", 0, 2, rec, kAbsent, X_ERROR_DEVICE_NOT_CONNECTED, {}},
      {"__imp__XamInputGetCapabilitiesEx", 0, 0, 2, rec, X_ERROR_DEVICE_NOT_CONNECTED, {}},
      {"__imp__XamInputGetState", 0, 2, rec, kAbsent, X_ERROR_DEVICE_NOT_CONNECTED, {}},
      {"__imp__XamInputGetKeystroke", 0, 2, rec, kAbsent, 0,
       RecordingInputDriver::Call{Op::kGetKeystroke, 0, 2, host_rec}},
      {"__imp__XamInputGetKeystrokeEx", word, 2, rec, kAbsent, 0,
       RecordingInputDriver::Call{Op::kGetKeystroke, 0, 2, host_rec}},
      // ... and a device type that neither knows refuses there too.
      {"__imp__XamInputGetKeystroke", 0, 4, rec, kAbsent, X_ERROR_DEVICE_NOT_CONNECTED, {}},
      {"__imp__XamInputGetKeystrokeEx", word, 0x80, rec, kAbsent, X_ERROR_DEVICE_NOT_CONNECTED, {}},
      // Flags 0x100 have a zero low byte: they pass everywhere (the state query drops them).
      {"__imp__XamInputGetCapabilities", 0, 0x100, rec, kAbsent, 0,
       RecordingInputDriver::Call{Op::kGetCapabilities, 0, 0x100, host_rec}},
      {"__imp__XamInputGetState", 0, 0x100, rec, kAbsent, 0,
       RecordingInputDriver::Call{Op::kGetState, 0, 0, nullptr}},
      {"__imp__XamInputGetKeystroke", 0, 0x100, rec, kAbsent, 0,
       RecordingInputDriver::Call{Op::kGetKeystroke, 0, 0x100, host_rec}},
      {"__imp__XamInputGetKeystrokeEx", word, 0x100, rec, kAbsent, 0,
       RecordingInputDriver::Call{Op::kGetKeystroke, 0, 0x100, host_rec}},
      // A missing record is refused before the device-type check.
      {"__imp__XamInputGetCapabilities", 0, 2, 0, kAbsent, X_ERROR_BAD_ARGUMENTS, {}},
      {"__imp__XamInputGetCapabilitiesEx", 0, 0, 2, 0, X_ERROR_BAD_ARGUMENTS, {}},
      {"__imp__XamInputSetState", 0, 0, 0, kAbsent, X_ERROR_BAD_ARGUMENTS, {}},
      {"__imp__XamInputGetKeystroke", 0, 4, 0, kAbsent, X_ERROR_BAD_ARGUMENTS, {}},
      {"__imp__XamInputGetKeystrokeEx", 0, 4, 0, kAbsent, X_ERROR_BAD_ARGUMENTS, {}},
      // A keystroke query without the user-index word has nothing to read the user from.
      {"__imp__XamInputGetKeystrokeEx", 0, 0, rec, kAbsent, X_ERROR_BAD_ARGUMENTS, {}},
      // The vibration export has no flags word: only the low byte 0xFF maps (to user 0).
      {"__imp__XamInputSetState", 0x1FF, 0, rec, kAbsent, 0,
       RecordingInputDriver::Call{Op::kSetState, 0, 0, host_rec}},
      {"__imp__XamInputSetState", 3, 0x40000000, rec, kAbsent, 0,
       RecordingInputDriver::Call{Op::kSetState, 3, 0, host_rec}},
      {"__imp__XamInputSetState", 0x100, 0, rec, kAbsent, 0,
       RecordingInputDriver::Call{Op::kSetState, 0x100, 0, host_rec}},
  };
  for (const ExportCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases) << ": " << c.import_name);
    fake().Clear();
    StoreBE32(word, 0x000000FF);
    std::vector<uint64_t> args;
    for (uint64_t arg : {c.r3, c.r4, c.r5, c.r6}) {
      if (arg != kAbsent)
        args.push_back(arg);
    }
    uint64_t r3 = 0;
    switch (args.size()) {
      case 3:
        r3 = CallExport(c.import_name, {args[0], args[1], args[2]});
        break;
      default:
        r3 = CallExport(c.import_name, {args[0], args[1], args[2], args[3]});
        break;
    }
    EXPECT_EQ(r3, c.expected_r3);
    const std::vector<RecordingInputDriver::Call> calls = fake().calls();
    if (!c.expected_call) {
      EXPECT_TRUE(calls.empty()) << "the input system was asked";
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, c.expected_call->op);
    EXPECT_EQ(calls[0].user_index, c.expected_call->user_index);
    EXPECT_EQ(calls[0].flags, c.expected_call->flags);
    if (c.expected_call->op == Op::kGetState) {
      // The input system asks its drivers into records of its own.
      EXPECT_NE(calls[0].record, nullptr);
      EXPECT_NE(calls[0].record, host_rec);
    } else {
      EXPECT_EQ(calls[0].record, c.expected_call->record);
    }
  }
}

// On 0 the record holds the input system's answer; on anything else the guest's memory is as it
// was, and the export passes the code on.
TEST_F(XamInputTest, RecordsAndCodesAsTheInputSystemGivesThem) {
  EXPECT_EQ(CallExport("__imp__XamInputGetState", {0, 0, record()}), 0u);
  EXPECT_EQ(LoadBE32(record()), 0x01020304u);
  EXPECT_EQ(LoadBE32(record() + 12), 0u);
  EXPECT_EQ(Load8(record() + 16), 0xAA);  // 16 bytes, no more

  for (X_RESULT code : {X_ERROR_DEVICE_NOT_CONNECTED, X_ERROR_EMPTY}) {
    fake().script() = RecordingInputDriver::Answering(code);
    std::memset(Host(record()), 0xAA, 0x20);
    const std::vector<uint8_t> before = Bytes(record(), 0x20);
    for (const char* name : {"__imp__XamInputGetCapabilities", "__imp__XamInputGetState",
                             "__imp__XamInputSetState", "__imp__XamInputGetKeystroke"}) {
      EXPECT_EQ(CallExport(name, {0, 0, record()}), code) << name;
      EXPECT_EQ(Bytes(record(), 0x20), before) << name;
    }
  }
}

TEST_F(XamInputTest, KeystrokeExRewritesTheGuestsUserIndexOnlyOnSuccess) {
  // A key waiting on controller 0: the any-user word becomes the key's user.
  StoreBE32(user_word(), 0xFF);
  EXPECT_EQ(CallExport("__imp__XamInputGetKeystrokeEx", {user_word(), 0, record()}), 0u);
  EXPECT_EQ(LoadBE32(user_word()), 0u);
  EXPECT_EQ(Bytes(record(), 8), (std::vector<uint8_t>{0x58, 0x00, 0, 0, 0, 1, 0, 0}));
  // The word takes the record's user byte, not the index that was asked for.
  fake().script().keystroke_record.user_index = 2;
  StoreBE32(user_word(), 0xFF);
  EXPECT_EQ(CallExport("__imp__XamInputGetKeystrokeEx", {user_word(), 0, record()}), 0u);
  EXPECT_EQ(LoadBE32(user_word()), 2u);
  // No key: the word stays.
  fake().script().keystroke = X_ERROR_EMPTY;
  StoreBE32(user_word(), 0xFF);
  EXPECT_EQ(CallExport("__imp__XamInputGetKeystrokeEx", {user_word(), 0, record()}), 4306u);
  EXPECT_EQ(LoadBE32(user_word()), 0xFFu);
}

// The guest may place every record and word at any address: at odd ones the exports read and
// write them byte-wise (what the sanitizer build's alignment check holds them to).
TEST_F(XamInputTest, RecordsAndWordsAtOddAddresses) {
  for (uint32_t skew : {1u, 2u, 3u}) {
    SCOPED_TRACE(skew);
    const uint32_t rec = record() + skew;
    const uint32_t word = user_word() + skew;
    EXPECT_EQ(CallExport("__imp__XamInputGetCapabilities", {0, 1, rec}), 0u);
    EXPECT_EQ(Load8(rec), 1u);  // the driver's device type
    EXPECT_EQ(CallExport("__imp__XamInputGetState", {0, 0, rec}), 0u);
    EXPECT_EQ(LoadBE32(rec), 0x01020304u);
    EXPECT_EQ(CallExport("__imp__XamInputSetState", {0, 0, rec}), 0u);
    StoreBE32(word, 0xFF);
    EXPECT_EQ(CallExport("__imp__XamInputGetKeystrokeEx", {word, 0, rec}), 0u);
    EXPECT_EQ(LoadBE32(word), 0u);
    StoreBE32(word, 0xAAAAAAAA);
    EXPECT_EQ(CallExport("__imp__XamUserGetDeviceContext", {0, 0, word}), 0u);
    EXPECT_EQ(LoadBE32(word), 0u);
  }
}

TEST_F(XamInputTest, DeviceContextAndInactivity) {
  struct Case {
    uint64_t user;
    uint64_t expected_r3;
  };
  const Case cases[] = {
      {0, 0},
      {0xFF, 0},
      {0xFFFFFFFF000001FFull, 0},
      // The HRESULT form of "not connected", sign-extended.
      {1, 0xFFFFFFFF8007048Full},
      {0x100, 0xFFFFFFFF8007048Full},
  };
  for (const Case& c : cases) {
    StoreBE32(record(), 0xAAAAAAAA);
    EXPECT_EQ(CallExport("__imp__XamUserGetDeviceContext", {c.user, 0, record()}), c.expected_r3)
        << c.user;
    EXPECT_EQ(LoadBE32(record()), 0u) << "the context word is written for every user";
  }
  // No out word: nothing written, "invalid argument" (sign-extended like the other answers).
  EXPECT_EQ(CallExport("__imp__XamUserGetDeviceContext", {0, 0, 0}), 0xFFFFFFFF80070057ull);

  log().Clear();
  ScopedLogLevel level(kLogKrnl, spdlog::level::trace);
  EXPECT_EQ(CallExport("__imp__XamResetInactivity", {0xFEDCBA9876543210ull}),
            0xFEDCBA9876543210ull);
  EXPECT_TRUE(KrnlLines("").empty()) << "XamResetInactivity is no stub";
  EXPECT_EQ(CallExport("__imp__XamEnableInactivityProcessing", {0xFEDCBA9876543210ull}), 0u);
  EXPECT_TRUE(fake().calls().empty());
}

// The capabilities export traces every call, before its checks; the state export its first five
// calls of the process, counted whether or not trace passes.
TEST_F(XamInputTest, TraceLines) {
  ScopedLogLevel level(kLogKrnl, spdlog::level::trace);
  log().Clear();
  EXPECT_EQ(CallExport("__imp__XamInputGetCapabilities", {0xFF, 2, 0}), X_ERROR_BAD_ARGUMENTS);
  std::vector<LogRecord> lines = KrnlLines("XamInputGetCapabilities");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::trace);
  EXPECT_EQ(lines[0].message, "[XAM] XamInputGetCapabilities called: user=255, flags=0x2");
  EXPECT_EQ(lines[0].function, "qov::kernel::xam::XamInputGetCapabilities_entry");
  EXPECT_EQ(CallExport("__imp__XamInputGetCapabilitiesEx", {0, 0xFF, 2, 0}), X_ERROR_BAD_ARGUMENTS);
  EXPECT_EQ(KrnlLines("XamInputGetCapabilities").size(), 1u) << "the Ex form logs nothing";

  for (uint32_t i = 0; i < 6; ++i)
    CallExport("__imp__XamInputGetState", {i, 0x40000000, record()});
  lines = KrnlLines("XamInputGetState");
  ASSERT_EQ(lines.size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i].message,
              "[XAM] XamInputGetState called: user=" + std::to_string(i) + ", flags=0x40000000");
    EXPECT_EQ(lines[i].function, "qov::kernel::xam::XamInputGetState_entry");
  }

  // Calls while trace is filtered count among the five.
  kernel::xam::ResetInputExportStateForTesting();
  level.Set(spdlog::level::debug);
  for (int i = 0; i < 3; ++i)
    CallExport("__imp__XamInputGetState", {0, 0, record()});
  level.Set(spdlog::level::trace);
  log().Clear();
  for (int i = 0; i < 3; ++i)
    CallExport("__imp__XamInputGetState", {0, 0, record()});
  EXPECT_EQ(KrnlLines("XamInputGetState").size(), 2u);
}

TEST_F(XamInputTest, Stubs) {
  ExpectStubs({"__imp__XamInputEnableAutobind",
               "__imp__XamInputRawState",
               "__imp__XamInputGetDeviceStats",
               "__imp__XamInputGetKeystrokeHud",
               "__imp__XamInputSetLayoutKeyboard",
               "__imp__XamInputToggleKeyLocks",
               "__imp__XamInputResetLayoutKeyboard",
               "__imp__XamInputGetKeystrokeHudEx",
               "__imp__XamInputSetKeyboardTranslationHud",
               "__imp__XamInputSendStayAliveRequest",
               "__imp__XamInputGetUserVibrationLevel",
               "__imp__XamInputSetTextMessengerIndicator",
               "__imp__XamInputSetKeyLocks",
               "__imp__XamInputGetKeyLocks",
               "__imp__XamInputControl",
               "__imp__XamInputNonControllerGetRaw",
               "__imp__XamInputNonControllerSetRaw",
               "__imp__XamInputSendXenonButtonPress",
               "__imp__XamInputGetFailedConnectionOrBind",
               "__imp__XamInputSetMinMaxAuthDelay",
               "__imp__XamInputNonControllerGetRawEx",
               "__imp__XamInputNonControllerSetRawEx"},
              "src/kernel/xam/xam_input.cc");
  EXPECT_TRUE(fake().calls().empty());
}

// The unit's pairs in its order, each under its row's name in the system library's table; an
// ordinal bound at run time reaches the same export.
TEST_F(XamInputTest, RegisteredInTheUnitsOrderUnderTheTablesNames) {
  const std::vector<std::pair<std::string_view, uint16_t>> expected = {
      {"XamInputGetCapabilities", 400},
      {"XamInputGetCapabilitiesEx", 685},
      {"XamInputGetState", 401},
      {"XamInputSetState", 402},
      {"XamInputGetKeystroke", 403},
      {"XamInputGetKeystrokeEx", 408},
      {"XamUserGetDeviceContext", 520},
      {"XamEnableInactivityProcessing", 416},
      {"XamResetInactivity", 417},
      {"XamInputEnableAutobind", 404},
      {"XamInputRawState", 405},
      {"XamInputGetDeviceStats", 407},
      {"XamInputGetKeystrokeHud", 409},
      {"XamInputSetLayoutKeyboard", 410},
      {"XamInputToggleKeyLocks", 411},
      {"XamInputResetLayoutKeyboard", 412},
      {"XamInputGetKeystrokeHudEx", 413},
      {"XamInputSetKeyboardTranslationHud", 414},
      {"XamInputSendStayAliveRequest", 441},
      {"XamInputGetUserVibrationLevel", 442},
      {"XamInputSetTextMessengerIndicator", 445},
      {"XamInputSetKeyLocks", 448},
      {"XamInputGetKeyLocks", 449},
      {"XamInputControl", 990},
      {"XamInputNonControllerGetRaw", 1185},
      {"XamInputNonControllerSetRaw", 1186},
      {"XamInputSendXenonButtonPress", 1286},
      {"XamInputGetFailedConnectionOrBind", 1318},
      {"XamInputSetMinMaxAuthDelay", 1321},
      {"XamInputNonControllerGetRawEx", 1322},
      {"XamInputNonControllerSetRawEx", 1323},
  };
  ExpectUnitRows("xam_input", "xam.xex", expected);

  const uint32_t thunk = BindOrdinal("xam.xex", 401);
  ASSERT_NE(thunk, 0u);
  fake().Clear();
  EXPECT_EQ(ExecuteGuest(thunk, {0xFF, 0, record()}), 0u);
  EXPECT_EQ(LoadBE32(record()), 0x01020304u);
  EXPECT_EQ(fake().calls().size(), 1u);
}

// Without an input system the exports make their own checks, then answer "not connected" and
// write nothing, as over an empty driver list.
void XamInputTestBase::ExpectExportsAnswerNotConnected() {
  StoreBE32(user_word(), 0xFF);
  const std::vector<uint8_t> before = Bytes(record(), 0x100);
  struct Case {
    const char* import_name;
    std::vector<uint64_t> args;
    uint64_t expected_r3;
  };
  const Case cases[] = {
      {"__imp__XamInputGetCapabilities", {0, 0, record()}, X_ERROR_DEVICE_NOT_CONNECTED},
      {"__imp__XamInputGetCapabilitiesEx", {0, 0, 0, record()}, X_ERROR_DEVICE_NOT_CONNECTED},
      {"__imp__XamInputGetState", {0, 0, record()}, X_ERROR_DEVICE_NOT_CONNECTED},
      {"__imp__XamInputGetState", {0, 0, 0}, X_ERROR_DEVICE_NOT_CONNECTED},
      {"__imp__XamInputSetState", {0, 0, record()}, X_ERROR_DEVICE_NOT_CONNECTED},
      {"__imp__XamInputGetKeystroke", {0, 0, record()}, X_ERROR_DEVICE_NOT_CONNECTED},
      {"__imp__XamInputGetKeystrokeEx", {user_word(), 0, record()}, X_ERROR_DEVICE_NOT_CONNECTED},
      // Their own checks come first.
      {"__imp__XamInputGetCapabilities", {0, 0, 0}, X_ERROR_BAD_ARGUMENTS},
      {"__imp__XamInputGetKeystroke", {0, 4, record()}, X_ERROR_DEVICE_NOT_CONNECTED},
      {"__imp__XamInputGetKeystrokeEx", {0, 0, record()}, X_ERROR_BAD_ARGUMENTS},
  };
  for (const Case& c : cases) {
    uint64_t r3 = c.args.size() == 3
                      ? CallExport(c.import_name, {c.args[0], c.args[1], c.args[2]})
                      : CallExport(c.import_name, {c.args[0], c.args[1], c.args[2], c.args[3]});
    EXPECT_EQ(r3, c.expected_r3) << c.import_name;
    EXPECT_EQ(Bytes(record(), 0x100), before) << c.import_name;
  }
  EXPECT_EQ(LoadBE32(user_word()), 0xFFu);
}

TEST_F(XamInputWithoutSystemTest, ExportsAnswerNotConnected) {
  ASSERT_EQ(runtime()->input_system(), nullptr);
  ExpectExportsAnswerNotConnected();
}

// Another implementation of the runtime's input interface (a stand-in without the guest calls):
// the exports find no input system in it and answer as without one.
class StandInInput final : public system::IInputSystem {
 public:
  X_STATUS Setup() override { return X_STATUS_SUCCESS; }
  void Shutdown() override {}
};
class XamInputOverAStandInTest : public XamInputTestBase {
 protected:
  void PrepareSetup(RuntimeSetup& setup) override {
    SystemModulesTest::PrepareSetup(setup);
    setup.input_system_factory = [](Runtime*) -> std::unique_ptr<system::IInputSystem> {
      return std::make_unique<StandInInput>();
    };
  }
};

TEST_F(XamInputOverAStandInTest, ExportsAnswerNotConnected) {
  ASSERT_NE(runtime()->input_system(), nullptr);
  ExpectExportsAnswerNotConnected();
}

// The host clock of the poll diagnostic, in milliseconds (the real one comes back at the end of
// the scope, before the harness's teardown waits on it).
std::atomic<uint64_t> g_now_ms{0};
uint64_t TestTicks() {
  return g_now_ms.load();
}
class TestClock {
 public:
  explicit TestClock(uint64_t start_ms) {
    g_now_ms = start_ms;
    Clock::SetHostSourcesForTesting(&TestTicks, 1000, nullptr);
  }
  ~TestClock() { Clock::SetHostSourcesForTesting(nullptr, 0, nullptr); }
  void Set(uint64_t ms) { g_now_ms = ms; }
};

// Switches the diagnostic on for a scope.
class PollLogOn {
 public:
  PollLogOn() { cvar::StoreLive(cvars::debug_keystroke_poll_log, true); }
  ~PollLogOn() { cvar::StoreLive(cvars::debug_keystroke_poll_log, false); }
};

struct PollLine {
  uint64_t t;
  uint32_t polls, keystrokes, flags;
};
std::vector<PollLine> PollLines(const std::vector<LogRecord>& records) {
  std::vector<PollLine> lines;
  for (const LogRecord& record : records) {
    PollLine line{};
    if (std::sscanf(record.message.c_str(),
                    "[keystroke-poll] t=%lu polls=%u keystrokes=%u flags=%X", &line.t, &line.polls,
                    &line.keystrokes, &line.flags) == 4) {
      EXPECT_EQ(record.level, spdlog::level::info);
      lines.push_back(line);
    }
  }
  return lines;
}

// 60 polls a simulated second for three seconds, no key pressed: a line each second of polling,
// at least 1000 ms apart, each with the polls since the last line.
TEST_F(XamInputTest, KeystrokePollDiagnostic) {
  ScopedLogLevel level(kLogKrnl, spdlog::level::info);
  fake().script().keystroke = X_ERROR_EMPTY;
  TestClock clock(5000);
  PollLogOn on;
  log().Clear();
  // The first poll opens the window and writes nothing.
  EXPECT_EQ(CallExport("__imp__XamInputGetKeystroke", {0, 1, record()}), X_ERROR_EMPTY);
  EXPECT_TRUE(PollLines(log().Records()).empty());
  for (uint64_t i = 1; i <= 180; ++i) {
    clock.Set(5000 + i * 1000 / 60);
    // Both keystroke exports count.
    if (i % 2)
      CallExport("__imp__XamInputGetKeystroke", {0, 1, record()});
    else
      CallExport("__imp__XamInputGetKeystrokeEx", {user_word(), 1, record()});
  }
  std::vector<PollLine> lines = PollLines(log().Records());
  ASSERT_EQ(lines.size(), 3u);
  uint64_t previous = 5000;
  // The poll that opened the first window counts in it.
  const uint32_t expected_polls[] = {61, 60, 60};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_GE(lines[i].t, previous + 1000);
    previous = lines[i].t;
    EXPECT_EQ(lines[i].polls, expected_polls[i]);
    EXPECT_EQ(lines[i].keystrokes, 0u);
    EXPECT_EQ(lines[i].flags, 1u);
  }

  // Keys count as keystrokes; while info is filtered a closed window keeps its counts.
  fake().script().keystroke = X_ERROR_SUCCESS;
  level.Set(spdlog::level::warn);
  for (int i = 0; i < 3; ++i)
    CallExport("__imp__XamInputGetKeystroke", {0, 3, record()});
  clock.Set(previous + 1000);
  CallExport("__imp__XamInputGetKeystroke", {0, 3, record()});
  level.Set(spdlog::level::info);
  log().Clear();
  clock.Set(previous + 2000);
  CallExport("__imp__XamInputGetKeystroke", {0, 3, record()});
  lines = PollLines(log().Records());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].t, previous + 2000);
  EXPECT_EQ(lines[0].polls, 5u);
  EXPECT_EQ(lines[0].keystrokes, 5u);
  EXPECT_EQ(lines[0].flags, 3u);

  // Off, nothing is counted.
  cvars::debug_keystroke_poll_log = false;
  log().Clear();
  for (uint64_t t = previous + 3000; t < previous + 6000; t += 500) {
    clock.Set(t);
    CallExport("__imp__XamInputGetKeystroke", {0, 3, record()});
  }
  EXPECT_TRUE(PollLines(log().Records()).empty());
}

// A poll whose clock reads earlier than the window's start (another thread's later reading
// opened it) has seen no second pass: it closes nothing.
TEST_F(XamInputTest, APollWithAnEarlierClockClosesNoWindow) {
  ScopedLogLevel level(kLogKrnl, spdlog::level::info);
  TestClock clock(5000);
  PollLogOn on;
  kernel::xam::DebugCountKeystrokePoll(0, X_ERROR_EMPTY);
  log().Clear();
  clock.Set(4000);
  kernel::xam::DebugCountKeystrokePoll(0, X_ERROR_EMPTY);
  EXPECT_TRUE(PollLines(log().Records()).empty());
  clock.Set(6000);
  kernel::xam::DebugCountKeystrokePoll(0, X_ERROR_EMPTY);
  const std::vector<PollLine> lines = PollLines(log().Records());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].t, 6000u);
  EXPECT_EQ(lines[0].polls, 3u);
}

// Among threads that close the same window exactly one writes the line.
TEST_F(XamInputTest, ThreadsClosingOneWindowWriteOneLine) {
  ScopedLogLevel level(kLogKrnl, spdlog::level::info);
  TestClock clock(1000);
  PollLogOn on;
  kernel::xam::DebugCountKeystrokePoll(0, X_ERROR_EMPTY);
  clock.Set(2500);
  log().Clear();
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&start] {
      start.arrive_and_wait();
      kernel::xam::DebugCountKeystrokePoll(1, X_ERROR_EMPTY);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  const std::vector<PollLine> lines = PollLines(log().Records());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].t, 2500u);
  // The opening poll and at least the closing one; a thread that counted after the reset waits
  // for the next window.
  EXPECT_GE(lines[0].polls, 2u);
  EXPECT_LE(lines[0].polls, 1u + kThreads);
}

}  // namespace
}  // namespace qov::test
