#pragma once

#include <cstdint>
#include <string_view>

namespace qov {

// Reads a resolution text: a width and a height joined by the letter x ("1600x900"), or one of
// the presets 480p (640 x 480), 540p, 720p, 900p, 1080p, 1440p, 1800p, 2160p and 4k (3840 x 2160).
// White space (every character the C isspace takes), '-' and '_' are dropped and letters
// lower-cased first ("1080P", "16 00 x 9_00"). A text with an 'x' that is neither its first nor
// its last character is a pair, split at the first 'x': both parts must be decimal digits only,
// with a value from 1 to 2147483647; the presets are not tried then. False for anything else;
// the out-values are written only on success. No upper limit applies: callers clamp.
bool ParseResolution(std::string_view text, int32_t& width, int32_t& height);

}  // namespace qov
