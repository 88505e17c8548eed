#pragma once

// XInput's own records, in host byte order, as the XInput library reads and writes them (the
// XInput driver converts them to and from the guest's big-endian records). Standalone, so that a
// stand-in library can be built from it alone.

#include <cstdint>

namespace qov::input::xinput {

struct XINPUT_GAMEPAD {
  uint16_t wButtons;
  uint8_t bLeftTrigger;
  uint8_t bRightTrigger;
  int16_t sThumbLX;
  int16_t sThumbLY;
  int16_t sThumbRX;
  int16_t sThumbRY;
};
struct XINPUT_STATE {
  uint32_t dwPacketNumber;
  XINPUT_GAMEPAD Gamepad;
};
struct XINPUT_VIBRATION {
  uint16_t wLeftMotorSpeed;
  uint16_t wRightMotorSpeed;
};
struct XINPUT_CAPABILITIES {
  uint8_t Type;
  uint8_t SubType;
  uint16_t Flags;
  XINPUT_GAMEPAD Gamepad;
  XINPUT_VIBRATION Vibration;
};
struct XINPUT_KEYSTROKE {
  uint16_t VirtualKey;
  uint16_t Unicode;
  uint16_t Flags;
  uint8_t UserIndex;
  uint8_t HidCode;
};

}  // namespace qov::input::xinput
