/*
 * Builds a normalised copy of the text, compares it with the preset table, then splits it at the
 * first x and parses both sides, storing the results only once both are good.
 */
#include "ui/resolution.h"

#include <charconv>
#include <string>

namespace qov {

namespace {

bool ParsePositive(std::string_view digits, uint32_t& value) {
  if (digits.empty()) {
    return false;
  }
  uint32_t parsed = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  // Parsing stops at the first character that is not a digit, so the end check is what rejects
  // trailing text: "1x2x3" splits into "1" and "2x3", and the second part fails.
  if (error != std::errc() || end != digits.data() + digits.size() || parsed == 0) {
    return false;
  }
  value = parsed;
  return true;
}

}  // namespace

bool ParseResolution(std::string_view text, uint32_t& width, uint32_t& height) {
  std::string cleaned;
  for (char c : text) {
    // Dropping '-' here also removes a sign, so "-1600x900" reads as 1600 by 900 instead of
    // failing.
    if (c == ' ' || c == '-' || c == '_') {
      continue;
    }
    cleaned.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  struct Preset {
    const char* name;
    uint32_t width;
    uint32_t height;
  };
  static constexpr Preset kPresets[] = {
      {"480p", 640, 480},    {"540p", 960, 540},    {"720p", 1280, 720},
      {"900p", 1600, 900},   {"1080p", 1920, 1080}, {"1440p", 2560, 1440},
      {"1800p", 3200, 1800}, {"2160p", 3840, 2160}, {"4k", 3840, 2160},
  };
  for (const Preset& preset : kPresets) {
    if (cleaned == preset.name) {
      width = preset.width;
      height = preset.height;
      return true;
    }
  }
  size_t x = cleaned.find('x');
  if (x == std::string::npos) {
    return false;
  }
  uint32_t w = 0;
  uint32_t h = 0;
  if (!ParsePositive(std::string_view(cleaned).substr(0, x), w) ||
      !ParsePositive(std::string_view(cleaned).substr(x + 1), h)) {
    return false;
  }
  width = w;
  height = h;
  return true;
}

}  // namespace qov
