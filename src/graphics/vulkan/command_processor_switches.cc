/*
 * Turns environment variables and one settings text into values that are computed on first use and
 * then kept in function-local statics, so a caller on a hot path pays for the lookup once. The
 * parsers of the read-back range and of the remap setting are separate from their cached getters
 * and take the text as an argument. They differ in strictness: the range parser takes what digits
 * it finds and falls back to defaults, while the remap parser gives up the whole configuration at
 * the first bad field.
 */
#include "graphics/vulkan/command_processor_switches.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "core/cvar.h"
#include "core/logging.h"

QOV_DECLARE_STRING(brenmoor_ui_c0_remap);

namespace qov::graphics::vulkan {

namespace {

// Off only when the variable holds exactly "0".
bool OnUnlessZero(const char* name) {
  // Unset, empty, "00" and "false" all leave the switch on.
  const char* value = std::getenv(name);
  return value == nullptr || std::string_view(value) != "0";
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The hexadecimal number at the start of `text` (its digits consumed), saturated at UINT64_MAX;
// empty when it has no digit.
std::optional<uint64_t> TakeSaturatedHex(std::string_view& text) {
  // The prefix is dropped only when a digit follows it. A bare "0x" is read as the digit 0, with
  // "x" left in `text`.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
      HexDigitValue(text[2]) >= 0) {
    text.remove_prefix(2);
  }
  uint64_t value = 0;
  size_t digits = 0;
  // The size test comes first, so the index never runs past the view. Digits after saturation are
  // still consumed, which lets ParseReadbackRange find the "-" behind an overlong start.
  for (int digit; digits < text.size() && (digit = HexDigitValue(text[digits])) >= 0; ++digits) {
    value = value > (UINT64_MAX >> 4) ? UINT64_MAX : (value << 4) | uint64_t(digit);
  }
  text.remove_prefix(digits);
  if (!digits) {
    return std::nullopt;
  }
  return value;
}

// A whole text of hexadecimal digits (no prefix) that fits 64 bits.
std::optional<uint64_t> ParseWholeHex64(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : text) {
    const int digit = HexDigitValue(c);
    // Checked before the shift: a value above UINT64_MAX >> 4 would lose its top digit. Leading
    // zeros cost nothing, so the limit is 16 significant digits, not 16 characters.
    if (digit < 0 || value > (UINT64_MAX >> 4)) {
      return std::nullopt;
    }
    value = (value << 4) | uint64_t(digit);
  }
  return value;
}

// 2 / the f32 of `bits` when it is a whole number from 1 to 8192 within 0.01.
std::optional<uint32_t> SourceExtent(uint32_t bits) {
  // For example 0x3B000000 is 2^-9, and 2 / 2^-9 gives 1024. NaN, infinities, zero and negative
  // values have no extent.
  const float value = std::bit_cast<float>(bits);
  if (!std::isfinite(value) || !(value > 0.0f)) {
    return std::nullopt;
  }
  // In double, even the smallest denormal float gives a finite quotient, which the 8192 limit then
  // rejects. That limit also keeps the final conversion to uint32_t in range.
  const double extent = 2.0 / double(value);
  if (!std::isfinite(extent) || extent < 1.0 || extent > 8192.0) {
    return std::nullopt;
  }
  const double nearest = std::round(extent);
  if (std::fabs(extent - nearest) > 0.01) {
    return std::nullopt;
  }
  return uint32_t(nearest);
}

// Each rejection in ParseUiC0RemapConfig returns through here, so a bad setting yields one warning
// and a default configuration with `active` false, never a partly filled one.
UiC0RemapConfig RemapInactive(const char* reason) {
  QOV_LOG_WARN(kLogGpu, "[brenmoor-ui-c0-remap] {}; remap remains inactive", reason);
  return {};
}

}  // namespace

// The static's initialiser runs once even when several threads make the first call together; the
// other getters here rely on the same guarantee.
bool IsAsyncSubmitEnabled() {
  static const bool enabled = OnUnlessZero("BRENMOOR_ASYNC_SUBMIT");
  return enabled;
}

bool IsDescriptorSetReuseEnabled() {
  static const bool enabled = OnUnlessZero("BRENMOOR_DESC_REUSE");
  return enabled;
}

uint64_t ReadWatchMinimumLength() {
  static const uint64_t length = [] {
    const char* value = std::getenv("BRENMOOR_READWATCH_MIN");
    uint64_t parsed = 0;
    // A null `value` ends the loop at once and leaves 0. "4096k" gives 4096, while "-5" or " 5"
    // gives 0 because the first character is no digit.
    for (const char* c = value; c != nullptr && *c >= '0' && *c <= '9'; ++c) {
      const uint64_t digit = uint64_t(*c - '0');
      // The limit is tested by division before multiplying, so nothing wraps. Once at UINT64_MAX
      // the value stays there for any further digit.
      parsed = parsed > (UINT64_MAX - digit) / 10 ? UINT64_MAX : parsed * 10 + digit;
    }
    return parsed;
  }();
  return length;
}

bool IsUiC0LogEnabled() {
  static const bool enabled = std::getenv("BRENMOOR_UI_C0_LOG") != nullptr;
  return enabled;
}

bool IsResolveLogEnabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("BRENMOOR_RESOLVE_LOG");
    // Only the first character counts, so "10" turns this on and "01" does not. An empty value is
    // fine: its first character is the terminator.
    return value != nullptr && value[0] == '1';
  }();
  return enabled;
}

bool IsGpuTimingEnabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("BRENMOOR_GPU_TIMING");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return enabled;
}

ReadbackRange ParseReadbackRange(const char* text) {
  ReadbackRange range;
  if (text == nullptr) {
    return range;
  }
  std::string_view rest(text);
  // "1000-2000" gives start 0x1000 and end 0x2000, and "-2000" starts at 0. Text after the numbers
  // is ignored.
  range.start = TakeSaturatedHex(rest).value_or(0);
  if (!rest.empty() && rest.front() == '-') {
    rest.remove_prefix(1);
    range.end = TakeSaturatedHex(rest).value_or(range.end);
  }
  return range;
}

const ReadbackRange& GetReadbackRange() {
  static const ReadbackRange range = ParseReadbackRange(std::getenv("BRENMOOR_READBACK_RANGE"));
  return range;
}

bool ReadbackRangeAllows(uint32_t address, uint32_t length) {
  return ReadbackRangeOverlaps(GetReadbackRange(), address, length);
}

bool UiC0RemapConfig::HasShaderHash(uint64_t hash) const {
  // Bounded by `hash_count` rather than the array size, so the zeros in unused slots never match a
  // hash of 0.
  for (uint64_t i = 0; i < hash_count; ++i) {
    if (shader_hashes[i] == hash) {
      return true;
    }
  }
  return false;
}

UiC0RemapConfig ParseUiC0RemapConfig(std::string_view text) {
  if (text.empty()) {
    QOV_LOG_INFO(kLogGpu, "[brenmoor-ui-c0-remap] inactive (SDK cvar is empty)");
    return {};
  }
  // "v1" and the four values, each ended by a ":"; the hash list is the rest.
  std::string_view fields[5];
  std::string_view rest = text;
  // All five colons are required, even before an empty hash list. A sixth one ends up in `rest`
  // and fails as part of a hash.
  for (std::string_view& field : fields) {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
      return RemapInactive("invalid configuration");
    }
    field = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  if (fields[0] != "v1") {
    return RemapInactive("invalid configuration");
  }
  uint32_t values[4];
  for (int i = 0; i < 4; ++i) {
    const std::optional<uint64_t> value = ParseWholeHex64(fields[i + 1]);
    if (!value || *value > UINT32_MAX) {
      return RemapInactive("invalid configuration");
    }
    values[i] = uint32_t(*value);
  }

  UiC0RemapConfig config;
  // Each "," starts another item, so a trailing one leaves an empty (invalid) item. An empty list
  // has no item at all.
  bool more = !rest.empty();
  while (more) {
    // Tested before the item is parsed, so the write below stays inside the array. A comma after
    // the eighth hash therefore reports too many hashes, not an invalid one.
    if (config.hash_count == UiC0RemapConfig::kMaxShaderHashes) {
      return RemapInactive("too many shader hashes");
    }
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    more = comma != std::string_view::npos;
    rest = more ? rest.substr(comma + 1) : std::string_view();
    const std::optional<uint64_t> hash = ParseWholeHex64(item);
    // Zero is refused, but a repeated hash is accepted and takes a slot of its own.
    if (!hash || *hash == 0) {
      return RemapInactive("invalid shader hash");
    }
    config.shader_hashes[config.hash_count++] = *hash;
  }
  if (config.hash_count == 0) {
    return RemapInactive("no shader hashes");
  }

  // Only the source values must describe a surface size. The replacement values are taken as any
  // 32-bit patterns.
  const std::optional<uint32_t> width = SourceExtent(values[0]);
  const std::optional<uint32_t> height = SourceExtent(values[1]);
  if (!width || !height) {
    return RemapInactive("invalid source c0 extents");
  }
  // Set only after every check has passed, so `active` implies at least one hash and valid
  // extents.
  config.active = true;
  config.source_c0_x = values[0];
  config.source_c0_y = values[1];
  config.replacement_c0_x = values[2];
  config.replacement_c0_y = values[3];
  config.source_width = *width;
  config.source_height = *height;
  QOV_LOG_INFO(kLogGpu, "[brenmoor-ui-c0-remap] active config='{}'", text);
  return config;
}

const UiC0RemapConfig& GetUiC0RemapConfig() {
  static const UiC0RemapConfig config = ParseUiC0RemapConfig(cvars::brenmoor_ui_c0_remap.get());
  return config;
}

}  // namespace qov::graphics::vulkan
