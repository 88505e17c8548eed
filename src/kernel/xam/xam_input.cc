// The input exports: the console's calling convention around the input system. They decide which
// user index a request names, which device types pass, which record pointers must be non-zero and
// which result the guest sees; the input system (input/input_system.h) asks its drivers and
// reads or writes the records. Also the two inactivity exports, the user device-context query,
// the keystroke-poll diagnostic and the input family's stubs.
//
// User index: flags with bit 30 set, or an index whose low byte is 0xFF (any user), name user 0;
// any other index passes unchanged. Device types: a flags word whose low byte is non-zero must
// name the gamepad (bit 0), or for keystrokes the gamepad or bit 1, else the answer is 1167 at
// once. The input system is the runtime's, reached through the calling thread's kernel state;
// where the runtime holds none the exports that would ask it answer 1167 and write nothing.

#include "kernel/xam/xam_input.h"

#include <atomic>

#include "core/clock.h"
#include "core/cvar.h"
#include "input/input_records.h"
#include "input/input_system.h"
#include "kernel/export_unit.h"
#include "kernel/xam/xam_common.h"
#include "system/kernel_state.h"
#include "system/runtime.h"
#include "system/thread_state.h"

QOV_DEFINE_BOOL(debug_keystroke_poll_log, false,
                "Diagnostic: once per second, log how often the title polled "
                "XamInputGetKeystroke(Ex)",
                "Input");

namespace qov::kernel::xam {

using input::X_INPUT_CAPABILITIES;
using input::X_INPUT_KEYSTROKE;
using input::X_INPUT_STATE;
using input::X_INPUT_VIBRATION;

namespace {

constexpr uint32_t kAnyUserFlag = 0x40000000;
constexpr uint32_t kDeviceTypeMask = 0xFF;
constexpr uint32_t kDeviceTypeGamepad = 0x01;
constexpr uint32_t kDeviceTypeKeystroke = 0x02;

// The state export traces its first calls only, so a trace log does not grow with play time.
constexpr uint32_t kTracedStateCalls = 5;
constexpr uint64_t kPollWindowMillis = 1000;

// The state export's calls so far. It stops counting once past the traced calls: nothing reads
// it beyond that, and a counter of every call would wrap and trace again after 2^32 calls.
std::atomic<uint32_t> g_state_calls{0};

// The keystroke-poll diagnostic. The counts are read by exchange with 0; the window start (host
// uptime in ms, 0 for none yet) is advanced only by compare-and-swap.
struct PollDiagnostic {
  std::atomic<uint32_t> polls{0};
  std::atomic<uint32_t> keystrokes{0};
  std::atomic<uint64_t> window_start{0};
};
PollDiagnostic g_poll;

uint32_t EffectiveUser(uint32_t user_index, uint32_t flags) {
  if (flags & kAnyUserFlag)
    return 0;
  if ((user_index & 0xFF) == 0xFF)
    return 0;
  return user_index;
}

// A zero low byte names no device type and always passes.
bool ServesDeviceType(uint32_t flags, uint32_t served) {
  const uint32_t types = flags & kDeviceTypeMask;
  return types == 0 || (types & served) != 0;
}

// The runtime's input system as the calling guest thread reaches it, or null: the pointer the
// runtime took once from its input system.
input::InputSystem* CallingInputSystem() {
  const Runtime* runtime = system::CallerRuntime();
  return runtime ? runtime->input() : nullptr;
}

// A trace line on "krnl" whose record names `function`, written only when trace passes.
template <typename... Args>
void Trace(const char* function, int line, fmt::format_string<Args...> format, Args&&... args) {
  spdlog::logger* logger = GetLogger(kLogKrnl);
  if (!logger || !logger->should_log(spdlog::level::trace)) [[likely]]
    return;
  logger->log(spdlog::source_loc{__FILE__, line, function}, spdlog::level::trace, format,
              std::forward<Args>(args)...);
}

uint32_t GetCapabilities(uint32_t user_index, uint32_t flags,
                         const PPCPointer<X_INPUT_CAPABILITIES>& out) {
  if (!OutputUsable(out))
    return X_ERROR_BAD_ARGUMENTS;
  if (!ServesDeviceType(flags, kDeviceTypeGamepad))
    return X_ERROR_DEVICE_NOT_CONNECTED;
  input::InputSystem* input = CallingInputSystem();
  if (!input) [[unlikely]]
    return X_ERROR_DEVICE_NOT_CONNECTED;
  return input->GetCapabilities(EffectiveUser(user_index, flags), flags, out);
}

// The keystroke exports after their own checks: the input system's answer for the effective user,
// counted by the poll diagnostic.
X_RESULT PollKeystroke(uint32_t user_index, uint32_t flags, X_INPUT_KEYSTROKE* out) {
  input::InputSystem* input = CallingInputSystem();
  if (!input) [[unlikely]]
    return X_ERROR_DEVICE_NOT_CONNECTED;
  const X_RESULT result = input->GetKeystroke(EffectiveUser(user_index, flags), flags, out);
  // The diagnostic's off path stays here, without a call.
  if (cvar::LoadLive(cvars::debug_keystroke_poll_log)) [[unlikely]]
    DebugCountKeystrokePoll(flags, result);
  return result;
}

}  // namespace

void DebugCountKeystrokePoll(uint32_t flags, uint32_t result) {
  // The setting may change on the UI thread at any time; a relaxed load is all the off path costs.
  if (!cvar::LoadLive(cvars::debug_keystroke_poll_log))
    return;
  g_poll.polls.fetch_add(1, std::memory_order_relaxed);
  if (result == X_ERROR_SUCCESS)
    g_poll.keystrokes.fetch_add(1, std::memory_order_relaxed);
  const uint64_t now = Clock::QueryHostUptimeMillis();
  uint64_t start = g_poll.window_start.load(std::memory_order_relaxed);
  if (start == 0) {
    // Two threads that both find no window each store their own time: harmless.
    g_poll.window_start.store(now, std::memory_order_relaxed);
    return;
  }
  // A clock behind the window start (another thread's later time) is no elapsed window.
  if (now < start || now - start < kPollWindowMillis)
    return;
  // Among the threads that close this window, the one that moves its start reports it.
  if (!g_poll.window_start.compare_exchange_strong(start, now, std::memory_order_relaxed))
    return;
  spdlog::logger* logger = GetLogger(kLogKrnl);
  if (!logger || !logger->should_log(spdlog::level::info))
    return;
  const uint32_t keystrokes = g_poll.keystrokes.exchange(0, std::memory_order_relaxed);
  const uint32_t polls = g_poll.polls.exchange(0, std::memory_order_relaxed);
  logger->log(spdlog::source_loc{__FILE__, __LINE__, "qov::kernel::xam::DebugCountKeystrokePoll"},
              spdlog::level::info, "[keystroke-poll] t={} polls={} keystrokes={} flags={:X}", now,
              polls, keystrokes, flags);
}

void ResetInputExportStateForTesting() {
  g_state_calls.store(0);
  g_poll.polls.store(0);
  g_poll.keystrokes.store(0);
  g_poll.window_start.store(0);
}

uint32_t XamInputGetCapabilities_entry(ppc_u32_t user_index, ppc_u32_t flags,
                                       PPCPointer<X_INPUT_CAPABILITIES> caps) {
  Trace("qov::kernel::xam::XamInputGetCapabilities_entry", __LINE__,
        "[XAM] XamInputGetCapabilities called: user={}, flags=0x{:X}", user_index.value(),
        flags.value());
  return GetCapabilities(user_index, flags, caps);
}
QOV_EXPORT(XamInputGetCapabilities);

// The first argument is not read.
uint32_t XamInputGetCapabilitiesEx_entry(ppc_u32_t, ppc_u32_t user_index, ppc_u32_t flags,
                                         PPCPointer<X_INPUT_CAPABILITIES> caps) {
  return GetCapabilities(user_index, flags, caps);
}
QOV_EXPORT(XamInputGetCapabilitiesEx);

// The record may be 0: the answer is the input system's, and nothing is written.
uint32_t XamInputGetState_entry(ppc_u32_t user_index, ppc_u32_t flags,
                                PPCPointer<X_INPUT_STATE> state) {
  if (g_state_calls.load(std::memory_order_relaxed) < kTracedStateCalls) [[unlikely]] {
    if (g_state_calls.fetch_add(1, std::memory_order_relaxed) < kTracedStateCalls) {
      Trace("qov::kernel::xam::XamInputGetState_entry", __LINE__,
            "[XAM] XamInputGetState called: user={}, flags=0x{:X}", user_index.value(),
            flags.value());
    }
  }
  if (!ServesDeviceType(flags, kDeviceTypeGamepad))
    return X_ERROR_DEVICE_NOT_CONNECTED;
  if (!OptionalOutputUsable(state))
    return X_ERROR_BAD_ARGUMENTS;
  input::InputSystem* input = CallingInputSystem();
  if (!input) [[unlikely]]
    return X_ERROR_DEVICE_NOT_CONNECTED;
  // The state query does not pass the flags on.
  return input->GetState(EffectiveUser(user_index, flags), state);
}
QOV_EXPORT(XamInputGetState);

// The second argument is not read; the vibration record is only read.
uint32_t XamInputSetState_entry(ppc_u32_t user_index, ppc_u32_t,
                                PPCPointer<X_INPUT_VIBRATION> vibration) {
  if (!runtime::IsGuestRangeReadable(vibration, sizeof(X_INPUT_VIBRATION)))
    return X_ERROR_BAD_ARGUMENTS;
  input::InputSystem* input = CallingInputSystem();
  if (!input) [[unlikely]]
    return X_ERROR_DEVICE_NOT_CONNECTED;
  // No flags word here: only the any-user index maps to user 0.
  return input->SetState(EffectiveUser(user_index, 0), vibration);
}
QOV_EXPORT(XamInputSetState);

uint32_t XamInputGetKeystroke_entry(ppc_u32_t user_index, ppc_u32_t flags,
                                    PPCPointer<X_INPUT_KEYSTROKE> keystroke) {
  if (!OutputUsable(keystroke))
    return X_ERROR_BAD_ARGUMENTS;
  if (!ServesDeviceType(flags, kDeviceTypeGamepad | kDeviceTypeKeystroke))
    return X_ERROR_DEVICE_NOT_CONNECTED;
  return PollKeystroke(user_index, flags, keystroke);
}
QOV_EXPORT(XamInputGetKeystroke);

// The user index comes from a guest word; on success the word becomes the user the key came
// from, so a caller that asked for any user learns which controller it was.
uint32_t XamInputGetKeystrokeEx_entry(ppc_pu32_t user_index, ppc_u32_t flags,
                                      PPCPointer<X_INPUT_KEYSTROKE> keystroke) {
  if (!OutputUsable(keystroke))
    return X_ERROR_BAD_ARGUMENTS;
  if (!ServesDeviceType(flags, kDeviceTypeGamepad | kDeviceTypeKeystroke))
    return X_ERROR_DEVICE_NOT_CONNECTED;
  // The word is required; without it there is nothing to read the user from or to answer into.
  if (!OutputUsable(user_index))
    return X_ERROR_BAD_ARGUMENTS;
  const X_RESULT result = PollKeystroke(*user_index, flags, keystroke);
  if (result == X_ERROR_SUCCESS)
    *user_index = keystroke->user_index;
  return result;
}
QOV_EXPORT(XamInputGetKeystrokeEx);

// Answers an HRESULT, sign-extended into r3. The context word is 0 for every user; an out address
// of 0 gets nothing and answers "invalid argument".
int32_t XamUserGetDeviceContext_entry(ppc_u32_t user_index, ppc_u32_t, ppc_pu32_t out_context) {
  if (!StoreGuestOut(out_context, 0u))
    return static_cast<int32_t>(kHresultInvalidArg);
  if (user_index == 0 || (user_index & 0xFF) == 0xFF)
    return 0;
  return static_cast<int32_t>(kHresultNotConnected);
}
QOV_EXPORT(XamUserGetDeviceContext);

uint32_t XamEnableInactivityProcessing_entry() {
  return X_ERROR_SUCCESS;
}
QOV_EXPORT(XamEnableInactivityProcessing);

// Does nothing and leaves r3 as the guest passed it; unlike a stub it logs nothing.
void XamResetInactivity_entry() {}
QOV_EXPORT(XamResetInactivity);

QOV_STUB(XamInputEnableAutobind);
QOV_STUB(XamInputRawState);
QOV_STUB(XamInputGetDeviceStats);
QOV_STUB(XamInputGetKeystrokeHud);
QOV_STUB(XamInputSetLayoutKeyboard);
QOV_STUB(XamInputToggleKeyLocks);
QOV_STUB(XamInputResetLayoutKeyboard);
QOV_STUB(XamInputGetKeystrokeHudEx);
QOV_STUB(XamInputSetKeyboardTranslationHud);
QOV_STUB(XamInputSendStayAliveRequest);
QOV_STUB(XamInputGetUserVibrationLevel);
QOV_STUB(XamInputSetTextMessengerIndicator);
QOV_STUB(XamInputSetKeyLocks);
QOV_STUB(XamInputGetKeyLocks);
QOV_STUB(XamInputControl);
QOV_STUB(XamInputNonControllerGetRaw);
QOV_STUB(XamInputNonControllerSetRaw);
QOV_STUB(XamInputSendXenonButtonPress);
QOV_STUB(XamInputGetFailedConnectionOrBind);
QOV_STUB(XamInputSetMinMaxAuthDelay);
QOV_STUB(XamInputNonControllerGetRawEx);
QOV_STUB(XamInputNonControllerSetRawEx);

QOV_EXPORT_UNIT(xam_input, "xam.xex", QOV_IMPORT(XamInputGetCapabilities),
                QOV_IMPORT(XamInputGetCapabilitiesEx), QOV_IMPORT(XamInputGetState),
                QOV_IMPORT(XamInputSetState), QOV_IMPORT(XamInputGetKeystroke),
                QOV_IMPORT(XamInputGetKeystrokeEx), QOV_IMPORT(XamUserGetDeviceContext),
                QOV_IMPORT(XamEnableInactivityProcessing), QOV_IMPORT(XamResetInactivity),
                QOV_IMPORT(XamInputEnableAutobind), QOV_IMPORT(XamInputRawState),
                QOV_IMPORT(XamInputGetDeviceStats), QOV_IMPORT(XamInputGetKeystrokeHud),
                QOV_IMPORT(XamInputSetLayoutKeyboard), QOV_IMPORT(XamInputToggleKeyLocks),
                QOV_IMPORT(XamInputResetLayoutKeyboard), QOV_IMPORT(XamInputGetKeystrokeHudEx),
                QOV_IMPORT(XamInputSetKeyboardTranslationHud),
                QOV_IMPORT(XamInputSendStayAliveRequest), QOV_IMPORT(XamInputGetUserVibrationLevel),
                QOV_IMPORT(XamInputSetTextMessengerIndicator), QOV_IMPORT(XamInputSetKeyLocks),
                QOV_IMPORT(XamInputGetKeyLocks), QOV_IMPORT(XamInputControl),
                QOV_IMPORT(XamInputNonControllerGetRaw), QOV_IMPORT(XamInputNonControllerSetRaw),
                QOV_IMPORT(XamInputSendXenonButtonPress),
                QOV_IMPORT(XamInputGetFailedConnectionOrBind),
                QOV_IMPORT(XamInputSetMinMaxAuthDelay), QOV_IMPORT(XamInputNonControllerGetRawEx),
                QOV_IMPORT(XamInputNonControllerSetRawEx));

}  // namespace qov::kernel::xam
