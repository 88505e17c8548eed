#pragma once

// The Vulkan command processor's diagnostic environment switches, and the parser of its UI c0
// remap setting. Each switch is read with the runtime library's environment lookup once per
// process, the first time it is asked, and cached: later changes of the environment have no
// effect. Values compare as exact texts unless a switch says otherwise.

#include <array>
#include <cstdint>
#include <string_view>

namespace qov::graphics::vulkan {

// BRENMOOR_ASYNC_SUBMIT: the asynchronous submission worker; off only for exactly "0".
bool IsAsyncSubmitEnabled();
// BRENMOOR_DESC_REUSE: reuse of descriptor sets by the draws' binding update; off only for
// exactly "0".
bool IsDescriptorSetReuseEnabled();
// BRENMOOR_READWATCH_MIN: the resolve length from which a read watch is armed on the
// destination; its leading decimal digits (0, off, when unset or without digits; saturated at
// UINT64_MAX).
uint64_t ReadWatchMinimumLength();
// BRENMOOR_UI_C0_LOG: the UI c0 remap's draw log; on when the variable is set at all, also
// empty.
bool IsUiC0LogEnabled();
// BRENMOOR_RESOLVE_LOG: the per-resolve log line; on when the value's first character is "1".
bool IsResolveLogEnabled();
// BRENMOOR_GPU_TIMING: GPU timing; on only for exactly "1".
bool IsGpuTimingEnabled();

// BRENMOOR_READBACK_RANGE: "START" or "START-END" in hexadecimal (an optional "0x" before each
// number); only resolves whose destination overlaps [start, end) are read back. Unset: the
// whole 32-bit space. A start without digits is 0; an end without digits, or none, is
// 0xFFFFFFFF. Numbers saturate at UINT64_MAX.
struct ReadbackRange {
  uint64_t start = 0;
  uint64_t end = 0xFFFFFFFF;
};
ReadbackRange ParseReadbackRange(const char* text);
const ReadbackRange& GetReadbackRange();
// [address, address + length) overlaps [range.start, range.end); an empty range overlaps
// nothing.
constexpr bool ReadbackRangeOverlaps(const ReadbackRange& range, uint32_t address,
                                     uint32_t length) {
  return length != 0 && address < range.end && uint64_t(address) + length > range.start;
}
// The same against BRENMOOR_READBACK_RANGE: whether the resolve read-back path reads a resolve
// of `length` bytes at `address` back.
bool ReadbackRangeAllows(uint32_t address, uint32_t length);

// The UI c0 remap of brenmoor_ui_c0_remap: the interface vertex shaders named by their microcode
// hashes receive the reciprocal half-size of their surface in c0; a draw whose c0 holds the
// source values gets the replacement values instead. All zero unless active.
struct UiC0RemapConfig {
  static constexpr size_t kMaxShaderHashes = 8;

  bool active = false;
  // Bit patterns of the f32 values.
  uint32_t source_c0_x = 0;
  uint32_t source_c0_y = 0;
  uint32_t replacement_c0_x = 0;
  uint32_t replacement_c0_y = 0;
  // The nearest integers to 2 / source c0 x and y.
  uint32_t source_width = 0;
  uint32_t source_height = 0;
  std::array<uint64_t, kMaxShaderHashes> shader_hashes = {};
  uint64_t hash_count = 0;

  bool HasShaderHash(uint64_t hash) const;
};

// Parses the setting's text: "v1:SX:SY:RX:RY:H1,H2,..." with four hexadecimal values below 2^32
// and 1 to 8 non-zero hexadecimal 64-bit shader hashes (digits 0-9, a-f, A-F, no prefix); the
// source values must be positive finite floats whose 2 / value lies within 0.01 of a whole
// number from 1 to 8192. Logs the outcome on the gpu logger: "inactive" (empty text, info), one
// of the five "remap remains inactive" warnings, or "active config='{}'" (info).
UiC0RemapConfig ParseUiC0RemapConfig(std::string_view text);
// The configuration of brenmoor_ui_c0_remap, parsed the first time it is asked (thread-safe);
// later changes of the setting have no effect.
const UiC0RemapConfig& GetUiC0RemapConfig();

}  // namespace qov::graphics::vulkan
