#pragma once

// The sample title's picture: what its frame loop draws into the front buffer, for the host side
// that checks the window, the capture and the replay against it. The guest computes the same
// texels (kPictureTexel).

#include <cstdint>

namespace sample {

inline constexpr uint32_t kPictureWidth = 1280;
inline constexpr uint32_t kPictureHeight = 720;

// The texel at (x, y) as R | G << 8 | B << 16 | A << 24. The channel values are multiples of 85,
// which pass unrounded through the 10-bit guest output image, the 8-bit swap chain and a capture.
constexpr uint32_t PictureTexel(uint32_t x, uint32_t y) {
  const uint32_t r = 85 * ((x / 8) % 4);
  const uint32_t g = 85 * ((y / 8) % 4);
  const uint32_t b = 85 * (((x + y) / 16) % 4);
  return r | (g << 8) | (b << 16) | 0xFF000000u;
}

}  // namespace sample
