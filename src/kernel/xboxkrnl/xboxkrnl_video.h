#pragma once

// The kernel's video unit as the rest of the system uses it: the guest video mode that every part
// reports (the video exports, the graphics system's set-up, its scan-line and display-size
// register reads and its swap, the system library's video exports), the swap command that VdSwap
// writes into the guest's command buffer, and the unit's data exports.
//
// The mode comes from four settings of this unit (category "GPU"): video_mode_width,
// video_mode_height, resolution and video_mode_refresh_rate, and from the window unit's
// window_width and window_height, read by name (the kernel does not link the window).

#include <cstddef>
#include <cstdint>

#include "core/cvar.h"
#include "system/ppc_value.h"
#include "system/xtypes.h"

QOV_DECLARE_INT32(video_mode_width);
QOV_DECLARE_INT32(video_mode_height);
QOV_DECLARE_STRING(resolution);
QOV_DECLARE_DOUBLE(video_mode_refresh_rate);

namespace qov::runtime {
class ExportTableRegistry;
}
namespace qov::system {
class KernelState;
}

namespace qov::kernel::xboxkrnl {

// The guest video mode: 48 bytes, every field big-endian.
struct X_VIDEO_MODE {
  be<uint32_t> display_width;   // 640 to 4095
  be<uint32_t> display_height;  // 480 to 4095
  be<uint32_t> mode_word_8;     // the interlaced flag: always 0
  be<uint32_t> is_widescreen;   // 1 when 3 x width >= 4 x height (so 640 x 480 gives 1 too)
  be<uint32_t> is_hi_def;       // 1 when width >= 1280 or height >= 720
  be<float> refresh_rate;       // Hz, 24 to 240
  be<uint32_t> mode_word_24;    // the video standard: always 1
  be<uint32_t> mode_word_28;    // always 0x4A
  be<uint32_t> mode_word_32;    // always 1
  be<uint32_t> reserved[3];     // always 0
};
static_assert(sizeof(X_VIDEO_MODE) == 48);
static_assert(offsetof(X_VIDEO_MODE, refresh_rate) == 0x14);

// What VdGetCurrentDisplayInformation writes: 88 bytes, big-endian, every byte not named 0.
struct X_DISPLAY_INFO {
  be<uint16_t> width;             // 0x00
  be<uint16_t> height;            // 0x02
  uint8_t unknown_04[0x0C];       // 0x04
  be<uint32_t> width_10;          // 0x10
  be<uint32_t> height_14;         // 0x14
  be<uint32_t> width_18;          // 0x18
  be<uint32_t> height_1c;         // 0x1C
  be<uint32_t> word_20;           // 0x20: 1
  uint8_t unknown_24[0x0C];       // 0x24
  be<uint32_t> word_30;           // 0x30: 1
  uint8_t unknown_34[0x0C];       // 0x34
  be<uint16_t> quarter_width_40;  // 0x40: width / 4
  be<uint16_t> quarter_height_42;
  be<uint16_t> quarter_width_44;
  be<uint16_t> quarter_height_46;
  be<uint16_t> width_48;   // 0x48
  be<uint16_t> height_4a;  // 0x4A
  be<float> refresh_rate;  // 0x4C: the mode's refresh_rate bytes
  uint8_t unknown_50[6];   // 0x50
  be<uint16_t> width_56;   // 0x56
};
static_assert(sizeof(X_DISPLAY_INFO) == 88);
static_assert(offsetof(X_DISPLAY_INFO, refresh_rate) == 0x4C);
static_assert(offsetof(X_DISPLAY_INFO, width_56) == 0x56);

// Fills all 48 bytes of `mode` (a host pointer, into guest memory or a host buffer; it must be
// valid) with the mode the settings describe. Width: video_mode_width when set (differs from its
// default); else window_width when above 0; else resolution's width when that text is set and
// ParseResolution takes it; else video_mode_width's value. Height the same way, independently.
// Then width is clamped to 640..4095 and height to 480..4095; the refresh rate to 24..240 (a NaN
// reports 60). Nothing is cached: a changed setting shows at the next call. Thread-safe and
// lock-light (only resolution's text is read under its lock): the graphics system calls it on
// every scan-line and display-size register read.
void qovVdQueryVideoMode(X_VIDEO_MODE* mode);

// The swap command VdSwap writes: 64 big-endian words, exactly the 256 bytes the guest reserves
// in its command buffer.
//   word 0        0x00054800: PM4 type 0, six registers from 0x4800 (texture fetch constant 0)
//   words 1-6     the front buffer's fetch constant; word 1 (at 0x08) carries the physical base
//   word 7        0xC0036400: PM4 type 3, opcode 0x64 (the swap packet), four data words
//   word 8        0x53574150: "SWAP"
//   words 9-11    front buffer physical address, width, height
//   words 12-63   0x80000000: PM4 type 2 no-ops
// The command processor's swap handler skips word 8 and takes words 9 to 11.
inline constexpr size_t kSwapBlockWords = 64;
inline constexpr size_t kSwapBlockSize = kSwapBlockWords * 4;
inline constexpr uint32_t kSwapFetchHeader = 0x00054800;
inline constexpr uint32_t kSwapPacketHeader = 0xC0036400;
inline constexpr uint32_t kSwapMarker = 0x53574150;
inline constexpr uint32_t kPm4Type2Nop = 0x80000000;
inline constexpr uint32_t kFrontBufferFetchRegister = 0x4800;

// Writes the swap command into `block` (kSwapBlockSize bytes, any alignment). `fetch_constant`
// holds the six fetch-constant words in host order, word 1 already rebuilt with the physical base;
// the other values are in host order too and are stored big-endian.
void WriteSwapBlock(void* block, const uint32_t fetch_constant[6], uint32_t front_buffer_physical,
                    uint32_t width, uint32_t height);

// The unit's data exports, made once by the kernel module after its table is published: in this
// order VdGlobalDevice (446, 4 bytes, 0), VdGlobalXamDevice (447, 4 bytes, 0), VdGpuClockInMHz
// (448, 4 bytes, 500) and VdHSIOCalibrationLock (449, a 28-byte guest critical section with a spin
// count of 10000), each from the system heap's physical range (32-byte aligned, zero-filled) and
// mapped to its row of "xboxkrnl.exe". Answers 0; X_STATUS_NO_MEMORY when the system heap cannot
// supply one, and X_STATUS_UNSUCCESSFUL when a row cannot be mapped (both logged; nothing is
// written for that export and the later ones are not made).
X_STATUS RegisterVideoExports(runtime::ExportTableRegistry* export_tables,
                              system::KernelState* kernel_state);

// The guest address of VdGlobalDevice, or 0 before RegisterVideoExports published it.
uint32_t GlobalDeviceAddress();

}  // namespace qov::kernel::xboxkrnl
