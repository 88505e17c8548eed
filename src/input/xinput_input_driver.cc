#include "input/xinput_input_driver.h"

#include <dlfcn.h>

#include <array>
#include <atomic>

#include "core/clock.h"
#include "core/cvar.h"

QOV_DEFINE_STRING(xinput_library, "",
                  "Shared library of the XInput backend (empty: no XInput driver)", "Input");
QOV_DECLARE_BOOL(guide_button);

namespace qov::input::xinput {

namespace {

constexpr uint32_t kUserCount = 4;

// The host uptime at which XInput last answered 1167 for each user, 0 for none. Relaxed atomics:
// a reader sees the old or the new stamp, and a stale one only shifts one retry.
std::array<std::atomic<uint64_t>, kUserCount> g_not_connected_stamps{};

// Runs an XInput call unless the user's pad answered 1167 less than 1,100 ms ago.
template <typename Call>
X_RESULT WithBackoff(uint32_t user_index, Call call) {
  if (user_index >= kUserCount)
    return X_ERROR_BAD_ARGUMENTS;
  std::atomic<uint64_t>& stamp = g_not_connected_stamps[user_index];
  const uint64_t last = stamp.load(std::memory_order_relaxed);
  if (last != 0 && Clock::QueryHostUptimeMillis() - last < kNotConnectedBackoffMs)
    return X_ERROR_DEVICE_NOT_CONNECTED;
  stamp.store(0, std::memory_order_relaxed);
  const X_RESULT result = call();
  if (result == X_ERROR_DEVICE_NOT_CONNECTED)
    stamp.store(Clock::QueryHostUptimeMillis(), std::memory_order_relaxed);
  return result;
}

void ToGuest(const XINPUT_GAMEPAD& in, X_INPUT_GAMEPAD& out) {
  out.buttons = in.wButtons;
  out.left_trigger = in.bLeftTrigger;
  out.right_trigger = in.bRightTrigger;
  out.thumb_lx = in.sThumbLX;
  out.thumb_ly = in.sThumbLY;
  out.thumb_rx = in.sThumbRX;
  out.thumb_ry = in.sThumbRY;
}

template <typename Fn>
Fn Lookup(void* library, const char* name) {
  return reinterpret_cast<Fn>(dlsym(library, name));
}

}  // namespace

XinputInputDriver::XinputInputDriver(ui::Window* window, size_t window_z_order)
    : InputDriver(window, window_z_order) {}

XinputInputDriver::~XinputInputDriver() {
  if (library_)
    dlclose(library_);
}

void XinputInputDriver::ResetBackoffForTesting() {
  for (std::atomic<uint64_t>& stamp : g_not_connected_stamps)
    stamp.store(0, std::memory_order_relaxed);
}

X_STATUS XinputInputDriver::Setup() {
  const std::string name = cvars::xinput_library.get();
  // An empty name loads nothing (dlopen would answer the program itself).
  void* library = name.empty() ? nullptr : dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library)
    return X_STATUS_DLL_NOT_FOUND;
  get_capabilities_ = Lookup<GetCapabilitiesFn>(library, "XInputGetCapabilities");
  get_state_ = Lookup<GetStateFn>(library, "XInputGetState");
  get_state_with_guide_ = Lookup<GetStateFn>(library, "XInputGetStateEx");
  get_keystroke_ = Lookup<GetKeystrokeFn>(library, "XInputGetKeystroke");
  set_state_ = Lookup<SetStateFn>(library, "XInputSetState");
  if (!get_capabilities_ || !get_state_ || !get_keystroke_ || !set_state_) {
    dlclose(library);
    get_capabilities_ = nullptr;
    get_state_ = nullptr;
    get_state_with_guide_ = nullptr;
    get_keystroke_ = nullptr;
    set_state_ = nullptr;
    return X_STATUS_ENTRYPOINT_NOT_FOUND;
  }
  library_ = library;
  return X_STATUS_SUCCESS;
}

X_RESULT XinputInputDriver::GetCapabilities(uint32_t user_index, uint32_t flags,
                                            X_INPUT_CAPABILITIES* out) {
  return WithBackoff(user_index, [&] {
    XINPUT_CAPABILITIES caps{};
    // Bit 0x2 of the guest's flags means nothing to the host library.
    const X_RESULT result = get_capabilities_(user_index, flags & ~0x2u, &caps);
    if (result == X_ERROR_SUCCESS) {
      out->type = caps.Type;
      out->sub_type = caps.SubType;
      out->flags = caps.Flags;
      ToGuest(caps.Gamepad, out->gamepad);
      out->vibration.left_motor_speed = caps.Vibration.wLeftMotorSpeed;
      out->vibration.right_motor_speed = caps.Vibration.wRightMotorSpeed;
    }
    return result;
  });
}

X_RESULT XinputInputDriver::GetState(uint32_t user_index, X_INPUT_STATE* out) {
  return WithBackoff(user_index, [&] {
    // Without the guide-reporting read the plain one serves, and the guide bit stays clear.
    const bool guide = std::atomic_ref<bool>(cvars::guide_button).load(std::memory_order_relaxed);
    GetStateFn read = guide && get_state_with_guide_ ? get_state_with_guide_ : get_state_;
    XINPUT_STATE state{};
    const X_RESULT result = read(user_index, &state);
    if (result == X_ERROR_SUCCESS) {
      out->packet_number = state.dwPacketNumber;
      ToGuest(state.Gamepad, out->gamepad);
    }
    return result;
  });
}

X_RESULT XinputInputDriver::SetState(uint32_t user_index, X_INPUT_VIBRATION* vibration) {
  return WithBackoff(user_index, [&] {
    XINPUT_VIBRATION host{vibration->left_motor_speed, vibration->right_motor_speed};
    return set_state_(user_index, &host);
  });
}

X_RESULT XinputInputDriver::GetKeystroke(uint32_t user_index, uint32_t flags,
                                         X_INPUT_KEYSTROKE* out) {
  // 255 asks for any user's keystroke; a single user is probed first, so an absent pad answers
  // 1167 rather than "no keystroke".
  if (user_index != 0xFF) {
    XINPUT_CAPABILITIES scratch{};
    const X_RESULT probe = get_capabilities_(user_index, 0, &scratch);
    if (probe != X_ERROR_SUCCESS)
      return probe;
  }
  XINPUT_KEYSTROKE keystroke{};
  const X_RESULT result = get_keystroke_(user_index, 0, &keystroke);
  if (result != X_ERROR_SUCCESS)
    return result;
  out->virtual_key = keystroke.VirtualKey;
  out->unicode = keystroke.Unicode;
  out->flags = keystroke.Flags;
  out->user_index = keystroke.UserIndex;
  out->hid_code = keystroke.HidCode;
  return X_ERROR_SUCCESS;
}

}  // namespace qov::input::xinput
