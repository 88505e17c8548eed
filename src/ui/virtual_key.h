#pragma once

// Windows virtual-key codes: the key vocabulary of every key event, hotkey and key setting,
// whatever the platform's own key codes are.

#include <cstdint>

namespace qov::ui {

namespace vk {
inline constexpr uint16_t kLButton = 0x01;
inline constexpr uint16_t kRButton = 0x02;
inline constexpr uint16_t kMButton = 0x04;
inline constexpr uint16_t kBack = 0x08;
inline constexpr uint16_t kTab = 0x09;
inline constexpr uint16_t kReturn = 0x0D;
inline constexpr uint16_t kShift = 0x10;
inline constexpr uint16_t kControl = 0x11;
inline constexpr uint16_t kMenu = 0x12;  // Alt
inline constexpr uint16_t kPause = 0x13;
inline constexpr uint16_t kCapital = 0x14;  // Caps Lock
inline constexpr uint16_t kEscape = 0x1B;
inline constexpr uint16_t kSpace = 0x20;
inline constexpr uint16_t kPrior = 0x21;  // Page Up
inline constexpr uint16_t kNext = 0x22;   // Page Down
inline constexpr uint16_t kEnd = 0x23;
inline constexpr uint16_t kHome = 0x24;
inline constexpr uint16_t kLeft = 0x25;
inline constexpr uint16_t kUp = 0x26;
inline constexpr uint16_t kRight = 0x27;
inline constexpr uint16_t kDown = 0x28;
inline constexpr uint16_t kSnapshot = 0x2C;  // Print Screen
inline constexpr uint16_t kInsert = 0x2D;
inline constexpr uint16_t kDelete = 0x2E;
inline constexpr uint16_t k0 = 0x30;  // '0' to '9' follow
inline constexpr uint16_t kA = 0x41;  // 'A' to 'Z' follow
inline constexpr uint16_t kLWin = 0x5B;
inline constexpr uint16_t kRWin = 0x5C;
inline constexpr uint16_t kApps = 0x5D;
inline constexpr uint16_t kNumpad0 = 0x60;  // to kNumpad0 + 9
inline constexpr uint16_t kMultiply = 0x6A;
inline constexpr uint16_t kAdd = 0x6B;
inline constexpr uint16_t kSubtract = 0x6D;
inline constexpr uint16_t kDecimal = 0x6E;
inline constexpr uint16_t kDivide = 0x6F;
inline constexpr uint16_t kF1 = 0x70;  // to kF1 + 23 (F24)
inline constexpr uint16_t kF10 = 0x79;
inline constexpr uint16_t kNumLock = 0x90;
inline constexpr uint16_t kScroll = 0x91;
inline constexpr uint16_t kOem1 = 0xBA;       // ;:
inline constexpr uint16_t kOemPlus = 0xBB;    // =+
inline constexpr uint16_t kOemComma = 0xBC;   // ,<
inline constexpr uint16_t kOemMinus = 0xBD;   // -_
inline constexpr uint16_t kOemPeriod = 0xBE;  // .>
inline constexpr uint16_t kOem2 = 0xBF;       // /?
inline constexpr uint16_t kOem3 = 0xC0;       // `~
inline constexpr uint16_t kOem4 = 0xDB;       // [{
inline constexpr uint16_t kOem5 = 0xDC;       // \|
inline constexpr uint16_t kOem6 = 0xDD;       // ]}
inline constexpr uint16_t kOem7 = 0xDE;       // '"
inline constexpr uint16_t kOem102 = 0xE2;     // the extra key beside left Shift
}  // namespace vk

}  // namespace qov::ui
