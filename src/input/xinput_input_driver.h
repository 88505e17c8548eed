#pragma once

// The XInput driver: forwards each guest call to an XInput library on the calling guest thread and
// converts the records between XInput's little-endian host layout and the guest's big-endian one.
//
// The library is the shared library named by `xinput_library` (empty by default: no driver). It is
// handed to dlopen as given and nothing else is loaded. It must export, with C linkage and the
// XInput calling convention of the host:
//   uint32_t XInputGetCapabilities(uint32_t user_index, uint32_t flags, XINPUT_CAPABILITIES*);
//   uint32_t XInputGetState(uint32_t user_index, XINPUT_STATE*);
//   uint32_t XInputSetState(uint32_t user_index, XINPUT_VIBRATION*);
//   uint32_t XInputGetKeystroke(uint32_t user_index, uint32_t reserved, XINPUT_KEYSTROKE*);
// and may export the read that also reports the guide button (ordinal 100 on Windows) as
//   uint32_t XInputGetStateEx(uint32_t user_index, XINPUT_STATE*);
// with the arguments and record of XInputGetState. The records are the host structs below.
//
// Setup answers 0xC0000135 when the library cannot be loaded (an empty name included) and
// 0xC000007A, with the library closed again, when one of the four named functions is missing.
//
// A pad that XInput reports as not connected (1167) is not asked about again for 1,100 ms: the
// capabilities, state and vibration calls share one stamp per user index, process-wide; the
// keystroke call ignores it and probes the capabilities itself.

#include <cstdint>
#include <string>

#include "input/input_driver.h"
#include "input/xinput_records.h"

namespace qov::input::xinput {

// The time for which a user index that answered 1167 is not asked again.
inline constexpr uint64_t kNotConnectedBackoffMs = 1100;

class XinputInputDriver final : public InputDriver {
 public:
  explicit XinputInputDriver(ui::Window* window = nullptr, size_t window_z_order = 0);
  // Closes the library when it is loaded.
  ~XinputInputDriver() override;

  X_STATUS Setup() override;
  X_RESULT GetCapabilities(uint32_t user_index, uint32_t flags, X_INPUT_CAPABILITIES* out) override;
  X_RESULT GetState(uint32_t user_index, X_INPUT_STATE* out) override;
  X_RESULT SetState(uint32_t user_index, X_INPUT_VIBRATION* vibration) override;
  X_RESULT GetKeystroke(uint32_t user_index, uint32_t flags, X_INPUT_KEYSTROKE* out) override;

  // Forgets every not-connected stamp (tests: the table lives for the whole process).
  static void ResetBackoffForTesting();

 private:
  using GetCapabilitiesFn = uint32_t (*)(uint32_t, uint32_t, XINPUT_CAPABILITIES*);
  using GetStateFn = uint32_t (*)(uint32_t, XINPUT_STATE*);
  using SetStateFn = uint32_t (*)(uint32_t, XINPUT_VIBRATION*);
  using GetKeystrokeFn = uint32_t (*)(uint32_t, uint32_t, XINPUT_KEYSTROKE*);

  void* library_ = nullptr;
  GetCapabilitiesFn get_capabilities_ = nullptr;
  GetStateFn get_state_ = nullptr;
  GetStateFn get_state_with_guide_ = nullptr;  // may stay null
  GetKeystrokeFn get_keystroke_ = nullptr;
  SetStateFn set_state_ = nullptr;
};

}  // namespace qov::input::xinput
