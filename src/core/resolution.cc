/*
 * Normalises the text into a local copy, then either hands the parts around an x to ParseDimension
 * or compares the whole with the preset table; no state survives a call.
 */
#include "core/resolution.h"

#include <cctype>
#include <string>

namespace qov {

namespace {

// Decimal digits only, at least one, 1 to INT32_MAX.
bool ParseDimension(std::string_view digits, int32_t& value) {
  if (digits.empty()) {
    return false;
  }
  int64_t parsed = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return false;
    }
    parsed = parsed * 10 + (c - '0');
    // Checked after each digit, so the next step is at most 2147483647 * 10 + 9, which int64_t
    // holds however long the text is.
    if (parsed > INT32_MAX) {
      return false;
    }
  }
  if (parsed == 0) {
    return false;
  }
  value = static_cast<int32_t>(parsed);
  return true;
}

struct Preset {
  std::string_view name;
  int32_t width;
  int32_t height;
};
// Names are compared with the cleaned text, so they must be lower-case without spaces, '-' or '_'.
constexpr Preset kPresets[] = {
    {"480p", 640, 480},    {"540p", 960, 540},    {"720p", 1280, 720},
    {"900p", 1600, 900},   {"1080p", 1920, 1080}, {"1440p", 2560, 1440},
    {"1800p", 3200, 1800}, {"2160p", 3840, 2160}, {"4k", 3840, 2160},
};

}  // namespace

bool ParseResolution(std::string_view text, int32_t& width, int32_t& height) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    // The C classification functions take the byte as an unsigned char.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isspace(byte) || c == '-' || c == '_') {
      continue;
    }
    cleaned.push_back(static_cast<char>(std::tolower(byte)));
  }
  if (cleaned.empty()) {
    return false;
  }
  const size_t x = cleaned.find('x');
  // "x900" and "1600x" skip this branch and then match no preset.
  if (x != std::string::npos && x != 0 && x != cleaned.size() - 1) {
    // Parsed into locals so that "1600xabc" leaves the caller's width untouched.
    int32_t w = 0;
    int32_t h = 0;
    const std::string_view view(cleaned);
    if (!ParseDimension(view.substr(0, x), w) || !ParseDimension(view.substr(x + 1), h)) {
      return false;
    }
    width = w;
    height = h;
    return true;
  }
  for (const Preset& preset : kPresets) {
    if (cleaned == preset.name) {
      width = preset.width;
      height = preset.height;
      return true;
    }
  }
  return false;
}

}  // namespace qov
