#pragma once

#include <cstdint>
#include <string_view>

namespace qov {

// Reads a resolution text: a width and a height joined by the letter x ("1600x900"), or one of
// the presets 480p, 540p, 720p, 900p, 1080p, 1440p, 1800p, 2160p and 4k. Spaces, '-' and '_' are
// dropped and letters lower-cased first ("1080P", "16 00 x 9_00"). False for anything else,
// including zero or overflowing numbers; the out-values are then untouched.
bool ParseResolution(std::string_view text, uint32_t& width, uint32_t& height);

}  // namespace qov
